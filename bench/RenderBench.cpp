// CPU render throughput of whole 1920 x 1080 frames in every host format, against a memcpy of
// the same bytes, and of the 3840 x 2160 float frame the command's OpenEXR benchmark renders, on
// the processors this process may run on.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchFrames.h"
#include "cpu/RenderCpu.h"
#include "cpu/ScratchPool.h"
#include "platform/Processors.h"
#include "platform/VectorUnits.h"
#include "standalone/media/ColourEncoding.h"
#include "standalone/media/TestPicture.h"

namespace {

using mz::bench::kH;
using mz::bench::kW;
using mz::bench::Plan;

size_t BytesPerPixel(uint32_t depth) { return depth == 8 ? 4 : depth == 16 ? 8 : 16; }

// The benchmark layer in a host format; depth 0 is the GPU layout (B, G, R, A float).
struct Layer {
    std::vector<uint8_t> bytes;
    mz::CpuSrc src;

    // The built-in test picture, scene-linear, repeated over w x h as a float world (alpha, red,
    // green, blue, straight): the layer `tools/bench-command.sh` makes for the command with
    // `mozaro render -o layer.exr --expand-right --expand-down --depth 32`, which repeats the
    // picture from its top left and writes it through the sRGB curve's inverse.
    Layer(int w, int h)
    {
        mz::Image picture = mz::MakeTestPicture();
        mz::ConvertEncoding(picture, mz::ColourEncoding::Display, mz::ColourEncoding::SceneLinear);
        bytes.resize(size_t(w) * h * 16);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const float* c = picture.Pixel(x % picture.width, y % picture.height);
                const float argb[4] = {c[3], c[0], c[1], c[2]};
                std::memcpy(&bytes[(size_t(y) * w + x) * 16], argb, sizeof argb);
            }
        src = {bytes.data(), uint64_t(w) * 16, 32};
    }

    explicit Layer(uint32_t depth)
    {
        const size_t bpp = BytesPerPixel(depth);
        bytes.resize(size_t(kW) * kH * bpp);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                float c[4];
                mz::bench::LayerPixel(x, y, c);
                uint8_t* p = &bytes[(size_t(y) * kW + x) * bpp];
                for (int k = 0; k < 4; ++k) {
                    if (depth == 8) p[k] = uint8_t(c[k] * 255.0f + 0.5f);
                    else if (depth == 16) reinterpret_cast<uint16_t*>(p)[k] = uint16_t(c[k] * 32768.0f + 0.5f);
                    else if (depth == 32) reinterpret_cast<float*>(p)[k] = c[k];
                    else reinterpret_cast<float*>(p)[3 - k] = c[k];
                }
            }
        src = {bytes.data(), uint64_t(kW) * bpp, depth};
    }
};

// Megapixels per second of wall time, and per second of processor time summed over every
// thread of the process: the rate of one core, which other programs on the machine barely
// disturb.
class Rate {
public:
    Rate() : start_(std::clock()) {}
    void Set(benchmark::State& state, int64_t items) const
    {
        const double mp = double(items) * double(state.iterations()) / 1e6;
        const double cpu = double(std::clock() - start_) / CLOCKS_PER_SEC;
        state.counters["MP/s"] = benchmark::Counter(mp, benchmark::Counter::kIsRate);
        state.counters["MP/core-s"] = cpu > 0 ? mp / cpu : 0.0;
    }

private:
    std::clock_t start_;
};

void BM_Render(benchmark::State& state)
{
    const int config = int(state.range(0));
    const uint32_t depth = uint32_t(state.range(1));
    const Layer layer(depth);
    const mz::FramePlan plan = Plan(config);
    std::vector<uint8_t> out(size_t(kW) * kH * BytesPerPixel(depth));
    const mz::CpuDst dst{out.data(), uint64_t(kW) * BytesPerPixel(depth), depth};
    const Rate rate;
    for (auto _ : state) {
        if (mz::RenderCPU(plan, layer.src, dst, {}) != mz::kRenderDone) state.SkipWithError("render failed");
        benchmark::DoNotOptimize(out.data());
    }
    rate.Set(state, int64_t(kW) * kH);
}

// A 3840 x 2160 float frame over the command benchmark's layer, with the controls of `config` at
// that size: the plug-in's own render of the frame whose render phase the command benchmark
// times. Its layer and output (133 MB each) are far larger than the processor's caches, which a
// 1080p frame's nearly fit, so it is not four 1080p frames.
void BM_RenderUhdFloat(benchmark::State& state)
{
    constexpr int kUhdW = 3840, kUhdH = 2160;
    const int config = int(state.range(0));
    const Layer layer(kUhdW, kUhdH);
    const mz::FramePlan plan = Plan(config, kUhdW, kUhdH);
    std::vector<uint8_t> out(size_t(kUhdW) * kUhdH * 16);
    const mz::CpuDst dst{out.data(), uint64_t(kUhdW) * 16, 32};
    const Rate rate;
    for (auto _ : state) {
        if (mz::RenderCPU(plan, layer.src, dst, {}) != mz::kRenderDone) state.SkipWithError("render failed");
        benchmark::DoNotOptimize(out.data());
    }
    rate.Set(state, int64_t(kUhdW) * kUhdH);
}

// The same frames with nothing kept from the frame before, as after the idle time or a set-down:
// what keeping the scratch buffers between frames saves.
void BM_RenderWithoutKeptScratch(benchmark::State& state)
{
    const int config = int(state.range(0));
    const uint32_t depth = uint32_t(state.range(1));
    const Layer layer(depth);
    const mz::FramePlan plan = Plan(config);
    std::vector<uint8_t> out(size_t(kW) * kH * BytesPerPixel(depth));
    const mz::CpuDst dst{out.data(), uint64_t(kW) * BytesPerPixel(depth), depth};
    const Rate rate;
    for (auto _ : state) {
        mz::cpu::ReleaseScratch();
        if (mz::RenderCPU(plan, layer.src, dst, {}) != mz::kRenderDone) state.SkipWithError("render failed");
        benchmark::DoNotOptimize(out.data());
    }
    rate.Set(state, int64_t(kW) * kH);
}

// The 8-bit frame of `config`, each followed by 4 ms in which this process does nothing, as
// when an encoder beside it takes the processors between frames: the processor time the whole
// process spends per frame, which counts what waiting workers cost the machine, and the wall
// time of the render alone, which counts waking the workers that slept meanwhile.
void BM_RenderBetweenOtherWork(benchmark::State& state)
{
    const Layer layer(8u);
    const mz::FramePlan plan = Plan(int(state.range(0)));
    std::vector<uint8_t> out(size_t(kW) * kH * 4);
    const mz::CpuDst dst{out.data(), uint64_t(kW) * 4, 8};
    const std::clock_t start = std::clock();
    std::chrono::steady_clock::duration rendering{};
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (mz::RenderCPU(plan, layer.src, dst, {}) != mz::kRenderDone) state.SkipWithError("render failed");
        rendering += std::chrono::steady_clock::now() - t0;
        benchmark::DoNotOptimize(out.data());
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    const double cpu = double(std::clock() - start) / CLOCKS_PER_SEC;
    const double frames = double(state.iterations());
    state.counters["cpu-ms/frame"] = 1000.0 * cpu / frames;
    state.counters["render-ms"] = std::chrono::duration<double, std::milli>(rendering).count() / frames;
}

// A copy of a float frame's bytes on every processor, in bands as the render writes them.
void BM_Memcpy(benchmark::State& state)
{
    const size_t row = size_t(kW) * 16;
    std::vector<uint8_t> from(row * kH, 1), to(row * kH);
    constexpr int kRowsPerJob = 8;
    const int jobs = (kH + kRowsPerJob - 1) / kRowsPerJob;
    const Rate rate;
    for (auto _ : state) {
        mz::ParallelFor(
            jobs,
            [&](int job) {
                const int y0 = job * kRowsPerJob, y1 = std::min(kH, y0 + kRowsPerJob);
                std::memcpy(&to[row * size_t(y0)], &from[row * size_t(y0)], row * size_t(y1 - y0));
            },
            {});
        benchmark::DoNotOptimize(to.data());
    }
    rate.Set(state, int64_t(kW) * kH);
}

typedef float F4 __attribute__((vector_size(16)));
typedef float F8 __attribute__((vector_size(32)));
typedef float F16 __attribute__((vector_size(64)));

// One job of the arithmetic-alone loop on registers of type F: eight independent multiply-add
// chains, so that the loop is bound by the arithmetic units, not by latency.
template <class F>
[[gnu::always_inline]] inline float CeilingSteps(int job, int steps)
{
    constexpr int kChains = 8;
    F a[kChains];
    for (int k = 0; k < kChains; ++k) a[k] = F{} + float(job + k) * 1e-3f;
    const F m = F{} + 1.0000001f, c = F{} + 1e-9f;
    for (int i = 0; i < steps; ++i)
        for (int k = 0; k < kChains; ++k) a[k] = a[k] * m + c;
    float sum = 0.0f;
    for (int k = 0; k < kChains; ++k) sum += a[k][0];
    return sum;
}

// The loop at each width, the wider ones switched on for their function alone, as the renderer's.
float CeilingSse2(int job, int steps) { return CeilingSteps<F4>(job, steps); }
__attribute__((target("avx2"))) float CeilingAvx2(int job, int steps) { return CeilingSteps<F8>(job, steps); }
__attribute__((target("avx2,avx512f"))) float CeilingAvx512(int job, int steps)
{
    return CeilingSteps<F16>(job, steps);
}

// Arithmetic alone, with no memory traffic, in as many jobs as a frame has bands, on the worker
// pool: how far this machine's processors scale by themselves, which bounds the render's
// parallel efficiency (virtual processors may share physical cores and their arithmetic units).
// The loop runs on registers of the width the render runs at (MOZARO_SIMD caps it), since wider
// units may scale otherwise. Each job is long enough (a loop lasts tens of milliseconds on one
// processor, several on all of them) that the figure is the arithmetic's, not the pool's
// overhead per loop.
void BM_ArithmeticCeiling(benchmark::State& state)
{
    constexpr int kJobs = 270, kSteps = 65536;
    const mz::SimdWidth width = mz::ActiveSimdWidth();
    float (*const steps)(int, int) = width == mz::SimdWidth::kAvx512 ? CeilingAvx512
                                     : width == mz::SimdWidth::kAvx2 ? CeilingAvx2
                                                                     : CeilingSse2;
    std::vector<float> sink(kJobs);
    for (auto _ : state) {
        mz::ParallelFor(kJobs, [&](int job) { sink[job] = steps(job, kSteps); }, {});
        benchmark::DoNotOptimize(sink.data());
    }
    state.counters["Msteps/s"] = benchmark::Counter(double(kJobs) * kSteps * double(state.iterations()) / 1e6,
                                                    benchmark::Counter::kIsRate);
    state.SetLabel(mz::SimdWidthName(width));
}

void BM_BuildMips(benchmark::State& state)
{
    const uint32_t depth = uint32_t(state.range(0));
    const Layer layer(depth);
    const mz::FramePlan plan = Plan(2);
    std::unique_ptr<float[]> mips(new float[size_t(plan.mip_texels) * 4]);
    const Rate rate;
    for (auto _ : state) {
        mz::BuildMipsCPU(plan.frame, layer.src, mips.get(), {});
        benchmark::DoNotOptimize(mips.get());
    }
    state.counters["levels"] = plan.frame.num_levels;
    rate.Set(state, plan.mip_texels);
}

void RenderArgs(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"config", "depth"});
    for (int config : {0, 1, 2, 3})
        for (int depth : {8, 16, 32}) b->Args({config, depth});
}

}  // namespace

// config 0: Repeat 100 % bicubic hard; 1: Unfold 40 px cross-fade 50 % rough;
// 2: Random Rotate 25 % x 50 % with mip levels and anisotropic taps; 3: Repeat 100 % nearest
// with a whole-pixel offset. The OpenCL figures are mozaro_gpu_bench's.
BENCHMARK(BM_Render)->Apply(RenderArgs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RenderUhdFloat)->ArgName("config")->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RenderWithoutKeptScratch)
    ->ArgNames({"config", "depth"})
    ->Args({0, 32})
    ->Args({2, 32})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RenderBetweenOtherWork)->ArgName("config")->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ArithmeticCeiling)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BuildMips)
    ->ArgName("depth")
    ->Arg(8)
    ->Arg(16)
    ->Arg(32)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char** argv)
{
    const std::string cap = mz::VectorWidthCapSetting();
    if (!cap.empty() && !mz::ParseSimdWidth(cap)) {
        std::fprintf(stderr, "mozaro_bench: MOZARO_SIMD is \"%s\"; expected sse2, avx2 or avx512\n", cap.c_str());
        return 2;
    }
    benchmark::AddCustomContext("processors", std::to_string(mz::ActiveProcessorCount()));
    // The width the CPU render runs at: the processor's widest, or the cap MOZARO_SIMD sets.
    benchmark::AddCustomContext("simd", mz::SimdWidthName(mz::ActiveSimdWidth()));
    benchmark::AddCustomContext("simd_widest", mz::SimdWidthName(mz::WidestSimdWidth()));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
