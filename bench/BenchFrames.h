// The 1920 x 1080 frames every renderer is benchmarked with, and the rate counter.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "plan/FramePlan.h"

namespace mz::bench {

constexpr int kW = 1920, kH = 1080;

// The layer's straight colour at (x, y): detail at every scale, so the filters and mip levels do
// real work. Alpha, red, green, blue.
inline void LayerPixel(int x, int y, float argb[4])
{
    argb[0] = 1.0f;
    argb[1] = float(x) / kW;
    argb[2] = float(y) / kH;
    argb[3] = float((x ^ y) & 63) / 63.0f;
}

// The layer as a GPU world holds it: blue, green, red, alpha floats, rows packed.
inline std::vector<float> LayerBgraFloat()
{
    std::vector<float> px(size_t(kW) * kH * 4);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            float c[4];
            LayerPixel(x, y, c);
            float* p = &px[(size_t(y) * kW + x) * 4];
            p[0] = c[3], p[1] = c[2], p[2] = c[1], p[3] = c[0];
        }
    return px;
}

inline ParamValues Values(int config)
{
    ParamValues v;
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
    case 3:  // the simplest job: Repeat at 100 %, nearest, a whole-pixel offset
        v.shift_x -= 0.25;
        v.sampling = 2;
        break;
    }
    return v;
}

inline FramePlan Plan(int config)
{
    const PF_LRect layer{0, 0, kW, kH};
    FramePlan plan;
    BuildFramePlan(Values(config), layer, layer, layer, layer, plan);
    return plan;
}

inline void SetRate(benchmark::State& state, int64_t items)
{
    state.counters["MP/s"] =
        benchmark::Counter(double(items) * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
}

}  // namespace mz::bench
