// Where rendered frames go: one image file, a numbered image sequence, or a clip with sound.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "standalone/host/HostWorld.h"
#include "standalone/host/Picture.h"
#include "standalone/media/ImageFile.h"
#include "standalone/media/Video.h"

namespace mz {

// Frames come to a sink in order, each once; nothing is in place until Finish returns, and a
// sink destroyed without Finish leaves no output.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    // Takes frame `frame`'s rendered picture. Throws the media errors.
    virtual void Write(long frame, const Image& picture) = 0;
    // Nonzero: the sink would rather take its frames already packed at these bits a sample, as
    // its encoder's pipe takes them (WritePacked), which saves a pass over every frame.
    virtual int PackedBits() const { return 0; }
    // Takes frame `frame` packed at PackedBits; only for a sink that asks for packed frames.
    virtual void WritePacked(long frame, const PackedPicture& picture);
    // Nonzero: the sink would rather read its frames from the output world's rows where the
    // world is of this depth (WriteWorld), which saves converting or packing every frame first.
    // It then takes frames the render has no such world for as pictures (Write).
    virtual int WorldDepth() const { return 0; }
    // Takes frame `frame` as the render's output world (of any depth; other than WorldDepth's,
    // converted first); only for a sink that takes worlds.
    virtual void WriteWorld(long frame, const HostWorld& world);
    // Puts the output in place.
    virtual void Finish() = 0;
    // Frames taken so far.
    virtual long Written() const = 0;
};

struct ImageSinkOptions {
    int bits = 16;  // as EncodeImage takes them for the format
    ImageWriteOptions write;
    const std::atomic<bool>* stop = nullptr;  // polled as a PNG is encoded
    // Called with each file's name before it is written; may throw to refuse it.
    std::function<void(const std::filesystem::path&)> check_path;
};

// Image files named by `pattern`: a frame number field (out_%04d.png) makes a sequence, each
// frame encoded as it comes and renamed into place only at Finish, every frame or none; a name
// without one takes a single frame. Float OpenEXR files take worlds (TakesWorlds).
std::unique_ptr<FrameSink> ImageFileSink(const std::string& pattern, const ImageSinkOptions& options);

struct ClipSinkOptions {
    double fps = 30;
    VideoWriteOptions write;
    std::optional<SoundSource> sound;  // put under the frames, cut to their length
};

// A video file; its encoder starts with the first frame, whose size every frame must have. It takes
// 8-bit worlds where its writer converts their rows in the program (TakesArgbRows), else frames
// packed at the options' pipe bits.
std::unique_ptr<FrameSink> ClipFileSink(const std::filesystem::path& path, const ClipSinkOptions& options);

}  // namespace mz
