// A clip decoded in-process with libavformat, libavcodec and libavfilter: a demuxer and decoder
// kept open, seeks to the key frame before a frame, and the same scale filter as the piped reader.
#include "standalone/media/ClipDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "platform/Processors.h"
#include "standalone/media/FilterGraph.h"
#include "standalone/media/Orientation.h"

namespace mz {
namespace {

// A jump ahead this many frames or fewer past the last frame decodes on even over a key frame:
// a seek costs the decoder's threads filling again.
constexpr long kDecodeOnOverKey = 4;
// Without an index of key frames, a jump ahead further than this seeks.
constexpr long kDecodeOnWithoutIndex = 48;
// Decoded frames kept up to the last one read, so that these can be read again (or, after a
// seek, for the first time) without decoding: the frames just before a jump's target as well.
constexpr long kKeptFrames = 6;

}  // namespace

struct ClipDecoder::State {
    std::string name;
    VideoInfo info;
    double fps = 0;
    PipeSamples pipe;  // the converted samples, as the piped reader has them
    VideoReadOptions::Spread spread;
    WorldLayout layout;

    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVFilterGraph* graph = nullptr;
    AVFilterContext* source = nullptr;
    AVFilterContext* sink = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* decoded = nullptr;
    AVFrame* converted = nullptr;
    int stream = -1;
    AVRational time_base{1, 1};
    // H.264 frames no other frame refers to can be left undecoded before the frame sought.
    bool skip_unreferenced = false;

    long next = 0;  // the number of the next frame the decoder gives
    // After a seek, frames stamped earlier than this are the ones before the frame sought; of
    // those, the ones from `keep_from` on are kept, the earlier ones left as soon as they can.
    int64_t discard_before = AV_NOPTS_VALUE;
    int64_t keep_from = AV_NOPTS_VALUE;
    // Decoded frames next - kept.size() .. next - 1, unconverted.
    std::deque<AVFrame*> kept;
    bool draining = false;  // the demuxer is at its end; the decoder gives what it holds
    bool ended = false;
    bool failed = false;
    int graph_width = 0, graph_height = 0, graph_format = -1;
    Image turned;

    ~State()
    {
        LetGoKept();
        av_frame_free(&converted);
        av_frame_free(&decoded);
        av_packet_free(&packet);
        avfilter_graph_free(&graph);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
    }

    [[noreturn]] void Fail(const std::string& what, int err)
    {
        failed = true;
        LetGoKept();
        throw VideoError(name + ": " + what + (err < 0 ? " (" + FfmpegErrorText(err) + ")" : std::string()));
    }

    void Open(const std::filesystem::path& path)
    {
        QuietFfmpegLibraries();
        const std::string url = FileUrl(path);
        int err = avformat_open_input(&format, url.c_str(), nullptr, nullptr);
        if (err < 0) Fail("cannot open the file", err);
        if ((err = avformat_find_stream_info(format, nullptr)) < 0) Fail("cannot read the streams", err);
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            const bool video = format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
            if (video && stream < 0) stream = int(i);
            else format->streams[i]->discard = AVDISCARD_ALL;
        }
        if (stream < 0) Fail("no video stream", 0);
        AVStream* st = format->streams[stream];
        time_base = st->time_base;
        const AVCodec* decoder = info.decoder.empty() ? avcodec_find_decoder(st->codecpar->codec_id)
                                                      : avcodec_find_decoder_by_name(info.decoder.c_str());
        if (!decoder) Fail("no decoder for the video", 0);
        codec = avcodec_alloc_context3(decoder);
        if (!codec) Fail("out of memory", AVERROR(ENOMEM));
        if ((err = avcodec_parameters_to_context(codec, st->codecpar)) < 0) Fail("cannot set up the decoder", err);
        codec->pkt_timebase = time_base;
        // Frame threads: the pictures are the same as on one thread.
        codec->thread_count = std::clamp(ActiveProcessorCount(), 1, 8);
        if ((err = avcodec_open2(codec, decoder, nullptr)) < 0) Fail("cannot open the decoder", err);
        skip_unreferenced = std::strcmp(decoder->name, "h264") == 0;
        packet = av_packet_alloc();
        decoded = av_frame_alloc();
        converted = av_frame_alloc();
        if (!packet || !decoded || !converted) Fail("out of memory", AVERROR(ENOMEM));
    }

    // The filter graph the piped reader's ffmpeg builds for a frame of this kind: its scale
    // filter, parsed from the same text with ffmpeg's default scaler flags, into the same
    // sample format.
    void BuildGraph(const AVFrame& frame)
    {
        const AVRational aspect = frame.sample_aspect_ratio.num > 0 ? frame.sample_aspect_ratio : AVRational{0, 1};
        const std::string args = "video_size=" + std::to_string(frame.width) + "x" + std::to_string(frame.height) +
                                 ":pix_fmt=" + std::to_string(frame.format) + ":time_base=" +
                                 std::to_string(time_base.num) + "/" + std::to_string(time_base.den) +
                                 ":pixel_aspect=" + std::to_string(aspect.num) + "/" + std::to_string(aspect.den);
        const AVPixelFormat format = pipe.bits == 16 ? AV_PIX_FMT_RGBA64BE : pipe.channels == 3 ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_RGBA;
        if (const auto failure = BuildFilterGraph(graph, source, sink, args, ColourConversionFilter(info), format))
            Fail(failure->err == AVERROR(ENOMEM) ? "out of memory" : "cannot set up the conversion", failure->err);
        graph_width = frame.width;
        graph_height = frame.height;
        graph_format = frame.format;
    }

    void LetGoKept()
    {
        for (AVFrame*& f : kept) av_frame_free(&f);
        kept.clear();
    }

    // Moves `decoded` to the end of the kept frames.
    void Keep()
    {
        AVFrame* frame = av_frame_alloc();
        if (!frame) Fail("out of memory", AVERROR(ENOMEM));
        av_frame_move_ref(frame, decoded);
        kept.push_back(frame);
        if (long(kept.size()) > kKeptFrames) {
            av_frame_free(&kept.front());
            kept.pop_front();
        }
    }

    // The next frame out of the decoder, at the end of the kept frames; false at the end. After
    // a seek, the frames before the one sought are kept from `keep_from` on, as frames before it.
    bool Decode()
    {
        for (;;) {
            int err = avcodec_receive_frame(codec, decoded);
            if (err == 0) {
                const int64_t ts = decoded->best_effort_timestamp;
                if (discard_before != AV_NOPTS_VALUE && ts != AV_NOPTS_VALUE && ts < discard_before) {
                    if (ts >= keep_from) Keep();
                    else av_frame_unref(decoded);
                    continue;
                }
                Keep();
                return true;
            }
            if (err == AVERROR_EOF) return false;
            if (err != AVERROR(EAGAIN)) Fail("cannot decode the video", err);
            if (draining) Fail("the decoder stopped before its end", 0);
            // The decoder wants more: the next packet of the video, or the end.
            for (;;) {
                err = av_read_frame(format, packet);
                if (err == AVERROR_EOF) {
                    draining = true;
                    if ((err = avcodec_send_packet(codec, nullptr)) < 0) Fail("cannot decode the video", err);
                    break;
                }
                if (err < 0) Fail("cannot read the video", err);
                if (packet->stream_index != stream) {
                    av_packet_unref(packet);
                    continue;
                }
                const bool left = keep_from != AV_NOPTS_VALUE && packet->pts != AV_NOPTS_VALUE && packet->pts < keep_from;
                codec->skip_frame = skip_unreferenced && left ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
                err = avcodec_send_packet(codec, packet);
                av_packet_unref(packet);
                if (err < 0) Fail("cannot decode the video", err);
                break;
            }
        }
    }

    // Starts at the key frame before frame `frame`, as the piped reader's ffmpeg -ss does: half
    // a frame early, from the file's start time, dropping what comes before.
    void Seek(long frame)
    {
        const int64_t start = format->start_time != AV_NOPTS_VALUE ? format->start_time : 0;
        const double seconds = frame > 0 ? (double(frame) - 0.5) / fps : 0.0;
        const int64_t target = start + std::llround(seconds * AV_TIME_BASE);
        const int err = avformat_seek_file(format, -1, INT64_MIN, target, target, 0);
        if (err < 0) Fail("cannot seek in the video", err);
        avcodec_flush_buffers(codec);
        LetGoKept();
        discard_before = frame > 0 ? av_rescale_q(target, AV_TIME_BASE_Q, time_base) : AV_NOPTS_VALUE;
        keep_from = frame > 0 ? av_rescale_q(target - std::llround(kKeptFrames / fps * AV_TIME_BASE), AV_TIME_BASE_Q, time_base)
                              : AV_NOPTS_VALUE;
        next = frame;
        draining = false;
        ended = false;
    }

    // Whether reading on to `frame` passes a key frame well after the next frame, so that a
    // seek decodes less.
    bool SeekIsShorter(long frame) const
    {
        const AVStream* st = format->streams[stream];
        const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
        const int64_t ts = start + av_rescale_q(std::llround((double(frame) - 0.5) / fps * 1e6), AV_TIME_BASE_Q, time_base);
        const int key = av_index_search_timestamp(const_cast<AVStream*>(st), ts, AVSEEK_FLAG_BACKWARD);
        const AVIndexEntry* entry = key >= 0 ? avformat_index_get_entry(const_cast<AVStream*>(st), key) : nullptr;
        if (!entry) return frame > next + kDecodeOnWithoutIndex;
        const double key_frame = double(av_rescale_q(entry->timestamp - start, time_base, AV_TIME_BASE_Q)) / 1e6 * fps;
        return key_frame > double(next + kDecodeOnOverKey);
    }

    // Converts kept frame `frame`.
    void Convert(long frame, Image& picture)
    {
        const AVFrame& from = *kept[size_t(frame - (next - long(kept.size())))];
        if (from.width != graph_width || from.height != graph_height || from.format != graph_format) BuildGraph(from);
        int err = av_buffersrc_add_frame_flags(source, const_cast<AVFrame*>(&from), AV_BUFFERSRC_FLAG_KEEP_REF);
        if (err < 0) Fail("cannot convert the video's colours", err);
        if ((err = av_buffersink_get_frame(sink, converted)) < 0) Fail("cannot convert the video's colours", err);
        if (converted->width != info.coded_width || converted->height != info.coded_height) {
            av_frame_unref(converted);
            Fail("a frame of another size than the video announces", 0);
        }
        const size_t row = size_t(converted->width) * size_t(pipe.channels) * size_t(pipe.bits / 8);
        if (converted->linesize[0] < 0 || size_t(converted->linesize[0]) < row) {
            av_frame_unref(converted);
            Fail("the conversion gave rows shorter than a frame's", 0);
        }
        PipedSamplesToImage(converted->data[0], size_t(converted->linesize[0]), pipe, info, layout, spread, picture, turned);
        av_frame_unref(converted);
    }
};

bool ClipDecoder::CanDecode(const VideoInfo& info, const VideoReadOptions& options)
{
    return VideoReader::CanStartAt(info, options);
}

ClipDecoder::ClipDecoder(const std::filesystem::path& path, const VideoInfo& info, VideoReadOptions::Spread spread,
                         WorldLayout layout)
    : state_(std::make_unique<State>())
{
    State& s = *state_;
    s.name = PathText(path);
    s.info = info;
    s.fps = info.fps;
    s.pipe = PipeSamplesFor(info);
    s.spread = std::move(spread);
    s.layout = layout;
    if (!(s.fps > 0)) throw VideoError(s.name + ": the file gives no frame rate for the video");
    s.Open(path);
}

ClipDecoder::~ClipDecoder() = default;

long ClipDecoder::NextFrame() const { return state_->failed ? -1 : state_->next; }

bool ClipDecoder::Read(long frame, Image& picture)
{
    State& s = *state_;
    if (s.failed) throw VideoError(s.name + ": the decoder failed before");
    const bool kept = frame < s.next && frame >= s.next - long(s.kept.size());
    if (!kept) {
        if (frame < s.next || (frame > s.next && s.SeekIsShorter(frame))) s.Seek(frame);
        if (s.ended) return false;
        for (;;) {
            if (!s.Decode()) {
                s.ended = true;
                return false;
            }
            if (s.next++ == frame) break;
        }
    }
    s.Convert(frame, picture);
    return true;
}

long ClipDecoder::KeptFrom() const
{
    const State& s = *state_;
    return s.failed || s.kept.empty() ? -1 : s.next - long(s.kept.size());
}

}  // namespace mz
