// A clip decoded inside the program through ffmpeg's libraries, kept open between reads, so that
// going to another frame costs a seek to the key frame before it rather than a new ffmpeg.
#pragma once

#include <filesystem>
#include <memory>

#include "standalone/media/Video.h"

namespace mz {

// Gives the same pictures as VideoReader, frame for frame: the same decoder, the same colour
// conversion (ffmpeg's scale filter with the same settings), the same numbering (frame n is the
// first whose time stamp is at least n - 1/2 frames from the start, as VideoReader's seek keeps
// it). Frames before the one asked for are decoded but converted only when asked for.
class ClipDecoder {
public:
    // Whether a clip read with these options can be decoded here: at its own steady rate. The
    // options' frame limit is the caller's to keep.
    static bool CanDecode(const VideoInfo& info, const VideoReadOptions& options);

    // Opens the clip ProbeVideo described; `spread` spreads the conversion of each frame as
    // VideoReadOptions' does, and the frames come laid out as `layout` says where they fit it
    // (FramesFitWorldLayout), as the piped reader's do. Throws VideoError when it cannot be opened
    // this way.
    ClipDecoder(const std::filesystem::path& path, const VideoInfo& info, VideoReadOptions::Spread spread = {},
                WorldLayout layout = {});
    ~ClipDecoder();
    ClipDecoder(const ClipDecoder&) = delete;
    ClipDecoder& operator=(const ClipDecoder&) = delete;

    // Frame `frame` into `picture` (its storage reused); false past the clip's end. Decodes on
    // from the last frame read when no key frame lies between it and `frame`, else seeks to the
    // key frame before `frame`. Throws VideoError for anything the libraries fail at; the
    // decoder is then closed for good, and every later call throws again.
    bool Read(long frame, Image& picture);

    // The number of the frame the decoder gives next without seeking; -1 after a failure.
    long NextFrame() const;
    // The first of the frames up to the last one read that are held decoded, so that Read
    // gives them without decoding; -1: none. After a jump these are frames just before it too.
    long KeptFrom() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace mz
