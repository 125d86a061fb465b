// The render subcommand: frames from the layer source through the effect into files or a video.
#include "standalone/command/RenderCommand.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "standalone/command/CommandError.h"
#include "standalone/command/Progress.h"
#include "standalone/host/HostError.h"
#include "standalone/media/AtomicFile.h"
#include "standalone/media/ImageFile.h"
#include "standalone/media/Video.h"
#include "standalone/session/LayerSource.h"
#include "standalone/session/Sequence.h"

namespace mz {
namespace fs = std::filesystem;
namespace {

struct Timings {
    double decode = 0, render = 0, encode = 0;
};

double Since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

int OutputBits(const fs::path& output, int depth)
{
    const auto format = FormatForPath(output);
    if (!format) throw CommandError(PathText(output) +
                                    ": expected an output name ending in .png, .exr or a video extension "
                                    "(.mov .mkv .webm .mp4 .m4v .avi .gif)");
    if (*format == ImageFormat::Jpeg) throw CommandError(PathText(output) + ": JPEG is read only; write .png or .exr");
    return *format == ImageFormat::Exr ? 32 : (depth == 8 ? 8 : 16);
}

// Sets up the GPU device `--gpu` asks for; true when frames are to be offered to it. Without the
// option, a job of one frame renders on the CPU: loading a GPU runtime, setting up a device and
// building the effect's kernel take longer than the frame itself. For more frames an OpenCL device
// is looked for that is not the processors themselves (an OpenCL CPU device renders the same
// pixels more slowly than the effect's own CPU path), and the CPU renders when there is none or
// the effect declines it. Nothing is set up for a device that would not be used. A device named
// by the option must be there and be taken.
bool SetUpGpu(StandaloneHost& host, const std::optional<std::string>& choice, bool many_frames)
{
    if (choice && *choice == "off") return false;
    if (!choice && !many_frames) return false;
    if (choice && *choice != "opencl" && *choice != "cuda")
        throw CommandError("--gpu " + *choice + ": expected opencl, cuda or off");
    const GpuKind kind = choice && *choice == "cuda" ? GpuKind::Cuda : GpuKind::OpenCl;
    try {
        if (const PF_Err err = host.SetUpGpu(kind, choice ? GpuDevices::Any : GpuDevices::NotTheProcessors);
            err != PF_Err_NONE)
            throw CommandError("the effect failed to set up the GPU device (error " + std::to_string(err) + ")");
    } catch (const HostError& e) {
        if (choice) throw CommandError("--gpu " + *choice + ": " + e.what());
        return false;
    }
    if (host.GpuAccepted()) return true;
    if (choice && !host.GpuAccepted())
        throw CommandError("--gpu " + *choice + ": the effect declined the device (its log says why)");
    host.SetDownGpu();
    return false;
}

// The host's time of a frame or of --time, with the option named in the message.
FrameTime TimeOf(const RenderJob& job, bool sequence, long frame, double fps)
{
    try {
        return sequence ? FrameTime::Frame(frame, fps) : FrameTime::At(job.time.value_or(0.0), fps);
    } catch (const HostError& e) {
        throw CommandError(std::string(sequence ? "--frames: " : "--time: ") + e.what());
    }
}

// Whether writing `output` would replace the input file (the same file under any name).
bool IsInput(const RenderJob& job, const fs::path& output)
{
    if (job.input.empty()) return false;
    std::error_code ec;
    return fs::equivalent(fs::path(job.input), output, ec) && !ec;
}

void RefuseInputAsOutput(const RenderJob& job, const fs::path& output)
{
    if (!job.overwrite_input && IsInput(job, output))
        throw CommandError(PathText(output) + ": is the input file; the render would replace it "
                           "(give --overwrite-input to allow that)");
}

// The frames of an image sequence, each written whole under a temporary name beside its own
// and renamed only when every frame is there: a sequence that fails part way leaves no frame,
// and files of the same names stay as they were.
class StagedFrames {
public:
    void Add(const fs::path& path, const std::vector<unsigned char>& bytes)
    {
        auto file = std::make_unique<AtomicFile>(path);
        file->Write(bytes.data(), bytes.size());
        files_.push_back(std::move(file));
    }
    // Renames every frame into place. A rename failing (the disk, a folder of that name) stops
    // there and says which frames are in place.
    void Commit()
    {
        // What is known to fail fails before any frame is in place.
        for (const auto& file : files_) {
            std::error_code ec;
            if (fs::is_directory(file->Target(), ec))
                throw CommandError(PathText(file->Target()) + ": is a folder; no frame of the sequence was written");
        }
        for (std::size_t i = 0; i < files_.size(); ++i) {
            try {
                files_[i]->Commit();
            } catch (const FileError& e) {
                if (i == 0) throw;
                throw CommandError(std::string(e.what()) + "; the " + std::to_string(i) + " frame" +
                                   (i == 1 ? " before it was" : "s before it were") + " written, the rest not");
            }
        }
        files_.clear();
    }
    std::size_t Count() const { return files_.size(); }

private:
    std::vector<std::unique_ptr<AtomicFile>> files_;
};

RenderResult RenderFrame(StandaloneHost& host, const RenderJob& job, int depth, FrameTime time, bool gpu,
                         const std::atomic<bool>& interrupted)
{
    RenderSettings s;
    s.gpu = gpu;
    s.time = time;
    s.depth = depth;
    s.downsample_x = s.downsample_y = job.downsample;
    s.legacy = job.legacy;
    RenderResult r = host.Render(s);
    if (r.err == PF_Interrupt_CANCEL || interrupted) throw CommandError("interrupted; the output was not written");
    // The host refuses worlds it could not hold; the output extent says which limit was met.
    const int64_t area = int64_t(r.result_rect.right) - r.result_rect.left > 0 && int64_t(r.result_rect.bottom) - r.result_rect.top > 0
                             ? (int64_t(r.result_rect.right) - r.result_rect.left) * (int64_t(r.result_rect.bottom) - r.result_rect.top)
                             : 0;
    if (r.err == PF_Err_OUT_OF_MEMORY && area > kMaxPicturePixels)
        throw CommandError("the output would be " + std::to_string(int64_t(r.result_rect.right) - r.result_rect.left) +
                           " x " + std::to_string(int64_t(r.result_rect.bottom) - r.result_rect.top) +
                           " pixels, the layer grown by the Expand controls, above the limit of " +
                           std::to_string(kMaxPicturePixels) + " pixels a world may have (4 GiB as float RGBA); "
                           "lower the Expand controls or render at a lower resolution (--downsample 2)");
    if (r.err != PF_Err_NONE) throw CommandError("the effect failed to render (error " + std::to_string(r.err) + ")");
    if (r.image.width <= 0 || r.image.height <= 0) throw CommandError("the effect rendered an empty output");
    return r;
}

// Null when the output keeps the profile.
const char* WhyProfileIsDropped(const std::string& output, bool video_out, const std::vector<unsigned char>& profile)
{
    if (video_out) return "video outputs carry none";
    const std::optional<ImageFormat> format = FormatForPath(FramePath(output, 0));
    if (format == ImageFormat::Exr) return "OpenEXR files carry none";
    Image probe;
    probe.icc_profile = profile;
    if (format && KeepsColourProfile(*format, probe)) return nullptr;
    return "PNG takes only a well-formed RGB profile";
}

}  // namespace

int RunRender(StandaloneHost& host, const RenderJob& job, const std::atomic<bool>& interrupted)
{
    if (job.depth && *job.depth != 8 && *job.depth != 16 && *job.depth != 32)
        throw CommandError("--depth " + std::to_string(*job.depth) + ": expected 8, 16 or 32");
    if (job.downsample < 1 || job.downsample > 1024)
        throw CommandError("--downsample " + std::to_string(job.downsample) +
                           ": expected 1 (full resolution), 2 (half) ... up to 1024, the smallest resolution the "
                           "effect renders at");
    if (job.max_pixels < 0) throw CommandError("--max-pixels: expected a positive number of pixels");
    if (job.fps && (!(*job.fps > 0) || !std::isfinite(*job.fps) || *job.fps > 1e6))
        throw CommandError("--fps: expected a positive frame rate");
    if (job.time && job.frames) throw CommandError("--time and --frames cannot be used together");
    if (job.png_level < 0 || job.png_level > 9)
        throw CommandError("--png-level " + std::to_string(job.png_level) + ": expected 0 (fastest) to 9 (smallest)");

    const bool video_out = IsVideoPath(job.output);
    if (!video_out) FramePath(job.output, 0);  // a malformed name is reported as such
    const bool numbered = HasFrameField(job.output);
    std::optional<FrameRange> asked;
    if (job.frames) asked = ParseFrameRange(*job.frames);
    if (video_out && job.time)
        throw CommandError(job.output + ": a video is made of frames: give --frames A-B (or nothing, for a whole video input), not --time");

    Timings timings;
    LayerSourceOptions options;
    options.fps = job.fps.value_or(0);
    options.max_pixels = job.max_pixels;
    if (asked) options.max_frames = asked->last + 1;  // ffmpeg then stops by itself
    const std::unique_ptr<LayerSource> opened = [&] {
        try {
            return std::make_unique<LayerSource>(job.input, options);
        } catch (const ImageTooLarge& e) {
            throw CommandError(std::string(e.what()) + "; --max-pixels raises it");
        }
    }();
    LayerSource& source = *opened;
    const int depth = job.depth.value_or(source.NaturalDepth());
    const double fps = job.fps ? *job.fps : (source.IsVideo() && source.VideoFps() > 0 ? source.VideoFps() : 30.0);

    // The frames: those asked for; else all of a video input, or its frame at --time; else the
    // one frame of a still at --time.
    FrameRange range;
    bool sequence = true;
    const bool whole = !asked && !job.time && source.IsVideo();
    if (asked) {
        range = *asked;
    } else if (whole) {
        range.last = source.VideoFrameCount() > 0 ? source.VideoFrameCount() - 1 : 0;  // an estimate
    } else {
        sequence = false;
        if (source.IsVideo()) {
            const double t = job.time.value_or(0.0);
            if (!(t >= 0) || !(t * fps < 1e12))
                throw CommandError("--time: a video input's frames start at 0 seconds; expected a time from 0 on");
            range.first = range.last = long(std::floor(t * fps + 1e-9));
        }
    }
    if (!video_out && !numbered && (whole || (sequence && range.Count() > 1)))
        throw CommandError(job.output + (whole ? ": a video input gives many frames: name the output with a frame number "
                                                 "(out_%04d.png) or as a video, or pick one with --time or --frames N"
                                               : ": several frames need a numbered name (out_%04d.png) or a video name"));
    if (video_out && !sequence) throw CommandError(job.output + ": a video needs a frame range (--frames A-B)");
    const int bits = video_out ? 16 : OutputBits(FramePath(job.output, 0), depth);
    RefuseInputAsOutput(job, fs::path(video_out ? job.output : FramePath(job.output, range.first)));
    if (sequence && !whole) TimeOf(job, true, range.last, fps);  // the whole range has a time
    else if (!sequence) TimeOf(job, false, 0, fps);
    const bool gpu = SetUpGpu(host, job.gpu, sequence && (whole || range.Count() > 1));

    // The input's colour profile goes into outputs that can carry it; a person is told where
    // it cannot go, since the colours may then look different.
    const std::vector<unsigned char> profile = source.ColourProfile();
    if (!profile.empty()) {
        if (const char* why = WhyProfileIsDropped(job.output, video_out, profile))
            std::fprintf(stderr, "mozaro: warning: %s: the input's colour profile (ICC) is dropped: %s\n",
                         job.output.c_str(), why);
    }

    std::unique_ptr<SoundSource> sound;
    if (video_out && !job.no_audio && !source.SoundCodec().empty()) {
        if (SoundCodecFor(job.output, source.SoundCodec()).empty()) {
            std::fprintf(stderr, "mozaro: note: %s holds no sound; the input's sound is left out\n", job.output.c_str());
        } else {
            sound = std::make_unique<SoundSource>(SoundSource{job.input, source.SoundCodec(), double(range.first) / fps});
        }
    }

    VideoWriteOptions video_options;
    if (video_out) {
        video_options.colour = source.VideoColourUsed();
        video_options.crf = job.crf;
        video_options.prores_profile = job.prores_profile;
        video_options.pix_fmt = job.pix_fmt;
        CheckVideoWriteOptions(job.output, video_options);
    } else if (job.crf || !job.prores_profile.empty() || !job.pix_fmt.empty()) {
        throw CommandError(std::string(job.crf ? "--crf" : !job.prores_profile.empty() ? "--prores-profile" : "--pix-fmt") +
                           ": applies to video outputs, and " + job.output + " is not one");
    }

    std::unique_ptr<VideoWriter> video;
    StagedFrames frames;
    long frame = range.first;
    // Where each frame was rendered: the effect may fall back to the CPU frame by frame, and a
    // legacy render has no GPU path at all.
    long gpu_frames = 0, cpu_frames = 0;
    // Ctrl-C reaches ffmpeg too, which then ends early or fails: the interrupt is the reason.
    try {
        {
            Progress progress("rendering", !sequence ? 1 : whole ? source.VideoFrameCount() : range.Count());
            for (; whole || frame <= range.last; ++frame) {
                const Image* picture = source.Read(frame);
                if (!picture && whole && frame > 0) break;  // the end of the video
                // A still is the layer of every frame: the host keeps the one copy.
                if (source.IsVideo() || frame == range.first) {
                    LayerInput layer;
                    layer.picture = picture ? *picture : source.Frame(frame);  // past the end: says so
                    host.SetLayer(std::move(layer));
                }
                const FrameTime time = TimeOf(job, sequence, frame, fps);

                auto start = std::chrono::steady_clock::now();
                RenderResult r = RenderFrame(host, job, depth, time, gpu, interrupted);
                r.image.icc_profile = profile;
                timings.render += Since(start);
                ++(r.on_gpu ? gpu_frames : cpu_frames);

                start = std::chrono::steady_clock::now();
                if (video_out) {
                    if (!video) video = std::make_unique<VideoWriter>(job.output, r.image.width, r.image.height, fps, sound.get(),
                                                                  video_options);
                    video->Write(r.image);
                } else {
                    const fs::path path = FramePath(job.output, frame);
                    RefuseInputAsOutput(job, path);
                    frames.Add(path, EncodeImage(path, r.image, bits, job.png_level, &interrupted));
                }
                if (interrupted) throw CommandError("interrupted; the output was not written");
                timings.encode += Since(start);
                progress.Step();
            }
            source.Close();
        }
        // Stopped decoders and encoders end as if the video were over: nothing may be kept.
        if (interrupted) throw CommandError("interrupted; the output was not written");
        if (video) {
            const auto start = std::chrono::steady_clock::now();
            video->Finish();
            timings.encode += Since(start);
        }
    } catch (const std::exception& e) {
        if (interrupted) throw CommandError("interrupted; the output was not written");
        // The frames staged so far are removed as `frames` goes; say so where there were any.
        if (video_out || !sequence || frames.Count() == 0) throw;
        throw CommandError("frame " + std::to_string(frame) + ": " + e.what() + "; the " +
                           std::to_string(frames.Count()) + " frame" + (frames.Count() == 1 ? "" : "s") +
                           " rendered before it " + (frames.Count() == 1 ? "was" : "were") + " not kept");
    }
    frames.Commit();
    timings.decode = source.DecodeSeconds();
    if (job.timings) {
        const std::string device = host.Gpu() ? host.Gpu()->Name() : "the GPU";
        const auto count = [](long n) { return std::to_string(n) + (n == 1 ? " frame" : " frames"); };
        if (gpu_frames == 0) {
            std::fprintf(stderr, "rendered on the CPU\n");
        } else if (cpu_frames == 0) {
            std::fprintf(stderr, "rendered on %s\n", device.c_str());
        } else {
            std::fprintf(stderr, "rendered on %s (%s) and the CPU (%s)\n", device.c_str(), count(gpu_frames).c_str(),
                         count(cpu_frames).c_str());
        }
    }
    if (job.timings)
        std::fprintf(stderr, "decode %.3f s, render %.3f s, encode %.3f s\n", timings.decode, timings.render,
                     timings.encode);
    return 0;
}

}  // namespace mz

namespace mz {

std::string GpuDevicesText(StandaloneHost& host)
{
    std::string text = "GPU devices\n";
    for (const auto& [kind, name] : {std::pair{GpuKind::OpenCl, "OpenCL"}, std::pair{GpuKind::Cuda, "CUDA"}}) {
        try {
            const PF_Err err = host.SetUpGpu(kind);
            text += "  " + host.Gpu()->Name() + ": ";
            if (err != PF_Err_NONE) text += "set-up failed (error " + std::to_string(err) + ")\n";
            else text += host.GpuAccepted() ? "accepted by the effect\n" : "declined by the effect (its log says why)\n";
            host.SetDownGpu();
        } catch (const HostError& e) {
            text += std::string("  ") + name + ": none (" + e.what() + ")\n";
        }
    }
    return text;
}

}  // namespace mz
