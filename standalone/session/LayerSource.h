// Where a tool's layer picture comes from: a still image, a video read frame by frame, or the
// built-in test picture.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "standalone/host/Picture.h"

namespace mz {

class VideoReader;

// A video asked for a frame past its end; the message is ready to show.
class LayerSourceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class LayerSource {
public:
    // An empty name is the test picture; a video name opens the video; anything else is read
    // as an image file at once (ImageError on failure).
    explicit LayerSource(const std::string& input);
    ~LayerSource();
    LayerSource(const LayerSource&) = delete;
    LayerSource& operator=(const LayerSource&) = delete;

    bool IsVideo() const { return video_ != nullptr; }
    // Worlds as precise as the input: float for float images, 16 bits for deep ones, else 8.
    int NaturalDepth() const;
    // The video's frame rate, 0 when unknown or not a video.
    double VideoFps() const;

    // The layer's picture for output frame `frame`: a video's frame of the same number, read on
    // from the last one asked for; a still for every frame.
    const Image& Frame(long frame);

    // Seconds spent reading and decoding so far.
    double DecodeSeconds() const { return decode_seconds_; }

private:
    std::string input_;
    Image still_;
    std::unique_ptr<VideoReader> video_;
    long next_frame_ = 0;
    double decode_seconds_ = 0;
};

}  // namespace mz
