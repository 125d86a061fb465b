// Video through ffmpeg: raw frames over a pipe from the reader (RGBA); to the writer's encoder in the
// program (frames converted here) or, where it cannot take them, over a pipe to ffmpeg; never a
// shell command line; ffmpeg's messages are kept back and shown only when it fails.
#include "standalone/media/Video.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Processors.h"
#include "standalone/host/WideVectors.h"
#include "standalone/media/EncoderConversion.h"
#include "standalone/media/Orientation.h"
#include "standalone/media/PipeWriter.h"
#include "standalone/media/VideoEncoder.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace mz {
namespace {

std::string Extension(const std::filesystem::path& path)
{
    std::string e = path.extension().string();
    for (char& c : e) c = char(std::tolower(static_cast<unsigned char>(c)));
    return e;
}


struct Container {
    const char* extension;
    const char* muxer;
    const char* encoder;                     // empty: the codec arguments say it all (.gif)
    const char* pix_fmt;                     // the encoder's pixel format; empty: RGB as given
    bool yuv;                                // converted with a matrix, tagged with it
    std::vector<std::string> filters;        // before the conversion to the encoder's format
    std::vector<std::string> codec;          // the encoder's other options
    std::vector<std::string> muxer_options;
    // Sound codecs the container holds as they are ("*": any), and the encoder for the others;
    // no encoder: the container takes no sound.
    std::vector<std::string> sound_copies;
    std::vector<std::string> sound_encoder;
};

const std::vector<std::string> kPcm = {"pcm_s16le", "pcm_s16be", "pcm_s24le", "pcm_s24be", "pcm_s32le", "pcm_f32le"};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Container* ContainerFor(const std::filesystem::path& path)
{
    // 4:2:0 needs even sizes: an odd last row or column is repeated.
    const std::vector<std::string> even = {"pad=ceil(iw/2)*2:ceil(ih/2)*2"};
    const std::vector<std::string> mp4_sound = {"aac", "mp3", "ac3", "eac3", "alac"};
    // The index (moov) at the front: players start before the whole file is there.
    const std::vector<std::string> fast_start = {"-movflags", "+faststart"};
    static const std::array<Container, 7> kContainers = {{
        {".mov", "mov", "prores_ks", "yuva444p10le", true, {}, {}, {}, Join({"aac", "alac", "mp3", "ac3"}, kPcm), {"pcm_s24le"}},
        {".mkv", "matroska", "ffv1", "rgba64le", false, {}, {}, {}, {"*"}, {"flac"}},
        {".webm", "webm", "libvpx-vp9", "yuva420p", true, {}, {"-b:v", "0"}, {}, {"opus", "vorbis"}, {"libopus", "-b:a", "128k"}},
        {".mp4", "mp4", "libx264", "yuv420p", true, even, {}, fast_start, mp4_sound, {"aac", "-b:a", "192k"}},
        {".m4v", "mp4", "libx264", "yuv420p", true, even, {}, fast_start, mp4_sound, {"aac", "-b:a", "192k"}},
        {".avi", "avi", "mpeg4", "yuv420p", true, {}, {"-q:v", "2"}, {}, {"mp3", "ac3", "pcm_s16le", "pcm_u8"},
         {"libmp3lame", "-b:a", "192k"}},
        {".gif", "gif", "", "", false, {"split[a][b];[a]palettegen=reserve_transparent=1[p];[b][p]paletteuse"}, {}, {}, {}, {}},
    }};
    const std::string e = Extension(path);
    for (const Container& c : kContainers)
        if (e == c.extension) return &c;
    return nullptr;
}

// The ProRes profiles by the names people use; those below 4444 hold no alpha.
struct ProresProfile {
    const char* name;
    const char* pix_fmt;
};
constexpr ProresProfile kProresProfiles[] = {{"proxy", "yuv422p10le"}, {"lt", "yuv422p10le"},
                                             {"standard", "yuv422p10le"}, {"hq", "yuv422p10le"},
                                             {"4444", "yuva444p10le"}, {"4444xq", "yuva444p10le"}};

const ProresProfile* FindProresProfile(const std::string& name)
{
    for (const ProresProfile& p : kProresProfiles)
        if (name == p.name) return &p;
    return nullptr;
}

// The highest --crf each encoder takes; 0 where it takes none.
int MaxCrf(const Container& c)
{
    const std::string encoder = c.encoder;
    return encoder == "libx264" ? 51 : encoder == "libvpx-vp9" ? 63 : 0;
}

// The default --crf: H.264 at 18 looks like the source; VP9's scale is wider.
int DefaultCrf(const Container& c) { return std::string(c.encoder) == "libx264" ? 18 : 24; }

// ffmpeg's converter between RGB and YUV on several threads (the same pixels as on one): on one,
// it alone takes longer per frame than the rest of the encoder's main thread.
std::string ScaleThreads(int most = 8) { return ":threads=" + std::to_string(std::clamp(ActiveProcessorCount(), 1, most)); }

// The threads of the conversion for the encoder run in the program: the last frame is written
// while the next is converted, so two keep ahead of x264 at 1080p and 4K (a 1080p frame takes
// them about 5 ms), and waking no more leaves the processors to the encoder and the render.
constexpr int kInProcessScaleThreads = 2;

// The encoder's pixel format: the container's, the ProRes profile's, or the one asked for.
std::string EncoderPixelFormat(const Container& c, const VideoWriteOptions& o)
{
    std::string pix_fmt = c.pix_fmt;
    if (const ProresProfile* p = FindProresProfile(o.prores_profile)) pix_fmt = p->pix_fmt;
    if (!o.pix_fmt.empty()) pix_fmt = o.pix_fmt;
    return pix_fmt;
}

// The filters between the piped RGB(A) frames and the encoder, as one chain in ffmpeg's syntax:
// the container's own, the conversion to YUV with the output's matrix and range, the encoder's
// format. Empty: none.
// `scale_threads`: the most threads of the conversion to YUV.
std::string EncodingChain(const Container& c, const VideoWriteOptions& o, int scale_threads = 8)
{
    const std::string pix_fmt = EncoderPixelFormat(c, o);
    std::vector<std::string> filters = c.filters;
    if (c.yuv) filters.push_back(EncodingScale(EncodingColour(o.colour)) + ScaleThreads(scale_threads));
    if (!pix_fmt.empty()) filters.push_back("format=" + pix_fmt);
    std::string chain;
    for (const std::string& f : filters) chain += (chain.empty() ? "" : ",") + f;
    return chain;
}

// The encoding arguments after the input: the filter chain (unless the frames come converted),
// the encoder, its colour tags.
std::vector<std::string> EncodingArguments(const Container& c, const VideoWriteOptions& o, bool filters)
{
    const std::string pix_fmt = EncoderPixelFormat(c, o);
    const VideoColour colour = EncodingColour(o.colour);
    std::vector<std::string> args;
    if (const std::string chain = EncodingChain(c, o); filters && !chain.empty()) args.insert(args.end(), {"-vf", chain});
    if (*c.encoder) args.insert(args.end(), {"-c:v", c.encoder});
    if (std::string(c.encoder) == "prores_ks")
        args.insert(args.end(), {"-profile:v", o.prores_profile.empty() ? "4444" : o.prores_profile});
    if (!pix_fmt.empty()) args.insert(args.end(), {"-pix_fmt", pix_fmt});
    if (MaxCrf(c) > 0) args.insert(args.end(), {"-crf", std::to_string(o.crf.value_or(DefaultCrf(c)))});
    args.insert(args.end(), c.codec.begin(), c.codec.end());
    if (*c.encoder) {
        const std::vector<std::string> tags = ColourTags(colour, c.yuv);
        args.insert(args.end(), tags.begin(), tags.end());
    }
    return args;
}

std::string Number(double v)
{
    std::ostringstream s;
    s.precision(10);
    s << v;
    return s.str();
}

// The sound as the second input of an ffmpeg command, from its start for `seconds`.
std::vector<std::string> SoundInput(const SoundSource& sound, double seconds)
{
    return {"-ss", Number(sound.start), "-t", Number(seconds), "-i", FileUrl(sound.file)};
}

// The output options of `output` that put the second input's sound under the first input's video, copied
// where the container holds its codec, else encoded for it.
std::vector<std::string> SoundEncoding(const std::filesystem::path& output, const Container& c, const std::string& codec)
{
    std::vector<std::string> args = {"-map", "0:v:0", "-map", "1:a:0", "-c:a"};
    const std::string how = SoundCodecFor(output, codec);
    if (how == "copy") args.push_back("copy");
    else args.insert(args.end(), c.sound_encoder.begin(), c.sound_encoder.end());
    return args;
}

// Reads all of a child's output: for the short answers of a child run to its end.
std::string ReadAll(std::FILE* in)
{
    std::string text;
    char buffer[256];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, n);
    return text;
}

// A command as a person would type it, for error messages.
std::string CommandText(const std::vector<std::string>& argv)
{
    std::string text;
    for (const std::string& a : argv) {
        const bool plain = !a.empty() && a.find_first_of(" \t'\"\\;&|<>()[]*?$`") == std::string::npos;
        std::string quoted = "'";
        for (char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        text += (text.empty() ? "" : " ") + (plain ? a : quoted + "'");
    }
    return text;
}

// The message for a failed ffmpeg run: what failed, the command, and the last lines
// the program wrote to its standard error.
std::string Failure(const std::string& what, const std::vector<std::string>& argv, const ChildProcess& child)
{
    constexpr size_t kLines = 6;
    std::vector<std::string> lines;
    std::istringstream in(child.CapturedErrors());
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        lines.push_back(line);
        if (lines.size() > kLines) lines.erase(lines.begin());
    }
    std::string text = what + "\n  command: " + CommandText(argv);
    for (const std::string& line : lines) text += "\n  " + argv[0] + ": " + line;
    return text;
}

}  // namespace

std::string ColourConversionFilter(const VideoInfo& info)
{
    return DecodingScale(DecodingColour(info.colour, info.coded_width, info.coded_height)) + ScaleThreads();
}

bool IsVideoPath(const std::filesystem::path& path) { return ContainerFor(path) != nullptr; }

std::string FileUrl(const std::filesystem::path& path) { return "file:" + path.string(); }

bool VideoToolsAvailable() { return ChildProcess::Exists("ffmpeg"); }

VideoReader::VideoReader(const std::filesystem::path& path, const VideoReadOptions& options)
    : VideoReader(path, ProbeVideo(path), options)
{
}

VideoReader::VideoReader(const std::filesystem::path& path, const VideoInfo& info, const VideoReadOptions& options)
    : path_(path), info_(info), spread_(options.spread), layout_(options.layout)
{
    const std::string name = PathText(path);
    fps_ = options.fps > 0 ? options.fps : info_.fps;
    if (!(fps_ > 0)) throw VideoError(name + ": the file gives no frame rate for the video");
    command_ = {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error"};
    if (options.start_frame > 0) {
        if (!CanStartAt(info_, options))
            throw VideoError(name + ": a video read at another rate than its own is read from its first frame");
        // Half a frame early: frame n's time stamp is n / fps, and the frames before it are
        // dropped after the seek, so rounding cannot lose it or keep the one before.
        command_.insert(command_.end(), {"-ss", Number((double(options.start_frame) - 0.5) / fps_)});
        next_frame_ = options.start_frame;
    }
    if (!info_.decoder.empty()) command_.insert(command_.end(), {"-c:v", info_.decoder});
    // The turn is made here, from the matrix the probe read, so that it follows the matrix exactly.
    command_.insert(command_.end(), {"-noautorotate", "-i", FileUrl(path), "-map", "0:v:0"});
    const PipeSamples pipe = PipeSamplesFor(info_);
    pipe_bits_ = pipe.bits;
    pipe_channels_ = pipe.channels;
    // The conversion runs on several threads (the same pixels as on one).
    std::string filters = ColourConversionFilter(info_);
    // Frames at an even rate, so that frame n is at n / fps and the sound stays with them.
    if ((options.fps > 0 && options.fps != info_.fps) || info_.variable_rate)
        filters = "fps=" + (options.fps > 0 ? Number(options.fps) : info_.rate) + "," + filters;
    command_.insert(command_.end(), {"-vf", filters});
    if (options.max_frames >= 0)
        command_.insert(command_.end(),
                        {"-frames:v", std::to_string(std::max(options.max_frames - next_frame_, 0L))});
    // Each frame comes with its own header (PAM), so that its size is checked, not assumed.
    // Each frame in one write (-avioflags direct), not in pieces of ffmpeg's 32 KiB buffer.
    command_.insert(command_.end(), {"-f", "image2pipe", "-c:v", "pam", "-pix_fmt", pipe_bits_ == 16 ? "rgba64be" : pipe_channels_ == 3 ? "rgb24" : "rgba",
                                     "-avioflags", "direct", "pipe:1"});
    decoder_ = std::make_unique<ChildProcess>(command_, ChildProcess::Pipe::FromChild, ChildProcess::Errors::Capture);
}

VideoReader::~VideoReader() { Close(); }

void VideoReader::Close()
{
    // ffmpeg sees its pipe closed on its next frame and ends; what it says about that is noise.
    if (decoder_) decoder_->Finish();
    decoder_.reset();
}

namespace {

// A PAM header ("P7", WIDTH, HEIGHT, DEPTH, MAXVAL, TUPLTYPE lines, then "ENDHDR"). False at the
// end of the stream before its first byte; a VideoError for a header cut short or malformed.
bool ReadPamHeader(std::FILE* in, int bits, int channels, int& width, int& height, const std::string& name)
{
    int c = std::fgetc(in);
    if (c == EOF) return false;
    std::string text(1, char(c));
    constexpr size_t kLongest = 256;
    while (text.size() < kLongest && text.find("ENDHDR\n") == std::string::npos) {
        if ((c = std::fgetc(in)) == EOF) throw VideoError(name + ": the video ends in the middle of a frame");
        text += char(c);
    }
    std::istringstream lines(text);
    std::string magic, key;
    long long depth = 0, maxval = 0, w = 0, h = 0;
    std::string tuple;
    lines >> magic;
    while (lines >> key) {
        if (key == "WIDTH") lines >> w;
        else if (key == "HEIGHT") lines >> h;
        else if (key == "DEPTH") lines >> depth;
        else if (key == "MAXVAL") lines >> maxval;
        else if (key == "TUPLTYPE") lines >> tuple;
        else if (key == "ENDHDR") break;
    }
    if (magic != "P7" || depth != channels || maxval != (1 << bits) - 1 || w < 1 || h < 1 || w > kMaxImageSide ||
        h > kMaxImageSide)
        throw VideoError(name + ": ffmpeg delivered a frame that is not " + std::to_string(bits) + "-bit " +
                         (channels == 3 ? "RGB" : "RGBA"));
    width = int(w);
    height = int(h);
    return true;
}

// Whether ffmpeg's messages say the input ended before the data its index points to.
bool SaysCutShort(std::string errors)
{
    for (char& c : errors) c = char(std::tolower(static_cast<unsigned char>(c)));
    return errors.find("partial file") != std::string::npos || errors.find("truncat") != std::string::npos;
}

}  // namespace

bool VideoReader::CanStartAt(const VideoInfo& info, const VideoReadOptions& options)
{
    return !info.variable_rate && (options.fps <= 0 || options.fps == info.fps);
}

bool VideoReader::Skip()
{
    if (!failure_.empty()) throw VideoError(failure_);
    if (!decoder_) return false;
    const std::string name = PathText(path_);
    // A decoder that failed, was killed or sent what is not a frame is gone for good: it is
    // never read again.
    const auto fail = [&](const std::string& what, bool with_ffmpeg) {
        decoder_->Finish();
        failure_ = with_ffmpeg ? Failure(what, command_, *decoder_) : what;
        decoder_.reset();
        throw VideoError(failure_);
    };
    int width = 0, height = 0;
    bool more = false;
    try {
        more = ReadPamHeader(decoder_->Stream(), pipe_bits_, pipe_channels_, width, height, name);
    } catch (const VideoError& e) {
        fail(e.what(), true);
    }
    if (!more) {
        // A file cut short ends in a packet ffmpeg cannot decode, and it fails; the frames before
        // it are whole. The file's own count and the demuxer's word for data missing at the end
        // tell the cut from damage inside the file.
        if (decoder_->Finish() != 0 && !(info_.frames_stated && fps_ == info_.fps && next_frame_ > 0 &&
                                         next_frame_ < info_.frames && SaysCutShort(decoder_->CapturedErrors())))
            fail(name + ": ffmpeg could not decode the video", true);
        decoder_.reset();
        return false;
    }
    if (width != info_.coded_width || height != info_.coded_height)
        fail(name + ": frame " + std::to_string(next_frame_) + " is " + std::to_string(width) + " x " +
                 std::to_string(height) + " pixels where the video announces " + std::to_string(info_.coded_width) +
                 " x " + std::to_string(info_.coded_height) + "; a video whose size changes is not read",
             false);
    raw_.resize(size_t(width) * size_t(height) * size_t(pipe_channels_) * size_t(pipe_bits_ / 8));
    if (std::fread(raw_.data(), 1, raw_.size(), decoder_->Stream()) != raw_.size())
        fail(name + ": the video ends in the middle of a frame", true);
    ++next_frame_;
    return true;
}

namespace {

// `samples` samples (counted as RGBA) of the pipe's samples, each divided by the top level:
// dividing in the loop, which vectorises, gives the same floats as a table would.
MZ_WIDE_VECTORS void PipeSamplesToFloat(const unsigned char* raw, int bits, int channels, size_t samples, float* out)
{
    if (channels == 3) {
        for (size_t i = 0; i < samples / 4; ++i) {
            out[4 * i] = float(raw[3 * i]) / 255.0f;
            out[4 * i + 1] = float(raw[3 * i + 1]) / 255.0f;
            out[4 * i + 2] = float(raw[3 * i + 2]) / 255.0f;
            out[4 * i + 3] = 1.0f;
        }
    } else if (bits == 8) {
        for (size_t i = 0; i < samples; ++i) out[i] = float(raw[i]) / 255.0f;
    } else {
        for (size_t i = 0; i < samples; ++i) out[i] = float((unsigned(raw[2 * i]) << 8) | unsigned(raw[2 * i + 1])) / 65535.0f;
    }
}

// A row of `count` pixels of 8-bit pipe samples as an 8-bit world holds them: A, R, G, B, each
// level as it came (a level over 255 converts back to itself), the alpha of RGB opaque.
MZ_WIDE_VECTORS void PipeSamplesToArgb8(const unsigned char* raw, int channels, int count, unsigned char* out)
{
    int i = 0;
    if (channels == 3 && std::endian::native == std::endian::little) {
        // Four pixels from three words: each pixel's R, G, B moved up a byte over an opaque A.
        for (; i + 4 <= count; i += 4) {
            uint32_t w[3];
            std::memcpy(w, raw + 3 * size_t(i), 12);
            const uint32_t argb[4] = {(w[0] << 8) | 0xFF, (w[0] >> 16 & 0xFF00) | (w[1] << 16) | 0xFF,
                                      (w[1] >> 8 & 0xFFFF00) | (w[2] << 24) | 0xFF, (w[2] & 0xFFFFFF00) | 0xFF};
            std::memcpy(out + 4 * size_t(i), argb, 16);
        }
    }
    if (channels == 3) {
        for (; i < count; ++i) {
            out[4 * i] = 255;
            out[4 * i + 1] = raw[3 * i];
            out[4 * i + 2] = raw[3 * i + 1];
            out[4 * i + 3] = raw[3 * i + 2];
        }
    } else {
        for (int i = 0; i < count; ++i) {
            out[4 * i] = raw[4 * i + 3];
            out[4 * i + 1] = raw[4 * i];
            out[4 * i + 2] = raw[4 * i + 1];
            out[4 * i + 3] = raw[4 * i + 2];
        }
    }
}

}  // namespace

bool VideoReader::Next(Image& frame)
{
    if (!Skip()) return false;
    const size_t pitch = size_t(info_.coded_width) * size_t(pipe_channels_) * size_t(pipe_bits_ / 8);
    PipedSamplesToImage(raw_.data(), pitch, {pipe_bits_, pipe_channels_}, info_, layout_, spread_, frame, turned_);
    return true;
}

PipeSamples PipeSamplesFor(const VideoInfo& info)
{
    // The samples are as deep as the video's. For 8-bit video ffmpeg makes 8-bit RGBA several
    // times as fast as 16-bit, pipes half the bytes, and is the more exact of the two: its 16-bit
    // conversion lies about half a level below the matrix's values. 8-bit video without alpha
    // comes as RGB, a quarter fewer bytes; ffmpeg's RGB is the same as in its RGBA.
    PipeSamples p;
    p.bits = info.bits > 8 ? 16 : 8;
    p.channels = p.bits == 8 && !info.alpha ? 3 : 4;
    return p;
}

bool FramesFitWorldLayout(const VideoInfo& info, const WorldLayout& layout)
{
    // 8-bit levels only: each is exactly the float the float picture holds (level / 255 stores
    // back as itself), so downsampling and the GPU upload, which read the picture's floats, see
    // the same values. A 16-bit level over 65535 is finer than a 16-bit world's 32768 steps.
    return info.orientation == 1 && layout.depth == 8 && PipeSamplesFor(info).bits == 8 && layout.row_padding >= 0;
}

void PipedSamplesToImage(const unsigned char* raw, size_t raw_pitch, PipeSamples pipe, const VideoInfo& info,
                         const WorldLayout& layout, const VideoReadOptions::Spread& spread, Image& frame, Image& turned)
{
    const bool world = FramesFitWorldLayout(info, layout);
    Image& coded = info.orientation == 1 ? frame : turned;
    coded.width = info.coded_width;
    coded.height = info.coded_height;
    const size_t row = size_t(info.coded_width) * 4;
    if (world) {
        coded.rgba.clear();
        coded.world = layout;
        coded.world_bytes.resize(coded.WorldPitch() * size_t(coded.height));
    } else {
        coded.world = {};
        coded.world_bytes.clear();
        coded.rgba.resize(row * size_t(coded.height));
    }
    // PAM samples are big-endian. The frame goes in bands of rows, spread where it can be.
    constexpr int kBandRows = 32;
    const int bands = (info.coded_height + kBandRows - 1) / kBandRows;
    const std::function<void(int)> band = [&](int b) {
        for (int y = b * kBandRows; y < std::min((b + 1) * kBandRows, info.coded_height); ++y) {
            const unsigned char* in = raw + size_t(y) * raw_pitch;
            if (!world) {
                PipeSamplesToFloat(in, pipe.bits, pipe.channels, row, coded.rgba.data() + size_t(y) * row);
                continue;
            }
            unsigned char* out = coded.world_bytes.data() + size_t(y) * coded.WorldPitch();
            PipeSamplesToArgb8(in, pipe.channels, coded.width, out);
            std::memset(out + (coded.WorldPitch() - size_t(layout.row_padding)), layout.padding_byte, size_t(layout.row_padding));
        }
    };
    if (spread) {
        spread(bands, band);
    } else {
        for (int b = 0; b < bands; ++b) band(b);
    }
    if (info.orientation != 1) frame = Upright(turned, info.orientation);
    frame.source_bits = info.bits > 8 ? 16 : 8;
    frame.source_float = false;
    frame.icc_profile.clear();
}

std::string SoundCodecFor(const std::filesystem::path& output, const std::string& codec)
{
    const Container* c = ContainerFor(output);
    if (!c || c->sound_encoder.empty()) return {};
    for (const std::string& copies : c->sound_copies)
        if (copies == "*" || copies == codec) return "copy";
    return c->sound_encoder.front();
}

int PipeSampleBits(const std::filesystem::path& output, int render_depth, const VideoWriteOptions& options)
{
    const Container* c = ContainerFor(output);
    if (render_depth != 8 || !c) return 16;
    if (!*c->encoder) return 8;  // GIF: a palette of 8-bit colours
    std::string pix_fmt = c->pix_fmt;
    if (const ProresProfile* p = FindProresProfile(options.prores_profile)) pix_fmt = p->pix_fmt;
    if (!options.pix_fmt.empty()) pix_fmt = options.pix_fmt;
    // Formats of 8-bit samples other than RGB ones: ffmpeg's path from 8-bit RGBA to them is its
    // fastest, and no lossless output's bytes depend on it.
    return PixelFormatBits(pix_fmt) == 8 && c->yuv ? 8 : 16;
}

namespace {

// The chain the frames go through in the program before the pipe, where they are converted
// here; empty where ffmpeg takes them as they are packed, or converts them itself (GIF's palette
// filters see the whole video).
std::string InProcessChain(const Container& c, const VideoWriteOptions& options, int pipe_bits)
{
    if (!*c.encoder || !options.convert_in_process) return {};
    const std::string chain = EncodingChain(c, options, kInProcessScaleThreads);
    return chain == (pipe_bits == 8 ? "format=rgba" : "format=rgba64le") ? std::string() : chain;
}

}  // namespace

bool TakesArgbRows(const std::filesystem::path& output, const VideoWriteOptions& options)
{
    const Container* c = ContainerFor(output);
    return c && options.pipe_bits == 8 && !InProcessChain(*c, options, 8).empty();
}

void CheckVideoWriteOptions(const std::filesystem::path& path, const VideoWriteOptions& options)
{
    const Container* c = ContainerFor(path);
    if (!c) throw VideoError(PathText(path) + ": expected a video name ending in .mov .mkv .webm .mp4 .m4v .avi or .gif");
    if (options.crf && MaxCrf(*c) == 0)
        throw VideoError("--crf: " + PathText(path) + " is not encoded by quality; --crf applies to .mp4, .m4v (0 to 51) and .webm (0 to 63)");
    if (options.crf && (*options.crf < 0 || *options.crf > MaxCrf(*c)))
        throw VideoError("--crf " + std::to_string(*options.crf) + ": expected 0 (best) to " + std::to_string(MaxCrf(*c)) +
                         " for " + c->encoder);
    if (!options.prores_profile.empty()) {
        if (std::string(c->encoder) != "prores_ks")
            throw VideoError("--prores-profile: " + PathText(path) + " is not ProRes; the profile applies to .mov");
        if (!FindProresProfile(options.prores_profile))
            throw VideoError("--prores-profile " + options.prores_profile + ": expected proxy, lt, standard, hq, 4444 or 4444xq");
    }
    if (!options.pix_fmt.empty()) {
        const bool plain = std::all_of(options.pix_fmt.begin(), options.pix_fmt.end(), [](char ch) {
            return std::islower(static_cast<unsigned char>(ch)) || std::isdigit(static_cast<unsigned char>(ch)) || ch == '_';
        });
        if (!plain || !*c->encoder)
            throw VideoError("--pix-fmt " + options.pix_fmt + ": expected a pixel format name of the encoder " +
                             (*c->encoder ? c->encoder : "(none for .gif)") + ", such as " + (*c->encoder ? c->pix_fmt : "yuv420p"));
    }
}

VideoWriter::VideoWriter(const std::filesystem::path& path, int width, int height, double fps, const SoundSource* sound,
                         const VideoWriteOptions& options)
    : file_(path), width_(width), height_(height), fps_(fps), pipe_bits_(options.pipe_bits == 8 ? 8 : 16)
{
    CheckVideoWriteOptions(path, options);
    const Container* c = ContainerFor(path);
    if (!ChildProcess::Exists("ffmpeg")) throw VideoError(PathText(path) + ": writing video needs ffmpeg on the search path");
    if (!(fps > 0)) throw VideoError("the frame rate must be positive");
    if (sound && !SoundCodecFor(path, sound->codec).empty()) {
        sound_ = std::make_unique<SoundSource>(*sound);
        // With the frame count known, the encoder muxes the sound as it encodes; else the sound
        // goes under the frames once they are all written, in a second pass.
        sound_with_frames_ = sound->frames > 0;
        if (!sound_with_frames_) frames_file_ = std::make_unique<AtomicFile>(path);
    }
    // The frames are converted to the encoder's format here, where that can be done, with the
    // filters ffmpeg would run: its main thread then only encodes, and the pipe carries the
    // encoder's samples (a yuv420p frame is 1.5 bytes a pixel, not 4). GIF's palette filters see
    // the whole video and stay in ffmpeg, as does what the libraries cannot convert (ffmpeg then
    // says why).
    const std::string pipe_format = pipe_bits_ == 8 ? "rgba" : "rgba64le";
    std::string format = pipe_format;
    int pipe_width = width, pipe_height = height;
    bool filters = true;
    if (*c->encoder && options.convert_in_process) {
        chain_ = InProcessChain(*c, options, pipe_bits_);
        if (chain_.empty()) {
            filters = false;  // the encoder takes the frames as they are
        } else {
            try {
                encoder_format_ = EncoderPixelFormat(*c, options);
                conversion_ = std::make_unique<EncoderConversion>(
                    width, height, pipe_bits_ == 8 ? ConversionInput::Rgba8 : ConversionInput::Rgba16, chain_, encoder_format_);
                format = encoder_format_;
                pipe_width = conversion_->Width();
                pipe_height = conversion_->Height();
                filters = false;
            } catch (const VideoError&) {
                conversion_.reset();
            }
        }
    }
    // Encoded here where the frames reach the encoder as it takes them and the sound, if it goes
    // under them now, is copied. A sound the output re-encodes stays with ffmpeg's own resampling
    // and encoders, in the same pass: encoding the frames here and the sound in a pass after
    // them took 1.06 times as long for a 1080p clip with PCM sound into .mp4.
    const bool sound_copied = !sound_with_frames_ || SoundCodecFor(file_.Target(), sound_->codec) == "copy";
    if (options.encode_in_process && *c->encoder && options.convert_in_process && !filters && sound_copied) {
        VideoEncoderSetup setup;
        setup.output = frames_file_ ? frames_file_->TempPath() : file_.TempPath();
        setup.muxer = c->muxer;
        setup.rate = Number(fps);
        setup.width = pipe_width;
        setup.height = pipe_height;
        setup.pix_fmt = format;
        setup.encoding = EncodingArguments(*c, options, false);
        if (!frames_file_) setup.muxing = c->muxer_options;
        if (sound_with_frames_)
            setup.sound = SoundCopy{sound_->file, Number(sound_->start), Number(double(sound_->frames) / fps)};
        try {
            in_process_ = std::make_unique<VideoEncoder>(setup);
            frame_ = av_frame_alloc();
            if (!frame_) throw VideoError("out of memory");
            return;
        } catch (const VideoError&) {
            // What the libraries refuse (a pixel format the encoder lacks, which ffmpeg replaces
            // by the nearest it has) goes to ffmpeg, which does as it always did or says why not.
            in_process_.reset();
        }
    }
    StartChild(format, pipe_width, pipe_height, filters, options);
}

void VideoWriter::StartChild(const std::string& format, int pipe_width, int pipe_height, bool filters,
                             const VideoWriteOptions& options)
{
    const Container* c = ContainerFor(file_.Target());
    command_ = {"ffmpeg", "-hide_banner", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", format,
                "-s", std::to_string(pipe_width) + "x" + std::to_string(pipe_height), "-r", Number(fps_), "-i", "pipe:0"};
    if (sound_with_frames_) {
        const std::vector<std::string> input = SoundInput(*sound_, double(sound_->frames) / fps_);
        command_.insert(command_.end(), input.begin(), input.end());
    }
    const std::vector<std::string> encoding = EncodingArguments(*c, options, filters);
    command_.insert(command_.end(), encoding.begin(), encoding.end());
    if (sound_with_frames_) {
        const std::vector<std::string> sound_encoding = SoundEncoding(file_.Target(), *c, sound_->codec);
        command_.insert(command_.end(), sound_encoding.begin(), sound_encoding.end());
    }
    // The index goes to the front in the last pass.
    if (!frames_file_) command_.insert(command_.end(), c->muxer_options.begin(), c->muxer_options.end());
    command_.insert(command_.end(), {"-f", c->muxer, FileUrl(frames_file_ ? frames_file_->TempPath() : file_.TempPath())});
    // x264 asks for huge pages for its buffers; zeroing them costs its main thread more than they
    // save (1.5 processor-seconds fewer in a 200-frame 1080p encode).
    encoder_ = std::make_unique<ChildProcess>(command_, ChildProcess::Pipe::ToChild, ChildProcess::Errors::Capture,
                                              ChildProcess::Memory::NoHugePages);
    pipe_ = std::make_unique<PipeWriter>(encoder_->Stream());
}

VideoWriter::~VideoWriter()
{
    // The write under way ends first (an encoder that is gone fails it); the AtomicFiles remove
    // the partial temporary files once the encoder has ended.
    in_process_.reset();
    av_frame_free(&frame_);
    pipe_.reset();
    if (encoder_) encoder_->Finish();
}

void VideoWriter::CheckSize(int width, int height) const
{
    if (width != width_ || height != height_)
        throw VideoError(PathText(file_.Target()) + ": every frame of a video must have the same size (" +
                         std::to_string(width_) + " x " + std::to_string(height_) + ")");
}

void VideoWriter::Write(const Image& frame)
{
    CheckSize(frame.width, frame.height);
    const size_t row = size_t(width_) * 4;
    packed_.reserve(row * size_t(height_) * size_t(pipe_bits_ / 8) + PackedPicture::kReadSlack);
    packed_.resize(row * size_t(height_) * size_t(pipe_bits_ / 8));
    for (int y = 0; y < height_; ++y) {
        const float* p = frame.Pixel(0, y);
        unsigned char* out = packed_.data() + size_t(y) * row * size_t(pipe_bits_ / 8);
        if (pipe_bits_ == 8) {
            for (size_t i = 0; i < row; ++i) out[i] = PipeSample8(p[i]);
        } else {
            for (size_t i = 0; i < row; ++i) {
                const unsigned q = PipeSample16(p[i]);
                out[2 * i] = (unsigned char)(q & 0xFF);
                out[2 * i + 1] = (unsigned char)(q >> 8);
            }
        }
    }
    if (!conversion_ && !in_process_) {
        // The packed frame is the writer's own: it goes out as it is while the next is packed.
        if (!pipe_ || !pipe_->Send(packed_)) FailToSend();
        ++written_;
        return;
    }
    SendFrame(conversion_.get(), packed_.data(), row * size_t(pipe_bits_ / 8), packed_.size(), packed_.capacity());
}

void VideoWriter::WritePacked(const PackedPicture& frame)
{
    CheckSize(frame.width, frame.height);
    if (frame.bits != pipe_bits_ || frame.bytes.size() != size_t(width_) * size_t(height_) * size_t(pipe_bits_ / 2))
        throw VideoError(PathText(file_.Target()) + ": a frame packed at " + std::to_string(frame.bits) +
                         " bits where the encoder takes " + std::to_string(pipe_bits_));
    SendFrame(conversion_.get(), frame.bytes.data(), size_t(width_) * size_t(pipe_bits_ / 2), frame.bytes.size(),
              frame.bytes.capacity());
}

void VideoWriter::WriteArgbRows(const ArgbRows& frame)
{
    CheckSize(frame.width, frame.height);
    const size_t row = size_t(width_) * 4;
    if (pipe_bits_ != 8 || frame.stride < row || frame.readable < frame.stride * size_t(height_ - 1) + row)
        throw VideoError(PathText(file_.Target()) + ": 8-bit rows where the encoder takes " + std::to_string(pipe_bits_) +
                         " bits, or rows that overlap");
    if (conversion_ && !rows_conversion_) {
        try {
            rows_conversion_ = std::make_unique<EncoderConversion>(width_, height_, ConversionInput::Argb8, chain_, encoder_format_);
        } catch (const VideoError& e) {
            throw VideoError(PathText(file_.Target()) + ": " + e.what());
        }
    }
    if (rows_conversion_) return SendFrame(rows_conversion_.get(), frame.first, frame.stride, 0, frame.readable);
    // The encoder takes the frames as ffmpeg reads them: R, G, B, A.
    packed_.resize(row * size_t(height_));
    for (int y = 0; y < height_; ++y) {
        const unsigned char* in = frame.first + size_t(y) * frame.stride;
        unsigned char* out = packed_.data() + size_t(y) * row;
        for (size_t i = 0; i < row; i += 4) {
            out[i] = in[i + 1], out[i + 1] = in[i + 2], out[i + 2] = in[i + 3], out[i + 3] = in[i];
        }
    }
    if (in_process_) return SendFrame(nullptr, packed_.data(), row, packed_.size(), packed_.size());
    if (!pipe_ || !pipe_->Send(packed_)) FailToSend();
    ++written_;
}

void VideoWriter::SendFrame(EncoderConversion* conversion, const unsigned char* first, size_t stride, size_t size,
                            size_t readable)
{
    if (in_process_) {
        // Converted into a frame of the libraries' own, which the encoder's thread takes over
        // while the next is converted.
        try {
            if (conversion) {
                conversion->Convert(first, stride, readable, frame_);
                in_process_->Encode(frame_);
            } else {
                in_process_->EncodeCopy(first, stride);
            }
        } catch (const VideoError& e) {
            const std::string name = PathText(file_.Target()) + ": ";
            const std::string what = e.what();
            throw VideoError(what.rfind(name, 0) == 0 ? what : name + what);
        }
        ++written_;
        return;
    }
    if (!pipe_) FailToSend();
    if (conversion) {
        // Converted into the writer's own buffer while the frame before is still being written.
        try {
            conversion->Convert(first, stride, readable, converted_);
        } catch (const VideoError& e) {
            throw VideoError(PathText(file_.Target()) + ": " + e.what());
        }
        if (!pipe_->Send(converted_)) FailToSend();
    } else {
        // The caller's bytes, which it reuses once this returns: written before then.
        if (!pipe_->Drain() || std::fwrite(first, 1, size, encoder_->Stream()) != size) FailToSend();
    }
    ++written_;
}

void VideoWriter::FailToSend()
{
    // A frame or a Finish after Finish: no encoder is left to say why.
    if (!encoder_) throw VideoError(PathText(file_.Target()) + ": the video was finished before");
    pipe_.reset();
    encoder_->Finish();
    throw VideoError(Failure(PathText(file_.Target()) + ": ffmpeg stopped taking frames", command_, *encoder_));
}

void VideoWriter::Finish()
{
    if (in_process_) {
        if (!frame_) throw VideoError(PathText(file_.Target()) + ": the video was finished before");
        in_process_->Finish();
        in_process_.reset();
        av_frame_free(&frame_);
    } else {
        if (!pipe_ || !pipe_->Drain()) FailToSend();
        pipe_.reset();
        if (encoder_->Finish() != 0)
            throw VideoError(Failure(PathText(file_.Target()) + ": ffmpeg could not encode the video", command_, *encoder_));
        encoder_.reset();
    }
    if (sound_with_frames_ && written_ != sound_->frames) {
        // The sound was cut for other frames than were written (a clip shorter than it said):
        // it goes again under the frames written, which are copied out of the first file.
        AtomicFile redone(file_.Target());
        AddSound(file_.TempPath(), redone.TempPath());
        redone.Commit();
        return;  // file_ removes the first file
    }
    if (frames_file_) {
        AddSound(frames_file_->TempPath(), file_.TempPath());
        frames_file_.reset();
    }
    file_.Commit();
}

// The frames are copied as they are; the sound is cut to their length as it is read.
void VideoWriter::AddSound(const std::filesystem::path& frames, const std::filesystem::path& output)
{
    const Container* c = ContainerFor(file_.Target());
    std::vector<std::string> command = {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y", "-i", FileUrl(frames)};
    const std::vector<std::string> input = SoundInput(*sound_, double(written_) / fps_);
    command.insert(command.end(), input.begin(), input.end());
    command.insert(command.end(), {"-c:v", "copy"});
    const std::vector<std::string> sound_encoding = SoundEncoding(file_.Target(), *c, sound_->codec);
    command.insert(command.end(), sound_encoding.begin(), sound_encoding.end());
    command.insert(command.end(), c->muxer_options.begin(), c->muxer_options.end());
    command.insert(command.end(), {"-f", c->muxer, FileUrl(output)});
    ChildProcess mux(command, ChildProcess::Pipe::FromChild, ChildProcess::Errors::Capture);
    ReadAll(mux.Stream());
    if (mux.Finish() != 0)
        throw VideoError(Failure(PathText(file_.Target()) + ": ffmpeg could not add the input's sound", command, mux));
}

}  // namespace mz
