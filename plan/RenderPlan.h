// The controls of one render as read from the host, and the pre-render data that carries them.
#pragma once

#include <cstdint>

#include "host/api/EffectApi.h"
#include "host/api/Rect.h"

namespace mz {

// Snapshot of the controls, in the planner's units. Member initialisers are the defaults that
// stand when a value is missing. Every consumer sanitises its own copy.
struct ParamValues {
    int32_t mode = 1;            // tiling mode (MZ_MODE_*)
    double shift_x = 0;          // where the tile's centre goes, layer render coordinates
    double shift_y = 0;
    bool layer_valid = false;    // the host reported a layer of positive size
    double center_x = 0;         // layer centre, render px
    double center_y = 0;
    double layer_w = 0;          // layer size, render px (may be fractional)
    double layer_h = 0;
    double expand_l = 0;         // extra output per side, full-resolution px
    double expand_r = 0;
    double expand_t = 0;
    double expand_b = 0;
    double feather = 0;          // seam feather, full-resolution px at 100 % tile size
    int32_t feather_style = 0;   // 0 Cross-Fade, 1 Mirror Blend, 2 Fade Out
    double roughness = 0;        // percent
    double rough_size = 60;      // full-resolution px per noise cell
    int32_t repeat = 0;          // 0 both, 1 horizontal only, 2 vertical only
    bool uniform = true;
    double tile_scale = 100;     // percent of the source
    double tile_width = 100;
    double tile_height = 100;
    double spacing_x = 0;        // full-resolution px; negative overlaps
    double spacing_y = 0;
    double brick = 0;            // percent of a period per row (or column)
    int32_t brick_dir = 0;       // 0 rows, 1 columns
    int32_t seed = 1;
    double scroll_x = 0;         // full-resolution px per second
    double scroll_y = 0;
    bool loop = false;
    double loop_dur = 5;         // seconds
    double time = 0;             // seconds
    double outer_feather = 0;    // full-resolution px
    double blend = 0;            // percent
    int32_t sampling = 0;        // MZ_FILTER_*
    bool show_borders = false;
    double ds_x = 1;             // downsampling factors, 1 = full resolution
    double ds_y = 1;

    // Clamps every value into its usable range in place.
    void Sanitize();
};

// One render's plan from smart pre-render to smart render. The host owns it between the two.
struct RenderPlan {
    ParamValues values;    // as read, not sanitised
    PF_LRect src_rect;     // the tile's source within the checked-out input
    PF_LRect in_rect;      // where the input pixels lie
    PF_LRect out_max_rect; // the whole output extent
    PF_LRect out_rect;     // the output the host asked for, cut to out_max_rect
    int32_t checkout_id = 1;
};

// Fills `values` from the in-data and the parameters, indexed as the effect adds them
// (0 the input layer, 1 the banner, 2..35 the controls).
void ReadParams(const PF_InData& in_data, const PF_ParamDef* const* params, ParamValues& values);

// `r` grown by the four Expand controls, limited to 30000 full-resolution px per axis.
PF_LRect ExpandOutputRect(const ParamValues& values, const PF_LRect& r);

// True when the output moves over time by itself.
bool PlanScrolls(const ParamValues& values);

}  // namespace mz
