// CPU render throughput of whole 1920 x 1080 frames, in megapixels per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "cpu/RenderCpu.h"

namespace {

constexpr int kW = 1920, kH = 1080;

// A layer with detail at every scale, so the filters and mip levels do real work.
struct Layer {
    std::vector<uint8_t> bytes;
    mz::CpuSrc src;

    explicit Layer(uint32_t depth)
    {
        const size_t bpp = depth == 8 ? 4 : 16;
        bytes.resize(size_t(kW) * kH * bpp);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const float c[4] = {1.0f, float(x) / kW, float(y) / kH, float((x ^ y) & 63) / 63.0f};
                uint8_t* p = &bytes[(size_t(y) * kW + x) * bpp];
                for (int k = 0; k < 4; ++k) {
                    if (depth == 8) p[k] = uint8_t(c[k] * 255.0f + 0.5f);
                    else reinterpret_cast<float*>(p)[k] = c[k];
                }
            }
        src = {bytes.data(), uint64_t(kW) * bpp, depth};
    }
};

mz::ParamValues Values(int config)
{
    mz::ParamValues v;
    v.layer_valid = true;
    v.layer_w = kW, v.layer_h = kH;
    v.center_x = v.shift_x = kW / 2.0;
    v.center_y = v.shift_y = kH / 2.0;
    v.shift_x += 100.25;  // off the texel grid, so bicubic filters for real
    switch (config) {
    case 0:  // Repeat at 100 %, bicubic, hard seams
        break;
    case 1:  // Unfold, 40 px cross-fade, 50 % roughness
        v.mode = 4;
        v.feather = 40;
        v.roughness = 50;
        break;
    case 2:  // Random Rotate at 25 % x 50 %: mip levels and anisotropic taps
        v.mode = 10;
        v.uniform = false;
        v.tile_width = 25;
        v.tile_height = 50;
        break;
    }
    return v;
}

mz::FramePlan Plan(int config)
{
    const PF_LRect layer{0, 0, kW, kH};
    mz::FramePlan plan;
    mz::BuildFramePlan(Values(config), layer, layer, layer, layer, plan);
    return plan;
}

void SetRate(benchmark::State& state, int64_t items)
{
    state.counters["MP/s"] =
        benchmark::Counter(double(items) * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
}

void BM_Render(benchmark::State& state)
{
    const int config = int(state.range(0));
    const uint32_t depth = uint32_t(state.range(1));
    const Layer layer(depth);
    const mz::FramePlan plan = Plan(config);
    std::vector<uint8_t> out(size_t(kW) * kH * (depth == 8 ? 4 : 16));
    const mz::CpuDst dst{out.data(), uint64_t(kW) * (depth == 8 ? 4 : 16), depth};
    for (auto _ : state) {
        if (mz::RenderCPU(plan, layer.src, dst, {}) != mz::kRenderDone) state.SkipWithError("render failed");
        benchmark::DoNotOptimize(out.data());
    }
    SetRate(state, int64_t(kW) * kH);
}

void BM_BuildMips(benchmark::State& state)
{
    const uint32_t depth = uint32_t(state.range(0));
    const Layer layer(depth);
    const mz::FramePlan plan = Plan(2);
    std::unique_ptr<float[]> mips(new float[size_t(plan.mip_texels) * 4]);
    for (auto _ : state) {
        mz::BuildMipsCPU(plan.frame, layer.src, mips.get(), {});
        benchmark::DoNotOptimize(mips.get());
    }
    state.counters["levels"] = plan.frame.num_levels;
    SetRate(state, plan.mip_texels);
}

void RenderArgs(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"config", "depth"});
    for (int config : {0, 1, 2})
        for (int depth : {8, 32}) b->Args({config, depth});
}

}  // namespace

// config 0: Repeat 100 % bicubic hard; 1: Unfold 40 px cross-fade 50 % rough;
// 2: Random Rotate 25 % x 50 % with mip levels and anisotropic taps.
BENCHMARK(BM_Render)->Apply(RenderArgs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BuildMips)->ArgName("depth")->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
