// The mozaro command: renders images, frame sequences and video with the Mozaro effect.
#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/tool/ChildProcess.h"
#include "platform/tool/Interrupt.h"
#include "standalone/command/Progress.h"
#include "standalone/host/HostDriver.h"
#include "standalone/host/HostError.h"
#include "standalone/media/ImageFile.h"
#include "standalone/media/Video.h"
#include "standalone/session/Controls.h"
#include "standalone/session/LayerSource.h"
#include "standalone/session/PluginDiscovery.h"
#include "standalone/session/Sequence.h"

namespace fs = std::filesystem;

namespace {

// Failures of the command itself, reported as "mozaro: <message>" with exit status 1.
struct CommandError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Ctrl-C asks the effect to stop, as the host's stop button does; the frame then fails and no
// output file is left behind.
std::atomic<mz::StandaloneHost*> g_host{nullptr};
std::atomic<bool> g_interrupted{false};

void Interrupt()
{
    g_interrupted = true;
    if (mz::StandaloneHost* host = g_host.load()) host->RequestAbort(true);
}

struct Timings {
    double decode = 0, render = 0, encode = 0;
};

double Since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// What `render` was asked to do.
struct RenderJob {
    std::string input;
    std::string output;
    std::optional<double> time;
    std::optional<std::string> frames;
    std::optional<double> fps;  // default: the input video's rate, else 30
    std::optional<int> depth;  // default: the input's own precision
    int downsample = 1;
    bool legacy = false;
    bool timings = false;
};

int OutputBits(const fs::path& output, int depth)
{
    const auto format = mz::FormatForPath(output);
    if (!format) throw CommandError(mz::PathText(output) +
                                    ": expected an output name ending in .png, .exr or a video extension "
                                    "(.mov .mkv .webm .mp4 .m4v .avi .gif)");
    if (*format == mz::ImageFormat::Jpeg) throw CommandError(mz::PathText(output) + ": JPEG is read only; write .png or .exr");
    return *format == mz::ImageFormat::Exr ? 32 : (depth == 8 ? 8 : 16);
}

mz::RenderResult RenderFrame(mz::StandaloneHost& host, const RenderJob& job, int depth, mz::FrameTime time)
{
    mz::RenderSettings s;
    s.time = time;
    s.depth = depth;
    s.downsample_x = s.downsample_y = job.downsample;
    s.legacy = job.legacy;
    mz::RenderResult r = host.Render(s);
    if (r.err == PF_Interrupt_CANCEL || g_interrupted) throw CommandError("interrupted; the output was not written");
    if (r.err != PF_Err_NONE) throw CommandError("the effect failed to render (error " + std::to_string(r.err) + ")");
    if (r.image.width <= 0 || r.image.height <= 0) throw CommandError("the effect rendered an empty output");
    return r;
}

int Render(mz::StandaloneHost& host, const RenderJob& job)
{
    if (job.depth && *job.depth != 8 && *job.depth != 16 && *job.depth != 32)
        throw CommandError("--depth " + std::to_string(*job.depth) + ": expected 8, 16 or 32");
    if (job.downsample < 1) throw CommandError("--downsample: expected 1 (full resolution), 2 (half) or more");
    if (job.fps && (!(*job.fps > 0) || !std::isfinite(*job.fps) || *job.fps > 1e6))
        throw CommandError("--fps: expected a positive frame rate");
    if (job.time && job.frames) throw CommandError("--time and --frames cannot be used together");

    Timings timings;
    mz::LayerSource source(job.input);
    const int depth = job.depth.value_or(source.NaturalDepth());
    const double fps = job.fps ? *job.fps : (source.IsVideo() && source.VideoFps() > 0 ? source.VideoFps() : 30.0);
    const mz::FrameRange range = job.frames ? mz::ParseFrameRange(*job.frames) : mz::FrameRange{};
    const bool sequence = job.frames.has_value();
    const bool video_out = mz::IsVideoPath(job.output);
    if (!video_out) mz::FramePath(job.output, 0);  // a malformed name is reported as such
    const bool numbered = mz::HasFrameField(job.output);
    if (sequence && range.Count() > 1 && !video_out && !numbered)
        throw CommandError(job.output + ": several frames need a numbered name (out_%04d.png) or a video name");
    if (video_out && !sequence) throw CommandError(job.output + ": a video needs a frame range (--frames A-B)");
    const int bits = video_out ? 16 : OutputBits(mz::FramePath(job.output, 0), depth);

    std::unique_ptr<mz::VideoWriter> video;
    mz::Progress progress("rendering", range.Count());
    for (long frame = range.first; frame <= range.last; ++frame) {
        mz::LayerInput layer;
        layer.picture = source.Frame(frame);
        host.SetLayer(std::move(layer));
        const mz::FrameTime time =
            sequence ? mz::FrameTime::Frame(frame, fps) : mz::FrameTime::At(job.time.value_or(0.0), fps);

        auto start = std::chrono::steady_clock::now();
        const mz::RenderResult r = RenderFrame(host, job, depth, time);
        timings.render += Since(start);

        start = std::chrono::steady_clock::now();
        if (video_out) {
            if (!video) video = std::make_unique<mz::VideoWriter>(job.output, r.image.width, r.image.height, fps);
            video->Write(r.image);
        } else {
            mz::WriteImage(mz::FramePath(job.output, frame), r.image, bits);
        }
        timings.encode += Since(start);
        progress.Step();
    }
    if (video) {
        const auto start = std::chrono::steady_clock::now();
        video->Finish();
        timings.encode += Since(start);
    }
    timings.decode = source.DecodeSeconds();
    if (job.timings)
        std::fprintf(stderr, "decode %.3f s, render %.3f s, encode %.3f s\n", timings.decode, timings.render,
                     timings.encode);
    return 0;
}

std::string AboutAndRegistrationText(mz::StandaloneHost& host)
{
    std::string text;
    const PF_Err err = host.About(text);
    if (err != PF_Err_NONE) throw CommandError("the effect failed to give its about text (error " + std::to_string(err) + ")");
    const mz::PluginRegistration& r = host.Registration();
    char version[32];
    std::snprintf(version, sizeof version, "0x%08X", unsigned(host.Version()));
    return text + "\n\nRegistration\n  name: " + r.name + "\n  match name: " + r.match_name +
           "\n  category: " + r.category + "\n  entry point: " + r.entry_point + "\n  kind: " + std::to_string(r.kind) +
           "\n  host version: " + std::to_string(r.major_version) + "." + std::to_string(r.minor_version) +
           "\n  support: " + r.support_url + "\n  version: " + version + "\n";
}

// Options for every control the plug-in declared, collected as text and applied after parsing.
void AddControlOptions(CLI::App& app, const std::vector<mz::Control>& controls, std::map<int, std::string>& given)
{
    for (const mz::Control& c : controls) {
        std::string help = "\"" + c.name + "\"";
        if (!c.group.empty()) help += " (" + c.group + ")";
        app.add_option_function<std::string>("--" + c.option, [&given, index = c.index](const std::string& v) {
               given[index] = v;
           }, help)
            ->group(c.group.empty() ? "Controls" : "Controls: " + c.group);
    }
}

void ApplyControls(mz::StandaloneHost& host, const std::vector<mz::Control>& controls,
                   const std::map<int, std::string>& given)
{
    for (const mz::Control& c : controls) {
        const auto it = given.find(c.index);
        if (it != given.end()) mz::ApplyControlValue(c, it->second, host.Params());
    }
}

int Run(int argc, char** argv)
{
    mz::StandaloneHost host(mz::FindPluginPath(argc, argv));
    g_host = &host;
    struct Forget {
        ~Forget() { g_host = nullptr; }
    } forget;
    if (const PF_Err err = host.Start(); err != PF_Err_NONE)
        throw CommandError("the effect failed to set up (error " + std::to_string(err) + ")");
    const std::vector<mz::Control> controls = mz::DescribeControls(host.Params());

    CLI::App app{"Renders images, frame sequences and video with the Mozaro effect.", "mozaro"};
    app.require_subcommand(1);
    std::string plugin;
    app.add_option("--plugin", plugin, "the effect plug-in to load (default: Mozaro beside this program)");

    RenderJob job;
    std::map<int, std::string> given;
    CLI::App* render = app.add_subcommand("render", "render one frame, a frame sequence or a video");
    render->add_option("INPUT", job.input, "image (PNG, JPEG, OpenEXR) or video; none: the built-in test picture");
    render->add_option("-o,--output", job.output, "output: .png, .exr, a numbered name (out_%04d.png) or a video")
        ->required();
    render->add_option("--time", job.time, "the frame's time in seconds (default 0)");
    render->add_option("--frames", job.frames, "frames A-B, inclusive; frame n is at time n / fps");
    render->add_option("--fps", job.fps, "frames per second (default: the input video's, else 30)");
    render->add_option("--depth", job.depth,
                       "bits per channel of the worlds: 8, 16 or 32 (default: the input's, 8 for the test picture)");
    render->add_option("--downsample", job.downsample, "render resolution: 1 full, 2 half, ... (default 1)");
    render->add_flag("--legacy", job.legacy, "use the older one-step render command");
    render->add_flag("--timings", job.timings, "print where the time went: decode, render, encode");
    AddControlOptions(*render, controls, given);

    CLI::App* params = app.add_subcommand("params", "list the controls, and which the given settings disable");
    AddControlOptions(*params, controls, given);
    app.add_subcommand("about", "print the about text and the registration data");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;  // --help is not an error
    }
    try {
        ApplyControls(host, controls, given);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mozaro: %s\n", e.what());
        return 2;
    }

    if (app.got_subcommand("about")) {
        std::fputs(AboutAndRegistrationText(host).c_str(), stdout);
        return 0;
    }
    if (app.got_subcommand("params")) {
        if (host.UpdateParamsUI() != PF_Err_NONE) throw CommandError("the effect failed to update its controls");
        std::fputs(mz::FormatControls(controls, host.Params()).c_str(), stdout);
        return 0;
    }
    return Render(host, job);
}

}  // namespace

int main(int argc, char** argv)
{
    mz::IgnoreBrokenPipes();
    mz::OnInterrupt(Interrupt);
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mozaro: %s\n", e.what());
        return 1;
    }
}
