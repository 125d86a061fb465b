// Reading the controls from the host, sanitising them, and the rectangle operations on plans.
#include "plan/RenderPlan.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernel/TileTypes.h"
#include "plan/ParamIndex.h"

namespace mz {

namespace {

// Tiling popup item (1-based, separators included) to tiling mode; anything else is Repeat.
constexpr int32_t kTilingItemToMode[] = {
    MZ_MODE_REPEAT,         // 0: no item
    MZ_MODE_NONE,           // "None"
    MZ_MODE_REPEAT,         // separator
    MZ_MODE_REPEAT,         // "Repeat"
    MZ_MODE_MIRROR_H,       // "Mirror Horizontal"
    MZ_MODE_MIRROR_V,       // "Mirror Vertical"
    MZ_MODE_UNFOLD,         // "Unfold"
    MZ_MODE_REPEAT,         // separator
    MZ_MODE_CHECKER_180,    // "Checker Rotate 180"
    MZ_MODE_CHECKER_90CW,   // "Checker Rotate 90 CW"
    MZ_MODE_CHECKER_90CCW,  // "Checker Rotate 90 CCW"
    MZ_MODE_ROSETTE,        // "Rosette"
    MZ_MODE_REPEAT,         // separator
    MZ_MODE_RANDOM_FLIP,    // "Random Flip"
    MZ_MODE_RANDOM_TURN,    // "Random Rotate"
};
constexpr int32_t kTilingItemCount = int32_t(sizeof(kTilingItemToMode) / sizeof(kTilingItemToMode[0]));

// A missing definition leaves the field at its default rather than crashing the render.
const PF_ParamDef* Param(const PF_ParamDef* const* params, int index) {
    return params ? params[index] : nullptr;
}

// Popup item minus one, wrapping in unsigned so that no host value overflows; out-of-range
// results are caught by Sanitize.
int32_t PopupIndex(const PF_ParamDef* p, int32_t fallback) {
    if (!p) return fallback;
    return static_cast<int32_t>(static_cast<uint32_t>(p->u.pd.value) - 1u);
}

bool Checkbox(const PF_ParamDef* p, bool fallback) { return p ? p->u.bd.value != 0 : fallback; }

double Slider(const PF_ParamDef* p, double fallback) { return p ? p->u.fs_d.value : fallback; }

double Factor(const PF_RationalScale& s) {
    if (s.den == 0) return 1.0;
    const double q = double(s.num) / double(s.den);
    return std::isfinite(q) && q > 0.0 ? q : 1.0;
}

// NaN and infinities fall back before the clamp, since std::clamp would pass NaN through.
void Clean(double& v, double fallback, double lo, double hi) {
    if (!std::isfinite(v)) v = fallback;
    v = std::clamp(v, lo, hi);
}

// Enumerations compare unsigned so that negative values count as too large.
void CleanEnum(int32_t& v, uint32_t count, int32_t fallback) {
    if (static_cast<uint32_t>(v) >= count) v = fallback;
}

// floor(a * b / c) for non-negative a, b and positive c, exact in integers.
int64_t ScaleDown(int64_t a, int64_t b, int64_t c) { return a * b / c; }

// Whole render pixels for an expansion: round up, ignoring float noise just above an integer.
int64_t ExpandPixels(double full_res_px, double ds) {
    return static_cast<int64_t>(std::ceil(full_res_px * ds - 0.000001));
}

// Shrinks both sides of one axis proportionally so the axis grows by at most the budget.
void LimitAxis(int64_t& lo, int64_t& hi, double ds, int64_t size) {
    const int64_t limit = static_cast<int64_t>(std::floor(std::min(1.0, ds) * 30000.0 + 0.000001));
    const int64_t budget = std::max<int64_t>(0, limit - size);
    const int64_t total = lo + hi;
    if (total > budget) {
        lo = ScaleDown(lo, budget, total);
        hi = ScaleDown(hi, budget, total);
    }
}


}  // namespace

void ParamValues::Sanitize() {
    CleanEnum(mode, MZ_MODE_COUNT, MZ_MODE_REPEAT);
    Clean(shift_x, 0, -1e6, 1e6);
    Clean(shift_y, 0, -1e6, 1e6);
    if (!std::isfinite(center_x) || !std::isfinite(center_y)) layer_valid = false;
    Clean(center_x, 0, -1e6, 1e6);
    Clean(center_y, 0, -1e6, 1e6);
    // The smallest layer a host can report is one pixel at the smallest downsampling factor;
    // anything smaller would make the tile's scale infinite.
    for (double* size : {&layer_w, &layer_h}) {
        Clean(*size, 0, 0, 1e6);
        if (*size < 1.0 / 1024.0) *size = 0;
    }
    Clean(expand_l, 0, 0, 30000);
    Clean(expand_r, 0, 0, 30000);
    Clean(expand_t, 0, 0, 30000);
    Clean(expand_b, 0, 0, 30000);
    Clean(feather, 0, 0, 10000);
    CleanEnum(feather_style, 3, 0);
    Clean(roughness, 0, 0, 100);
    Clean(rough_size, 60, 1, 10000);
    CleanEnum(repeat, 3, 0);
    Clean(tile_scale, 100, 1, 10000);
    Clean(tile_width, 100, 1, 10000);
    Clean(tile_height, 100, 1, 10000);
    Clean(spacing_x, 0, -10000, 10000);
    Clean(spacing_y, 0, -10000, 10000);
    Clean(brick, 0, -100, 100);
    CleanEnum(brick_dir, 2, 0);
    seed = std::clamp<int32_t>(seed, 0, 1000000);  // the kernel derives seeds up to seed * 2 + 202
    Clean(scroll_x, 0, -1e6, 1e6);
    Clean(scroll_y, 0, -1e6, 1e6);
    Clean(loop_dur, 5, 0.01, 1e6);
    Clean(time, 0, -1e9, 1e9);
    Clean(outer_feather, 0, 0, 10000);
    Clean(blend, 0, 0, 100);
    CleanEnum(sampling, 3, 0);
    for (double* ds : {&ds_x, &ds_y}) {
        if (!std::isfinite(*ds) || !(*ds > 0.0)) *ds = 1.0;
        *ds = std::clamp(*ds, 1.0 / 1024.0, 4.0);
    }
}

void ReadParams(const PF_InData& in_data, const PF_ParamDef* const* params, ParamValues& values) {
    ParamValues v;
    auto p = [params](int index) { return Param(params, index); };

    if (const PF_ParamDef* tiling = p(kParamTiling)) {
        const A_long item = tiling->u.pd.value;
        v.mode = item >= 0 && item < kTilingItemCount ? kTilingItemToMode[item] : MZ_MODE_REPEAT;
    }
    if (const PF_ParamDef* shift = p(kParamShiftCenter)) {
        v.shift_x = shift->u.td.x_value * (1.0 / 65536.0);
        v.shift_y = shift->u.td.y_value * (1.0 / 65536.0);
    }

    v.expand_r = Slider(p(kParamExpandRight), v.expand_r);
    v.expand_l = Slider(p(kParamExpandLeft), v.expand_l);
    v.expand_b = Slider(p(kParamExpandDown), v.expand_b);
    v.expand_t = Slider(p(kParamExpandUp), v.expand_t);

    v.feather = Slider(p(kParamSeamFeather), v.feather);
    v.feather_style = PopupIndex(p(kParamFeatherStyle), v.feather_style);
    v.roughness = Slider(p(kParamSeamRoughness), v.roughness);
    v.rough_size = Slider(p(kParamRoughnessSize), v.rough_size);

    v.repeat = PopupIndex(p(kParamRepeat), v.repeat);
    v.uniform = Checkbox(p(kParamUniformScaling), v.uniform);
    v.tile_scale = Slider(p(kParamTileScale), v.tile_scale);
    v.tile_width = Slider(p(kParamTileWidth), v.tile_width);
    v.tile_height = Slider(p(kParamTileHeight), v.tile_height);
    v.spacing_x = Slider(p(kParamSpacingX), v.spacing_x);
    v.spacing_y = Slider(p(kParamSpacingY), v.spacing_y);
    v.brick = Slider(p(kParamBrickOffset), v.brick);
    v.brick_dir = PopupIndex(p(kParamBrickDirection), v.brick_dir);

    if (const PF_ParamDef* seed = p(kParamRandomSeed)) {
        const double s = seed->u.fs_d.value;
        v.seed = std::isfinite(s) ? static_cast<int32_t>(std::floor(std::clamp(s, 0.0, 1e6) + 0.5)) : 0;
    }

    v.scroll_x = Slider(p(kParamScrollX), v.scroll_x);
    v.scroll_y = Slider(p(kParamScrollY), v.scroll_y);
    v.loop = Checkbox(p(kParamLoop), v.loop);
    v.loop_dur = Slider(p(kParamLoopDuration), v.loop_dur);

    v.outer_feather = Slider(p(kParamOuterFeather), v.outer_feather);
    v.blend = Slider(p(kParamBlend), v.blend);
    v.sampling = PopupIndex(p(kParamSampling), v.sampling);
    v.show_borders = Checkbox(p(kParamShowBorders), v.show_borders);

    v.ds_x = Factor(in_data.downsample_x);
    v.ds_y = Factor(in_data.downsample_y);
    v.time = in_data.time_scale != 0 ? double(in_data.current_time) / double(in_data.time_scale) : 0.0;

    v.layer_w = in_data.width * v.ds_x;
    v.layer_h = in_data.height * v.ds_y;
    v.layer_valid = in_data.width > 0 && in_data.height > 0;
    v.center_x = 0.5 * v.layer_w;
    v.center_y = 0.5 * v.layer_h;

    values = v;
}

PF_LRect ExpandOutputRect(const ParamValues& values, const PF_LRect& r) {
    ParamValues v = values;
    v.Sanitize();
    if (IsEmptyRect(r)) return PF_LRect{};
    // 64-bit: a rectangle spanning most of the int32 range must not overflow its own width.
    const int64_t w = int64_t(r.right) - r.left;
    const int64_t h = int64_t(r.bottom) - r.top;

    int64_t gl = ExpandPixels(v.expand_l, v.ds_x);
    int64_t gr = ExpandPixels(v.expand_r, v.ds_x);
    int64_t gt = ExpandPixels(v.expand_t, v.ds_y);
    int64_t gb = ExpandPixels(v.expand_b, v.ds_y);
    LimitAxis(gl, gr, v.ds_x, w);
    LimitAxis(gt, gb, v.ds_y, h);

    PF_LRect out;
    out.left = ClampToLong(r.left - gl);
    out.top = ClampToLong(r.top - gt);
    out.right = ClampToLong(r.right + gr);
    out.bottom = ClampToLong(r.bottom + gb);
    return IsEmptyRect(out) ? PF_LRect{} : out;
}

bool PlanScrolls(const ParamValues& values) {
    ParamValues v = values;
    v.Sanitize();
    return v.scroll_x != 0.0 || v.scroll_y != 0.0;
}

}  // namespace mz
