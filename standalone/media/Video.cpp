// Video through ffmpeg: raw 16-bit RGBA frames over a pipe, never a shell command line.
#include "standalone/media/Video.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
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
};

const Container* ContainerFor(const std::filesystem::path& path)
{
    static const std::array<Container, 7> kContainers = {{
        {".mov", "mov", {"-c:v", "prores_ks", "-profile:v", "4444", "-pix_fmt", "yuva444p10le"}},
        {".mkv", "matroska", {"-c:v", "ffv1", "-pix_fmt", "rgba64le"}},
        {".webm", "webm", {"-c:v", "libvpx-vp9", "-pix_fmt", "yuva420p", "-b:v", "0", "-crf", "24"}},
        // 4:2:0 needs even sizes: an odd last row or column is repeated.
        {".mp4", "mp4", {"-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-crf", "18"}},
        {".m4v", "mp4", {"-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-crf", "18"}},
        {".avi", "avi", {"-c:v", "mpeg4", "-q:v", "2"}},
        {".gif", "gif", {"-vf", "split[a][b];[a]palettegen=reserve_transparent=1[p];[b][p]paletteuse"}},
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
    return den > 0 ? num / den : 0.0;
}

}  // namespace

bool IsVideoPath(const std::filesystem::path& path) { return ContainerFor(path) != nullptr; }

bool VideoToolsAvailable() { return ChildProcess::Exists("ffmpeg") && ChildProcess::Exists("ffprobe"); }

VideoReader::VideoReader(const std::filesystem::path& path) : path_(path)
{
    const std::string name = PathText(path);
    if (!VideoToolsAvailable()) throw VideoError(name + ": reading video needs ffmpeg and ffprobe on the search path");
    if (!std::filesystem::is_regular_file(path)) throw VideoError(name + ": no such file");
    std::string answer;
    int status = 0;
    {
        ChildProcess probe({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=width,height,r_frame_rate", "-of", "csv=p=0", FileUrl(path)},
                           ChildProcess::Pipe::FromChild);
        answer = ReadAll(probe.Stream());
        status = probe.Finish();
    }
    std::istringstream fields(answer);
    std::string w, h, rate;
    std::getline(fields, w, ',');
    std::getline(fields, h, ',');
    std::getline(fields, rate);
    width_ = std::atoi(w.c_str());
    height_ = std::atoi(h.c_str());
    fps_ = ParseRate(rate);
    if (status != 0 || width_ <= 0 || height_ <= 0 || width_ > kMaxImageSide || height_ > kMaxImageSide)
        throw VideoError(name + ": not a video file ffmpeg can read (expected a video stream)");
    decoder_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"ffmpeg", "-v", "error", "-nostdin", "-i", FileUrl(path), "-map", "0:v:0", "-f",
                                 "rawvideo", "-pix_fmt", "rgba64le", "pipe:1"},
        ChildProcess::Pipe::FromChild);
}

bool VideoReader::Next(Image& frame)
{
    const size_t samples = size_t(width_) * size_t(height_) * 4;
    std::vector<unsigned char> raw(samples * 2);
    const size_t got = std::fread(raw.data(), 1, raw.size(), decoder_->Stream());
    if (got == 0) {
        if (decoder_->Finish() != 0) throw VideoError(PathText(path_) + ": ffmpeg could not decode the video");
        return false;
    }
    if (got != raw.size()) throw VideoError(PathText(path_) + ": the video ends in the middle of a frame");
    frame = MakeImage(width_, height_);
    frame.source_bits = 16;
    frame.source_float = false;
    for (size_t i = 0; i < samples; ++i)
        frame.rgba[i] = float(unsigned(raw[2 * i]) | (unsigned(raw[2 * i + 1]) << 8)) / 65535.0f;
    return true;
}

VideoWriter::VideoWriter(const std::filesystem::path& path, int width, int height, double fps)
    : file_(path), width_(width), height_(height), row_(size_t(width) * 8)
{
    const Container* c = ContainerFor(path);
    if (!c) throw VideoError(PathText(path) + ": expected a video name ending in .mov .mkv .webm .mp4 .m4v .avi or .gif");
    if (!ChildProcess::Exists("ffmpeg")) throw VideoError(PathText(path) + ": writing video needs ffmpeg on the search path");
    if (!(fps > 0)) throw VideoError("the frame rate must be positive");
    std::vector<std::string> args = {"ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgba64le",
                                     "-s", std::to_string(width) + "x" + std::to_string(height), "-r", Number(fps),
                                     "-i", "pipe:0"};
    args.insert(args.end(), c->codec.begin(), c->codec.end());
    args.insert(args.end(), {"-f", c->muxer, FileUrl(file_.TempPath())});
    encoder_ = std::make_unique<ChildProcess>(args, ChildProcess::Pipe::ToChild);
}

VideoWriter::~VideoWriter()
{
    // The AtomicFile removes the partial temporary file once the encoder has ended.
    if (encoder_) encoder_->Finish();
}

void VideoWriter::Write(const Image& frame)
{
    if (frame.width != width_ || frame.height != height_)
        throw VideoError(PathText(file_.Target()) + ": every frame of a video must have the same size (" +
                         std::to_string(width_) + " x " + std::to_string(height_) + ")");
    for (int y = 0; y < height_; ++y) {
        const float* p = frame.Pixel(0, y);
        for (size_t i = 0; i < size_t(width_) * 4; ++i) {
            const float v = std::clamp(std::isnan(p[i]) ? 0.0f : p[i], 0.0f, 1.0f);
            const unsigned q = unsigned(std::lround(v * 65535.0f));
            row_[2 * i] = (unsigned char)(q & 0xFF);
            row_[2 * i + 1] = (unsigned char)(q >> 8);
        }
        if (std::fwrite(row_.data(), 1, row_.size(), encoder_->Stream()) != row_.size())
            throw VideoError(PathText(file_.Target()) + ": ffmpeg stopped taking frames");
    }
}

void VideoWriter::Finish()
{
    const int status = encoder_->Finish();
    encoder_.reset();
    if (status != 0) throw VideoError(PathText(file_.Target()) + ": ffmpeg could not encode the video");
    file_.Commit();
}

}  // namespace mz
