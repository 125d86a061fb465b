// Where the layer's pictures come from, frame by frame: a still image (or the test picture) or
// a clip decoded through ffmpeg.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "standalone/host/Picture.h"
#include "standalone/media/VideoFormat.h"

namespace mz {

struct FrameSourceOptions {
    double fps = 0;        // a clip's frames at this rate (repeated or dropped); 0: its own
    long max_frames = -1;  // read no more of a clip than this many frames; -1: all
    std::int64_t max_pixels = 0;  // largest image file to read; 0: the reader's default
    // A clip at its own steady rate is decoded in the program, its decoder kept open, so that
    // going to any frame costs a seek to the key frame before it rather than a new ffmpeg (the
    // preview's jumps), and a render's frames come without a pipe, converted on the decoder's and
    // the converter's threads. Should that fail, the clip is read through ffmpeg as without it.
    bool decode_in_process = false;
    // A clip's pictures laid out as the host's layer worlds hold them (Image::world), so that the
    // render's layer is a copy of their rows or the rows themselves, not a conversion from float:
    // for worlds of `layer_layout.depth` bits, or where that is 0 of the clip's own depth (8 or
    // 16, as FrameSourceFacts::depth), where the clip's samples are that deep and need no turning.
    // Else, and without a layout, float pictures.
    std::optional<WorldLayout> layer_layout;
};

// What a source is, known once it is open.
struct FrameSourceFacts {
    std::string name;  // the input as given, for messages; empty: the test picture
    int width = 0;
    int height = 0;
    // Worlds as precise as the input: 32 for float pictures, 16 for deep ones (a clip of more
    // than 8 bits a sample too), else 8.
    int depth = 8;
    bool clip = false;   // each frame its own picture; a still is every frame
    bool sequence = false;  // the clip is a numbered image sequence, not a video
    double fps = 0;      // a clip's frames per second (the rate asked for, else its own); 0: a still
    long frames = -1;    // a clip's frame count at that rate as its file states it (an estimate
                         // where the file gives only a duration); -1 unknown or a still
    bool frames_stated = false;  // `frames` is the file's own count, not an estimate
    double duration = 0; // a clip's length in seconds; 0 unknown or a still
    VideoColour colour;  // the colour a clip was decoded with, for a video output to keep
    std::string sound_codec;  // of a clip's sound ("aac"); empty: none or a still
    std::vector<unsigned char> colour_profile;  // a still's ICC profile; empty: none
    // Bytes a pixel of the pictures handed out: 16 as float, 4 or 8 in the layer worlds' layout.
    int picture_pixel_bytes = 16;
};

// A frame's picture as a source hands it out: shared, never changed while anyone holds it. A
// clip recycles the storage of pictures no one holds any more.
using SourcePicture = std::shared_ptr<const Image>;

class FrameSource {
public:
    virtual ~FrameSource() = default;
    virtual const FrameSourceFacts& Facts() const = 0;
    // The picture of frame `frame` (0 on); null past a clip's end. Frames may be asked for in any
    // order: a still hands out its one picture every time; a clip reads on from the last frame
    // read, and starts again near the frame (at the key frame before it) to go back or far ahead.
    // Throws the media errors when a picture cannot be read. One thread at a time.
    virtual SourcePicture Read(long frame) = 0;
    // Stops reading early, quietly; a later Read opens the clip again.
    virtual void Close() {}
    // Seconds spent reading and decoding so far.
    virtual double DecodeSeconds() const = 0;
    // A clip's frame count once a read found its end; -1 before that and for a still.
    virtual long FramesFound() const { return -1; }
    // The first of the frames from which on, up to the last one read, Read gives pictures without
    // decoding (a clip's decoder keeps a few, those just before a jump's target too); -1: none.
    virtual long DecodedFrom() const { return -1; }
};

// An empty name is the test picture; a video name opens the clip (VideoError on failure);
// anything else is read as an image file at once (ImageError on failure).
std::unique_ptr<FrameSource> OpenFrameSource(const std::string& input, const FrameSourceOptions& options = {});

// What messages call a clip: "video" or "sequence".
inline const char* ClipNoun(const FrameSourceFacts& facts) { return facts.sequence ? "sequence" : "video"; }

// The error for a frame past a clip's end, with the frames it has (found; -1: not known).
std::string FramePastTheEnd(const FrameSourceFacts& facts, long found, long frame);

// How far ahead a clip reads on rather than starting again near the frame asked for.
inline constexpr long kClipReadAhead = 48;

}  // namespace mz
