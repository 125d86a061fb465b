// Where a tool's layer picture comes from: a still image, a video read frame by frame, or the
// built-in test picture.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "standalone/host/Picture.h"
#include "standalone/session/FrameSource.h"

namespace mz {


// A video asked for a frame past its end; the message is ready to show.
class LayerSourceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using LayerSourceOptions = FrameSourceOptions;

// A frame source for callers that hold one picture at a time.
class LayerSource {
public:
    // An empty name is the test picture; a video name opens the video; anything else is read
    // as an image file at once (ImageError on failure).
    explicit LayerSource(const std::string& input, const LayerSourceOptions& options = {});
    ~LayerSource();
    LayerSource(const LayerSource&) = delete;
    LayerSource& operator=(const LayerSource&) = delete;

    bool IsVideo() const { return source_->Facts().clip; }
    // Worlds as precise as the input: float for float images, 16 bits for deep ones, else 8.
    int NaturalDepth() const;
    // The rate a video's frames come at (the one asked for, else its own); 0 for a still.
    double VideoFps() const;
    // A video's frame count at that rate as its file states it (an estimate where the file
    // gives only a duration); -1 when unknown or a still.
    long VideoFrameCount() const;
    // A video's frame count as its file states it (not estimated); -1 when it states none.
    long VideoFramesStated() const { return source_->Facts().frames_stated ? source_->Facts().frames : -1; }
    // The colour a video's frames were decoded with, for a video output to keep; null for a
    // still.
    const VideoColour* VideoColourUsed() const { return IsVideo() ? &source_->Facts().colour : nullptr; }
    // A video's length in seconds; 0 when unknown or a still.
    double VideoDuration() const;
    // The colour profile (ICC) of a still image file; empty when it has none or is a video.
    const std::vector<unsigned char>& ColourProfile() const { return source_->Facts().colour_profile; }
    // The codec of a video's sound ("aac"), empty when it has none or is a still.
    std::string SoundCodec() const;

    // The layer's picture for output frame `frame`: a video's frame of the same number, read on
    // from the last one asked for (from the start again for an earlier one); a still for every
    // frame. Null past a video's end. A decoding failure is a VideoError for this call; the
    // next one opens the video again. The picture stays valid until the next call.
    const Image* Read(long frame);
    // As Read, but a frame past the end is a LayerSourceError.
    const Image& Frame(long frame);
    // Stops reading a video early, quietly.
    void Close();

    // Seconds spent reading and decoding so far.
    double DecodeSeconds() const { return source_->DecodeSeconds(); }

private:
    std::unique_ptr<FrameSource> source_;
    SourcePicture held_;
};

}  // namespace mz
