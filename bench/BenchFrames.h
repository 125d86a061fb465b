// The 1920 x 1080 frames every renderer is benchmarked with (and their controls at other sizes),
// and the rate counter.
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

// The controls of configuration `config` over a layer of w x h: the tile's centre shifted right by
// the same share of the width at every size (100.25 px at 1920).
inline ParamValues Values(int config, int w = kW, int h = kH)
{
    ParamValues v;
    v.layer_valid = true;
    v.layer_w = w, v.layer_h = h;
    v.center_x = v.shift_x = w / 2.0;
    v.center_y = v.shift_y = h / 2.0;
    v.shift_x += 100.25 * w / kW;  // off the texel grid, so bicubic filters for real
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

inline FramePlan Plan(int config, int w = kW, int h = kH)
{
    const PF_LRect layer{0, 0, w, h};
    FramePlan plan;
    BuildFramePlan(Values(config, w, h), layer, layer, layer, layer, plan);
    return plan;
}

inline void SetRate(benchmark::State& state, int64_t items)
{
    state.counters["MP/s"] =
        benchmark::Counter(double(items) * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
}

}  // namespace mz::bench
