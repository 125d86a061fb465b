// Video files read and written frame by frame through ffmpeg, over pipes.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "platform/tool/ChildProcess.h"
#include "standalone/media/AtomicFile.h"
#include "standalone/media/ImageFile.h"

namespace mz {

struct VideoError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Whether the name is a video file by its extension (.mp4 .m4v .mov .mkv .webm .avi .gif).
bool IsVideoPath(const std::filesystem::path& path);

// Whether ffmpeg (and ffprobe, for reading) can be run.
bool VideoToolsAvailable();

// Decodes a video's frames in order as straight RGBA float images.
class VideoReader {
public:
    // Throws VideoError when the file cannot be opened or holds no video.
    explicit VideoReader(const std::filesystem::path& path);
    int Width() const { return width_; }
    int Height() const { return height_; }
    double Fps() const { return fps_; }
    // The next frame; false at the end of the video.
    bool Next(Image& frame);

private:
    std::filesystem::path path_;
    int width_ = 0, height_ = 0;
    double fps_ = 0;
    std::unique_ptr<ChildProcess> decoder_;
};

// Encodes frames into a video file that appears only when Finish succeeds. The codec follows the
// container: .mov ProRes 4444 and .mkv FFV1 keep alpha, .webm VP9 with alpha, .mp4/.m4v H.264,
// .avi MPEG-4 part 2, .gif a palette.
class VideoWriter {
public:
    VideoWriter(const std::filesystem::path& path, int width, int height, double fps);
    ~VideoWriter();  // without Finish: the encoder is stopped and nothing is left behind
    void Write(const Image& frame);
    void Finish();

private:
    AtomicFile file_;
    int width_, height_;
    std::unique_ptr<ChildProcess> encoder_;
    std::vector<unsigned char> row_;
};

}  // namespace mz
