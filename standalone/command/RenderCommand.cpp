// The render subcommand: frames from the layer source through the effect into files or a video.
#include "standalone/command/RenderCommand.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "standalone/command/CommandError.h"
#include "standalone/command/Progress.h"
#include "standalone/host/HostError.h"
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
// option an OpenCL device is tried, and the CPU renders when there is none, when the effect
// declines it, or when the device is the processors themselves (an OpenCL CPU device renders the
// same pixels more slowly than the effect's own CPU path); a device named by the option must be
// there and be taken.
bool SetUpGpu(StandaloneHost& host, const std::optional<std::string>& choice)
{
    if (choice && *choice == "off") return false;
    if (choice && *choice != "opencl" && *choice != "cuda")
        throw CommandError("--gpu " + *choice + ": expected opencl, cuda or off");
    const GpuKind kind = choice && *choice == "cuda" ? GpuKind::Cuda : GpuKind::OpenCl;
    try {
        if (const PF_Err err = host.SetUpGpu(kind); err != PF_Err_NONE)
            throw CommandError("the effect failed to set up the GPU device (error " + std::to_string(err) + ")");
    } catch (const HostError& e) {
        if (choice) throw CommandError("--gpu " + *choice + ": " + e.what());
        return false;
    }
    if (host.GpuAccepted() && (choice || !(host.Gpu() && host.Gpu()->RunsOnTheProcessors()))) return true;
    if (choice && !host.GpuAccepted())
        throw CommandError("--gpu " + *choice + ": the effect declined the device (its log says why)");
    host.SetDownGpu();
    return false;
}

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
    if (job.downsample < 1) throw CommandError("--downsample: expected 1 (full resolution), 2 (half) or more");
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
    if (asked) options.max_frames = asked->last + 1;  // ffmpeg then stops by itself
    LayerSource source(job.input, options);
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
    const bool gpu = SetUpGpu(host, job.gpu);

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

    std::unique_ptr<VideoWriter> video;
    // Ctrl-C reaches ffmpeg too, which then ends early or fails: the interrupt is the reason.
    try {
        {
            Progress progress("rendering", !sequence ? 1 : whole ? source.VideoFrameCount() : range.Count());
            for (long frame = range.first; whole || frame <= range.last; ++frame) {
                const Image* picture = source.Read(frame);
                if (!picture && whole && frame > 0) break;  // the end of the video
                LayerInput layer;
                layer.picture = picture ? *picture : source.Frame(frame);  // past the end: says so
                host.SetLayer(std::move(layer));
                const FrameTime time = sequence ? FrameTime::Frame(frame, fps) : FrameTime::At(job.time.value_or(0.0), fps);

                auto start = std::chrono::steady_clock::now();
                RenderResult r = RenderFrame(host, job, depth, time, gpu, interrupted);
                r.image.icc_profile = profile;
                timings.render += Since(start);

                start = std::chrono::steady_clock::now();
                if (video_out) {
                    if (!video) video = std::make_unique<VideoWriter>(job.output, r.image.width, r.image.height, fps, sound.get());
                    video->Write(r.image);
                } else {
                    WriteImage(FramePath(job.output, frame), r.image, bits, job.png_level);
                }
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
    } catch (const std::exception&) {
        if (interrupted) throw CommandError("interrupted; the output was not written");
        throw;
    }
    timings.decode = source.DecodeSeconds();
    if (job.timings) {
        const std::string device = gpu && host.Gpu() ? host.Gpu()->Name() : "the CPU";
        std::fprintf(stderr, "rendered on %s\n", device.c_str());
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
