// The frei0r plug-in's frame against the CPU render it wraps: what the byte reordering and the
// parameter reading cost on a 1920 x 1080 frame, the two measured in one run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

extern "C" {
#include <frei0r.h>
}

#include "cpu/RenderCpu.h"
#include "frei0r/FreiParams.h"
#include "frei0r/FreiRender.h"
#include "plan/FramePlan.h"

namespace mz {
namespace {

constexpr int kW = 1920, kH = 1080;

// Mirror Horizontal at 50 %, by the frei0r parameters.
FreiSettings Settings() {
    FreiSettings s;
    const std::vector<FreiParam>& params = FreiParams();
    for (size_t i = 0; i < params.size(); ++i) {
        if (params[i].index == kParamTiling) {
            const char* text = "Mirror Horizontal";
            s.Set(int(i), &text);
        } else if (params[i].index == kParamTileScale) {
            const double half = FreiFromSlider(ControlAt(kParamTileScale).slider, 50);
            s.Set(int(i), &half);
        }
    }
    return s;
}

std::vector<uint32_t> Frame() {
    std::vector<uint32_t> px(size_t(kW) * kH);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            px[size_t(y) * kW + x] = uint32_t(x & 255) | uint32_t(y & 255) << 8 | uint32_t((x ^ y) & 255) << 16 | 0xFF000000u;
    return px;
}

void Count(benchmark::State& state) {
    state.counters["MP/s"] = benchmark::Counter(double(kW) * kH * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Frei0rFrame(benchmark::State& state) {
    const FreiSettings settings = Settings();
    const std::vector<uint32_t> in = Frame();
    std::vector<uint32_t> out(in.size()), scratch;
    for (auto _ : state) RenderFreiFrame(settings, kW, kH, 0.0, in.data(), out.data(), scratch);
    Count(state);
}

// The same controls planned the same way, rendered straight from and to the host's 8-bit
// pixels: everything the frame above does but the reordering.
void BM_RenderCpuArgb8(benchmark::State& state) {
    const FreiSettings settings = Settings();
    std::array<PF_ParamDef, kParamCount> defs;
    settings.Fill(kW, kH, defs);
    std::array<const PF_ParamDef*, kParamCount> params{};
    for (size_t i = 0; i < defs.size(); ++i) params[i] = &defs[i];
    PF_InData in_data{};
    in_data.width = kW, in_data.height = kH;
    ParamValues values;
    ReadParams(in_data, params.data(), values);
    const PF_LRect frame{0, 0, kW, kH};
    FramePlan plan;
    if (!BuildFramePlan(values, frame, frame, frame, frame, plan)) {
        state.SkipWithError("nothing to render");
        return;
    }
    const std::vector<uint32_t> in = Frame();
    std::vector<uint32_t> out(in.size());
    const CpuSrc src{reinterpret_cast<const uint8_t*>(in.data()), uint64_t(kW) * 4, kDepthArgb8};
    const CpuDst dst{reinterpret_cast<uint8_t*>(out.data()), uint64_t(kW) * 4, kDepthArgb8};
    for (auto _ : state) RenderCPU(plan, src, dst, {});
    Count(state);
}

BENCHMARK(BM_Frei0rFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RenderCpuArgb8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace mz

BENCHMARK_MAIN();
