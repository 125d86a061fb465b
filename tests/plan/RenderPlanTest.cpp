// Tests of reading, sanitising and the rectangle operations of the render plan.
#include "plan/RenderPlan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>

#include "kernel/TileTypes.h"
#include "plan/ParamIndex.h"

namespace mz {
namespace {

// Feeds ReadParams, ParamValues::Sanitize, IntersectRect, ExpandOutputRect and PlanScrolls with
// tables of inputs and compares the results exactly. The fixture builds zeroed host definitions; a
// test changes a few of them or the host data, and Read turns them into a fresh ParamValues.
// Reading and sanitising are separate steps: a value that was only read may still lie outside its
// range, and Sanitize then brings it in. ExpandOutputRect and PlanScrolls tolerate raw values, so
// their tests pass them in without calling Sanitize. Ranges and fallbacks are written out as
// numbers here, so changing one in the plan means changing it here too.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr A_long kLongMin = std::numeric_limits<A_long>::min();
constexpr A_long kLongMax = std::numeric_limits<A_long>::max();

// 36 parameter definitions as the host hands them over, all zero until a test sets them.
class ReadParamsTest : public ::testing::Test {
protected:
    ReadParamsTest() {
        // Zero-filled as the host hands them over: value-initialising a union need not clear
        // the bytes beyond its first member.
        std::memset(defs, 0, sizeof defs);
        // ReadParams takes a table of pointers, not the definitions themselves. The count 36 must
        // agree with both array sizes below.
        for (int i = 0; i < 36; ++i) ptrs[i] = &defs[i];
        in_data.width = 1920;
        in_data.height = 1080;
        in_data.time_scale = 25;
    }
    // Starts from a default-constructed record on each call, so nothing carries over between the
    // rows of a table test. Sanitize is not called; tests that need it do so themselves.
    ParamValues Read() {
        ParamValues v;
        ReadParams(in_data, ptrs, v);
        return v;
    }
    PF_ParamDef defs[36];
    const PF_ParamDef* ptrs[36]{};
    PF_InData in_data;
};

// Gives neighbouring controls different values, so reading a control from the wrong index shows up
// as a wrong number in the field concerned.
TEST_F(ReadParamsTest, ReadsEveryControlFromItsIndex) {
    defs[mz::kParamTiling].u.pd.value = 6;  // "Unfold"
    // Point controls hold 16.16 fixed point: 0x00018000 is 98304, and 98304 / 65536 = 1.5. The y
    // value checks that the sign survives: -32768 / 65536 = -0.5.
    defs[mz::kParamShiftCenter].u.td.x_value = 0x00018000;
    defs[mz::kParamShiftCenter].u.td.y_value = -0x00008000;
    // Four distinct values make a swap of sides visible. Down ends up in expand_b and Up in
    // expand_t.
    defs[mz::kParamExpandRight].u.fs_d.value = 11;  // right
    defs[mz::kParamExpandLeft].u.fs_d.value = 12;  // left
    defs[mz::kParamExpandDown].u.fs_d.value = 13;  // down
    defs[mz::kParamExpandUp].u.fs_d.value = 14;  // up
    defs[mz::kParamSeamFeather].u.fs_d.value = 7.5;
    // Popup items count from 1 while the field counts from 0, so item 3 is expected as
    // feather_style 2. Repeat and brick direction shift by one in the same way; the tiling popup
    // has its own mapping, tested below.
    defs[mz::kParamFeatherStyle].u.pd.value = 3;
    defs[mz::kParamSeamRoughness].u.fs_d.value = 40;
    defs[mz::kParamRoughnessSize].u.fs_d.value = 80;
    defs[mz::kParamRepeat].u.pd.value = 2;
    defs[mz::kParamUniformScaling].u.bd.value = 0;
    defs[mz::kParamTileScale].u.fs_d.value = 50;
    defs[mz::kParamTileWidth].u.fs_d.value = 60;
    defs[mz::kParamTileHeight].u.fs_d.value = 70;
    defs[mz::kParamSpacingX].u.fs_d.value = -5;
    defs[mz::kParamSpacingY].u.fs_d.value = 6;
    defs[mz::kParamBrickOffset].u.fs_d.value = 25;
    defs[mz::kParamBrickDirection].u.pd.value = 2;
    defs[mz::kParamRandomSeed].u.fs_d.value = 42;
    defs[mz::kParamScrollX].u.fs_d.value = 100;
    defs[mz::kParamScrollY].u.fs_d.value = -200;
    defs[mz::kParamLoop].u.bd.value = 1;
    defs[mz::kParamLoopDuration].u.fs_d.value = 3;
    defs[mz::kParamOuterFeather].u.fs_d.value = 9;
    defs[mz::kParamBlend].u.fs_d.value = 30;
    defs[mz::kParamSampling].u.pd.value = 3;
    // A checkbox value of 2 must still read as true, which a comparison with 1 would miss.
    defs[mz::kParamShowBorders].u.bd.value = 2;
    // With the time scale of 25 set by the fixture, 50 / 25 gives the expected 2.0 seconds.
    in_data.current_time = 50;

    const ParamValues v = Read();
    EXPECT_EQ(v.mode, MZ_MODE_UNFOLD);
    EXPECT_EQ(v.shift_x, 1.5);
    EXPECT_EQ(v.shift_y, -0.5);
    EXPECT_EQ(v.expand_r, 11);
    EXPECT_EQ(v.expand_l, 12);
    EXPECT_EQ(v.expand_b, 13);
    EXPECT_EQ(v.expand_t, 14);
    EXPECT_EQ(v.feather, 7.5);
    EXPECT_EQ(v.feather_style, 2);
    EXPECT_EQ(v.roughness, 40);
    EXPECT_EQ(v.rough_size, 80);
    EXPECT_EQ(v.repeat, 1);
    EXPECT_FALSE(v.uniform);
    EXPECT_EQ(v.tile_scale, 50);
    EXPECT_EQ(v.tile_width, 60);
    EXPECT_EQ(v.tile_height, 70);
    EXPECT_EQ(v.spacing_x, -5);
    EXPECT_EQ(v.spacing_y, 6);
    EXPECT_EQ(v.brick, 25);
    EXPECT_EQ(v.brick_dir, 1);
    EXPECT_EQ(v.seed, 42);
    EXPECT_EQ(v.scroll_x, 100);
    EXPECT_EQ(v.scroll_y, -200);
    EXPECT_TRUE(v.loop);
    EXPECT_EQ(v.loop_dur, 3);
    EXPECT_EQ(v.time, 2.0);
    EXPECT_EQ(v.outer_feather, 9);
    EXPECT_EQ(v.blend, 30);
    EXPECT_EQ(v.sampling, MZ_FILTER_NEAREST);
    EXPECT_TRUE(v.show_borders);
    EXPECT_TRUE(v.layer_valid);
    EXPECT_EQ(v.layer_w, 1920);
    EXPECT_EQ(v.layer_h, 1080);
    EXPECT_EQ(v.center_x, 960);
    EXPECT_EQ(v.center_y, 540);
}

// Starts from a record holding stale values, bypassing Read, to show that ReadParams writes a
// field even when the control is zero. If it skipped zeros, the seed would stay 99; if it only
// ever set layer_valid, the zero width would leave it true.
TEST_F(ReadParamsTest, OverwritesEveryFieldOfAUsedRecord) {
    ParamValues v;
    v.uniform = false;
    v.seed = 99;
    v.loop_dur = 123;
    v.layer_valid = true;
    defs[mz::kParamUniformScaling].u.bd.value = 1;
    defs[mz::kParamLoopDuration].u.fs_d.value = 4;
    in_data.width = 0;
    ReadParams(in_data, ptrs, v);
    EXPECT_TRUE(v.uniform);
    EXPECT_EQ(v.seed, 0);
    EXPECT_EQ(v.loop_dur, 4);
    EXPECT_FALSE(v.layer_valid);
}

TEST_F(ReadParamsTest, TilingPopupSkipsSeparatorsAndFallsBackToRepeat) {
    // Items 3, 7 and 12 carry no mode of their own, so the mode cannot be had by subtracting a
    // constant from the item: item 4 is the mode after Repeat, item 8 the one after Unfold. Those
    // gaps, and items outside 1 to 14, must give Repeat and not None.
    const struct {
        A_long item;
        int32_t mode;
    } cases[] = {
        {0, MZ_MODE_REPEAT},         {1, MZ_MODE_NONE},          {2, MZ_MODE_REPEAT},
        {3, MZ_MODE_REPEAT},         {4, MZ_MODE_MIRROR_H},      {5, MZ_MODE_MIRROR_V},
        {6, MZ_MODE_UNFOLD},         {7, MZ_MODE_REPEAT},        {8, MZ_MODE_CHECKER_180},
        {9, MZ_MODE_CHECKER_90CW},   {10, MZ_MODE_CHECKER_90CCW}, {11, MZ_MODE_ROSETTE},
        {12, MZ_MODE_REPEAT},        {13, MZ_MODE_RANDOM_FLIP},  {14, MZ_MODE_RANDOM_TURN},
        {15, MZ_MODE_REPEAT},        {-1, MZ_MODE_REPEAT},       {kLongMin, MZ_MODE_REPEAT},
        {kLongMax, MZ_MODE_REPEAT},
    };
    for (const auto& c : cases) {
        defs[mz::kParamTiling].u.pd.value = c.item;
        EXPECT_EQ(Read().mode, c.mode) << "item " << c.item;
    }
}

// Reading alone need not repair a bad item; the result is only checked after Sanitize. Item 0 lies
// just below the first item and 4 just past the end of the three-item popups, while the two
// extremes probe the step from counting from 1 to counting from 0.
TEST_F(ReadParamsTest, PopupsOutOfRangeSanitiseToTheFirstItem) {
    for (A_long item : {0, 4, kLongMin, kLongMax}) {
        // The indices are literals here, not kParam names, so a change in the parameter order has
        // to be repeated by hand.
        for (int index : {9, 13, 21, 33}) defs[index].u.pd.value = item;
        ParamValues v = Read();
        v.Sanitize();
        EXPECT_EQ(v.feather_style, 0) << "item " << item;
        EXPECT_EQ(v.repeat, 0) << "item " << item;
        EXPECT_EQ(v.brick_dir, 0) << "item " << item;
        EXPECT_EQ(v.sampling, 0) << "item " << item;
    }
}

// 2.5 becoming 3 rules out rounding halves to even, and 999999.6 rounds up to exactly the maximum.
// An infinite slider gives 0 and not the nearest limit, so finiteness has to be tested before
// clamping and before the conversion to an integer, which is undefined for such values.
TEST_F(ReadParamsTest, SeedRoundsToNearestWithinRange) {
    const struct {
        double slider;
        int32_t seed;
    } cases[] = {
        {2.5, 3}, {2.49, 2}, {-7, 0}, {5e6, 1000000}, {999999.6, 1000000},
        {kNaN, 0}, {kInf, 0}, {-kInf, 0}, {0, 0},
    };
    for (const auto& c : cases) {
        defs[mz::kParamRandomSeed].u.fs_d.value = c.slider;
        EXPECT_EQ(Read().seed, c.seed) << "slider " << c.slider;
    }
}

// Two stages are checked. Reading replaces a ratio that is zero, negative or has a zero
// denominator by 1 but keeps extreme positive ones; Sanitize then holds the factor within 1/1024
// to 4. So 8/1 reads as 8 and becomes 4, and 1/4096 becomes 1/1024.
TEST_F(ReadParamsTest, DownsampleFactorUsesUnsignedDenominatorAndFallsBackToOne) {
    const struct {
        A_long num;
        A_u_long den;
        double read;
        double sanitised;
    } cases[] = {
        {1, 1, 1, 1},
        {1, 2, 0.5, 0.5},
        {0, 1, 1, 1},
        {1, 0, 1, 1},
        {-1, 2, 1, 1},
        {1, 4096, 1.0 / 4096, 1.0 / 1024},
        {8, 1, 8, 4},
        // A signed reading of this denominator would be -2 and the factor negative.
        {1, 0xFFFFFFFEu, 1.0 / 4294967294.0, 1.0 / 1024},
    };
    for (const auto& c : cases) {
        in_data.downsample_x = {c.num, c.den};
        in_data.downsample_y = {c.num, c.den};
        ParamValues v = Read();
        EXPECT_EQ(v.ds_x, c.read) << c.num << "/" << c.den;
        EXPECT_EQ(v.ds_y, c.read) << c.num << "/" << c.den;
        // The layer size and centre are built from the ratio as read, before any clamping: for 8/1
        // the width is 1920 * 8 = 15360 and the centre y is 540 * 8 = 4320.
        EXPECT_EQ(v.layer_w, 1920 * c.read) << c.num << "/" << c.den;
        EXPECT_EQ(v.center_y, 0.5 * 1080 * c.read) << c.num << "/" << c.den;
        v.Sanitize();
        EXPECT_EQ(v.ds_x, c.sanitised) << c.num << "/" << c.den;
        EXPECT_EQ(v.ds_y, c.sanitised) << c.num << "/" << c.den;
    }
}

// A zero scale gives time 0 instead of a division by zero. The scale is unsigned: 0x80000000 must
// count as 2147483648, where a signed reading would turn the time negative. Negative current times
// are legal and keep their sign.
TEST_F(ReadParamsTest, TimeIsCurrentTimeOverTimeScale) {
    const struct {
        A_long current;
        A_u_long scale;
        double time;
    } cases[] = {
        {50, 25, 2.0}, {-3, 2, -1.5}, {100, 0, 0.0}, {1, 0x80000000u, 1.0 / 2147483648.0},
    };
    for (const auto& c : cases) {
        in_data.current_time = c.current;
        in_data.time_scale = c.scale;
        EXPECT_EQ(Read().time, c.time) << c.current << "/" << c.scale;
    }
}

// Either side being zero or negative is enough to mark the layer as not valid; 1x1 is the smallest
// valid size.
TEST_F(ReadParamsTest, LayerOfZeroOrNegativeSizeIsNotValid) {
    const struct {
        A_long w, h;
        bool valid;
    } cases[] = {{1, 1, true}, {0, 10, false}, {10, 0, false}, {-5, 10, false}};
    for (const auto& c : cases) {
        in_data.width = c.w;
        in_data.height = c.h;
        EXPECT_EQ(Read().layer_valid, c.valid) << c.w << "x" << c.h;
    }
}

// Different factors per axis catch a mix-up of x and y: 1920 / 2 = 960, but 1080 / 4 = 270. The
// shift stays at 100 on both axes because ReadParams stores it unscaled, so code using it together
// with the centre must allow for the different units.
TEST_F(ReadParamsTest, HalfResolutionScalesLayerButNotShift) {
    in_data.downsample_x = {1, 2};
    in_data.downsample_y = {1, 4};
    // 100 << 16 is 100.0 in 16.16 fixed point.
    defs[mz::kParamShiftCenter].u.td.x_value = 100 << 16;
    defs[mz::kParamShiftCenter].u.td.y_value = 100 << 16;
    const ParamValues v = Read();
    EXPECT_EQ(v.layer_w, 960);
    EXPECT_EQ(v.layer_h, 270);
    EXPECT_EQ(v.center_x, 480);
    EXPECT_EQ(v.center_y, 135);
    EXPECT_EQ(v.shift_x, 100);
    EXPECT_EQ(v.shift_y, 100);
}

// A null entry in the pointer table must be skipped, leaving the field at the default of a new
// ParamValues. The expected values come from such a record, so this test follows a change of
// defaults by itself.
TEST_F(ReadParamsTest, MissingDefinitionsKeepDefaults) {
    for (auto& p : ptrs) p = nullptr;
    const ParamValues v = Read();
    const ParamValues d;
    EXPECT_EQ(v.mode, d.mode);
    EXPECT_EQ(v.seed, d.seed);
    EXPECT_EQ(v.tile_scale, d.tile_scale);
    EXPECT_EQ(v.uniform, d.uniform);
    EXPECT_TRUE(v.layer_valid);  // the layer size still comes from the in-data
}

// One double field, the value put in, and what Sanitize must leave.
struct DoubleCase {
    const char* name;
    double ParamValues::*field;
    double in;
    double out;
};

// Two rules apply to the fields: a non-finite value becomes the field's fallback, and a finite one
// is clamped to the nearer limit. So rough_size turns NaN into 60 but 0.5 into 1 and 1e5 into
// 10000, and an infinite blend becomes 0, not its maximum. The downsample factors differ in one
// way: zero and negative values fall back to 1 instead of being clamped, while a tiny positive
// 1e-6 is raised to 1/1024.
TEST(SanitizeTest, DoubleFieldsFallBackAndClamp) {
    using P = ParamValues;
    const DoubleCase cases[] = {
        {"shift_x", &P::shift_x, kNaN, 0},          {"shift_x", &P::shift_x, -2e6, -1e6},
        {"shift_y", &P::shift_y, kInf, 0},          {"shift_y", &P::shift_y, 2e6, 1e6},
        {"center_x", &P::center_x, 3e6, 1e6},       {"center_y", &P::center_y, -kInf, 0},
        {"layer_w", &P::layer_w, kNaN, 0},          {"layer_w", &P::layer_w, -4, 0},
        {"layer_h", &P::layer_h, 2e6, 1e6},         {"expand_l", &P::expand_l, kNaN, 0},
        {"expand_l", &P::expand_l, -1, 0},          {"expand_r", &P::expand_r, 40000, 30000},
        {"expand_t", &P::expand_t, kInf, 0},        {"expand_b", &P::expand_b, 29999.5, 29999.5},
        {"feather", &P::feather, kNaN, 0},          {"feather", &P::feather, 20000, 10000},
        {"roughness", &P::roughness, kInf, 0},      {"roughness", &P::roughness, 101, 100},
        {"rough_size", &P::rough_size, kNaN, 60},   {"rough_size", &P::rough_size, 0.5, 1},
        {"rough_size", &P::rough_size, 1e5, 10000}, {"tile_scale", &P::tile_scale, kNaN, 100},
        {"tile_scale", &P::tile_scale, 0, 1},       {"tile_width", &P::tile_width, -kInf, 100},
        {"tile_height", &P::tile_height, 2e4, 1e4}, {"spacing_x", &P::spacing_x, kNaN, 0},
        {"spacing_x", &P::spacing_x, -2e4, -1e4},   {"spacing_y", &P::spacing_y, 2e4, 1e4},
        {"brick", &P::brick, kNaN, 0},              {"brick", &P::brick, -150, -100},
        {"brick", &P::brick, 150, 100},             {"scroll_x", &P::scroll_x, kNaN, 0},
        {"scroll_y", &P::scroll_y, -5e6, -1e6},     {"loop_dur", &P::loop_dur, kNaN, 5},
        {"loop_dur", &P::loop_dur, 0, 0.01},        {"loop_dur", &P::loop_dur, 2e6, 1e6},
        {"time", &P::time, kInf, 0},                {"time", &P::time, -2e9, -1e9},
        {"time", &P::time, 2e9, 1e9},               {"outer_feather", &P::outer_feather, kNaN, 0},
        {"outer_feather", &P::outer_feather, 1e5, 1e4}, {"blend", &P::blend, -1, 0},
        {"blend", &P::blend, kInf, 0},              {"ds_x", &P::ds_x, kNaN, 1},
        {"ds_x", &P::ds_x, 0, 1},                   {"ds_x", &P::ds_x, -0.5, 1},
        {"ds_y", &P::ds_y, kInf, 1},                {"ds_y", &P::ds_y, 1e-6, 1.0 / 1024},
        {"ds_y", &P::ds_y, 16, 4},                  {"ds_y", &P::ds_y, 0.25, 0.25},
    };
    for (const auto& c : cases) {
        ParamValues v;
        v.*c.field = c.in;
        v.Sanitize();
        // Exact comparison works because the result is a fallback, a limit or the untouched input,
        // as with expand_b at 29999.5.
        EXPECT_EQ(v.*c.field, c.out) << c.name << " from " << c.in;
    }
}

struct EnumCase {
    const char* name;
    int32_t ParamValues::*field;
    int32_t in;
    int32_t out;
};

// Enumerations are not clamped: one past the end goes to the fallback, so sampling 3 becomes 0 and
// not 2. For mode the fallback is MZ_MODE_REPEAT, with 10 as the last accepted value. Negative
// rows catch a check that tests only the upper limit.
TEST(SanitizeTest, EnumerationsOutOfRangeOrNegativeFallBackToFirstItem) {
    using P = ParamValues;
    const EnumCase cases[] = {
        {"mode", &P::mode, 0, 0},
        {"mode", &P::mode, 10, 10},
        {"mode", &P::mode, 11, MZ_MODE_REPEAT},
        {"mode", &P::mode, -1, MZ_MODE_REPEAT},
        {"mode", &P::mode, kLongMin, MZ_MODE_REPEAT},
        {"feather_style", &P::feather_style, 2, 2},
        {"feather_style", &P::feather_style, 3, 0},
        {"feather_style", &P::feather_style, -1, 0},
        {"repeat", &P::repeat, 2, 2},
        {"repeat", &P::repeat, 3, 0},
        {"repeat", &P::repeat, -2, 0},
        {"brick_dir", &P::brick_dir, 1, 1},
        {"brick_dir", &P::brick_dir, 2, 0},
        {"brick_dir", &P::brick_dir, -1, 0},
        {"sampling", &P::sampling, 2, 2},
        {"sampling", &P::sampling, 3, 0},
        {"sampling", &P::sampling, kLongMin, 0},
    };
    for (const auto& c : cases) {
        ParamValues v;
        v.*c.field = c.in;
        v.Sanitize();
        EXPECT_EQ(v.*c.field, c.out) << c.name << " from " << c.in;
    }
}

// Sanitize replaces a non-finite centre by 0, which afterwards looks like an ordinary coordinate.
// Clearing layer_valid keeps the fact that the position was unusable, so the finiteness check must
// come before the replacement. Each axis is tried alone, since one bad coordinate is enough.
TEST(SanitizeTest, NonFiniteCentreInvalidatesLayer) {
    for (double bad : {kNaN, kInf, -kInf}) {
        ParamValues x;
        x.layer_valid = true;
        x.center_x = bad;
        x.Sanitize();
        EXPECT_FALSE(x.layer_valid) << bad;
        ParamValues y;
        y.layer_valid = true;
        y.center_y = bad;
        y.Sanitize();
        EXPECT_FALSE(y.layer_valid) << bad;
    }
    ParamValues far;  // finite but clamped: still a layer
    far.layer_valid = true;
    far.center_x = 5e6;
    far.Sanitize();
    EXPECT_TRUE(far.layer_valid);
}

// The flags are set to chosen values first, so a Sanitize that reset them would be noticed.
TEST(SanitizeTest, LeavesFlagsAloneAndHoldsTheSeedInTheControlsRange) {
    ParamValues v;
    v.uniform = false;
    v.loop = true;
    v.show_borders = true;
    v.Sanitize();
    EXPECT_FALSE(v.uniform);
    EXPECT_TRUE(v.loop);
    EXPECT_TRUE(v.show_borders);
    // The kernel derives seeds up to seed * 2 + 202: no value may take that past 32 bits.
    const struct {
        int32_t seed, kept;
    } seeds[] = {{-5, 0}, {0, 0}, {123, 123}, {1000000, 1000000}, {1000001, 1000000},
                 {std::numeric_limits<int32_t>::max(), 1000000}, {std::numeric_limits<int32_t>::min(), 0}};
    for (const auto& c : seeds) {
        ParamValues s;
        s.seed = c.seed;
        s.Sanitize();
        EXPECT_EQ(s.seed, c.kept) << c.seed;
    }
}

// Arguments run left, top, right, bottom. Right and bottom are exclusive, so a rectangle whose
// left equals its right is empty.
PF_LRect Rect(A_long l, A_long t, A_long r, A_long b) {
    PF_LRect x;
    x.left = l;
    x.top = t;
    x.right = r;
    x.bottom = b;
    return x;
}

// Comparing rectangles as text makes a failed check print all four edges at once.
std::string Str(const PF_LRect& r) {
    std::ostringstream s;
    s << "(" << r.left << "," << r.top << "," << r.right << "," << r.bottom << ")";
    return s.str();
}

// An empty intersection must come back as exactly (0,0,0,0), not as a zero-width or inverted
// rectangle at the place where the inputs meet. Touching sides share no pixel, since the right
// edge is exclusive. Both axes matter: overlap in x alone is still empty.
TEST(IntersectRectTest, OverlapsAndEmptyResults) {
    const struct {
        PF_LRect a, b, out;
    } cases[] = {
        {Rect(0, 0, 10, 10), Rect(5, 3, 20, 8), Rect(5, 3, 10, 8)},
        {Rect(0, 0, 10, 10), Rect(2, 2, 4, 4), Rect(2, 2, 4, 4)},
        {Rect(-10, -10, 0, 0), Rect(-20, -5, -5, 5), Rect(-10, -5, -5, 0)},
        {Rect(0, 0, 10, 10), Rect(10, 0, 20, 10), Rect(0, 0, 0, 0)},  // touching sides
        {Rect(0, 0, 10, 10), Rect(0, 10, 10, 20), Rect(0, 0, 0, 0)},  // touching top to bottom
        {Rect(0, 0, 10, 10), Rect(3, 20, 7, 30), Rect(0, 0, 0, 0)},   // x overlaps, y does not
        {Rect(0, 0, 10, 10), Rect(5, 5, 5, 5), Rect(0, 0, 0, 0)},
    };
    for (const auto& c : cases) {
        // Both argument orders are checked, as the result must not depend on which rectangle comes
        // first.
        const PF_LRect r = IntersectRect(c.a, c.b);
        EXPECT_EQ(Str(r), Str(c.out)) << Str(c.a) << " & " << Str(c.b);
        EXPECT_EQ(Str(IntersectRect(c.b, c.a)), Str(c.out)) << Str(c.b) << " & " << Str(c.a);
    }
}

// The expansions are listed left, right, up, down, while the rectangles run left, top, right,
// bottom; keep this in mind when adding rows.
struct ExpandCase {
    const char* what;
    double ds_x, ds_y;
    PF_LRect r;
    double l, rt, t, b;  // Expand Left, Right, Up, Down in full-resolution px
    PF_LRect out;
};

// Each axis is handled alone. The expansions are multiplied by the downsample factor and, if their
// sum exceeds the limit less the source size, shrunk in proportion; fractions then round up to
// whole pixels. With factor 0.5, 10 and 3 become 5 and 1.5, so the edges move by 5 and 2. A small
// tolerance keeps 2.0000005 at 2 instead of 3. A source already at or past the limit does not grow
// on that axis, but it is not cut either, and the other axis still expands.
TEST(ExpandOutputRectTest, GrowsByExpansionsWithinSizeLimit) {
    const ExpandCase cases[] = {
        // budget 30000 - 1920 = 28080 shared 1:1 by 20000 + 20000.
        {"full res limit", 1, 1, Rect(0, 0, 1920, 1080), 20000, 20000, 0, 0,
         Rect(-14040, 0, 15960, 1080)},
        {"below limit", 1, 1, Rect(0, 0, 1920, 1080), 10, 20, 30, 40, Rect(-10, -30, 1940, 1120)},
        {"fraction rounds up", 1, 1, Rect(0, 0, 100, 100), 0, 0, 0.4, 0, Rect(0, -1, 100, 100)},
        {"tolerance", 1, 1, Rect(0, 0, 100, 100), 0, 0, 0.0000005, 0, Rect(0, 0, 100, 100)},
        {"tolerance above integer", 1, 1, Rect(0, 0, 100, 100), 2.0000005, 0, 0, 0,
         Rect(-2, 0, 100, 100)},
        {"half res px", 0.5, 0.5, Rect(0, 0, 100, 100), 10, 3, 0, 0, Rect(-5, 0, 102, 100)},
        // 10000 + 10000 render px against 15000 - 960 = 14040.
        {"half res limit", 0.5, 0.5, Rect(0, 0, 960, 540), 20000, 20000, 0, 0,
         Rect(-7020, 0, 7980, 540)},
        // ds 2 doubles the expansion but the limit stays 30000: 40000 each against 26160.
        {"ds 2 limit", 2, 2, Rect(0, 0, 3840, 2160), 20000, 20000, 0, 0,
         Rect(-13080, 0, 16920, 2160)},
        // 30000 : 10000 against a budget of 20000 keeps 3 : 1.
        {"proportion", 1, 1, Rect(0, 0, 10000, 100), 30000, 10000, 0, 0,
         Rect(-15000, 0, 15000, 100)},
        {"y limit", 1, 1, Rect(0, 0, 100, 29000), 0, 0, 1500, 500, Rect(0, -750, 100, 29250)},
        {"wide source", 1, 1, Rect(0, 0, 30000, 100), 100, 100, 50, 50,
         Rect(0, -50, 30000, 150)},
        {"wider source", 1, 1, Rect(-5000, 0, 35000, 100), 100, 100, 50, 60,
         Rect(-5000, -50, 35000, 160)},
        {"tall source", 1, 1, Rect(0, 0, 100, 30000), 7, 8, 100, 100, Rect(-7, 0, 108, 30000)},
        {"separate axes", 0.5, 1, Rect(0, 0, 100, 100), 10, 10, 10, 10, Rect(-5, -10, 105, 110)},
        {"non-finite and negative", 1, 1, Rect(0, 0, 100, 100), kNaN, -5, kInf, 3,
         Rect(0, 0, 100, 103)},
        {"beyond control range", 1, 1, Rect(0, 0, 100, 100), 0, 0, 0, 50000,
         Rect(0, 0, 100, 30000)},
        {"empty width", 1, 1, Rect(5, 5, 5, 10), 10, 10, 10, 10, Rect(0, 0, 0, 0)},
        {"empty height", 1, 1, Rect(5, 10, 8, 10), 10, 10, 10, 10, Rect(0, 0, 0, 0)},
        {"inverted", 1, 1, Rect(10, 10, 0, 0), 10, 10, 10, 10, Rect(0, 0, 0, 0)},
        // The width overflows 32 bits; read as negative it would allow any expansion.
        {"huge source", 1, 1, Rect(-2000000000, 0, 2000000000, 10), 100, 100, 0, 0,
         Rect(-2000000000, 0, 2000000000, 10)},
    };
    // Expansions go in unsanitised, so the rows with NaN, infinity, -5 and 50000 also test the
    // cleaning inside ExpandOutputRect. The 50000 row counts as 30000 and is then held to the
    // budget of 30000 - 100 = 29900, which puts the bottom at 30000.
    for (const auto& c : cases) {
        ParamValues v;
        v.ds_x = c.ds_x;
        v.ds_y = c.ds_y;
        v.expand_l = c.l;
        v.expand_r = c.rt;
        v.expand_t = c.t;
        v.expand_b = c.b;
        EXPECT_EQ(Str(ExpandOutputRect(v, c.r)), Str(c.out)) << c.what;
    }
}

TEST(ExpandOutputRectTest, NeverGrowsAnAxisPastTheLimit) {
    // An independent check of the size rule over many sizes and proportions.
    for (double ds : {1.0, 0.5, 0.25, 3.0}) {
        // Factors below 1 lower the limit, 0.25 giving 7500, while 3.0 leaves it at 30000. The
        // small addition before floor keeps a product that lands just under a whole number from
        // losing a pixel.
        const double limit = std::floor(std::fmin(1.0, ds) * 30000 + 0.000001);
        for (A_long w : {1, 17, 999, 14999, 20000, 29999}) {
            for (double l : {0.0, 1.0, 333.3, 12345.0, 30000.0}) {
                ParamValues v;
                v.ds_x = ds;
                v.expand_l = l;
                // The two sides add up to 30000 + l / 2 before scaling, so the limit applies in
                // every combination, while l / 2 varies their proportion. Uneven values such as
                // 333.3 leave fractions on both sides, where rounding each one up on its own could
                // pass the limit by a pixel.
                v.expand_r = 30000 - l / 2;
                const PF_LRect out = ExpandOutputRect(v, Rect(0, 0, w, 10));
                const double grown = double(out.right - out.left) - w;
                EXPECT_GE(grown, 0) << ds << " " << w << " " << l;
                // The allowance is floored at zero because some widths exceed the limit: at factor
                // 0.5 it is 15000, so a width of 20000 must not grow at all.
                EXPECT_LE(grown, std::fmax(0.0, limit - w)) << ds << " " << w << " " << l;
                EXPECT_LE(out.left, 0);
                EXPECT_GE(out.right, w);
            }
        }
    }
}

// Moving an edge past the 32-bit range must stop at the range's end and not wrap round. The left
// edge at kLongMin + 10 has room for only 10 of its 100 pixels, and the bottom likewise at the
// other end. The opposite edges have room and take the full 100: kLongMin + 20 + 100 is kLongMin +
// 120.
TEST(ExpandOutputRectTest, StaysInsideTheCoordinateRange) {
    ParamValues v;
    v.expand_l = 100;
    v.expand_t = 100;
    v.expand_r = 100;
    v.expand_b = 100;
    const PF_LRect out = ExpandOutputRect(v, Rect(kLongMin + 10, kLongMax - 20, kLongMin + 20, kLongMax - 10));
    EXPECT_EQ(out.left, kLongMin);
    EXPECT_EQ(out.top, kLongMax - 120);
    EXPECT_EQ(out.right, kLongMin + 120);
    EXPECT_EQ(out.bottom, kLongMax);
}

// Both functions must clean a copy, so the caller's record keeps even its invalid values and a
// second call gives the same answer. In the copy the factor 0 counts as 1, the NaN as 0 and 50000
// as 30000; the budget of 30000 - 100 then leaves 29900 for the left side.
TEST(ExpandOutputRectTest, LeavesTheStoredValuesAsRead) {
    ParamValues v;
    v.expand_l = 50000;
    v.expand_r = kNaN;
    v.ds_x = 0;
    v.scroll_x = kInf;
    const PF_LRect r = Rect(0, 0, 100, 100);
    const PF_LRect first = ExpandOutputRect(v, r);
    EXPECT_FALSE(PlanScrolls(v));  // the infinite speed counts as 0, in a copy only
    EXPECT_EQ(v.expand_l, 50000);
    EXPECT_TRUE(std::isnan(v.expand_r));
    EXPECT_EQ(v.ds_x, 0);
    EXPECT_EQ(v.scroll_x, kInf);
    EXPECT_EQ(Str(ExpandOutputRect(v, r)), Str(first));
    EXPECT_EQ(Str(first), Str(Rect(-29900, 0, 100, 100)));
}

// One usable axis is enough to scroll, and there is no lower threshold: 0.001 counts. Negative
// zero compares equal to zero, so it does not. In the last row the NaN counts as 0, but 5e7 is
// finite and stays non-zero after clamping, so the plan scrolls.
TEST(PlanScrollsTest, ScrollsOnlyWithAFiniteNonZeroSpeed) {
    const struct {
        double x, y;
        bool scrolls;
    } cases[] = {
        {0, 0, false},      {kNaN, kNaN, false}, {kInf, -kInf, false}, {-0.0, 0, false},
        {0.001, 0, true},   {0, 0.001, true},    {-0.001, kNaN, true}, {kNaN, 5e7, true},
    };
    for (const auto& c : cases) {
        ParamValues v;
        v.scroll_x = c.x;
        v.scroll_y = c.y;
        EXPECT_EQ(PlanScrolls(v), c.scrolls) << c.x << ", " << c.y;
    }
}

}  // namespace
}  // namespace mz
