// A video encoded and muxed inside the program with ffmpeg's libraries, on a thread of its own, with
// the options and the sound the ffmpeg command-line tool would be given for the same output.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct AVFrame;

namespace mz {

// The first sound stream of `file`, copied as it is from `start` on for `duration` (times as
// ffmpeg's options take them: "0.5", "8"), trimmed and timed as ffmpeg's `-ss start -t duration
// -i file ... -c:a copy` does.
struct SoundCopy {
    std::filesystem::path file;
    std::string start = "0";
    std::string duration;
};

struct VideoEncoderSetup {
    std::filesystem::path output;  // written under this very name, whatever its extension
    std::string muxer;             // "mp4", "matroska"
    std::string rate;              // frames per second as ffmpeg's -r takes it: "25", "29.97002997"
    int width = 0, height = 0;
    std::string pix_fmt;           // of the frames given, which the encoder takes as they are
    // The encoder's options as ffmpeg's command line takes them after the input ("-c:v",
    // "libx264", "-crf", "18", "-colorspace", "bt709", "-q:v", "2", ...): one place says what an
    // output is, whichever way it is encoded.
    std::vector<std::string> encoding;
    std::vector<std::string> muxing;  // "-movflags", "+faststart"
    std::optional<SoundCopy> sound;
};

// Frames go in on the caller's thread and are encoded and written on the encoder's, so that the
// next frame is made meanwhile; the encoder's own threads are the ones ffmpeg would give it.
class VideoEncoder {
public:
    // Opens the output and the sound; throws VideoError saying what failed.
    explicit VideoEncoder(const VideoEncoderSetup& setup);
    // Without Finish: the frames waiting are dropped and the output is left unfinished, for the
    // caller to remove.
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    // Takes over the frame's picture (`frame` is left empty): of the setup's size and format,
    // numbered here. Waits while a few frames are waiting. Throws VideoError once encoding has
    // failed.
    void Encode(AVFrame* frame);
    // A frame of the setup's size and format laid out as ffmpeg's rawvideo input reads it (plane
    // after plane, rows unpadded; rows of a one-plane format `stride` bytes apart), copied.
    void EncodeCopy(const unsigned char* first, size_t stride);
    // Encodes what is waiting, the sound to the end, and completes the file. Throws VideoError.
    void Finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace mz
