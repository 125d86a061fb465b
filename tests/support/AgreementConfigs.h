// The configurations every GPU path is compared with the CPU over, the layer they render and the
// comparison itself.
#pragma once

#include <cmath>
#include <cstddef>
#include <ostream>
#include <vector>

#include "kernel/TileTypes.h"
#include "plan/RenderPlan.h"

namespace mz::test {

// The layer: opaque structure everywhere, so every mode shows, with a transparent notch and a
// soft alpha ramp along one edge so premultiplication and edge bounds are exercised too.
// Straight BGRA float, rows packed.
constexpr int kAgreementW = 61, kAgreementH = 43;

inline std::vector<float> AgreementPicture()
{
    constexpr int kW = kAgreementW, kH = kAgreementH;
    std::vector<float> px(size_t(kW) * kH * 4);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            float* p = &px[(size_t(y) * kW + x) * 4];
            p[0] = float(x) / float(kW - 1);
            p[1] = float(y) / float(kH - 1);
            p[2] = ((x / 4 + y / 4) % 2) ? 0.9f : 0.1f;
            p[3] = 1.0f;
            if (x > 40 && x < 50 && y > 5 && y < 12) p[3] = 0.0f;
            if (y >= kH - 6) p[3] = float(kH - 1 - y) / 6.0f;
        }
    return px;
}

// One configuration: a name and the change it makes to the layer's default controls.
struct AgreementConfig {
    const char* name;
    void (*set)(ParamValues&);
};

inline void PrintTo(const AgreementConfig& c, std::ostream* os) { *os << c.name; }

// Tiling popup items are 1-based values with separators; ParamValues holds kernel modes.
inline const AgreementConfig kAgreementConfigs[] = {
    {"none", [](mz::ParamValues& v) { v.mode = MZ_MODE_NONE; v.expand_l = v.expand_b = 9; }},
    {"repeat_offset", [](mz::ParamValues& v) { v.shift_x += 17.3; v.shift_y -= 5.6; }},
    {"mirror_h", [](mz::ParamValues& v) { v.mode = MZ_MODE_MIRROR_H; v.tile_scale = 70; }},
    {"mirror_v", [](mz::ParamValues& v) { v.mode = MZ_MODE_MIRROR_V; v.tile_scale = 130; }},
    {"unfold_crossfade_rough",
     [](mz::ParamValues& v) { v.mode = MZ_MODE_UNFOLD; v.feather = 8; v.roughness = 50; v.rough_size = 12; }},
    {"checker180", [](mz::ParamValues& v) { v.mode = MZ_MODE_CHECKER_180; v.shift_x += 3.5; }},
    {"checker90cw", [](mz::ParamValues& v) { v.mode = MZ_MODE_CHECKER_90CW; v.tile_scale = 55; }},
    {"checker90ccw_mirror_blend",
     [](mz::ParamValues& v) { v.mode = MZ_MODE_CHECKER_90CCW; v.feather = 6; v.feather_style = 1; }},
    {"rosette_fade", [](mz::ParamValues& v) { v.mode = MZ_MODE_ROSETTE; v.feather = 5; v.feather_style = 2; }},
    {"random_flip_loop",
     [](mz::ParamValues& v) { v.mode = MZ_MODE_RANDOM_FLIP; v.loop = true; v.scroll_x = 23; v.time = 1.3; v.seed = 9; }},
    {"random_turn_minified",
     [](mz::ParamValues& v) { v.mode = MZ_MODE_RANDOM_TURN; v.uniform = false; v.tile_width = 25; v.tile_height = 50; }},
    {"crossfade_straight", [](mz::ParamValues& v) { v.feather = 10; }},
    {"crossfade_rough", [](mz::ParamValues& v) { v.feather = 10; v.roughness = 100; v.rough_size = 8; }},
    {"mirror_blend_rough",
     [](mz::ParamValues& v) { v.feather = 7; v.feather_style = 1; v.roughness = 40; v.rough_size = 10; }},
    {"fade_out_rough", [](mz::ParamValues& v) { v.feather = 9; v.feather_style = 2; v.roughness = 70; }},
    {"bicubic_magnified", [](mz::ParamValues& v) { v.tile_scale = 260; v.shift_x += 0.37; }},
    {"bilinear_magnified", [](mz::ParamValues& v) { v.sampling = 1; v.tile_scale = 260; v.shift_y += 0.61; }},
    {"nearest_magnified", [](mz::ParamValues& v) { v.sampling = 2; v.tile_scale = 310; }},
    {"bicubic_minified", [](mz::ParamValues& v) { v.tile_scale = 13; }},
    {"bilinear_minified", [](mz::ParamValues& v) { v.sampling = 1; v.tile_scale = 21; v.shift_x += 0.3; }},
    {"nearest_minified", [](mz::ParamValues& v) { v.sampling = 2; v.tile_scale = 17; }},
    {"anisotropic", [](mz::ParamValues& v) { v.uniform = false; v.tile_width = 9; v.tile_height = 80; }},
    {"brick_rows", [](mz::ParamValues& v) { v.brick = 50; v.tile_scale = 90; v.shift_x += 0.25; }},
    {"brick_columns", [](mz::ParamValues& v) { v.brick = -30; v.brick_dir = 1; v.tile_scale = 80; }},
    {"brick_columns_unfold_rough",
     [](mz::ParamValues& v) { v.mode = MZ_MODE_UNFOLD; v.brick = 35; v.brick_dir = 1; v.feather = 6; v.roughness = 60; }},
    {"spacing", [](mz::ParamValues& v) { v.spacing_x = 7; v.spacing_y = 4; v.brick = 25; }},
    {"overlap", [](mz::ParamValues& v) { v.spacing_x = -12; v.spacing_y = -9; v.feather = 4; }},
    {"horizontal_only", [](mz::ParamValues& v) { v.repeat = 1; v.feather = 5; v.scroll_y = 13; v.time = 2; }},
    {"expand_outer_feather",
     [](mz::ParamValues& v) { v.expand_l = 20; v.expand_r = 11; v.expand_t = 7; v.expand_b = 15; v.outer_feather = 9; }},
    {"blend_and_borders",
     [](mz::ParamValues& v) { v.blend = 35; v.show_borders = true; v.feather = 6; v.tile_scale = 60; v.expand_r = 10; }},
};

// Largest difference between two renders of straight BGRA float pixels, and the pixel where it
// is. Straight colour is compared where it is visible; premultiplied everywhere, so that a
// rounding difference divided by a near-zero alpha does not count as a difference.
struct PixelDifference {
    double largest = 0.0;
    size_t pixel = 0;
};

inline PixelDifference LargestDifference(const std::vector<float>& want, const std::vector<float>& got)
{
    PixelDifference diff;
    for (size_t p = 0; p + 3 < want.size() && p + 3 < got.size(); p += 4) {
        const float a = want[p + 3], b = got[p + 3];
        for (int c = 0; c < 4; ++c) {
            const float x = c == 3 ? a : want[p + size_t(c)] * a;
            const float y = c == 3 ? b : got[p + size_t(c)] * b;
            const double d = std::fabs(double(x) - double(y));
            if (!(d <= diff.largest)) diff.largest = d, diff.pixel = p / 4;
        }
    }
    return diff;
}

}  // namespace mz::test
