// The CPU frame render gives, bit for bit, what the kernel's per-pixel mz_shade gives, written
// out in each host format, for a table of configurations, every pair of formats and every vector
// width this processor runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "cpu/CpuKernel.h"
#include "cpu/RenderCpu.h"
#include "plan/FramePlan.h"
#include "tests/support/KernelReference.h"
#include "tests/support/LayerValues.h"

namespace {

using mz::test::Bpp;
using mz::test::Layer;
using mz::test::ReferenceMips;
using mz::test::ShadeReference;
using mz::test::WriteReference;

// Renders small layers through the CPU renderer and compares the output byte for byte with a
// reference shaded pixel by pixel. Each entry of the configuration table edits default parameters,
// Plan turns them into a frame plan, and the same plan and source go to both sides. The reference
// colours are shaded once per source format and then written out in each output format, while the
// renderer runs again for each vector width. Two further tests check the mip levels by themselves
// and the refusal of a plan with too many of them.
std::vector<uint8_t> WriteReference(const std::vector<MZ_Color>& colors, uint32_t depth)
{
    std::vector<uint8_t> out(colors.size() * Bpp(depth));
    for (size_t i = 0; i < colors.size(); ++i) WriteReference(&out[i * Bpp(depth)], depth, colors[i]);
    return out;
}

// Both sizes are prime, so no vector group of two or more pixels divides the layer's rows evenly.
constexpr int kW = 83, kH = 47;

// One row of the table. The setter is a plain function pointer, so the lambdas in the table cannot
// capture anything.
struct Config {
    const char* name;
    void (*set)(mz::ParamValues&);
    // Entries that leave this out get the common height; only the case about rows across the wrap
    // sets its own.
    int layer_h = kH;
};

// GoogleTest finds this by its argument type and prints the name instead of the raw bytes of the
// struct.
void PrintTo(const Config& c, std::ostream* os) { *os << c.name; }

// The setters run on values LayerValues has already filled in, which is why shifts are added with
// += while other settings are replaced. The names become test names, so they must be unique and
// made of letters, digits and underscores.
const Config kConfigs[] = {
    {"repeat_bicubic", [](mz::ParamValues& v) { v.shift_x += 17.3; v.shift_y -= 5.6; }},
    // 49 rows: a bicubic span across the top and bottom edges reads rows 48 and 0, which one
    // thread's ring of rows would hold in the same place.
    {"repeat_bicubic_rows_across_the_wrap", [](mz::ParamValues& v) { v.shift_x += 3.2; v.shift_y -= 0.3; }, 49},
    {"repeat_nearest_whole_pixel", [](mz::ParamValues& v) { v.sampling = 2; v.shift_x += 40; v.shift_y -= 7; }},
    {"repeat_nearest_fraction", [](mz::ParamValues& v) { v.sampling = 2; v.shift_x += 0.4; v.tile_scale = 93; }},
    {"repeat_bilinear", [](mz::ParamValues& v) { v.sampling = 1; v.shift_x += 3.3; v.shift_y += 0.7; }},
    {"none_expanded", [](mz::ParamValues& v) { v.mode = MZ_MODE_NONE; v.expand_l = v.expand_b = 9; v.shift_x += 2.5; }},
    {"mirror_h", [](mz::ParamValues& v) { v.mode = MZ_MODE_MIRROR_H; v.tile_scale = 70; }},
    {"mirror_v_magnified", [](mz::ParamValues& v) { v.mode = MZ_MODE_MIRROR_V; v.tile_scale = 130; }},
    {"unfold_crossfade_rough",
     [](mz::ParamValues& v) { v.mode = MZ_MODE_UNFOLD; v.feather = 8; v.roughness = 50; v.rough_size = 12; }},
    {"checker180", [](mz::ParamValues& v) { v.mode = MZ_MODE_CHECKER_180; v.shift_x += 3.5; }},
    {"checker90cw", [](mz::ParamValues& v) { v.mode = MZ_MODE_CHECKER_90CW; v.tile_scale = 55; }},
    // Wide enough for the column strips that frames with turned tiles are shaded in.
    {"rosette_wide_strips", [](mz::ParamValues& v) { v.mode = MZ_MODE_ROSETTE; v.tile_scale = 45; v.expand_r = 400; }},
    {"checker90ccw_mirror_blend",
     [](mz::ParamValues& v) { v.mode = MZ_MODE_CHECKER_90CCW; v.feather = 6; v.feather_style = 1; }},
    {"rosette_fade", [](mz::ParamValues& v) { v.mode = MZ_MODE_ROSETTE; v.feather = 5; v.feather_style = 2; }},
    {"random_flip_loop",
     [](mz::ParamValues& v) { v.mode = MZ_MODE_RANDOM_FLIP; v.loop = true; v.scroll_x = 23; v.time = 1.3; v.seed = 9; }},
    {"random_turn_minified",
     [](mz::ParamValues& v) { v.mode = MZ_MODE_RANDOM_TURN; v.uniform = false; v.tile_width = 25; v.tile_height = 50; }},
    {"random_turn_nearest_minified",
     [](mz::ParamValues& v) { v.mode = MZ_MODE_RANDOM_TURN; v.sampling = 2; v.tile_scale = 30; }},
    {"crossfade_rough", [](mz::ParamValues& v) { v.feather = 10; v.roughness = 100; v.rough_size = 8; }},
    {"mirror_blend_rough",
     [](mz::ParamValues& v) { v.feather = 7; v.feather_style = 1; v.roughness = 40; v.rough_size = 10; }},
    {"fade_out_rough", [](mz::ParamValues& v) { v.feather = 9; v.feather_style = 2; v.roughness = 70; }},
    {"bicubic_minified", [](mz::ParamValues& v) { v.tile_scale = 13; }},
    {"bilinear_minified", [](mz::ParamValues& v) { v.sampling = 1; v.tile_scale = 21; v.shift_x += 0.3; }},
    {"nearest_minified", [](mz::ParamValues& v) { v.sampling = 2; v.tile_scale = 17; }},
    {"anisotropic", [](mz::ParamValues& v) { v.uniform = false; v.tile_width = 9; v.tile_height = 80; }},
    // Footprints of 40 and 25 texels: more taps than the limit of 16, along x and along y.
    {"tall_thin_tiles_tap_limit", [](mz::ParamValues& v) { v.uniform = false; v.tile_width = 2.5; v.tile_height = 100; }},
    {"flat_wide_tiles_along_y",
     [](mz::ParamValues& v) { v.uniform = false; v.tile_width = 100; v.tile_height = 4; v.sampling = 1; }},
    // A footprint larger than the coarsest level the source has.
    {"beyond_the_coarsest_level", [](mz::ParamValues& v) { v.tile_scale = 1; }},
    {"tiny_tiles", [](mz::ParamValues& v) { v.tile_scale = 3; v.sampling = 1; }},
    {"brick_rows", [](mz::ParamValues& v) { v.brick = 50; v.tile_scale = 90; v.shift_x += 0.25; }},
    {"brick_columns_nearest", [](mz::ParamValues& v) { v.brick = -30; v.brick_dir = 1; v.sampling = 2; }},
    {"brick_columns_bicubic", [](mz::ParamValues& v) { v.brick = 40; v.brick_dir = 1; v.tile_scale = 80; }},
    {"brick_columns_unfold_rough",
     [](mz::ParamValues& v) { v.mode = MZ_MODE_UNFOLD; v.brick = 35; v.brick_dir = 1; v.feather = 6; v.roughness = 60; }},
    {"spacing", [](mz::ParamValues& v) { v.spacing_x = 7; v.spacing_y = 4; v.brick = 25; }},
    {"overlap_hard", [](mz::ParamValues& v) { v.spacing_x = -12; v.spacing_y = -9; }},
    {"overlap_feathered", [](mz::ParamValues& v) { v.spacing_x = -12; v.spacing_y = -9; v.feather = 4; }},
    {"horizontal_only", [](mz::ParamValues& v) { v.repeat = 1; v.feather = 5; v.scroll_y = 13; v.time = 2; }},
    {"vertical_only_nearest", [](mz::ParamValues& v) { v.repeat = 2; v.sampling = 2; v.shift_x += 31; }},
    {"vertical_only_feathered", [](mz::ParamValues& v) { v.repeat = 2; v.feather = 6; v.shift_y += 0.4; }},
    {"expand_outer_feather",
     [](mz::ParamValues& v) { v.expand_l = 20; v.expand_r = 11; v.expand_t = 7; v.expand_b = 15; v.outer_feather = 9; }},
    {"blend_and_borders",
     [](mz::ParamValues& v) { v.blend = 35; v.show_borders = true; v.feather = 6; v.tile_scale = 60; v.expand_r = 10; }},
    {"borders_hard", [](mz::ParamValues& v) { v.show_borders = true; v.sampling = 2; v.tile_scale = 45; }},
    // Mirror Blend shows a tile beyond its edges, where the outline test fails; on tiles of a few
    // texels its mirrored taps reach more than a tile beyond.
    {"borders_mirror_blend",
     [](mz::ParamValues& v) { v.show_borders = true; v.feather = 6; v.feather_style = 1; v.tile_scale = 60; }},
    {"tiny_tiles_mirror_blend",
     [](mz::ParamValues& v) { v.tile_scale = 4; v.feather = 2; v.feather_style = 1; v.sampling = 1; v.shift_x += 0.3; }},
    {"downsampled", [](mz::ParamValues& v) { v.ds_x = 0.5; v.ds_y = 0.25; v.feather = 6; v.tile_scale = 70; }},
};

// Plans one frame for a layer whose corner is at the origin. layer_h has to be the height the
// source pixels are made with, because the plan and the pixel buffer are handed over separately.
mz::FramePlan Plan(const mz::ParamValues& v, int layer_h = kH)
{
    const PF_LRect layer{0, 0, kW, layer_h};
    // Where the expansion leaves the layer's rectangle as it is, the area planned below is 45 + 83
    // + 55 = 183 pixels wide and 9 + 47 + 11 = 67 high.
    const PF_LRect out = mz::ExpandOutputRect(v, layer);
    // Wider than the layer, so rows cross several tiles and their seams.
    const PF_LRect wide{out.left - 45, out.top - 9, out.right + 55, out.bottom + 11};
    mz::FramePlan plan;
    // An ASSERT cannot be used in a function that returns a value, so a failed plan is recorded
    // and still returned.
    EXPECT_TRUE(mz::BuildFramePlan(v, layer, layer, wide, wide, plan));
    return plan;
}

// Index of the first pixel whose bytes differ, or -1.
long FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t bpp)
{
    // Both buffers must have the same length, a whole number of pixels. Comparing bytes is
    // stricter than comparing floats: 0.0 and -0.0 differ here, and a NaN equals only the same bit
    // pattern.
    for (size_t i = 0; i < a.size(); i += bpp)
        if (std::memcmp(&a[i], &b[i], bpp) != 0) return long(i / bpp);
    return -1;
}

class RenderCpuExact : public ::testing::TestWithParam<Config> {};

// Covers sixteen pairs of source and output formats for each configuration, each pair at every
// width SupportedSimdWidths reports.
TEST_P(RenderCpuExact, GivesTheKernelsPixelsInEveryFormat)
{
    const int layer_h = GetParam().layer_h;
    mz::ParamValues v = mz::test::LayerValues(kW, layer_h);
    // Comes after LayerValues, whose defaults the setter adjusts, and before Plan, which reads the
    // result.
    GetParam().set(v);
    const mz::FramePlan plan = Plan(v, layer_h);
    const MZ_Frame& f = plan.frame;
    for (uint32_t src_depth : {8u, 16u, 32u, 0u}) {
        const std::vector<uint8_t> layer = Layer(kW, layer_h, src_depth);
        // Rows are packed without padding, so the row length is just the width times the bytes of
        // a pixel. The output below is laid out the same way.
        const mz::CpuSrc src{layer.data(), uint64_t(kW) * Bpp(src_depth), src_depth};
        // Shading does not depend on the output format, so the slow reference runs once here and
        // serves all four output formats.
        const std::vector<MZ_Color> colors = ShadeReference(plan, src);
        for (uint32_t dst_depth : {8u, 16u, 32u, 0u}) {
            const std::vector<uint8_t> want = WriteReference(colors, dst_depth);
            for (mz::SimdWidth width : mz::SupportedSimdWidths()) {
                // The buffer starts out filled with 0xA5, so a pixel the renderer skips shows up
                // as a difference unless the expected bytes happen to be the same.
                std::vector<uint8_t> got(want.size(), 0xA5);
                const mz::CpuDst dst{got.data(), uint64_t(f.out_w) * Bpp(dst_depth), dst_depth};
                // A render that does not finish ends this configuration's test, since its pixels
                // would mean nothing. A mismatch below is only recorded, so the remaining formats
                // and widths still run and show how far a difference reaches.
                ASSERT_EQ(mz::RenderCPUAt(width, plan, src, dst, {}), mz::kRenderDone);
                const long at = FirstDifference(got, want, Bpp(dst_depth));
                // The index turns into a column and a row because the output is packed: in a frame
                // 183 wide, pixel 200 is at 17,1. The text is put together only on a failure, when
                // the index is not -1.
                EXPECT_EQ(at, -1) << mz::SimdWidthName(width) << " from depth " << src_depth << " to " << dst_depth
                                  << ", first at pixel " << at % f.out_w << "," << at / f.out_w << " of " << f.out_w
                                  << " x " << f.out_h;
            }
        }
    }
}

// Makes one test per table entry, so a single configuration can be picked by name with a test
// filter.
INSTANTIATE_TEST_SUITE_P(EveryFeature, RenderCpuExact, ::testing::ValuesIn(kConfigs),
                         [](const ::testing::TestParamInfo<Config>& info) { return std::string(info.param.name); });

// Mip levels as the kernel's mz_mip_texel builds them, from every source format.
TEST(RenderCpuExactMips, LevelsMatchTheKernel)
{
    mz::ParamValues v = mz::test::LayerValues(kW, kH);
    // Tiles this small need several reduced levels, which is what the test is about.
    v.tile_scale = 9;
    const mz::FramePlan plan = Plan(v);
    const MZ_Frame* f = &plan.frame;
    // Guards against a change in planning that would leave few or no levels, where the comparison
    // below would prove little.
    ASSERT_GE(f->num_levels, 4);
    for (uint32_t depth : {8u, 16u, 32u, 0u}) {
        const std::vector<uint8_t> layer = Layer(kW, kH, depth);
        const mz::CpuSrc src{layer.data(), uint64_t(kW) * Bpp(depth), depth};
        // Holds all the planned mip levels in one array, four floats to a texel.
        std::vector<float> want(size_t(plan.mip_texels) * 4);
        ReferenceMips(f, src, want.data());
        for (mz::SimdWidth width : mz::SupportedSimdWidths()) {
            // A texel left unwritten keeps -7 and fails the comparison unless the reference holds
            // that value too.
            std::vector<float> got(want.size(), -7.0f);
            ASSERT_TRUE(mz::BuildMipsCPUAt(width, *f, src, got.data(), {}));
            // One comparison covers every level and also the place of each level in the array,
            // since a level stored at another offset would move its texels.
            EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0)
                << mz::SimdWidthName(width) << " depth " << depth;
        }
    }
}

// The renderer keeps each level's place in a table of MZ_MAX_LEVELS: a record asking for more,
// which no plan makes, fails instead of reading past it, and writes nothing.
TEST(RenderCpuExactMips, MoreLevelsThanPlannedFail)
{
    mz::ParamValues v = mz::test::LayerValues(kW, kH);
    v.tile_scale = 9;
    mz::FramePlan plan = Plan(v);
    // Only the count is changed, after planning, so the output size and everything else in the
    // record stay as a real plan has them and the buffers below can be sized from it.
    plan.frame.num_levels = MZ_MAX_LEVELS + 1;
    const std::vector<uint8_t> layer = Layer(kW, kH, 32);
    // A pixel takes 16 bytes at depth 32, so a row of this layer is 83 * 16 = 1328 bytes.
    const mz::CpuSrc src{layer.data(), uint64_t(kW) * 16, 32};
    std::vector<uint8_t> out(size_t(plan.frame.out_w) * plan.frame.out_h * 16, 0xA5);
    const mz::CpuDst dst{out.data(), uint64_t(plan.frame.out_w) * 16, 32};
    EXPECT_EQ(mz::RenderCPU(plan, src, dst, {}), mz::kRenderFailed);
    // The fill must be intact everywhere: the render has to refuse before its first write, not
    // stop partway.
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xA5; }));
    // There is room for four texels only, far fewer than the levels of this layer would take, so
    // the call has to refuse before it writes any.
    std::vector<float> mips(16);
    EXPECT_FALSE(mz::BuildMipsCPU(plan.frame, src, mips.data(), {}));
}

}  // namespace
