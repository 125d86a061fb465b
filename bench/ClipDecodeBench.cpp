// Decoding a 1920 x 1080 H.264 clip in the program into the layer's pictures: as float (what a
// float render gets) and laid out as the 8-bit layer worlds hold pixels (what an 8-bit render
// gets), in wall and processor time of the whole process.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "platform/tool/ChildProcess.h"
#include "standalone/host/HostDriver.h"
#include "standalone/host/HostPool.h"
#include "standalone/media/ClipDecoder.h"
#include "standalone/media/Video.h"

namespace {

constexpr int kFrames = 50;

// The clip, made once with ffmpeg: the moving test pattern, as a camera's 4:2:0 H.264.
const std::filesystem::path& Clip()
{
    static const std::filesystem::path clip = [] {
        const std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("mz_clip_decode_bench_" + std::to_string(getpid()) + ".mp4");
        mz::ChildProcess ffmpeg({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                 "testsrc2=s=1920x1080:r=25", "-frames:v", std::to_string(kFrames), "-c:v", "libx264",
                                 "-pix_fmt", "yuv420p", "-crf", "18", path.string()},
                                mz::ChildProcess::Pipe::FromChild);
        if (ffmpeg.Finish() != 0) std::fprintf(stderr, "ffmpeg could not make the clip\n");
        return path;
    }();
    return clip;
}

// Args: 0 float pictures, 8 pictures in the 8-bit layer worlds' layout.
void BM_DecodeClip(benchmark::State& state)
{
    const mz::VideoInfo info = mz::ProbeVideo(Clip());
    const mz::WorldLayout layout = state.range(0) ? mz::LayerWorldLayout(8) : mz::WorldLayout{};
    mz::Image picture;
    for (auto _ : state) {
        mz::ClipDecoder decoder(Clip(), info, mz::RunOnHostWorkers, layout);
        for (long f = 0; f < kFrames; ++f)
            if (!decoder.Read(f, picture)) state.SkipWithError("the clip ended early");
        benchmark::DoNotOptimize(picture);
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
    state.SetLabel(state.range(0) ? "8-bit layer layout" : "float");
}
BENCHMARK(BM_DecodeClip)->Arg(0)->Arg(8)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove(Clip(), ignored);
    return 0;
}
