// The layer's picture from an image file, a video or the test picture, timed as decoding.
#include "standalone/session/LayerSource.h"

#include <chrono>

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

LayerSource::LayerSource(const std::string& input) : input_(input)
{
    const auto start = std::chrono::steady_clock::now();
    if (input.empty()) {
        still_ = MakeTestPicture();
    } else if (IsVideoPath(input)) {
        video_ = std::make_unique<VideoReader>(input);
    } else {
        still_ = ReadImage(input);
    }
    decode_seconds_ += Since(start);
}

LayerSource::~LayerSource() = default;

int LayerSource::NaturalDepth() const
{
    if (video_) return 8;
    return still_.source_float ? 32 : (still_.source_bits > 8 ? 16 : 8);
}

double LayerSource::VideoFps() const { return video_ ? video_->Fps() : 0; }

const Image& LayerSource::Frame(long frame)
{
    if (!video_) return still_;
    const auto start = std::chrono::steady_clock::now();
    while (next_frame_ <= frame) {
        if (!video_->Next(still_))
            throw LayerSourceError(input_ + ": the video has only " + std::to_string(next_frame_) + " frames; frame " +
                                   std::to_string(frame) + " was asked for");
        ++next_frame_;
    }
    decode_seconds_ += Since(start);
    return still_;
}

}  // namespace mz
