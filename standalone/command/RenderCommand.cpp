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
#include "standalone/media/ImageOutput.h"
#include "standalone/media/Video.h"
#include "standalone/session/FramePipeline.h"
#include "standalone/session/FrameSink.h"
#include "standalone/session/FrameSource.h"
#include "standalone/session/Sequence.h"

namespace mz {
namespace fs = std::filesystem;
namespace {

double Since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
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

// `packed_bits` nonzero: the output comes packed (RenderResult::packed) instead of as a picture.
// `output_world`: the output comes as the world itself (RenderResult::world) where the host has one.
RenderResult RenderFrame(StandaloneHost& host, const RenderJob& job, int depth, FrameTime time, bool gpu,
                         const std::atomic<bool>& interrupted, Image storage, int packed_bits = 0,
                         PackedPicture packed_storage = {}, bool output_world = false)
{
    RenderSettings s;
    s.output_world = output_world;
    s.gpu = gpu;
    s.time = time;
    s.depth = depth;
    s.downsample_x = s.downsample_y = job.downsample;
    s.legacy = job.legacy;
    s.packed_bits = packed_bits;
    RenderResult r = host.Render(s, std::move(storage), std::move(packed_storage));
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
    const bool empty = packed_bits ? r.packed.width <= 0 || r.packed.height <= 0
                       : r.world   ? r.world->Width() <= 0 || r.world->Height() <= 0
                                   : r.image.width <= 0 || r.image.height <= 0;
    if (empty) throw CommandError("the effect rendered an empty output");
    return r;
}

bool HasTransparency(const Image& image)
{
    for (size_t i = 3; i < image.rgba.size(); i += 4)
        if (!(image.rgba[i] >= 1.0f)) return true;
    return false;
}

// Null when the output keeps the profile.
const char* WhyProfileIsDropped(const std::string& output, bool video_out, const std::vector<unsigned char>& profile)
{
    if (video_out) return "video outputs carry none";
    const std::optional<ImageFormat> format = FormatForPath(FramePath(output, 0));
    if (format == ImageFormat::Exr) return "OpenEXR files carry none";
    if (format == ImageFormat::Jpeg || format == ImageFormat::Tiff) return nullptr;
    Image probe;
    probe.icc_profile = profile;
    if (format && KeepsColourProfile(*format, probe)) return nullptr;
    return "PNG takes only a well-formed RGB profile";
}

// The render stage: the standalone host over each frame's layer picture. A picture the source
// gives again (a still's, or a clip's repeated frame) stays the host's layer.
class HostFrameRender final : public FrameRender {
public:
    HostFrameRender(StandaloneHost& host, const RenderJob& job, int depth, bool gpu, bool sequence, double fps,
                    std::vector<unsigned char> profile, const ImageOutputPlan& plan, const std::atomic<bool>& interrupted)
        : host_(host), job_(job), depth_(depth), gpu_(gpu), sequence_(sequence), fps_(fps),
          profile_(std::move(profile)), plan_(plan), interrupted_(interrupted)
    {
    }

    Image Render(long frame, const SourcePicture& layer, Image storage) override
    {
        TakeLayer(layer);
        RenderResult r = RenderFrame(host_, job_, depth_, TimeOf(job_, sequence_, frame, fps_), gpu_, interrupted_,
                                     std::move(storage));
        effect_seconds_ += r.effect_seconds;
        r.image.icc_profile = profile_;
        ++(r.on_gpu ? gpu_frames_ : cpu_frames_);
        // In the output's colour encoding; said once where the output cannot hold transparency.
        plan_.Prepare(r.image);
        if (plan_.flattens && !told_of_transparency_ && HasTransparency(r.image)) {
            std::fprintf(stderr, "mozaro: note: %s: JPEG holds no transparency; the picture is written over black\n",
                         TerminalText(job_.output).c_str());
            told_of_transparency_ = true;
        }
        return std::move(r.image);
    }

    // Packed by the host straight from the output world, where the frames go into the file as
    // rendered; else the converted picture, packed.
    PackedPicture RenderPacked(long frame, const SourcePicture& layer, int bits, PackedPicture storage) override
    {
        if (!plan_.Converts() && !plan_.flattens) {
            TakeLayer(layer);
            RenderResult r = RenderFrame(host_, job_, depth_, TimeOf(job_, sequence_, frame, fps_), gpu_, interrupted_,
                                         Image(), bits, std::move(storage));
            effect_seconds_ += r.effect_seconds;
            ++(r.on_gpu ? gpu_frames_ : cpu_frames_);
            return std::move(r.packed);
        }
        return FrameRender::RenderPacked(frame, layer, bits, std::move(storage));
    }

    // The output world itself where the sink reads worlds of the render's depth and the picture
    // would be the world's samples as they are; else the picture.
    Output RenderWorld(long frame, const SourcePicture& layer, int depth, Image storage) override
    {
        if (depth_ != depth || plan_.Converts() || plan_.flattens)
            return FrameRender::RenderWorld(frame, layer, depth, std::move(storage));
        TakeLayer(layer);
        RenderResult r = RenderFrame(host_, job_, depth_, TimeOf(job_, sequence_, frame, fps_), gpu_, interrupted_,
                                     std::move(storage), 0, {}, true);
        effect_seconds_ += r.effect_seconds;
        ++(r.on_gpu ? gpu_frames_ : cpu_frames_);
        r.image.icc_profile = profile_;
        return {std::move(r.world), std::move(r.image)};
    }

    // Where the frames were rendered: the effect may fall back to the CPU frame by frame, and a
    // legacy render has no GPU path at all. Read once the pipeline has ended.
    long GpuFrames() const { return gpu_frames_; }
    long CpuFrames() const { return cpu_frames_; }
    // Of the render stage's time, what the effect's render commands took.
    double EffectSeconds() const { return effect_seconds_; }

private:
    void TakeLayer(const SourcePicture& layer)
    {
        if (layer == layer_) return;
        LayerInput input;
        input.shared_picture = layer;
        host_.SetLayer(std::move(input));
        layer_ = layer;
    }

    StandaloneHost& host_;
    const RenderJob& job_;
    int depth_;
    bool gpu_;
    bool sequence_;
    double fps_;
    std::vector<unsigned char> profile_;
    const ImageOutputPlan& plan_;
    bool told_of_transparency_ = false;
    const std::atomic<bool>& interrupted_;
    SourcePicture layer_;
    long gpu_frames_ = 0, cpu_frames_ = 0;
    double effect_seconds_ = 0;
};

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

    FrameSourceOptions options;
    options.fps = job.fps.value_or(0);
    options.max_pixels = job.max_pixels;
    if (asked) options.max_frames = asked->last + 1;  // ffmpeg then stops by itself
    // Decoding and the conversion to RGB on the decoder's and the converter's threads in this
    // process rather than through ffmpeg's pipe; ffmpeg reads what the libraries cannot.
    options.decode_in_process = true;
    // An 8-bit clip rendered at 8 bits comes in the worlds' layout: its rows are the layer.
    if (!job.depth || *job.depth != 32) options.layer_layout = LayerWorldLayout(job.depth.value_or(0));
    const std::unique_ptr<FrameSource> source = [&] {
        try {
            return OpenFrameSource(job.input, options);
        } catch (const ImageTooLarge& e) {
            throw CommandError(std::string(e.what()) + "; --max-pixels raises it");
        }
    }();
    const FrameSourceFacts& facts = source->Facts();
    const int depth = job.depth.value_or(facts.depth);
    const double fps = job.fps ? *job.fps : (facts.clip && facts.fps > 0 ? facts.fps : 30.0);

    // The frames: those asked for; else all of a video input, or its frame at --time; else the
    // one frame of a still at --time.
    FrameRange range;
    bool sequence = true;
    const bool whole = !asked && !job.time && facts.clip;
    if (asked) {
        range = *asked;
    } else if (whole) {
        range.last = facts.frames > 0 ? facts.frames - 1 : 0;  // an estimate
    } else {
        sequence = false;
        if (facts.clip) {
            const double t = job.time.value_or(0.0);
            if (!(t >= 0) || !(t * fps < 1e12))
                throw CommandError(std::string("--time: a ") + ClipNoun(facts) +
                                   " input's frames start at 0 seconds; expected a time from 0 on");
            range.first = range.last = long(std::floor(t * fps + 1e-9));
        }
    }
    if (!video_out && !numbered && (whole || (sequence && range.Count() > 1)))
        throw CommandError(job.output + (whole ? std::string(": a ") + ClipNoun(facts) +
                                                     " input gives many frames: name the output with a frame number "
                                                     "(out_%04d.png) or as a video, or pick one with --time or --frames N"
                                               : std::string(": several frames need a numbered name (out_%04d.png) or a video name")));
    if (video_out && !sequence) throw CommandError(job.output + ": a video needs a frame range (--frames A-B)");
    RefuseInputAsOutput(job, fs::path(video_out ? job.output : FramePath(job.output, range.first)));
    if (sequence && !whole) TimeOf(job, true, range.last, fps);  // the whole range has a time
    else if (!sequence) TimeOf(job, false, 0, fps);
    const bool gpu = SetUpGpu(host, job.gpu, sequence && (whole || range.Count() > 1));

    // The input's colour profile goes into outputs that can carry it; a person is told where
    // it cannot go, since the colours may then look different.
    const std::vector<unsigned char>& profile = facts.colour_profile;
    if (!profile.empty()) {
        if (const char* why = WhyProfileIsDropped(job.output, video_out, profile))
            std::fprintf(stderr, "mozaro: warning: %s: the input's colour profile (ICC) is dropped: %s\n",
                         job.output.c_str(), why);
    }

    ImageOutputChoices choices;
    choices.png_level = job.png_level;
    choices.jpeg_quality = job.jpeg_quality;
    choices.exr_pixels = job.exr_pixels;
    choices.exr_compression = job.exr_compression;
    choices.keep_values = job.keep_values;
    if (video_out && (job.jpeg_quality || !job.exr_pixels.empty() || !job.exr_compression.empty()))
        throw CommandError(std::string(job.jpeg_quality ? "--jpeg-quality" : !job.exr_pixels.empty() ? "--exr-pixels" : "--exr-compression") +
                           ": applies to image outputs, and " + job.output + " is a video");
    const ImageOutputPlan plan = video_out ? PlanVideoFrames(job.output, EncodingOfInput(job.input), job.keep_values)
                                           : PlanImageOutput(FramePath(job.output, 0), depth, EncodingOfInput(job.input), choices);
    for (const std::string& note : plan.notes) std::fprintf(stderr, "mozaro: note: %s\n", TerminalText(note).c_str());

    if (!video_out && (job.crf || !job.prores_profile.empty() || !job.pix_fmt.empty()))
        throw CommandError(std::string(job.crf ? "--crf" : !job.prores_profile.empty() ? "--prores-profile" : "--pix-fmt") +
                           ": applies to video outputs, and " + job.output + " is not one");
    std::unique_ptr<FrameSink> sink;
    if (video_out) {
        ClipSinkOptions clip;
        clip.fps = fps;
        VideoWriteOptions& write = clip.write;
        if (facts.clip) write.colour = &facts.colour;
        write.crf = job.crf;
        write.prores_profile = job.prores_profile;
        write.pix_fmt = job.pix_fmt;
        CheckVideoWriteOptions(job.output, write);
        write.pipe_bits = PipeSampleBits(job.output, depth, write);
        if (!job.no_audio && !facts.sound_codec.empty()) {
            if (SoundCodecFor(job.output, facts.sound_codec).empty())
                std::fprintf(stderr, "mozaro: note: %s holds no sound; the input's sound is left out\n", job.output.c_str());
            else
                clip.sound = SoundSource{job.input, facts.sound_codec, double(range.first) / fps,
                                         whole ? facts.frames : range.Count()};
        }
        sink = ClipFileSink(job.output, clip);
    } else {
        ImageSinkOptions images;
        images.bits = plan.bits;
        images.write = plan.write;
        images.stop = &interrupted;
        images.check_path = [&job](const fs::path& path) { RefuseInputAsOutput(job, path); };
        sink = ImageFileSink(job.output, images);
    }

    host.SetFrameCache(true);
    HostFrameRender render(host, job, depth, gpu, sequence, fps, profile, plan, interrupted);
    PipelineOptions stages;
    stages.first = range.first;
    stages.last = range.last;
    stages.to_the_end = whole;
    stages.interrupted = &interrupted;
    PipelineTimes times;
    // Ctrl-C reaches ffmpeg too, which then ends early or fails: the interrupt is the reason.
    try {
        {
            Progress progress("rendering", !sequence ? 1 : whole ? facts.frames : range.Count());
            stages.progress = [&progress](long) { progress.Step(); };
            times = RunPipeline(*source, render, *sink, stages);
        }
        // Stopped decoders and encoders end as if the video were over: nothing may be kept.
        if (interrupted) throw CommandError("interrupted; the output was not written");
        const auto start = std::chrono::steady_clock::now();
        sink->Finish();
        times.encode += Since(start);
    } catch (const PipelineError& e) {
        if (interrupted) throw CommandError("interrupted; the output was not written");
        // The frames staged so far are removed with the sink; say so where there were any.
        const long staged = sink->Written();
        if (video_out || !sequence || staged == 0) std::rethrow_exception(e.Cause());
        throw CommandError("frame " + std::to_string(e.Frame()) + ": " + e.what() + "; the " + std::to_string(staged) +
                           " frame" + (staged == 1 ? "" : "s") + " rendered before it " +
                           (staged == 1 ? "was" : "were") + " not kept");
    } catch (const std::exception&) {
        if (interrupted) throw CommandError("interrupted; the output was not written");
        throw;
    }
    // A clip whose file states more frames than could be decoded was cut short (a download that
    // stopped, say): what it gave is kept, and said.
    if (whole && facts.frames_stated && facts.frames > times.frames)
        std::fprintf(stderr, "mozaro: warning: %s: the file states %ld frames but only %ld could be decoded; the output has those %ld\n",
                     TerminalText(job.input).c_str(), facts.frames, times.frames, times.frames);
    if (job.timings) {
        const std::string device = host.Gpu() ? host.Gpu()->Name() : "the GPU";
        const auto count = [](long n) { return std::to_string(n) + (n == 1 ? " frame" : " frames"); };
        if (render.GpuFrames() == 0) {
            std::fprintf(stderr, "rendered on the CPU\n");
        } else if (render.CpuFrames() == 0) {
            std::fprintf(stderr, "rendered on %s\n", device.c_str());
        } else {
            std::fprintf(stderr, "rendered on %s (%s) and the CPU (%s)\n", device.c_str(),
                         count(render.GpuFrames()).c_str(), count(render.CpuFrames()).c_str());
        }
        // The stages overlap: each figure is the time that stage worked, not waited.
        std::fprintf(stderr, "decode %.3f s, render %.3f s (the effect's own commands %.3f s), encode %.3f s\n",
                     source->DecodeSeconds(), times.render, render.EffectSeconds(), times.encode);
    }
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
