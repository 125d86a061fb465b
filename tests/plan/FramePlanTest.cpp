// Tests of the frame plan: the record filled from controls and rectangles, checked by hand values.
#include "plan/FramePlan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace mz {
namespace {

struct Scene {
    ParamValues v;
    PF_LRect A{}, B{}, C{}, D{};
};

// A layer of w x h render px at the origin that is also the input, the output and the whole
// extent, with its centre on the shift point: before any shift, scroll or re-basing, tile (0,0)
// covers the layer exactly at 100 %.
Scene LayerScene(int w, int h, double ds = 1) {
    Scene s;
    s.v.layer_valid = true;
    s.v.layer_w = w;
    s.v.layer_h = h;
    s.v.center_x = s.v.shift_x = w / 2.0;
    s.v.center_y = s.v.shift_y = h / 2.0;
    s.v.ds_x = s.v.ds_y = ds;
    s.A = s.B = s.C = s.D = PF_LRect{0, 0, w, h};
    return s;
}

FramePlan Build(const Scene& s) {
    FramePlan plan;
    EXPECT_TRUE(BuildFramePlan(s.v, s.A, s.B, s.C, s.D, plan));
    return plan;
}

struct Box {
    float x0, x1, y0, y1;
};

TEST(FramePlanTest, EmptySourceOrOutputReturnsFalseWithZeroedPlan) {
    struct Case {
        const char* name;
        PF_LRect A, C;
    } cases[] = {
        {"source without width", {0, 0, 0, 100}, {0, 0, 200, 100}},
        {"source inverted", {10, 0, 5, 100}, {0, 0, 200, 100}},
        {"output without height", {0, 0, 200, 100}, {0, 0, 200, 0}},
        {"output inverted", {0, 0, 200, 100}, {0, 50, 200, 40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s = LayerScene(200, 100);
        FramePlan plan;
        std::memset(static_cast<void*>(&plan), 0xAB, sizeof plan);
        EXPECT_FALSE(BuildFramePlan(s.v, c.A, s.B, c.C, s.D, plan));
        const FramePlan zero{};
        EXPECT_EQ(std::memcmp(&plan.frame, &zero.frame, sizeof zero.frame), 0);
        EXPECT_EQ(plan.mip_texels, 0);
        EXPECT_EQ(plan.MipBytes(), 0);
    }
}

// Style, soft axes, feather widths, extents and periods of a 200 x 100 layer (unless given).
// Every float the kernel reads, for the checks that the record holds no NaN or infinity.
std::vector<float> RecordFloats(const MZ_Frame& f) {
    return {f.org_x, f.org_y, f.tile_w, f.tile_h, f.per_x, f.per_y, f.inv_per_x, f.inv_per_y, f.stagger,
            f.inv_fx, f.inv_fy, f.ext_x0, f.ext_x1, f.ext_y0, f.ext_y1, f.cand_x0, f.cand_x1, f.cand_y0,
            f.cand_y1, f.rough, f.inv_rough, f.shear_u, f.shear_v, f.fp_x, f.fp_y, f.fp_xs, f.fp_ys,
            f.asp_xy, f.asp_yx, f.tex_w, f.tex_h, f.reg_x0, f.reg_y0, f.reg_x1, f.reg_y1, f.of_l, f.of_r,
            f.of_t, f.of_b, f.blend};
}

// Values a host should never send: the plan either has nothing to render or builds a record
// whose floats are finite and whose integers keep the kernel's arithmetic within 32 bits
// (derived seeds up to seed * 2 + 202, pixel positions and their differences, lattice indices).
TEST(FramePlanTest, ValuesNoHostShouldSendGiveAFiniteRecordOrNothing) {
    constexpr A_long kMax = std::numeric_limits<A_long>::max();
    constexpr A_long kMin = std::numeric_limits<A_long>::min();
    struct Case {
        const char* name;
        void (*change)(Scene&);
        bool renders;
    } cases[] = {
        {"layer far below one pixel", [](Scene& s) { s.v.layer_w = s.v.layer_h = 1e-300; s.A = s.B = PF_LRect{0, 0, 1, 1}; },
         true},
        {"layer a denormal wide", [](Scene& s) { s.v.layer_w = 5e-324; s.A = s.B = PF_LRect{0, 0, 1, 1}; }, true},
        {"seed at the 32-bit limit", [](Scene& s) { s.v.seed = kMax; }, true},
        {"seed below zero", [](Scene& s) { s.v.seed = kMin; }, true},
        {"output world within 64 px of 2^31", [](Scene& s) { s.C = PF_LRect{kMax - 64, 0, kMax, 10}; }, false},
        {"output world at -2^31", [](Scene& s) { s.C = PF_LRect{kMin, kMin, kMin + 8, kMin + 8}; }, false},
        {"output wider than 2^31 - 1", [](Scene& s) { s.C = s.D = PF_LRect{kMin + 1, 0, kMax, 1}; }, false},
        {"source wider than 2^31 - 1", [](Scene& s) { s.A = s.B = PF_LRect{-2000000000, 0, 2000000000, 4}; }, false},
        {"input world far away", [](Scene& s) { s.B = PF_LRect{kMax - 200, 0, kMax, 100}; }, false},
        {"extent far beyond the output", [](Scene& s) { s.D = PF_LRect{kMin, kMin, kMax, kMax}; }, false},
        {"output 2^28 px away", [](Scene& s) { s.C = PF_LRect{(1 << 28) - 10, (1 << 28) - 10, 1 << 28, 1 << 28}; s.D = s.C; },
         true},
        {"every distance at its largest", [](Scene& s) {
             s.v.shift_x = s.v.shift_y = 1e300;
             s.v.scroll_x = -1e300, s.v.time = 1e300, s.v.loop = true, s.v.loop_dur = 1e-300;
             s.v.spacing_x = s.v.spacing_y = -1e300, s.v.brick = 1e300, s.v.brick_dir = 1;
             s.v.feather = 1e300, s.v.roughness = 1e300, s.v.rough_size = 1e-300, s.v.outer_feather = 1e300;
             s.v.expand_l = s.v.expand_b = 1e300;
         }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s = LayerScene(200, 100);
        c.change(s);
        FramePlan plan;
        ASSERT_EQ(BuildFramePlan(s.v, s.A, s.B, s.C, s.D, plan), c.renders);
        if (!c.renders) continue;
        const MZ_Frame& f = plan.frame;
        for (float v : RecordFloats(f)) EXPECT_TRUE(std::isfinite(v)) << v;
        EXPECT_GE(f.seed, 0);
        EXPECT_LE(int64_t(f.seed) * 2 + 202 + 3 * 1013, int64_t(kMax));
        for (int64_t v : {int64_t(f.out_x0), int64_t(f.out_y0), int64_t(f.src_x0), int64_t(f.src_y0),
                          int64_t(f.out_x0) + f.out_w, int64_t(f.out_y0) + f.out_h, int64_t(f.off_i), int64_t(f.off_j)})
            EXPECT_LE(std::abs(v), int64_t(1) << 30) << v;
    }
}

TEST(FramePlanTest, SeamStyleExtentsAndPeriods) {
    struct Case {
        const char* name;
        int w = 200, h = 100;
        double ds = 1;
        int mode = MZ_MODE_REPEAT;
        int repeat = 0;
        double feather = 0;
        int feather_style = 0;
        double scale = 100;
        double spacing = 0;
        int style;
        int soft_x, soft_y;
        float fx, fy;
        Box ext, cand;
        float per_x, per_y;
    };
    const Case cases[] = {
        {.name = "feather 0 is hard", .feather = 0, .feather_style = 1,
         .style = MZ_STYLE_HARD, .soft_x = 0, .soft_y = 0, .fx = 0, .fy = 0,
         .ext = {0, 200, 0, 100}, .cand = {-0.5f, 200.5f, -0.5f, 100.5f}, .per_x = 200, .per_y = 100},
        // 1 % of 200 x 100: T = (2, 2), k = (0.01, 0.02), so F = (0.0009, 0.0018).
        {.name = "feather of a tiny tile drops to hard", .feather = 0.09, .scale = 1,
         .style = MZ_STYLE_HARD, .soft_x = 0, .soft_y = 0, .fx = 0, .fy = 0,
         .ext = {0, 2, 0, 2}, .cand = {-0.5f, 2.5f, -0.5f, 2.5f}, .per_x = 2, .per_y = 2},
        {.name = "cross-fade overlaps by one feather", .feather = 10, .feather_style = 0,
         .style = MZ_STYLE_CROSSFADE, .soft_x = 1, .soft_y = 1, .fx = 10, .fy = 10,
         .ext = {0, 200, 0, 100}, .cand = {0, 200, 0, 100}, .per_x = 190, .per_y = 90},
        {.name = "mirror blend straddles the edge", .feather = 10, .feather_style = 1,
         .style = MZ_STYLE_MIRROR, .soft_x = 1, .soft_y = 1, .fx = 10, .fy = 10,
         .ext = {-5, 205, -5, 105}, .cand = {-5, 205, -5, 105}, .per_x = 200, .per_y = 100},
        {.name = "fade out softens all sides without copies", .mode = MZ_MODE_NONE,
         .feather = 10, .feather_style = 2,
         .style = MZ_STYLE_FADE, .soft_x = 1, .soft_y = 1, .fx = 10, .fy = 10,
         .ext = {0, 200, 0, 100}, .cand = {0, 200, 0, 100}, .per_x = 200, .per_y = 100},
        {.name = "cross-fade without copies softens nothing", .mode = MZ_MODE_NONE,
         .feather = 10, .feather_style = 0,
         .style = MZ_STYLE_CROSSFADE, .soft_x = 0, .soft_y = 0, .fx = 10, .fy = 10,
         .ext = {0, 200, 0, 100}, .cand = {-0.5f, 200.5f, -0.5f, 100.5f}, .per_x = 200, .per_y = 100},
        {.name = "cross-fade horizontal only", .repeat = 1, .feather = 10,
         .style = MZ_STYLE_CROSSFADE, .soft_x = 1, .soft_y = 0, .fx = 10, .fy = 10,
         .ext = {0, 200, 0, 100}, .cand = {0, 200, -0.5f, 100.5f}, .per_x = 190, .per_y = 100},
        {.name = "mirror blend vertical only", .repeat = 2, .feather = 10, .feather_style = 1,
         .style = MZ_STYLE_MIRROR, .soft_x = 0, .soft_y = 1, .fx = 10, .fy = 10,
         .ext = {0, 200, -5, 105}, .cand = {-0.5f, 200.5f, -5, 105}, .per_x = 200, .per_y = 100},
        {.name = "feather limited to half the tile", .feather = 10000,
         .style = MZ_STYLE_CROSSFADE, .soft_x = 1, .soft_y = 1, .fx = 100, .fy = 50,
         .ext = {0, 200, 0, 100}, .cand = {0, 200, 0, 100}, .per_x = 100, .per_y = 50},
        {.name = "mirror blend of half a tile", .feather = 10000, .feather_style = 1,
         .style = MZ_STYLE_MIRROR, .soft_x = 1, .soft_y = 1, .fx = 100, .fy = 50,
         .ext = {-50, 250, -25, 125}, .cand = {-50, 250, -25, 125}, .per_x = 200, .per_y = 100},
        {.name = "cross-fade spacing adds to the period", .feather = 10, .spacing = 20,
         .style = MZ_STYLE_CROSSFADE, .soft_x = 1, .soft_y = 1, .fx = 10, .fy = 10,
         .ext = {0, 200, 0, 100}, .cand = {0, 200, 0, 100}, .per_x = 210, .per_y = 110},
        // The period never drops below half the candidate extent, so 3 x 3 tiles suffice.
        {.name = "cross-fade huge overlap floors at half the tile", .feather = 10,
         .spacing = -10000,
         .style = MZ_STYLE_CROSSFADE, .soft_x = 1, .soft_y = 1, .fx = 10, .fy = 10,
         .ext = {0, 200, 0, 100}, .cand = {0, 200, 0, 100}, .per_x = 100, .per_y = 50},
        {.name = "hard huge overlap floors at half the candidate extent", .spacing = -10000,
         .style = MZ_STYLE_HARD, .soft_x = 0, .soft_y = 0, .fx = 0, .fy = 0,
         .ext = {0, 200, 0, 100}, .cand = {-0.5f, 200.5f, -0.5f, 100.5f},
         .per_x = 100.25f, .per_y = 50.25f},
        // Feather and spacing are full-resolution px: both halve at half resolution.
        {.name = "half resolution halves feather and spacing", .w = 100, .h = 50, .ds = 0.5,
         .feather = 10, .spacing = 20,
         .style = MZ_STYLE_CROSSFADE, .soft_x = 1, .soft_y = 1, .fx = 5, .fy = 5,
         .ext = {0, 100, 0, 50}, .cand = {0, 100, 0, 50}, .per_x = 105, .per_y = 55},
        // 1 % of 100 x 100: T = 2 at k = 0.02, so a 10 px feather becomes 0.2 px.
        {.name = "feather scales with a floored tile", .w = 100, .h = 100, .feather = 10,
         .scale = 1,
         .style = MZ_STYLE_CROSSFADE, .soft_x = 1, .soft_y = 1, .fx = 0.2f, .fy = 0.2f,
         .ext = {0, 2, 0, 2}, .cand = {0, 2, 0, 2}, .per_x = 1.8f, .per_y = 1.8f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s = LayerScene(c.w, c.h, c.ds);
        s.v.mode = c.mode;
        s.v.repeat = c.repeat;
        s.v.feather = c.feather;
        s.v.feather_style = c.feather_style;
        s.v.tile_scale = c.scale;
        s.v.spacing_x = s.v.spacing_y = c.spacing;
        const MZ_Frame f = Build(s).frame;
        EXPECT_EQ(f.style, c.style);
        EXPECT_EQ(f.soft_x, c.soft_x);
        EXPECT_EQ(f.soft_y, c.soft_y);
        EXPECT_FLOAT_EQ(f.fx, c.fx);
        EXPECT_FLOAT_EQ(f.fy, c.fy);
        EXPECT_FLOAT_EQ(f.inv_fx, c.fx > 0 ? 1.0f / c.fx : 0.0f);
        EXPECT_FLOAT_EQ(f.inv_fy, c.fy > 0 ? 1.0f / c.fy : 0.0f);
        EXPECT_FLOAT_EQ(f.ext_x0, c.ext.x0);
        EXPECT_FLOAT_EQ(f.ext_x1, c.ext.x1);
        EXPECT_FLOAT_EQ(f.ext_y0, c.ext.y0);
        EXPECT_FLOAT_EQ(f.ext_y1, c.ext.y1);
        EXPECT_FLOAT_EQ(f.cand_x0, c.cand.x0);
        EXPECT_FLOAT_EQ(f.cand_x1, c.cand.x1);
        EXPECT_FLOAT_EQ(f.cand_y0, c.cand.y0);
        EXPECT_FLOAT_EQ(f.cand_y1, c.cand.y1);
        EXPECT_FLOAT_EQ(f.per_x, c.per_x);
        EXPECT_FLOAT_EQ(f.per_y, c.per_y);
        EXPECT_FLOAT_EQ(f.inv_per_x, 1.0f / c.per_x);
        EXPECT_FLOAT_EQ(f.inv_per_y, 1.0f / c.per_y);
    }
}

TEST(FramePlanTest, TileSizeSourceExtentAndFootprints) {
    struct Case {
        const char* name;
        double layer_w, layer_h;
        int a_w, a_h;
        bool uniform = true;
        double scale = 100, scale_w = 100, scale_h = 100;
        float tile_w, tile_h, fp_x, fp_y, fp_xs, fp_ys, tex_w, tex_h;
    };
    const Case cases[] = {
        {.name = "1 % of 100 x 100 is the 2 px floor", .layer_w = 100, .layer_h = 100,
         .a_w = 100, .a_h = 100, .scale = 1,
         .tile_w = 2, .tile_h = 2, .fp_x = 50, .fp_y = 50, .fp_xs = 50, .fp_ys = 50,
         .tex_w = 100, .tex_h = 100},
        {.name = "separate width and height", .layer_w = 200, .layer_h = 100, .a_w = 200,
         .a_h = 100, .uniform = false, .scale = 7, .scale_w = 50, .scale_h = 25,
         .tile_w = 100, .tile_h = 25, .fp_x = 2, .fp_y = 4, .fp_xs = 8, .fp_ys = 1,
         .tex_w = 200, .tex_h = 100},
        // 101 x 61 full-resolution px at half resolution over a 51 x 31 rectangle.
        {.name = "odd layer at half resolution keeps its fractional size", .layer_w = 50.5,
         .layer_h = 30.5, .a_w = 51, .a_h = 31,
         .tile_w = 50.5f, .tile_h = 30.5f, .fp_x = 1, .fp_y = 1,
         .fp_xs = float(50.5 / 30.5), .fp_ys = float(30.5 / 50.5), .tex_w = 50.5f,
         .tex_h = 30.5f},
        {.name = "source grown beyond the layer uses the whole rectangle", .layer_w = 200,
         .layer_h = 100, .a_w = 300, .a_h = 160,
         .tile_w = 300, .tile_h = 160, .fp_x = 1, .fp_y = 1, .fp_xs = float(300.0 / 160),
         .fp_ys = float(160.0 / 300), .tex_w = 300, .tex_h = 160},
        {.name = "a layer a whole pixel narrower is not the rectangle", .layer_w = 199,
         .layer_h = 99, .a_w = 200, .a_h = 100, .scale = 50,
         .tile_w = 100, .tile_h = 50, .fp_x = 2, .fp_y = 2, .fp_xs = 4, .fp_ys = 1,
         .tex_w = 200, .tex_h = 100},
        {.name = "enlarged tile", .layer_w = 200, .layer_h = 100, .a_w = 200, .a_h = 100,
         .scale = 250,
         .tile_w = 500, .tile_h = 250, .fp_x = 0.4f, .fp_y = 0.4f, .fp_xs = 0.8f,
         .fp_ys = 0.2f, .tex_w = 200, .tex_h = 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s = LayerScene(c.a_w, c.a_h);
        s.v.layer_w = c.layer_w;
        s.v.layer_h = c.layer_h;
        s.v.uniform = c.uniform;
        s.v.tile_scale = c.scale;
        s.v.tile_width = c.scale_w;
        s.v.tile_height = c.scale_h;
        const MZ_Frame f = Build(s).frame;
        EXPECT_FLOAT_EQ(f.tile_w, c.tile_w);
        EXPECT_FLOAT_EQ(f.tile_h, c.tile_h);
        EXPECT_FLOAT_EQ(f.fp_x, c.fp_x);
        EXPECT_FLOAT_EQ(f.fp_y, c.fp_y);
        EXPECT_FLOAT_EQ(f.fp_xs, c.fp_xs);
        EXPECT_FLOAT_EQ(f.fp_ys, c.fp_ys);
        EXPECT_FLOAT_EQ(f.tex_w, c.tex_w);
        EXPECT_FLOAT_EQ(f.tex_h, c.tex_h);
        EXPECT_FLOAT_EQ(f.asp_xy, c.tex_w / c.tex_h);
        EXPECT_FLOAT_EQ(f.asp_yx, c.tex_h / c.tex_w);
        EXPECT_EQ(f.tsw, c.a_w);
        EXPECT_EQ(f.tsh, c.a_h);
    }
}

TEST(FramePlanTest, BrickOffsetTransposesOnlyAlongColumns) {
    struct Case {
        const char* name;
        double brick;
        int brick_dir;
        int transposed;
        float stagger;
    } cases[] = {
        {"rows 50 %", 50, 0, 0, 0.5f},
        {"rows -30 %", -30, 0, 0, -0.3f},
        {"columns without offset", 0, 1, 0, 0},
        {"columns 25 %", 25, 1, 1, 0.25f},
        {"columns -100 %", -100, 1, 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s = LayerScene(200, 100);
        s.v.brick = c.brick;
        s.v.brick_dir = c.brick_dir;
        const MZ_Frame f = Build(s).frame;
        EXPECT_EQ(f.transposed, c.transposed);
        EXPECT_FLOAT_EQ(f.stagger, c.stagger);
    }
}

// A 200 x 100 layer as a 200 x 50 tile (k = (1, 0.5)), bricked 25 % along columns. Plane values
// worked by hand: T = per = (200, 50), sy = 12.5, org (0, 25) re-based one row up to (0, -25)
// (tile row -1), noise cells (3, 1); a 30 px/s loop of 5 s travels 150 px = one column.
TEST(FramePlanTest, ColumnBrickSwapsCanonicalFieldsAndKeepsPlaneFields) {
    Scene s = LayerScene(200, 100);
    s.v.uniform = false;
    s.v.tile_width = 100;
    s.v.tile_height = 50;
    s.v.brick = 25;
    s.v.brick_dir = 1;
    s.v.scroll_x = 30;
    s.v.loop = true;
    const MZ_Frame f = Build(s).frame;
    EXPECT_EQ(f.transposed, 1);
    EXPECT_FLOAT_EQ(f.stagger, 0.25f);
    // Canonical: plane y in the x fields.
    EXPECT_FLOAT_EQ(f.tile_w, 50);
    EXPECT_FLOAT_EQ(f.tile_h, 200);
    EXPECT_FLOAT_EQ(f.per_x, 50);
    EXPECT_FLOAT_EQ(f.per_y, 200);
    EXPECT_FLOAT_EQ(f.inv_per_x, 0.02f);
    EXPECT_FLOAT_EQ(f.org_x, -25);
    EXPECT_FLOAT_EQ(f.org_y, 0);
    EXPECT_EQ(f.off_i, -1);
    EXPECT_EQ(f.off_j, 0);
    EXPECT_FLOAT_EQ(f.ext_x1, 50);
    EXPECT_FLOAT_EQ(f.ext_y1, 200);
    EXPECT_FLOAT_EQ(f.cand_x1, 50.5f);
    EXPECT_FLOAT_EQ(f.cand_y1, 200.5f);
    EXPECT_EQ(f.noise_kx, 1);
    EXPECT_EQ(f.noise_ky, 3);
    // Plane: loop travel, sampling geometry and source addressing stay as they are.
    EXPECT_EQ(f.loop_ti, 1);
    EXPECT_EQ(f.loop_tj, 0);
    EXPECT_FLOAT_EQ(f.fp_x, 1);
    EXPECT_FLOAT_EQ(f.fp_y, 2);
    EXPECT_FLOAT_EQ(f.fp_xs, 4);
    EXPECT_FLOAT_EQ(f.fp_ys, 0.5f);
    EXPECT_FLOAT_EQ(f.tex_w, 200);
    EXPECT_FLOAT_EQ(f.tex_h, 100);
    EXPECT_EQ(f.addr_u, MZ_ADDR_WRAP);
    EXPECT_EQ(f.addr_v, MZ_ADDR_WRAP);
    EXPECT_FLOAT_EQ(f.shear_u, 0);
    EXPECT_FLOAT_EQ(f.shear_v, 25);  // sh x b
}

// Same tile, cross-fade 10 px, horizontal copies only: plane soft (1, 0), F = (10, 5),
// per = (190, 50), candidates x (0, 200) and y (-0.5, 50.5).
TEST(FramePlanTest, ColumnBrickSwapsSeamFields) {
    Scene s = LayerScene(200, 100);
    s.v.uniform = false;
    s.v.tile_width = 100;
    s.v.tile_height = 50;
    s.v.brick = 25;
    s.v.brick_dir = 1;
    s.v.repeat = 1;
    s.v.feather = 10;
    const MZ_Frame f = Build(s).frame;
    ASSERT_EQ(f.transposed, 1);
    EXPECT_EQ(f.rep_x, 0);
    EXPECT_EQ(f.rep_y, 1);
    EXPECT_EQ(f.soft_x, 0);
    EXPECT_EQ(f.soft_y, 1);
    EXPECT_FLOAT_EQ(f.fx, 5);
    EXPECT_FLOAT_EQ(f.fy, 10);
    EXPECT_FLOAT_EQ(f.inv_fx, 0.2f);
    EXPECT_FLOAT_EQ(f.inv_fy, 0.1f);
    EXPECT_FLOAT_EQ(f.per_x, 50);
    EXPECT_FLOAT_EQ(f.per_y, 190);
    EXPECT_FLOAT_EQ(f.cand_x0, -0.5f);
    EXPECT_FLOAT_EQ(f.cand_x1, 50.5f);
    EXPECT_FLOAT_EQ(f.cand_y0, 0);
    EXPECT_FLOAT_EQ(f.cand_y1, 200);
}

struct AddrCase {
    const char* name;
    int mode = MZ_MODE_REPEAT;
    int repeat = 0;
    double feather = 0;
    int feather_style = 0;
    double brick = 0;
    int brick_dir = 0;
    double spacing_x = 0, spacing_y = 0;
    int addr_u, addr_v;
    float shear_u = 0, shear_v = 0;
};

constexpr int W = MZ_ADDR_WRAP, M = MZ_ADDR_MIRROR, K = MZ_ADDR_CLAMP;

// 200 x 100 layer, so a wrap's shear is 200 b along u and 100 b along v.
void ExpectAddressing(const AddrCase& c) {
    SCOPED_TRACE(c.name);
    Scene s = LayerScene(200, 100);
    s.v.mode = c.mode;
    s.v.repeat = c.repeat;
    s.v.feather = c.feather;
    s.v.feather_style = c.feather_style;
    s.v.brick = c.brick;
    s.v.brick_dir = c.brick_dir;
    s.v.spacing_x = c.spacing_x;
    s.v.spacing_y = c.spacing_y;
    const MZ_Frame f = Build(s).frame;
    EXPECT_EQ(f.addr_u, c.addr_u);
    EXPECT_EQ(f.addr_v, c.addr_v);
    EXPECT_FLOAT_EQ(f.shear_u, c.shear_u);
    EXPECT_FLOAT_EQ(f.shear_v, c.shear_v);
}

TEST(FramePlanTest, AddressingContinuesOnlyIntoAnAbuttingCopy) {
    const AddrCase cases[] = {
        {.name = "none", .mode = MZ_MODE_NONE, .addr_u = K, .addr_v = K},
        {.name = "repeat", .addr_u = W, .addr_v = W},
        {.name = "repeat horizontal only", .repeat = 1, .addr_u = W, .addr_v = K},
        {.name = "repeat vertical only", .repeat = 2, .addr_u = K, .addr_v = W},
        {.name = "mirror horizontal", .mode = MZ_MODE_MIRROR_H, .addr_u = M, .addr_v = W},
        {.name = "mirror vertical", .mode = MZ_MODE_MIRROR_V, .addr_u = W, .addr_v = M},
        {.name = "unfold", .mode = MZ_MODE_UNFOLD, .addr_u = M, .addr_v = M},
        {.name = "unfold vertical only", .mode = MZ_MODE_UNFOLD, .repeat = 2, .addr_u = K,
         .addr_v = M},
        {.name = "checker 180", .mode = MZ_MODE_CHECKER_180, .addr_u = K, .addr_v = K},
        {.name = "checker 90 cw", .mode = MZ_MODE_CHECKER_90CW, .addr_u = K, .addr_v = K},
        {.name = "checker 90 ccw", .mode = MZ_MODE_CHECKER_90CCW, .addr_u = K, .addr_v = K},
        {.name = "rosette", .mode = MZ_MODE_ROSETTE, .addr_u = K, .addr_v = K},
        {.name = "random flip", .mode = MZ_MODE_RANDOM_FLIP, .addr_u = K, .addr_v = K},
        {.name = "random rotate", .mode = MZ_MODE_RANDOM_TURN, .addr_u = K, .addr_v = K},
        {.name = "repeat, rows 50 %", .brick = 50, .addr_u = W, .addr_v = W, .shear_u = 100},
        {.name = "repeat, rows -25 %", .brick = -25, .addr_u = W, .addr_v = W, .shear_u = -50},
        {.name = "repeat, columns 0 %", .brick_dir = 1, .addr_u = W, .addr_v = W},
        {.name = "repeat, columns 50 %", .brick = 50, .brick_dir = 1, .addr_u = W,
         .addr_v = W, .shear_v = 50},
        {.name = "mirror horizontal, rows", .mode = MZ_MODE_MIRROR_H, .brick = 50,
         .addr_u = M, .addr_v = K},
        {.name = "mirror vertical, rows", .mode = MZ_MODE_MIRROR_V, .brick = 50, .addr_u = W,
         .addr_v = K},
        {.name = "unfold, rows", .mode = MZ_MODE_UNFOLD, .brick = 50, .addr_u = M,
         .addr_v = K},
        {.name = "mirror horizontal, columns", .mode = MZ_MODE_MIRROR_H, .brick = 50,
         .brick_dir = 1, .addr_u = K, .addr_v = W},
        {.name = "mirror vertical, columns", .mode = MZ_MODE_MIRROR_V, .brick = 50,
         .brick_dir = 1, .addr_u = K, .addr_v = M},
        {.name = "unfold, columns", .mode = MZ_MODE_UNFOLD, .brick = 50, .brick_dir = 1,
         .addr_u = K, .addr_v = M},
        {.name = "horizontal spacing", .spacing_x = 10, .addr_u = K, .addr_v = W},
        {.name = "vertical overlap", .spacing_y = -10, .addr_u = W, .addr_v = K},
        {.name = "cross-fade", .feather = 10, .feather_style = 0, .addr_u = K, .addr_v = K},
        {.name = "fade out", .feather = 10, .feather_style = 2, .addr_u = K, .addr_v = K},
        {.name = "mirror blend", .mode = MZ_MODE_NONE, .feather = 10, .feather_style = 1,
         .addr_u = M, .addr_v = M},
        {.name = "mirror blend, rows", .feather = 10, .feather_style = 1, .brick = 50,
         .addr_u = M, .addr_v = M},
        {.name = "cross-fade, rows", .feather = 10, .brick = 50, .addr_u = K, .addr_v = K},
    };
    for (const AddrCase& c : cases) ExpectAddressing(c);
}

// The row below a row-bricked lattice is shifted by b (Tw + Gx) and has gaps: a sheared wrap
// assuming b Tw would read the wrong texels there. Likewise for columns with Gy.
TEST(FramePlanTest, SpacingAlongTheBrickStopsTheShearedWrap) {
    const AddrCase cases[] = {
        {.name = "rows, no spacing: sheared wrap", .brick = 50, .addr_u = W, .addr_v = W,
         .shear_u = 100},
        {.name = "rows, horizontal spacing", .brick = 50, .spacing_x = 10, .addr_u = K,
         .addr_v = K},
        {.name = "rows, horizontal overlap", .brick = 50, .spacing_x = -3, .addr_u = K,
         .addr_v = K},
        {.name = "rows, spacing below the threshold", .brick = 50, .spacing_x = 1e-10,
         .addr_u = W, .addr_v = W, .shear_u = 100},
        {.name = "rows, vertical spacing keeps the column wrap", .brick = 50, .spacing_y = 10,
         .addr_u = W, .addr_v = K},
        {.name = "columns, no spacing: sheared wrap", .brick = 50, .brick_dir = 1, .addr_u = W,
         .addr_v = W, .shear_v = 50},
        {.name = "columns, vertical spacing", .brick = 50, .brick_dir = 1, .spacing_y = 10,
         .addr_u = K, .addr_v = K},
        {.name = "columns, horizontal spacing keeps the row wrap", .brick = 50, .brick_dir = 1,
         .spacing_x = 10, .addr_u = K, .addr_v = W},
        {.name = "no brick, spacing leaves the other axis", .spacing_x = 10, .spacing_y = 0,
         .addr_u = K, .addr_v = W},
    };
    for (const AddrCase& c : cases) ExpectAddressing(c);
}

// 100 x 100 layer (100 px periods unless scaled), hard seams; tile (0,0) starts at (0, 0)
// before scrolling. Expected records worked by hand from the loop travel L and phase p.
TEST(FramePlanTest, ScrollOffsetAndLoopTravel) {
    struct Case {
        const char* name;
        int mode = MZ_MODE_REPEAT;
        int repeat = 0;
        double scale = 100;
        double brick = 0;
        int brick_dir = 0;
        double scroll_x = 0, scroll_y = 0;
        bool loop = true;
        double dur = 5;
        double t = 0;
        int loop_ti, loop_tj;
        float org_x, org_y;
        int off_i, off_j;
    };
    const Case cases[] = {
        // d = 150 px = 1.5 periods rounds to 2; p = 0.25 gives O = 50, re-based to -50.
        {.name = "30 px/s rounds to two periods", .scroll_x = 30, .t = 1.25,
         .loop_ti = 2, .loop_tj = 0, .org_x = -50, .org_y = 0, .off_i = -1, .off_j = 0},
        {.name = "8 px/s becomes one period", .scroll_x = 8, .t = 1.25,
         .loop_ti = 1, .loop_tj = 0, .org_x = -75, .org_y = 0, .off_i = -1, .off_j = 0},
        {.name = "-8 px/s travels back one period", .scroll_x = -8, .t = 1.25,
         .loop_ti = 1, .loop_tj = 0, .org_x = -25, .org_y = 0, .off_i = 0, .off_j = 0},
        {.name = "negative time keeps the phase in [0, 1)", .scroll_x = 30, .t = -1.25,
         .loop_ti = 2, .loop_tj = 0, .org_x = -50, .org_y = 0, .off_i = -2, .off_j = 0},
        // t / dur rounds to -0 and the phase to exactly 1, which is the start of the next loop.
        {.name = "time a hair before zero is phase 0", .scroll_x = 30, .t = -1e-20,
         .loop_ti = 2, .loop_tj = 0, .org_x = 0, .org_y = 0, .off_i = 0, .off_j = 0},
        {.name = "mirror horizontal 30 px/s: even columns", .mode = MZ_MODE_MIRROR_H,
         .scroll_x = 30, .t = 1.25,
         .loop_ti = 2, .loop_tj = 0, .org_x = -150, .org_y = 0, .off_i = -2, .off_j = 0},
        {.name = "mirror horizontal 8 px/s: one pattern period", .mode = MZ_MODE_MIRROR_H,
         .scroll_x = 8, .t = 2.5,
         .loop_ti = 2, .loop_tj = 0, .org_x = -100, .org_y = 0, .off_i = -2, .off_j = 0},
        {.name = "mirror horizontal 70 px/s: 3.5 columns round to 4", .mode = MZ_MODE_MIRROR_H,
         .scroll_x = 70, .t = 1.25,
         .loop_ti = 4, .loop_tj = 0, .org_x = -100, .org_y = 0, .off_i = -2, .off_j = 0},
        {.name = "horizontal only: vertical motion continues", .repeat = 1, .scroll_x = 30,
         .scroll_y = 20, .t = 6.25,
         .loop_ti = 2, .loop_tj = 0, .org_x = -50, .org_y = 125, .off_i = -1, .off_j = 0},
        {.name = "vertical only: horizontal motion continues", .repeat = 2, .scroll_x = 20,
         .scroll_y = 30, .t = 6.25,
         .loop_ti = 0, .loop_tj = 2, .org_x = 125, .org_y = -50, .off_i = 0, .off_j = -1},
        {.name = "short travel goes one period along the dominant axis", .scroll_x = 1,
         .scroll_y = 8, .t = 1.25,
         .loop_ti = 0, .loop_tj = 1, .org_x = 0, .org_y = -75, .off_i = 0, .off_j = -1},
        {.name = "short travel upwards", .scroll_y = -8, .t = 1.25,
         .loop_ti = 0, .loop_tj = 1, .org_x = 0, .org_y = -25, .off_i = 0, .off_j = 0},
        // Two rows down shift by one column: (ni, nj) = (-1, 2), L = (0, 200); p = 0.125.
        {.name = "row brick takes the row shift out", .brick = 50, .scroll_y = 200, .dur = 1,
         .t = 0.125,
         .loop_ti = 1, .loop_tj = -2, .org_x = -50, .org_y = -75, .off_i = 0, .off_j = -1},
        // (ni, nj) = (2, -1), L = (200, 0); org (25, 0) re-based by -a to (-75, -50), then
        // swapped into the canonical frame, as are the lattice indices.
        {.name = "column brick takes the column shift out", .brick = 50, .brick_dir = 1,
         .scroll_x = 200, .dur = 1, .t = 0.125,
         .loop_ti = 2, .loop_tj = -1, .org_x = -50, .org_y = -75, .off_i = 0, .off_j = -1},
        {.name = "loop off: 10 px/s moves 20 px at 2 s", .scroll_x = 10, .loop = false, .t = 2,
         .loop_ti = 0, .loop_tj = 0, .org_x = -80, .org_y = 0, .off_i = -1, .off_j = 0},
        {.name = "tiling none never loops", .mode = MZ_MODE_NONE, .scroll_x = 10, .t = 2,
         .loop_ti = 0, .loop_tj = 0, .org_x = 20, .org_y = 0, .off_i = 0, .off_j = 0},
        {.name = "loop without speed", .t = 3,
         .loop_ti = 0, .loop_tj = 0, .org_x = 0, .org_y = 0, .off_i = 0, .off_j = 0},
        // 2 px periods and 1e10 px of travel: 5e9 tiles do not fit the record.
        {.name = "a billion tiles or more are dropped", .scale = 2, .scroll_x = 1e6,
         .dur = 1e4,
         .loop_ti = 0, .loop_tj = 0, .org_x = -1, .org_y = -1, .off_i = -25, .off_j = -25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s = LayerScene(100, 100);
        s.v.mode = c.mode;
        s.v.repeat = c.repeat;
        s.v.tile_scale = c.scale;
        s.v.brick = c.brick;
        s.v.brick_dir = c.brick_dir;
        s.v.scroll_x = c.scroll_x;
        s.v.scroll_y = c.scroll_y;
        s.v.loop = c.loop;
        s.v.loop_dur = c.dur;
        s.v.time = c.t;
        const MZ_Frame f = Build(s).frame;
        EXPECT_EQ(f.loop_ti, c.loop_ti);
        EXPECT_EQ(f.loop_tj, c.loop_tj);
        EXPECT_NEAR(f.org_x, c.org_x, 1e-4);
        EXPECT_NEAR(f.org_y, c.org_y, 1e-4);
        EXPECT_EQ(f.off_i, c.off_i);
        EXPECT_EQ(f.off_j, c.off_j);
    }
}

// Lattice indices of the record in plane axes.
void PlaneOffsets(const MZ_Frame& f, int& i, int& j) {
    i = f.transposed ? f.off_j : f.off_i;
    j = f.transposed ? f.off_i : f.off_j;
}

// Just before the end of a loop the lattice must be back where it started, displaced by exactly
// the loop travel the record reports: the same tile corner, lattice indices moved by (ti, tj).
TEST(FramePlanTest, LoopEndsWhereItStartedOneTravelFurther) {
    struct Case {
        const char* name;
        int mode;
        double feather;
        double brick;
        int brick_dir;
        double scroll_x, scroll_y;
    } cases[] = {
        {"repeat", MZ_MODE_REPEAT, 0, 0, 0, 30, 0},
        {"repeat diagonal", MZ_MODE_REPEAT, 0, 0, 0, -47, 23},
        {"mirror horizontal", MZ_MODE_MIRROR_H, 0, 0, 0, 37, 11},
        {"unfold", MZ_MODE_UNFOLD, 0, 0, 0, 23, -41},
        {"rosette, cross-fade", MZ_MODE_ROSETTE, 12, 0, 0, 3, 90},
        {"rows brick", MZ_MODE_REPEAT, 0, 50, 0, 13, 29},
        {"rows brick, mirror vertical", MZ_MODE_MIRROR_V, 5, -37, 0, -7, 61},
        {"columns brick", MZ_MODE_REPEAT, 0, 25, 1, -31, 17},
        {"columns brick, checker", MZ_MODE_CHECKER_180, 0, 60, 1, 83, -5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s = LayerScene(200, 100);
        s.v.shift_x = 137.3;
        s.v.shift_y = 71.9;
        s.v.mode = c.mode;
        s.v.feather = c.feather;
        s.v.brick = c.brick;
        s.v.brick_dir = c.brick_dir;
        s.v.scroll_x = c.scroll_x;
        s.v.scroll_y = c.scroll_y;
        s.v.loop = true;
        s.v.loop_dur = 3.7;
        const MZ_Frame start = Build(s).frame;
        s.v.time = 3.7 * (1 - 1e-9);
        const MZ_Frame end = Build(s).frame;
        EXPECT_NEAR(end.org_x, start.org_x, 1e-3);
        EXPECT_NEAR(end.org_y, start.org_y, 1e-3);
        ASSERT_TRUE(start.loop_ti != 0 || start.loop_tj != 0);
        int i0, j0, i1, j1;
        PlaneOffsets(start, i0, j0);
        PlaneOffsets(end, i1, j1);
        const int di = i0 - i1, dj = j0 - j1;
        const bool forward = di == start.loop_ti && dj == start.loop_tj;
        const bool backward = di == -start.loop_ti && dj == -start.loop_tj;
        EXPECT_TRUE(forward || backward) << "moved " << di << ", " << dj << " for loop "
                                         << start.loop_ti << ", " << start.loop_tj;
    }
}

// 200 x 100 layer with 200 x 100 periods: tile (0,0) is the lattice tile at or just before
// the output extent's top-left corner, in whole pattern periods.
TEST(FramePlanTest, TileZeroIsReBasedOntoTheOutputCorner) {
    struct Case {
        const char* name;
        int w = 200, h = 100;
        int mode = MZ_MODE_REPEAT;
        int repeat = 0;
        double brick = 0;
        double shift_x, shift_y;
        double scroll_x = 0;
        double t = 0;
        float org_x, org_y;
        int off_i, off_j;
    };
    const Case cases[] = {
        {.name = "shifted right", .shift_x = 130, .shift_y = 50,
         .org_x = -170, .org_y = 0, .off_i = -1, .off_j = 0},
        {.name = "shifted left", .shift_x = 70, .shift_y = 50,
         .org_x = -30, .org_y = 0, .off_i = 0, .off_j = 0},
        {.name = "mirror horizontal steps two columns", .mode = MZ_MODE_MIRROR_H,
         .shift_x = 130, .shift_y = 50, .org_x = -370, .org_y = 0, .off_i = -2, .off_j = 0},
        {.name = "far left lands exactly on a column", .shift_x = -500, .shift_y = 50,
         .org_x = 0, .org_y = 0, .off_i = 3, .off_j = 0},
        {.name = "unfold steps two on both axes", .mode = MZ_MODE_UNFOLD, .shift_x = -500,
         .shift_y = -260, .org_x = -200, .org_y = -110, .off_i = 2, .off_j = 2},
        {.name = "none stays put", .mode = MZ_MODE_NONE, .shift_x = 130, .shift_y = 50,
         .org_x = 30, .org_y = 0, .off_i = 0, .off_j = 0},
        {.name = "horizontal only moves only columns", .repeat = 1, .shift_x = 130,
         .shift_y = 250, .org_x = -170, .org_y = 200, .off_i = -1, .off_j = 0},
        // Row -1 is shifted by half a column: its tile 0 starts at x = -100.
        {.name = "row brick follows the row shift", .brick = 50, .shift_x = 100,
         .shift_y = 130, .org_x = -100, .org_y = -20, .off_i = 0, .off_j = -1},
        // 1e12 px of scroll is 1e10 columns; 1e10 mod 2^30 = 336323584, sign kept.
        {.name = "far scroll reduces the index modulo 2^30", .w = 100, .h = 100,
         .shift_x = 50, .shift_y = 50, .scroll_x = 1e6, .t = 1e6,
         .org_x = 0, .org_y = 0, .off_i = -336323584, .off_j = 0},
        {.name = "far scroll back", .w = 100, .h = 100, .shift_x = 50, .shift_y = 50,
         .scroll_x = -1e6, .t = 1e6, .org_x = 0, .org_y = 0, .off_i = 336323584, .off_j = 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s = LayerScene(c.w, c.h);
        s.v.mode = c.mode;
        s.v.repeat = c.repeat;
        s.v.brick = c.brick;
        s.v.shift_x = c.shift_x;
        s.v.shift_y = c.shift_y;
        s.v.scroll_x = c.scroll_x;
        s.v.time = c.t;
        const MZ_Frame f = Build(s).frame;
        EXPECT_FLOAT_EQ(f.org_x, c.org_x);
        EXPECT_FLOAT_EQ(f.org_y, c.org_y);
        EXPECT_EQ(f.off_i, c.off_i);
        EXPECT_EQ(f.off_j, c.off_j);
    }
}

// Without a valid layer the tile is centred on its source rectangle, not on a stale centre.
TEST(FramePlanTest, InvalidLayerCentresTheTileOnTheSourceRectangle) {
    Scene s = LayerScene(200, 100);
    s.A = s.B = s.C = s.D = PF_LRect{10, 20, 210, 120};
    s.v.layer_valid = false;
    s.v.layer_w = s.v.layer_h = 0;
    s.v.center_x = s.v.center_y = 0;
    s.v.shift_x = 110;
    s.v.shift_y = 70;
    const MZ_Frame f = Build(s).frame;
    EXPECT_FLOAT_EQ(f.org_x, 10);
    EXPECT_FLOAT_EQ(f.org_y, 20);
    EXPECT_EQ(f.off_i, 0);
    EXPECT_EQ(f.off_j, 0);
}

TEST(FramePlanTest, BuffersAndRegionComeFromTheRectangles) {
    Scene s = LayerScene(100, 50);
    s.A = PF_LRect{10, 20, 110, 70};
    s.B = PF_LRect{0, 5, 300, 200};
    s.C = PF_LRect{-50, -40, 250, 160};
    s.D = PF_LRect{-60, -50, 260, 170};
    const MZ_Frame f = Build(s).frame;
    EXPECT_EQ(f.out_w, 300);
    EXPECT_EQ(f.out_h, 200);
    EXPECT_EQ(f.out_stride, 300);
    EXPECT_EQ(f.out_x0, -50);
    EXPECT_EQ(f.out_y0, -40);
    EXPECT_EQ(f.src_w, 300);
    EXPECT_EQ(f.src_h, 195);
    EXPECT_EQ(f.src_stride, 300);
    EXPECT_EQ(f.src_x0, 0);
    EXPECT_EQ(f.src_y0, 5);
    EXPECT_EQ(f.tsx, 10);
    EXPECT_EQ(f.tsy, 15);
    EXPECT_EQ(f.tsw, 100);
    EXPECT_EQ(f.tsh, 50);
    EXPECT_FLOAT_EQ(f.reg_x0, -60);
    EXPECT_FLOAT_EQ(f.reg_y0, -50);
    EXPECT_FLOAT_EQ(f.reg_x1, 260);
    EXPECT_FLOAT_EQ(f.reg_y1, 170);
}

// With no whole output extent the lattice is anchored on the output world instead.
TEST(FramePlanTest, EmptyOutputExtentAnchorsOnTheOutputWorld) {
    Scene s = LayerScene(200, 100);
    s.C = PF_LRect{-450, -130, 0, 0};
    s.D = PF_LRect{};
    const MZ_Frame f = Build(s).frame;
    EXPECT_FLOAT_EQ(f.org_x, -600);  // columns of 200 from 0: the one holding -450
    EXPECT_FLOAT_EQ(f.org_y, -200);
    EXPECT_EQ(f.off_i, -3);
    EXPECT_EQ(f.off_j, -2);
    EXPECT_FLOAT_EQ(f.reg_x0, 0);
    EXPECT_FLOAT_EQ(f.reg_x1, 0);
    EXPECT_FLOAT_EQ(f.reg_y1, 0);
}

TEST(FramePlanTest, RoughnessAndNoiseGrid) {
    struct Case {
        const char* name;
        int w = 200, h = 100;
        double ds = 1;
        double feather = 10;
        double roughness;
        double rough_size;
        float rough, inv_rough;
        int kx, ky;
    };
    // Cross-fade 10 px on 200 x 100: periods (190, 90).
    const Case cases[] = {
        {.name = "full roughness", .roughness = 100, .rough_size = 60, .rough = 0.45f,
         .inv_rough = 10, .kx = 3, .ky = 2},
        {.name = "half roughness, 1 px cells", .roughness = 50, .rough_size = 1,
         .rough = 0.225f, .inv_rough = float(1 / 0.55), .kx = 190, .ky = 90},
        {.name = "hard seams are straight", .feather = 0, .roughness = 100, .rough_size = 60,
         .rough = 0, .inv_rough = 1, .kx = 3, .ky = 2},
        {.name = "cells larger than a period give one", .roughness = 100, .rough_size = 10000,
         .rough = 0.45f, .inv_rough = 10, .kx = 1, .ky = 1},
        {.name = "at most 4096 cells", .w = 10000, .feather = 0, .roughness = 0,
         .rough_size = 1, .rough = 0, .inv_rough = 1, .kx = 4096, .ky = 100},
        // Periods (95, 45); a cell is at least one render pixel.
        {.name = "half resolution cells of at least a pixel", .w = 100, .h = 50, .ds = 0.5,
         .roughness = 100, .rough_size = 1, .rough = 0.45f, .inv_rough = 10, .kx = 95,
         .ky = 45},
        {.name = "half resolution halves the cell", .w = 100, .h = 50, .ds = 0.5,
         .roughness = 100, .rough_size = 20, .rough = 0.45f, .inv_rough = 10, .kx = 10,
         .ky = 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s = LayerScene(c.w, c.h, c.ds);
        s.v.feather = c.feather;
        s.v.roughness = c.roughness;
        s.v.rough_size = c.rough_size;
        const MZ_Frame f = Build(s).frame;
        EXPECT_FLOAT_EQ(f.rough, c.rough);
        EXPECT_NEAR(f.inv_rough, c.inv_rough, 1e-5 * c.inv_rough);
        EXPECT_EQ(f.noise_kx, c.kx);
        EXPECT_EQ(f.noise_ky, c.ky);
    }
}

// Texels of levels 1 .. n - 1 counted by halving with rounding up, one level at a time.
int64_t MipTexelsByHalving(int64_t w, int64_t h, int levels) {
    int64_t total = 0;
    for (int k = 1; k < levels; ++k) {
        w = (w + 1) / 2;
        h = (h + 1) / 2;
        total += w * h;
    }
    return total;
}

TEST(FramePlanTest, MipLevelsCoverTheLargestFootprint) {
    struct Case {
        const char* name;
        int w, h;
        int mode = MZ_MODE_REPEAT;
        bool uniform = true;
        double scale = 100, scale_h = 100;
        int levels;
        int64_t texels;
    };
    const Case cases[] = {
        {.name = "footprint 1", .w = 512, .h = 512, .levels = 1, .texels = 0},
        {.name = "footprint 1.00005 is below the threshold", .w = 64, .h = 64,
         .scale = 99.995, .levels = 1, .texels = 0},
        {.name = "footprint 1.01", .w = 64, .h = 64, .scale = 99, .levels = 2,
         .texels = 32 * 32},
        {.name = "footprint 3 over 512", .w = 512, .h = 512, .scale = 100.0 / 3, .levels = 3,
         .texels = 256 * 256 + 128 * 128},
        // T = 2: footprint 32, limited to the 1-texel level of 64.
        {.name = "footprint 32 over 64", .w = 64, .h = 64, .scale = 1, .levels = 7,
         .texels = 1024 + 256 + 64 + 16 + 4 + 1},
        {.name = "odd sizes round up", .w = 100, .h = 60, .scale = 1, .levels = 7,
         .texels = 50 * 30 + 25 * 15 + 13 * 8 + 7 * 4 + 4 * 2 + 2 * 1},
        {.name = "tile larger than a one-texel source", .w = 1, .h = 1, .scale = 1, .levels = 1, .texels = 0},
        {.name = "unturned long strip", .w = 256, .h = 16, .levels = 1, .texels = 0},
        // A quarter turn maps 256 texels onto 16 tile px: footprint 16.
        {.name = "rosette turns a long strip", .w = 256, .h = 16, .mode = MZ_MODE_ROSETTE,
         .levels = 6, .texels = 128 * 8 + 64 * 4 + 32 * 2 + 16 + 8},
        {.name = "random rotate turns a long strip", .w = 256, .h = 16,
         .mode = MZ_MODE_RANDOM_TURN, .levels = 6, .texels = 128 * 8 + 64 * 4 + 32 * 2 + 16 + 8},
        // Footprint 100000 would want 18 levels; ceil(200000 / 2^k) for k = 1 .. 15.
        {.name = "at most 16 levels", .w = 200000, .h = 2, .mode = MZ_MODE_ROSETTE,
         .levels = 16,
         .texels = 100000 + 50000 + 25000 + 12500 + 6250 + 3125 + 1563 + 782 + 391 + 196 + 98 +
                   49 + 25 + 13 + 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s = LayerScene(c.w, c.h);
        s.v.mode = c.mode;
        s.v.tile_scale = c.scale;
        const FramePlan plan = Build(s);
        EXPECT_EQ(plan.frame.num_levels, c.levels);
        EXPECT_EQ(plan.mip_texels, c.texels);
        EXPECT_EQ(plan.MipBytes(), c.levels < 2 ? 0 : c.texels * 16);
    }
}

TEST(FramePlanTest, OuterFeatherOnlyOnExpandedSides) {
    struct Case {
        const char* name;
        PF_LRect D;
        double ds;
        double feather;
        double l, r, t, b;
        float of_l, of_r, of_t, of_b;
    } cases[] = {
        {"left only", {0, 0, 200, 100}, 1, 50, 20, 0, 0, 0, 1 / 50.0f, 0, 0, 0},
        {"left only at half resolution", {0, 0, 100, 50}, 0.5, 50, 20, 0, 0, 0, 1 / 25.0f, 0,
         0, 0},
        {"limited to half the output", {0, 0, 200, 100}, 1, 500, 1, 1, 1, 1, 0.01f, 0.01f,
         0.02f, 0.02f},
        {"output narrower than 2 px", {0, 0, 1, 100}, 1, 50, 1, 0, 1, 0, 2, 0, 1 / 50.0f, 0},
        {"too thin to ramp", {0, 0, 200, 100}, 1, 0.0005, 1, 1, 1, 1, 0, 0, 0, 0},
        {"no outer feather", {0, 0, 200, 100}, 1, 0, 1, 1, 1, 1, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s = LayerScene(200, 100, c.ds);
        s.D = c.D;
        s.v.outer_feather = c.feather;
        s.v.expand_l = c.l;
        s.v.expand_r = c.r;
        s.v.expand_t = c.t;
        s.v.expand_b = c.b;
        const MZ_Frame f = Build(s).frame;
        EXPECT_FLOAT_EQ(f.of_l, c.of_l);
        EXPECT_FLOAT_EQ(f.of_r, c.of_r);
        EXPECT_FLOAT_EQ(f.of_t, c.of_t);
        EXPECT_FLOAT_EQ(f.of_b, c.of_b);
    }
}

TEST(FramePlanTest, PassesThroughModeSeedFilterBlendAndBorders) {
    Scene s = LayerScene(200, 100);
    s.v.mode = MZ_MODE_RANDOM_FLIP;
    s.v.seed = 4242;
    s.v.sampling = MZ_FILTER_NEAREST;
    s.v.blend = 25;
    s.v.show_borders = true;
    const MZ_Frame f = Build(s).frame;
    EXPECT_EQ(f.mode, MZ_MODE_RANDOM_FLIP);
    EXPECT_EQ(f.seed, 4242);
    EXPECT_EQ(f.filter, MZ_FILTER_NEAREST);
    EXPECT_EQ(f.max_aniso, 16);
    EXPECT_FLOAT_EQ(f.blend, 0.25f);
    EXPECT_EQ(f.show_borders, 1);
    EXPECT_EQ(f.rep_x, 1);
    EXPECT_EQ(f.rep_y, 1);
}

// The plan works from a sanitised copy: NaN scale is 100 %, ds 0 is full resolution and an
// unknown feather style is Cross-Fade, so the period is 200 - 10.
TEST(FramePlanTest, UsesSanitisedControls) {
    Scene s = LayerScene(200, 100);
    s.v.tile_scale = std::numeric_limits<double>::quiet_NaN();
    s.v.ds_x = 0;
    s.v.feather = 10;
    s.v.feather_style = 9;
    s.v.mode = 99;
    const MZ_Frame f = Build(s).frame;
    EXPECT_FLOAT_EQ(f.tile_w, 200);
    EXPECT_EQ(f.style, MZ_STYLE_CROSSFADE);
    EXPECT_FLOAT_EQ(f.per_x, 190);
    EXPECT_EQ(f.mode, MZ_MODE_REPEAT);
}

// Deterministic pseudo-random configurations over the whole range of every control.
class ConfigGenerator {
public:
    explicit ConfigGenerator(uint32_t seed) : rng_(seed) {}
    template <typename T, size_t N>
    T Pick(const T (&items)[N]) { return items[rng_() % N]; }
    int Int(int lo, int hi) { return lo + int(rng_() % uint32_t(hi - lo + 1)); }
    double Real(double lo, double hi) { return lo + (hi - lo) * (rng_() / 4294967296.0); }

    Scene Next() {
        Scene s;
        ParamValues& v = s.v;
        const double ds = Pick({1.0, 0.5, 0.25, 2.0, 1.0 / 3});
        v.ds_x = ds;
        v.ds_y = Int(0, 3) ? ds : Pick({1.0, 0.5});
        const double full_w = Pick({1.0, 3.0, 37.0, 200.0, 1921.0});
        const double full_h = Pick({1.0, 2.0, 51.0, 100.0, 1081.0});
        v.layer_valid = Int(0, 7) != 0;
        v.layer_w = full_w * v.ds_x;
        v.layer_h = full_h * v.ds_y;
        v.center_x = v.layer_w / 2;
        v.center_y = v.layer_h / 2;
        const int aw = std::max(1, int(std::ceil(v.layer_w))) + Pick({0, 0, 0, 40});
        const int ah = std::max(1, int(std::ceil(v.layer_h))) + Pick({0, 0, 0, 17});
        const int ax = Int(-300, 300), ay = Int(-300, 300);
        s.A = PF_LRect{ax, ay, ax + aw, ay + ah};
        s.B = PF_LRect{ax - Int(0, 20), ay - Int(0, 20), ax + aw + Int(0, 20), ay + ah};
        s.D = Int(0, 7) ? PF_LRect{ax - Int(0, 900), ay - Int(0, 900), ax + aw + Int(0, 900),
                                   ay + ah + Int(0, 900)}
                        : PF_LRect{};
        const int cx = Int(-1000, 1000), cy = Int(-1000, 1000);
        s.C = PF_LRect{cx, cy, cx + Int(1, 500), cy + Int(1, 500)};
        v.mode = Int(0, MZ_MODE_COUNT - 1);
        v.repeat = Int(0, 2);
        v.shift_x = Real(-5000, 5000);
        v.shift_y = Real(-5000, 5000);
        v.feather = Pick({0.0, 0.0, 0.5, 5.0, 40.0, 10000.0});
        v.feather_style = Int(0, 2);
        v.roughness = Pick({0.0, 50.0, 100.0});
        v.rough_size = Pick({1.0, 7.0, 60.0, 10000.0});
        v.uniform = Int(0, 1) != 0;
        v.tile_scale = Pick({1.0, 3.7, 50.0, 100.0, 250.0});
        v.tile_width = Pick({1.0, 33.0, 100.0, 400.0});
        v.tile_height = Pick({1.0, 66.0, 100.0, 10000.0});
        v.spacing_x = Pick({-10000.0, -150.0, -3.0, 0.0, 0.0, 7.5, 300.0});
        v.spacing_y = Pick({-10000.0, -150.0, -3.0, 0.0, 0.0, 7.5, 300.0});
        v.brick = Pick({-100.0, -37.0, 0.0, 0.0, 25.0, 50.0, 100.0});
        v.brick_dir = Int(0, 1);
        v.scroll_x = Pick({0.0, -13.0, 8.0, 250.0, 1e6});
        v.scroll_y = Pick({0.0, 0.0, -29.0, 4.0, 900.0});
        v.loop = Int(0, 1) != 0;
        v.loop_dur = Pick({0.01, 1.0, 5.0, 7.3});
        v.time = Pick({-3.1, 0.0, 2.6, 1e4});
        v.outer_feather = Pick({0.0, 12.0});
        v.expand_l = Pick({0.0, 10.0});
        return s;
    }

private:
    std::mt19937 rng_;
};

bool IsTurning(int mode) {
    return mode == MZ_MODE_CHECKER_90CW || mode == MZ_MODE_CHECKER_90CCW ||
           mode == MZ_MODE_ROSETTE || mode == MZ_MODE_RANDOM_TURN;
}

// Pattern period of each mode in tiles, plane axes.
void Pattern(int mode, int& mx, int& my) {
    mx = (mode == MZ_MODE_MIRROR_H || mode == MZ_MODE_UNFOLD ||
          (mode >= MZ_MODE_CHECKER_180 && mode <= MZ_MODE_ROSETTE)) ? 2 : 1;
    my = (mode == MZ_MODE_MIRROR_V || mode == MZ_MODE_UNFOLD ||
          (mode >= MZ_MODE_CHECKER_180 && mode <= MZ_MODE_ROSETTE)) ? 2 : 1;
}

TEST(FramePlanTest, InvariantsHoldOverManyConfigurations) {
    ConfigGenerator gen(20240611u);
    for (int n = 0; n < 3000; ++n) {
        const Scene s = gen.Next();
        SCOPED_TRACE("configuration " + std::to_string(n));
        FramePlan plan;
        ASSERT_TRUE(BuildFramePlan(s.v, s.A, s.B, s.C, s.D, plan));
        const MZ_Frame& f = plan.frame;
        const bool tp = f.transposed != 0;

        EXPECT_GE(f.tile_w, 2.0f);
        EXPECT_GE(f.tile_h, 2.0f);
        EXPECT_TRUE(std::isfinite(f.per_x) && std::isfinite(f.per_y));
        EXPECT_GE(f.per_x, 1.0f);
        EXPECT_GE(f.per_y, 1.0f);
        EXPECT_GE(f.per_x, -f.cand_x0);
        EXPECT_GE(f.per_y, -f.cand_y0);
        EXPECT_GE(f.per_x, f.cand_x1 / 2);
        EXPECT_GE(f.per_y, f.cand_y1 / 2);
        EXPECT_LE(f.cand_x0, f.ext_x0);
        EXPECT_GE(f.cand_x1, f.ext_x1);
        EXPECT_LE(f.cand_y0, f.ext_y0);
        EXPECT_GE(f.cand_y1, f.ext_y1);
        EXPECT_LE(f.fx, f.tile_w / 2);
        EXPECT_LE(f.fy, f.tile_h / 2);
        EXPECT_GE(f.rough, 0.0f);
        EXPECT_LE(f.rough, 0.45f);
        EXPECT_LE(f.inv_rough, 10.0f);
        EXPECT_GE(f.noise_kx, 1);
        EXPECT_LE(f.noise_kx, 4096);
        EXPECT_GE(f.noise_ky, 1);
        EXPECT_LE(f.noise_ky, 4096);
        EXPECT_GE(f.num_levels, 1);
        EXPECT_LE(f.num_levels, MZ_MAX_LEVELS);
        EXPECT_EQ(plan.mip_texels, MipTexelsByHalving(f.tsw, f.tsh, f.num_levels));
        EXPECT_GE(f.max_aniso, 1);

        // Plane footprints against the plane tile size, whichever way the record is turned.
        const float tile_px = tp ? f.tile_h : f.tile_w;
        const float tile_py = tp ? f.tile_w : f.tile_h;
        EXPECT_NEAR(f.fp_x * tile_px, f.tex_w, 1e-4 * f.tex_w);
        EXPECT_NEAR(f.fp_y * tile_py, f.tex_h, 1e-4 * f.tex_h);
        EXPECT_LE(f.tex_w, float(f.tsw));
        EXPECT_LE(f.tex_h, float(f.tsh));

        // Lattice indices and loop travel in whole pattern periods.
        int mx, my;
        Pattern(f.mode, mx, my);
        const int cmx = tp ? my : mx, cmy = tp ? mx : my;
        EXPECT_EQ(f.off_i % cmx, 0);
        EXPECT_EQ(f.off_j % cmy, 0);
        EXPECT_EQ(f.loop_ti % mx, 0);
        EXPECT_EQ(f.loop_tj % my, 0);
        EXPECT_TRUE(f.loop_ti > 0 || (f.loop_ti == 0 && f.loop_tj >= 0));

        // Tile (0,0) at or just before the anchor corner, in the canonical lattice
        // a = (per_x, 0), c = (stagger per_x, per_y).
        const PF_LRect& R = IsEmptyRect(s.D) ? s.C : s.D;
        const double corner_x = tp ? R.top : R.left, corner_y = tp ? R.left : R.top;
        const double dx = corner_x - f.org_x, dy = corner_y - f.org_y;
        const double beta = dy / f.per_y;
        const double alpha = dx / f.per_x - f.stagger * beta;
        const double slack = 1e-5 * (1 + std::fabs(corner_x) + std::fabs(corner_y) +
                                     std::fabs(f.org_x) + std::fabs(f.org_y));
        if (f.rep_y) {
            EXPECT_GE(beta, -slack / f.per_y);
            EXPECT_LT(beta, cmy + slack / f.per_y);
        }
        if (f.rep_x) {
            EXPECT_GE(alpha, -2 * slack / f.per_x);
            EXPECT_LT(alpha, cmx + 2 * slack / f.per_x);
        }

        // A wrap reads on into the neighbouring copy: only with hard seams, an unturned
        // copy that abuts exactly, and, across a bricked axis, rows without gaps.
        const float per_px = tp ? f.per_y : f.per_x, per_py = tp ? f.per_x : f.per_y;
        const bool rows_brick = f.stagger != 0 && !tp;
        if (f.addr_u == MZ_ADDR_WRAP) {
            EXPECT_EQ(f.style, MZ_STYLE_HARD);
            EXPECT_FALSE(IsTurning(f.mode));
            EXPECT_EQ(per_px, tile_px);
            if (tp) {
                EXPECT_EQ(per_py, tile_py);
            }
        }
        if (f.addr_v == MZ_ADDR_WRAP) {
            EXPECT_EQ(f.style, MZ_STYLE_HARD);
            EXPECT_FALSE(IsTurning(f.mode));
            EXPECT_EQ(per_py, tile_py);
            if (rows_brick) {
                EXPECT_EQ(per_px, tile_px);
            }
        }
        EXPECT_TRUE(f.shear_u == 0 || f.shear_v == 0);
        if (f.shear_u != 0) {
            EXPECT_EQ(f.addr_v, MZ_ADDR_WRAP);
        }
        if (f.shear_v != 0) {
            EXPECT_EQ(f.addr_u, MZ_ADDR_WRAP);
        }
        if (::testing::Test::HasFailure()) break;  // one configuration's report is enough
    }
}

}  // namespace
}  // namespace mz
