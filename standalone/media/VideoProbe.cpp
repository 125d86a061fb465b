// What a video file holds, read in-process with libavformat: its first video stream (size, turn,
// codec, pixel format, colour tags, rate, length) and its first sound stream's codec.
#include <cstdint>  // before ffmpeg's headers, which need its constant macros in C++

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "standalone/media/FilterGraph.h"
#include "standalone/media/Video.h"

namespace mz {
namespace {

// Opens a file with libavformat, reads enough of it to learn its streams, and condenses the first
// video stream and the first sound stream's codec into one VideoInfo. Control runs straight
// through ProbeVideo: open, pick the streams, fill the fields, then reject what has no usable
// picture size. The small helpers before it turn ffmpeg's rationals, tags and timestamps into
// plain values, giving 0, "unknown" or an empty list where the stream does not say. Failures leave
// as VideoError with the file's name in front, and the opened context is closed on each way out.
struct CloseInput {
    void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};

std::string RateText(AVRational rate) { return std::to_string(rate.num) + "/" + std::to_string(rate.den); }

double RateValue(AVRational rate)
{
    // An unset rate such as 0/0 comes out as 0, which the caller reads as "not known".
    const double v = rate.den > 0 ? double(rate.num) / rate.den : 0.0;
    return std::isfinite(v) && v > 0 ? v : 0.0;
}

// A tag's name, or "unknown" for one left unspecified or without a name: the words the
// colour code reads (and the ones ffmpeg's own tools print).
std::string TagName(const char* name, bool unspecified) { return !name || unspecified ? "unknown" : name; }

// The stream's display matrix, nine numbers in storage order; empty when it has none.
std::vector<long long> DisplayMatrix(const AVStream& st)
{
    const uint8_t* data = nullptr;
    size_t size = 0;
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 29, 100)
    // From this libavcodec version on, the side data is read from the codec parameters; older ones
    // keep it on the stream itself.
    if (const AVPacketSideData* side = av_packet_side_data_get(st.codecpar->coded_side_data,
                                                               st.codecpar->nb_coded_side_data, AV_PKT_DATA_DISPLAYMATRIX)) {
        data = side->data;
        size = side->size;
    }
#else
    data = av_stream_get_side_data(&st, AV_PKT_DATA_DISPLAYMATRIX, &size);
#endif
    std::vector<long long> m;
    // A block too short for nine 32-bit numbers counts as no matrix, so the loop below cannot read
    // past its end.
    if (!data || size < 9 * sizeof(int32_t)) return m;
    for (int i = 0; i < 9; ++i) {
        int32_t v;
        // Copied rather than cast, as a byte pointer need not be aligned for an int32_t.
        std::memcpy(&v, data + i * sizeof v, sizeof v);
        m.push_back(v);
    }
    return m;
}

// Seconds of `ts` in `tb`; 0 when unknown or not positive.
double Seconds(int64_t ts, AVRational tb)
{
    if (ts == AV_NOPTS_VALUE || tb.den <= 0) return 0;
    // For example, 90000 ticks of 1/30000 s are 3 seconds.
    const double s = double(ts) * tb.num / tb.den;
    return std::isfinite(s) && s > 0 ? s : 0;
}

}  // namespace

VideoInfo ProbeVideo(const std::filesystem::path& path)
{
    const std::string name = PathText(path);
    if (!VideoToolsAvailable()) throw VideoError(name + ": reading video needs ffmpeg on the search path");
    if (!std::filesystem::is_regular_file(path)) throw VideoError(name + ": no such file");
    QuietFfmpegLibraries();

    const std::string url = FileUrl(path);
    AVFormatContext* opened = nullptr;
    int err = avformat_open_input(&opened, url.c_str(), nullptr, nullptr);
    // Takes ownership before the error is looked at, so a file that opens but fails the stream
    // search is closed too. After a failed open the pointer is null and nothing is closed.
    std::unique_ptr<AVFormatContext, CloseInput> format(opened);
    if (err >= 0) err = avformat_find_stream_info(format.get(), nullptr);
    if (err < 0) throw VideoError(name + ": not a video file ffmpeg can read (" + FfmpegErrorText(err) + ")");

    VideoInfo info;
    const AVStream* video = nullptr;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream* st = format->streams[i];
        const AVCodecDescriptor* codec = avcodec_descriptor_get(st->codecpar->codec_id);
        if (!video && st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) video = st;
        // A codec without a descriptor is stored as "unknown", which is not empty, so a later
        // sound stream cannot replace the first.
        if (info.audio_codec.empty() && st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            info.audio_codec = codec ? codec->name : "unknown";
    }
    if (video) {
        const AVCodecParameters& par = *video->codecpar;
        // Clamped to one above the limit, not to the limit, so that an oversized picture still
        // fails the size check at the end.
        info.coded_width = std::clamp(par.width, 0, kMaxImageSide + 1);
        info.coded_height = std::clamp(par.height, 0, kMaxImageSide + 1);
        const std::vector<long long> matrix = DisplayMatrix(*video);
        if (!matrix.empty()) {
            try {
                info.orientation = DisplayOrientation(matrix);
            } catch (const VideoError& e) {
                // DisplayOrientation knows only the matrix, so its error is thrown again with the
                // file's name.
                throw VideoError(name + ": " + e.what() + "; expected a turn of 90, 180 or 270 degrees");
            }
        }
        const bool swaps = SwapsSides(info.orientation);
        info.width = swaps ? info.coded_height : info.coded_width;
        info.height = swaps ? info.coded_width : info.coded_height;
        const AVCodecDescriptor* codec = avcodec_descriptor_get(par.codec_id);
        info.codec = codec ? codec->name : "unknown";
        const char* pix_fmt = av_get_pix_fmt_name(AVPixelFormat(par.format));
        info.pix_fmt = pix_fmt ? pix_fmt : "unknown";
        info.bits = PixelFormatBits(info.pix_fmt);
        info.alpha = PixelFormatHasAlpha(info.pix_fmt);
        // VP9 and VP8 keep alpha in a side stream that only libvpx decodes.
        const AVDictionaryEntry* alpha_mode = av_dict_get(video->metadata, "alpha_mode", nullptr, 0);
        // The pixel format decoded by default shows no alpha here, so this has to come after
        // info.alpha is set from it.
        if (alpha_mode && std::string(alpha_mode->value) == "1" && (info.codec == "vp9" || info.codec == "vp8")) {
            info.alpha = true;
            info.decoder = info.codec == "vp9" ? "libvpx-vp9" : "libvpx";
        }
        // In the order of VideoColour's fields: matrix, range, transfer, primaries. DecodingColour
        // replaces an "unknown" with its default.
        info.colour = {TagName(av_color_space_name(par.color_space), par.color_space == AVCOL_SPC_UNSPECIFIED),
                       TagName(av_color_range_name(par.color_range), par.color_range == AVCOL_RANGE_UNSPECIFIED),
                       TagName(av_color_transfer_name(par.color_trc), par.color_trc == AVCOL_TRC_UNSPECIFIED),
                       TagName(av_color_primaries_name(par.color_primaries), par.color_primaries == AVCOL_PRI_UNSPECIFIED)};
        // The nominal rate for a steady video; the average where frames come unevenly.
        const double r = RateValue(video->r_frame_rate), avg = RateValue(video->avg_frame_rate);
        info.rate = RateText(r > 0 ? video->r_frame_rate : video->avg_frame_rate);
        info.fps = r > 0 ? r : avg;
        // More than 1% apart counts as uneven: 30 nominal with 24 on average takes 24, while 29.97
        // with 30 keeps the nominal rate.
        if (r > 0 && avg > 0 && std::fabs(avg - r) > 0.01 * r) {
            info.rate = RateText(video->avg_frame_rate);
            info.fps = avg;
            info.variable_rate = true;
        }
        info.duration = Seconds(video->duration, video->time_base);
        // The container's length, in microseconds, stands in when the stream gives none: 12500000
        // is 12.5 seconds.
        if (info.duration == 0) info.duration = Seconds(format->duration, AVRational{1, AV_TIME_BASE});
        if (video->nb_frames > 0 && video->nb_frames < int64_t(1e12)) {
            info.frames = long(video->nb_frames);
            info.frames_stated = true;
        } else if (info.duration > 0 && info.fps > 0 && info.duration * info.fps < 1e12) {
            // An estimate, so frames_stated is not set: 10 seconds at 29.97 give 299.7, rounded to
            // 300.
            info.frames = std::lround(info.duration * info.fps);
        }
    }
    if (!video || info.width <= 0 || info.height <= 0)
        throw VideoError(name + ": not a video file ffmpeg can read (expected a video stream)");
    if (info.width > kMaxImageSide || info.height > kMaxImageSide)
        throw VideoError(name + ": the video is too large (at most " + std::to_string(kMaxImageSide) + " pixels on a side)");
    return info;
}

}  // namespace mz
