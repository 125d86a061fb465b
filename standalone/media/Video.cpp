// Video through ffmpeg: raw 16-bit RGBA frames over a pipe, never a shell command line; ffmpeg's
// messages are kept back and shown only when it fails.
#include "standalone/media/Video.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace mz {
namespace {

std::string Extension(const std::filesystem::path& path)
{
    std::string e = path.extension().string();
    for (char& c : e) c = char(std::tolower(static_cast<unsigned char>(c)));
    return e;
}

// "file:" keeps a name that starts with '-' or looks like a protocol from being read as either.
std::string FileUrl(const std::filesystem::path& path) { return "file:" + path.string(); }

struct Container {
    const char* extension;
    const char* muxer;
    std::vector<std::string> codec;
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
    const std::vector<std::string> h264 = {"-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2", "-c:v", "libx264",
                                           "-pix_fmt", "yuv420p", "-crf", "18"};
    const std::vector<std::string> mp4_sound = {"aac", "mp3", "ac3", "eac3", "alac"};
    static const std::array<Container, 7> kContainers = {{
        {".mov", "mov", {"-c:v", "prores_ks", "-profile:v", "4444", "-pix_fmt", "yuva444p10le"},
         Join({"aac", "alac", "mp3", "ac3"}, kPcm), {"pcm_s24le"}},
        {".mkv", "matroska", {"-c:v", "ffv1", "-pix_fmt", "rgba64le"}, {"*"}, {"flac"}},
        {".webm", "webm", {"-c:v", "libvpx-vp9", "-pix_fmt", "yuva420p", "-b:v", "0", "-crf", "24"},
         {"opus", "vorbis"}, {"libopus", "-b:a", "128k"}},
        {".mp4", "mp4", h264, mp4_sound, {"aac", "-b:a", "192k"}},
        {".m4v", "mp4", h264, mp4_sound, {"aac", "-b:a", "192k"}},
        {".avi", "avi", {"-c:v", "mpeg4", "-q:v", "2"}, {"mp3", "ac3", "pcm_s16le", "pcm_u8"},
         {"libmp3lame", "-b:a", "192k"}},
        {".gif", "gif", {"-vf", "split[a][b];[a]palettegen=reserve_transparent=1[p];[b][p]paletteuse"}, {}, {}},
    }};
    const std::string e = Extension(path);
    for (const Container& c : kContainers)
        if (e == c.extension) return &c;
    return nullptr;
}

std::string Number(double v)
{
    std::ostringstream s;
    s.precision(10);
    s << v;
    return s.str();
}

// Reads all of a child's output: for the short answers of ffprobe.
std::string ReadAll(std::FILE* in)
{
    std::string text;
    char buffer[256];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, n);
    return text;
}

double ParseRate(const std::string& rate)
{
    const size_t slash = rate.find('/');
    const double num = std::atof(rate.substr(0, slash).c_str());
    const double den = slash == std::string::npos ? 1.0 : std::atof(rate.substr(slash + 1).c_str());
    return den > 0 && std::isfinite(num / den) ? num / den : 0.0;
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

// The message for a failed ffmpeg or ffprobe run: what failed, the command, and the last lines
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

// ffprobe's "default" output: [STREAM] ... [/STREAM] and [FORMAT] ... [/FORMAT] sections of
// key=value lines.
std::vector<std::map<std::string, std::string>> Sections(const std::string& text, const std::string& kind)
{
    std::vector<std::map<std::string, std::string>> sections;
    std::istringstream in(text);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line == "[" + kind + "]") {
            sections.emplace_back();
            inside = true;
        } else if (line == "[/" + kind + "]") {
            inside = false;
        } else if (inside) {
            const size_t eq = line.find('=');
            if (eq != std::string::npos) sections.back()[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return sections;
}

double PositiveNumber(const std::map<std::string, std::string>& section, const std::string& key)
{
    const auto it = section.find(key);
    if (it == section.end()) return 0;
    char* end = nullptr;
    const double v = std::strtod(it->second.c_str(), &end);
    return end != it->second.c_str() && *end == '\0' && std::isfinite(v) && v > 0 ? v : 0;
}

std::string Text(const std::map<std::string, std::string>& section, const std::string& key)
{
    const auto it = section.find(key);
    return it == section.end() ? std::string() : it->second;
}

}  // namespace

bool IsVideoPath(const std::filesystem::path& path) { return ContainerFor(path) != nullptr; }

bool VideoToolsAvailable() { return ChildProcess::Exists("ffmpeg") && ChildProcess::Exists("ffprobe"); }

VideoInfo ProbeVideo(const std::filesystem::path& path)
{
    const std::string name = PathText(path);
    if (!VideoToolsAvailable()) throw VideoError(name + ": reading video needs ffmpeg and ffprobe on the search path");
    if (!std::filesystem::is_regular_file(path)) throw VideoError(name + ": no such file");
    const std::vector<std::string> command = {
        "ffprobe", "-v", "error", "-show_entries",
        "stream=codec_type,codec_name,width,height,r_frame_rate,avg_frame_rate,nb_frames,duration:format=duration",
        "-of", "default", FileUrl(path)};
    ChildProcess probe(command, ChildProcess::Pipe::FromChild, ChildProcess::Errors::Capture);
    const std::string answer = ReadAll(probe.Stream());
    if (probe.Finish() != 0)
        throw VideoError(Failure(name + ": not a video file ffmpeg can read", command, probe));

    VideoInfo info;
    const auto streams = Sections(answer, "STREAM");
    const auto format = Sections(answer, "FORMAT");
    const std::map<std::string, std::string>* video = nullptr;
    for (const auto& s : streams) {
        if (!video && Text(s, "codec_type") == "video") video = &s;
        if (info.audio_codec.empty() && Text(s, "codec_type") == "audio") info.audio_codec = Text(s, "codec_name");
    }
    if (video) {
        info.width = int(std::min(PositiveNumber(*video, "width"), double(kMaxImageSide + 1)));
        info.height = int(std::min(PositiveNumber(*video, "height"), double(kMaxImageSide + 1)));
        // The nominal rate for a steady video; the average where frames come unevenly.
        const std::string nominal = Text(*video, "r_frame_rate"), average = Text(*video, "avg_frame_rate");
        const double r = ParseRate(nominal), avg = ParseRate(average);
        info.rate = r > 0 ? nominal : average;
        info.fps = r > 0 ? r : avg;
        if (r > 0 && avg > 0 && std::fabs(avg - r) > 0.01 * r) {
            info.rate = average;
            info.fps = avg;
            info.variable_rate = true;
        }
        info.duration = PositiveNumber(*video, "duration");
        if (info.duration == 0 && !format.empty()) info.duration = PositiveNumber(format.front(), "duration");
        const double frames = PositiveNumber(*video, "nb_frames");
        if (frames > 0 && frames < 1e12) {
            info.frames = long(frames);
        } else if (info.duration > 0 && info.fps > 0 && info.duration * info.fps < 1e12) {
            info.frames = std::lround(info.duration * info.fps);
        }
    }
    if (!video || info.width <= 0 || info.height <= 0)
        throw VideoError(name + ": not a video file ffmpeg can read (expected a video stream)");
    if (info.width > kMaxImageSide || info.height > kMaxImageSide)
        throw VideoError(name + ": the video is too large (at most " + std::to_string(kMaxImageSide) + " pixels on a side)");
    return info;
}

VideoReader::VideoReader(const std::filesystem::path& path, const VideoReadOptions& options)
    : VideoReader(path, ProbeVideo(path), options)
{
}

VideoReader::VideoReader(const std::filesystem::path& path, const VideoInfo& info, const VideoReadOptions& options)
    : path_(path), info_(info)
{
    const std::string name = PathText(path);
    fps_ = options.fps > 0 ? options.fps : info_.fps;
    if (!(fps_ > 0)) throw VideoError(name + ": ffprobe gives no frame rate for the video");
    command_ = {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error"};
    if (options.start_frame > 0) {
        if (!CanStartAt(info_, options))
            throw VideoError(name + ": a video read at another rate than its own is read from its first frame");
        // Half a frame early: frame n's time stamp is n / fps, and the frames before it are
        // dropped after the seek, so rounding cannot lose it or keep the one before.
        command_.insert(command_.end(), {"-ss", Number((double(options.start_frame) - 0.5) / fps_)});
        next_frame_ = options.start_frame;
    }
    command_.insert(command_.end(), {"-i", FileUrl(path), "-map", "0:v:0"});
    // Frames at an even rate, so that frame n is at n / fps and the sound stays with them.
    if ((options.fps > 0 && options.fps != info_.fps) || info_.variable_rate)
        command_.insert(command_.end(), {"-vf", "fps=" + (options.fps > 0 ? Number(options.fps) : info_.rate)});
    if (options.max_frames >= 0)
        command_.insert(command_.end(),
                        {"-frames:v", std::to_string(std::max(options.max_frames - next_frame_, 0L))});
    command_.insert(command_.end(), {"-f", "rawvideo", "-pix_fmt", "rgba64le", "pipe:1"});
    decoder_ = std::make_unique<ChildProcess>(command_, ChildProcess::Pipe::FromChild, ChildProcess::Errors::Capture);
}

VideoReader::~VideoReader() { Close(); }

void VideoReader::Close()
{
    // ffmpeg sees its pipe closed on its next frame and ends; what it says about that is noise.
    if (decoder_) decoder_->Finish();
    decoder_.reset();
}

bool VideoReader::CanStartAt(const VideoInfo& info, const VideoReadOptions& options)
{
    return !info.variable_rate && (options.fps <= 0 || options.fps == info.fps);
}

bool VideoReader::Skip()
{
    if (!failure_.empty()) throw VideoError(failure_);
    if (!decoder_) return false;
    raw_.resize(size_t(info_.width) * size_t(info_.height) * 8);
    const size_t got = std::fread(raw_.data(), 1, raw_.size(), decoder_->Stream());
    if (got != raw_.size()) {
        // A decoder that failed or was killed is gone for good: it is never read again.
        const int status = decoder_->Finish();
        if (got == 0 && status == 0) {
            decoder_.reset();
            return false;
        }
        failure_ = Failure(PathText(path_) + (status != 0 ? ": ffmpeg could not decode the video"
                                                          : ": the video ends in the middle of a frame"),
                           command_, *decoder_);
        decoder_.reset();
        throw VideoError(failure_);
    }
    ++next_frame_;
    return true;
}

bool VideoReader::Next(Image& frame)
{
    if (!Skip()) return false;
    // One division per possible sample value, the same as dividing each sample.
    static const std::vector<float> kValue = [] {
        std::vector<float> v(65536);
        for (unsigned i = 0; i < v.size(); ++i) v[i] = float(i) / 65535.0f;
        return v;
    }();
    const size_t samples = size_t(info_.width) * size_t(info_.height) * 4;
    frame.width = info_.width;
    frame.height = info_.height;
    frame.source_bits = 16;
    frame.source_float = false;
    frame.icc_profile.clear();
    frame.rgba.resize(samples);
    const unsigned char* raw = raw_.data();
    float* out = frame.rgba.data();
    for (size_t i = 0; i < samples; ++i) out[i] = kValue[unsigned(raw[2 * i]) | (unsigned(raw[2 * i + 1]) << 8)];
    return true;
}

std::string SoundCodecFor(const std::filesystem::path& output, const std::string& codec)
{
    const Container* c = ContainerFor(output);
    if (!c || c->sound_encoder.empty()) return {};
    for (const std::string& copies : c->sound_copies)
        if (copies == "*" || copies == codec) return "copy";
    return c->sound_encoder.front();
}

int PipeSampleBits(const std::filesystem::path& output, int render_depth)
{
    static const char* const kEightBit[] = {".mp4", ".m4v", ".webm", ".avi", ".gif"};
    const std::string e = Extension(output);
    if (render_depth != 8) return 16;
    for (const char* x : kEightBit)
        if (e == x) return 8;
    return 16;
}

VideoWriter::VideoWriter(const std::filesystem::path& path, int width, int height, double fps, const SoundSource* sound,
                         int pipe_bits)
    : file_(path), width_(width), height_(height), fps_(fps), pipe_bits_(pipe_bits == 8 ? 8 : 16),
      row_(size_t(width) * size_t(pipe_bits_ / 2))
{
    const Container* c = ContainerFor(path);
    if (!c) throw VideoError(PathText(path) + ": expected a video name ending in .mov .mkv .webm .mp4 .m4v .avi or .gif");
    if (!ChildProcess::Exists("ffmpeg")) throw VideoError(PathText(path) + ": writing video needs ffmpeg on the search path");
    if (!(fps > 0)) throw VideoError("the frame rate must be positive");
    if (sound && !SoundCodecFor(path, sound->codec).empty()) {
        sound_ = std::make_unique<SoundSource>(*sound);
        frames_file_ = std::make_unique<AtomicFile>(path);
    }
    command_ = {"ffmpeg", "-hide_banner", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", pipe_bits_ == 8 ? "rgba" : "rgba64le",
                "-s", std::to_string(width) + "x" + std::to_string(height), "-r", Number(fps), "-i", "pipe:0"};
    command_.insert(command_.end(), c->codec.begin(), c->codec.end());
    command_.insert(command_.end(), {"-f", c->muxer, FileUrl(frames_file_ ? frames_file_->TempPath() : file_.TempPath())});
    encoder_ = std::make_unique<ChildProcess>(command_, ChildProcess::Pipe::ToChild, ChildProcess::Errors::Capture);
}

VideoWriter::~VideoWriter()
{
    // The AtomicFiles remove the partial temporary files once the encoder has ended.
    if (encoder_) encoder_->Finish();
}

void VideoWriter::Write(const Image& frame)
{
    if (frame.width != width_ || frame.height != height_)
        throw VideoError(PathText(file_.Target()) + ": every frame of a video must have the same size (" +
                         std::to_string(width_) + " x " + std::to_string(height_) + ")");
    for (int y = 0; y < height_; ++y) {
        const float* p = frame.Pixel(0, y);
        // NaN and what lies below 0 go to 0. Adding a half in double and truncating rounds half
        // away from zero, as lround does for these non-negative values.
        if (pipe_bits_ == 8) {
            for (size_t i = 0; i < size_t(width_) * 4; ++i) {
                const float v = p[i] > 0.0f ? std::min(p[i], 1.0f) : 0.0f;
                row_[i] = (unsigned char)(double(v * 255.0f) + 0.5);
            }
        } else {
            for (size_t i = 0; i < size_t(width_) * 4; ++i) {
                const float v = p[i] > 0.0f ? std::min(p[i], 1.0f) : 0.0f;
                const unsigned q = unsigned(double(v * 65535.0f) + 0.5);
                row_[2 * i] = (unsigned char)(q & 0xFF);
                row_[2 * i + 1] = (unsigned char)(q >> 8);
            }
        }
        if (std::fwrite(row_.data(), 1, row_.size(), encoder_->Stream()) != row_.size()) {
            encoder_->Finish();
            throw VideoError(Failure(PathText(file_.Target()) + ": ffmpeg stopped taking frames", command_, *encoder_));
        }
    }
    ++written_;
}

void VideoWriter::Finish()
{
    if (encoder_->Finish() != 0)
        throw VideoError(Failure(PathText(file_.Target()) + ": ffmpeg could not encode the video", command_, *encoder_));
    encoder_.reset();
    if (sound_) AddSound();
    file_.Commit();
}

// The frames are copied as they are; the sound is cut to their length as it is read.
void VideoWriter::AddSound()
{
    const Container* c = ContainerFor(file_.Target());
    const std::string how = SoundCodecFor(file_.Target(), sound_->codec);
    std::vector<std::string> command = {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y",
                                        "-i", FileUrl(frames_file_->TempPath()),
                                        "-ss", Number(sound_->start), "-t", Number(double(written_) / fps_),
                                        "-i", FileUrl(sound_->file),
                                        "-map", "0:v:0", "-map", "1:a:0", "-c:v", "copy", "-c:a"};
    if (how == "copy") {
        command.push_back("copy");
    } else {
        command.insert(command.end(), c->sound_encoder.begin(), c->sound_encoder.end());
    }
    command.insert(command.end(), {"-f", c->muxer, FileUrl(file_.TempPath())});
    ChildProcess mux(command, ChildProcess::Pipe::FromChild, ChildProcess::Errors::Capture);
    ReadAll(mux.Stream());
    if (mux.Finish() != 0)
        throw VideoError(Failure(PathText(file_.Target()) + ": ffmpeg could not add the input's sound", command, mux));
    frames_file_.reset();
}

}  // namespace mz
