// The layer's picture from an image file, a video or the test picture, timed as decoding.
#include "standalone/session/LayerSource.h"

#include <chrono>
#include <cmath>

#include "standalone/media/ImageFile.h"
#include "standalone/media/TestPicture.h"
#include "standalone/media/Video.h"

namespace mz {
namespace {

double Since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

namespace {

VideoReadOptions ReadOptions(const LayerSourceOptions& options)
{
    VideoReadOptions read;
    read.fps = options.fps;
    read.max_frames = options.max_frames;
    return read;
}

}  // namespace

LayerSource::LayerSource(const std::string& input, const LayerSourceOptions& options)
    : input_(input), options_(options)
{
    const auto start = std::chrono::steady_clock::now();
    if (input.empty()) {
        still_ = MakeTestPicture();
    } else if (IsVideoPath(input)) {
        video_ = std::make_unique<VideoReader>(input, ReadOptions(options));
        const VideoInfo& info = video_->Info();
        video_colour_ = std::make_unique<VideoColour>(DecodingColour(info.colour, info.coded_width, info.coded_height));
    } else {
        ImageReadOptions read;
        if (options.max_pixels > 0) read.max_pixels = options.max_pixels;
        still_ = ReadImage(input, read);
    }
    decode_seconds_ += Since(start);
}

LayerSource::~LayerSource() = default;

int LayerSource::NaturalDepth() const
{
    if (video_) return video_->Info().bits > 8 ? 16 : 8;
    return still_.source_float ? 32 : (still_.source_bits > 8 ? 16 : 8);
}

const VideoColour* LayerSource::VideoColourUsed() const { return video_colour_.get(); }

long LayerSource::VideoFramesStated() const
{
    return video_ && video_->Info().frames_stated && video_->Fps() == video_->Info().fps ? video_->Info().frames : -1;
}

double LayerSource::VideoFps() const { return video_ ? video_->Fps() : 0; }

long LayerSource::VideoFrameCount() const
{
    if (!video_) return -1;
    const VideoInfo& info = video_->Info();
    if (video_->Fps() == info.fps) return info.frames;
    return info.duration > 0 ? std::lround(info.duration * video_->Fps()) : -1;
}

double LayerSource::VideoDuration() const { return video_ ? video_->Info().duration : 0; }

std::string LayerSource::SoundCodec() const { return video_ ? video_->Info().audio_codec : std::string(); }

const Image* LayerSource::Read(long frame)
{
    if (!video_) return &still_;
    const auto start = std::chrono::steady_clock::now();
    // An earlier frame than the one held: the video is read again from its start.
    if (frame < next_frame_ - 1) {
        video_ = std::make_unique<VideoReader>(input_, ReadOptions(options_));
        next_frame_ = 0;
    }
    while (next_frame_ <= frame) {
        if (!video_->Next(still_)) return nullptr;
        ++next_frame_;
    }
    decode_seconds_ += Since(start);
    return &still_;
}

const Image& LayerSource::Frame(long frame)
{
    const Image* image = Read(frame);
    if (!image)
        throw LayerSourceError(input_ + ": the video has only " + std::to_string(next_frame_) + " frames; frame " +
                               std::to_string(frame) + " was asked for");
    return *image;
}

void LayerSource::Close()
{
    if (video_) video_->Close();
}

}  // namespace mz
