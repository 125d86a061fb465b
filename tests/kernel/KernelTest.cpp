// Tile kernel functions run on the CPU against hand-computed values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "cpu/CpuKernel.h"

namespace {

// A straight BGRA float image (the GPU layout, depth 0) that the kernel reads as level 0.
struct Image {
    int w = 0, h = 0;
    std::vector<float> px;
    mz::CpuSrc src;

    Image(int width, int height) : w(width), h(height), px(size_t(width) * height * 4, 0.0f)
    {
        src.data = reinterpret_cast<const uint8_t*>(px.data());
        src.row_bytes = uint64_t(width) * 16;
        src.depth = mz::kDepthBgraFloat;
    }
    void Set(int x, int y, float b, float g, float r, float a)
    {
        float* p = &px[(size_t(y) * w + x) * 4];
        p[0] = b, p[1] = g, p[2] = r, p[3] = a;
    }
    // Opaque, every texel different: B = x / 16, G = y / 16, R = 0.5.
    void FillGradient()
    {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) Set(x, y, float(x) / 16.0f, float(y) / 16.0f, 0.5f, 1.0f);
    }
    MZ_Color At(int x, int y) const
    {
        const float* p = &px[(size_t(y) * w + x) * 4];
        return MZ_Color{p[0], p[1], p[2], p[3]};
    }
};

// A Repeat lattice of one source at 100 %: tile (0,0) covers the source exactly, hard seams.
MZ_Frame RepeatFrame(int w, int h)
{
    MZ_Frame f;
    std::memset(&f, 0, sizeof f);
    f.out_w = f.out_stride = w;
    f.out_h = h;
    f.src_w = f.src_stride = f.tsw = w;
    f.src_h = f.tsh = h;
    f.num_levels = 1;
    f.tile_w = f.per_x = f.tex_w = float(w);
    f.tile_h = f.per_y = f.tex_h = float(h);
    f.inv_per_x = 1.0f / f.per_x;
    f.inv_per_y = 1.0f / f.per_y;
    f.rep_x = f.rep_y = 1;
    f.mode = MZ_MODE_REPEAT;
    f.style = MZ_STYLE_HARD;
    f.ext_x1 = f.tile_w;
    f.ext_y1 = f.tile_h;
    f.cand_x0 = f.cand_y0 = -0.5f;
    f.cand_x1 = f.tile_w + 0.5f;
    f.cand_y1 = f.tile_h + 0.5f;
    f.inv_rough = 1.0f;
    f.filter = MZ_FILTER_BILINEAR;
    f.addr_u = f.addr_v = MZ_ADDR_CLAMP;
    f.fp_x = f.fp_y = f.fp_xs = f.fp_ys = 1.0f;
    f.asp_xy = f.tex_w / f.tex_h;
    f.asp_yx = f.tex_h / f.tex_w;
    f.max_aniso = 16;
    f.reg_x1 = float(w);
    f.reg_y1 = float(h);
    return f;
}

MZ_Color Premul(MZ_Color c)
{
    mz_premul(&c);
    return c;
}

void ExpectColorNear(const MZ_Color& a, const MZ_Color& b, float tol, const char* what)
{
    EXPECT_NEAR(a.b, b.b, tol) << what;
    EXPECT_NEAR(a.g, b.g, tol) << what;
    EXPECT_NEAR(a.r, b.r, tol) << what;
    EXPECT_NEAR(a.a, b.a, tol) << what;
}

void ExpectColorEq(const MZ_Color& a, const MZ_Color& b, const char* what)
{
    EXPECT_EQ(a.b, b.b) << what;
    EXPECT_EQ(a.g, b.g) << what;
    EXPECT_EQ(a.r, b.r) << what;
    EXPECT_EQ(a.a, b.a) << what;
}

// ---- Integer utilities and hashing -------------------------------------------------------

TEST(KernelIntegers, ImodAndFloordivRoundTowardsMinusInfinity)
{
    struct Case { int a, m, mod, div; };
    const Case cases[] = {{7, 3, 1, 2}, {-7, 3, 2, -3}, {-6, 3, 0, -2}, {0, 5, 0, 0},
                          {-1, 4, 3, -1}, {5, 1, 0, 5}};
    for (const Case& c : cases) {
        EXPECT_EQ(mz_imod(c.a, c.m), c.mod) << c.a << " mod " << c.m;
        EXPECT_EQ(mz_floordiv(c.a, c.m), c.div) << c.a << " div " << c.m;
    }
}

TEST(KernelIntegers, HashesMatchAnIndependentReference)
{
    // Reference values computed outside the kernel with arbitrary-precision integers.
    EXPECT_EQ(mz_hash(0u), 0x0u);
    EXPECT_EQ(mz_hash(1u), 0x688990c0u);
    EXPECT_EQ(mz_hash(0xdeadbeefu), 0xe628c683u);
    EXPECT_EQ(mz_hash3(0, 0, 0), 0x8a06eb4au);
    EXPECT_EQ(mz_hash3(-1, 2, 7), 0x75dc7e3du);
    EXPECT_EQ(mz_hash3(123456, -98765, 1000000), 0xff5c2fffu);
}

// ---- Texels, levels, addressing ------------------------------------------------------------

TEST(KernelTexels, PremultiplySanitisesBadValues)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case { MZ_Color in, out; const char* what; };
    const Case cases[] = {
        {{0.5f, 0.25f, 1.0f, nan}, {0, 0, 0, 0}, "NaN alpha is transparent"},
        {{nan, 0.5f, 1.0f, 0.5f}, {0, 0.25f, 0.5f, 0.5f}, "NaN channel becomes 0"},
        {{1e31f, -1e31f, 2.0f, 1.0f}, {1e30f, -1e30f, 2.0f, 1.0f}, "huge channels clamp"},
        {{0.5f, 0.5f, 0.5f, 3.0f}, {0.5f, 0.5f, 0.5f, 1.0f}, "alpha above 1 is 1"},
        {{0.5f, 0.5f, 0.5f, -1.0f}, {0, 0, 0, 0}, "negative alpha is 0"},
    };
    for (const Case& c : cases) ExpectColorEq(Premul(c.in), c.out, c.what);
}

TEST(KernelTexels, LevelSizesAndOffsetsOfAFiveWideSource)
{
    MZ_Frame f = RepeatFrame(5, 3);
    const int widths[] = {5, 3, 2, 1, 1, 1};
    const int heights[] = {3, 2, 1, 1, 1, 1};
    for (int k = 0; k < 6; ++k) {
        int w, h;
        mz_level_size(&f, k, &w, &h);
        EXPECT_EQ(w, widths[k]) << "level " << k;
        EXPECT_EQ(h, heights[k]) << "level " << k;
    }
    EXPECT_EQ(mz_level_off(&f, 0), 0);
    EXPECT_EQ(mz_level_off(&f, 1), 0);
    EXPECT_EQ(mz_level_off(&f, 2), 6);      // level 1 is 3 x 2
    EXPECT_EQ(mz_level_off(&f, 3), 6 + 2);  // level 2 is 2 x 1
}

TEST(KernelTexels, MipTexelAveragesOnlyExistingChildren)
{
    Image img(5, 3);
    img.FillGradient();
    MZ_Frame f = RepeatFrame(5, 3);
    f.num_levels = 2;
    // Last column of level 1 (x = 2) has children at level-0 x = 4 only.
    const MZ_Color edge = mz_mip_texel(&f, &img.src, nullptr, 1, 2, 0);
    ExpectColorNear(edge, MZ_Color{4.0f / 16, 0.5f / 16, 0.5f, 1.0f}, 1e-7f, "two children");
    // Corner (2, 1): the single child (4, 2), copied unchanged.
    ExpectColorEq(mz_mip_texel(&f, &img.src, nullptr, 1, 2, 1), img.At(4, 2), "one child");
    // Interior: four children.
    ExpectColorNear(mz_mip_texel(&f, &img.src, nullptr, 1, 0, 0),
                    MZ_Color{0.5f / 16, 0.5f / 16, 0.5f, 1.0f}, 1e-7f, "four children");
}

TEST(KernelTexels, MipBoxIsTakenInPremultipliedColour)
{
    Image img(2, 1);
    img.Set(0, 0, 1.0f, 1.0f, 1.0f, 1.0f);
    img.Set(1, 0, 0.0f, 0.0f, 0.0f, 0.0f);  // transparent black must not darken the white
    MZ_Frame f = RepeatFrame(2, 1);
    f.num_levels = 2;
    const MZ_Color c = mz_mip_texel(&f, &img.src, nullptr, 1, 0, 0);
    ExpectColorEq(c, MZ_Color{0.5f, 0.5f, 0.5f, 0.5f}, "premultiplied half white");
}

TEST(KernelAddressing, OneAxisModes)
{
    struct Case { int i, n, mode, want; bool ok; };
    const Case cases[] = {
        {3, 8, MZ_ADDR_ZERO, 3, true},    {-1, 8, MZ_ADDR_WRAP, 7, true},
        {17, 8, MZ_ADDR_WRAP, 1, true},   {-1, 8, MZ_ADDR_MIRROR, 0, true},
        {8, 8, MZ_ADDR_MIRROR, 7, true},  {-9, 8, MZ_ADDR_MIRROR, 7, true},
        {16, 8, MZ_ADDR_MIRROR, 0, true}, {-3, 8, MZ_ADDR_CLAMP, 0, true},
        {12, 8, MZ_ADDR_CLAMP, 7, true},  {8, 8, MZ_ADDR_ZERO, 0, false},
        {-1, 8, 99, 0, false},
    };
    for (const Case& c : cases) {
        int ok = 1;
        EXPECT_EQ(mz_addr1(c.i, c.n, c.mode, &ok), c.want) << c.i << " mode " << c.mode;
        EXPECT_EQ(ok != 0, c.ok) << c.i << " mode " << c.mode;
    }
}

TEST(KernelAddressing, WrapAcrossASheredAxisShiftsTheOtherIndex)
{
    MZ_Frame f = RepeatFrame(8, 10);
    f.addr_u = f.addr_v = MZ_ADDR_WRAP;
    f.shear_u = 3.0f;
    int i = 2, j = 10;
    EXPECT_TRUE(mz_address(&f, 0, &i, &j, 8, 10));
    EXPECT_EQ(i, 7);  // one wrap down shifts x by -3: -1, then wrapped along x
    EXPECT_EQ(j, 0);
    // At level 1 the same wrap shifts by floor(3 * 0.5 + 0.5) = 2.
    i = 2, j = 5;
    EXPECT_TRUE(mz_address(&f, 1, &i, &j, 4, 5));
    EXPECT_EQ(i, 0);
    EXPECT_EQ(j, 0);
    // A shear along v is consulted first and moves j when i wraps.
    f.shear_u = 0.0f;
    f.shear_v = 4.0f;
    i = -1, j = 2;
    EXPECT_TRUE(mz_address(&f, 0, &i, &j, 8, 10));
    EXPECT_EQ(i, 7);
    EXPECT_EQ(j, 6);  // q = -1: j - floor(-4 + 0.5) = 2 + 4
}

// ---- Filters ---------------------------------------------------------------------------------

TEST(KernelFilters, TexelCentreReturnsTheTexel)
{
    Image img(6, 5);
    img.FillGradient();
    MZ_Frame f = RepeatFrame(6, 5);
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 6; ++x) {
            const float sx = float(x) + 0.5f, sy = float(y) + 0.5f;
            ExpectColorEq(mz_bilinear(&f, &img.src, nullptr, 0, 0, sx, sy), img.At(x, y), "bilinear");
            ExpectColorEq(mz_bicubic(&f, &img.src, sx, sy), img.At(x, y), "bicubic");
            ExpectColorEq(mz_nearest(&f, &img.src, nullptr, 0, sx + 0.49f, sy - 0.49f), img.At(x, y),
                          "nearest");
        }
    }
}

TEST(KernelFilters, ZeroAddressingFadesAtTheEdge)
{
    Image img(4, 4);
    img.FillGradient();
    MZ_Frame f = RepeatFrame(4, 4);
    f.addr_u = f.addr_v = MZ_ADDR_ZERO;
    const MZ_Color half = mz_bilinear(&f, &img.src, nullptr, 0, 0, 0.0f, 2.5f);
    MZ_Color want = img.At(0, 2);
    ExpectColorEq(half, mz_scale(want, 0.5f), "half weight of texel (0, 2)");
    ExpectColorEq(mz_bilinear(&f, &img.src, nullptr, 0, 0, -0.5f, 2.5f), mz_color0(), "outside");
}

TEST(KernelFilters, BicubicStaysWithinItsCentralTaps)
{
    // A hard step: overshoot of an unclamped Catmull-Rom would leave [0, 1].
    Image img(8, 1);
    for (int x = 0; x < 8; ++x) img.Set(x, 0, x < 4 ? 0.0f : 1.0f, 0.0f, 0.0f, 1.0f);
    MZ_Frame f = RepeatFrame(8, 1);
    for (float x = 0.5f; x < 7.5f; x += 0.125f) {
        const MZ_Color c = mz_bicubic(&f, &img.src, x, 0.5f);
        EXPECT_GE(c.b, 0.0f) << x;
        EXPECT_LE(c.b, 1.0f) << x;
    }
    // Between texels 2 and 3 (both 0) the result is exactly 0 despite texel 4 being 1.
    EXPECT_EQ(mz_bicubic(&f, &img.src, 3.0f, 0.5f).b, 0.0f);
}

TEST(KernelFilters, BicubicOfATransparentCoreIsTransparent)
{
    Image img(4, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) img.Set(x, y, 1, 1, 1, (x == 1 || x == 2) && (y == 1 || y == 2) ? 0 : 1);
    MZ_Frame f = RepeatFrame(4, 4);
    ExpectColorEq(mz_bicubic(&f, &img.src, 2.0f, 2.0f), mz_color0(), "core clear");
}

TEST(KernelFilters, SampleChoosesPathByFootprint)
{
    Image img(16, 16);
    img.FillGradient();
    MZ_Frame f = RepeatFrame(16, 16);
    f.filter = MZ_FILTER_BICUBIC;
    // Mip levels 1 and 2, filled by hand: level k texel value = 10 k + column, opaque grey.
    f.num_levels = 3;
    std::vector<float> mips(size_t(8 * 8 + 4 * 4) * 4);
    for (int k = 1; k <= 2; ++k) {
        const int w = 16 >> k;
        const mz_i64 off = mz_level_off(&f, k);
        for (int y = 0; y < w; ++y)
            for (int x = 0; x < w; ++x) {
                float* p = &mips[size_t(off + y * w + x) * 4];
                p[0] = p[1] = p[2] = float(10 * k + x) / 64.0f;
                p[3] = 1.0f;
            }
    }
    const float* m = mips.data();

    // Exactly one texel: magnification, and bicubic at a centre is the texel.
    ExpectColorEq(mz_sample(&f, &img.src, m, 5.5f, 6.5f, 1.0f, 1.0f), img.At(5, 6), "ex = ey = 1");

    // 4 x 1: four bilinear level-0 taps at -1.5 .. 1.5, averaged.
    {
        const MZ_Color c = mz_sample(&f, &img.src, m, 8.0f, 6.5f, 4.0f, 1.0f);
        MZ_Color want = mz_color0();
        for (float o : {-1.5f, -0.5f, 0.5f, 1.5f}) want = mz_madd(want, 0.25f, img.At(int(8.0f + o), 6));
        ExpectColorNear(c, want, 1e-6f, "anisotropic taps");
    }
    // 3 x 3: levels 1 and 2 half and half, bilinear; at level-0 (8, 8) that is level-1 (4, 4),
    // between texels 3 and 4 (values 13.5), and level-2 (2, 2), between 1 and 2 (21.5).
    {
        const MZ_Color c = mz_sample(&f, &img.src, m, 8.0f, 8.0f, 3.0f, 3.0f);
        EXPECT_NEAR(c.b, (13.5f / 64 + 21.5f / 64) * 0.5f, 1e-6f);
        EXPECT_NEAR(c.a, 1.0f, 1e-6f);
    }
    // Nearest with the same footprint picks level 2.
    {
        f.filter = MZ_FILTER_NEAREST;
        const MZ_Color c = mz_sample(&f, &img.src, m, 9.0f, 9.0f, 3.0f, 3.0f);
        EXPECT_EQ(c.b, float(20 + 2) / 64.0f);
        f.filter = MZ_FILTER_BICUBIC;
    }
    // Only one mip level present: level 1 alone.
    {
        f.num_levels = 2;
        const MZ_Color c = mz_sample(&f, &img.src, m, 8.0f, 8.0f, 3.0f, 3.0f);
        EXPECT_NEAR(c.b, 13.5f / 64, 1e-6f);
    }
    // No mip levels: minification falls back to one bilinear sample of level 0, never bicubic.
    {
        f.num_levels = 1;
        const MZ_Color c = mz_sample(&f, &img.src, nullptr, 8.0f, 8.5f, 3.0f, 3.0f);
        ExpectColorEq(c, mz_bilinear(&f, &img.src, nullptr, 0, 0, 8.0f, 8.5f), "bilinear at level 0");
    }
}

// ---- Noise, ramps, transforms ----------------------------------------------------------

TEST(KernelNoise, RampsOfASeamAreComplementaryUnderAnyShift)
{
    const float rough[] = {0.0f, 0.1f, 0.45f};
    for (float r : rough) {
        const float inv = 1.0f / (1.0f - 2.0f * r);
        for (float t = -0.25f; t <= 1.25f; t += 0.0625f) {
            for (float n : {-1.0f, -0.3f, 0.0f, 0.7f, 1.0f}) {
                const float s = mz_ramp(t + n * r, r, inv) + mz_ramp(1.0f - t - n * r, r, inv);
                EXPECT_NEAR(s, 1.0f, 2e-6f) << "t " << t << " n " << n << " r " << r;
            }
        }
    }
}

TEST(KernelNoise, GradientNoiseRepeatsWithItsPeriod)
{
    for (float x : {0.25f, 1.75f, 2.5f}) {
        for (float y : {0.125f, 2.875f}) {
            EXPECT_EQ(mz_gnoise(x, y, 4, 3, 7), mz_gnoise(x + 4.0f, y, 4, 3, 7));
            EXPECT_EQ(mz_gnoise(x, y, 4, 3, 7), mz_gnoise(x, y - 3.0f, 4, 3, 7));
        }
    }
    // Zero at the lattice corners, where every gradient is dotted with (0, 0).
    EXPECT_EQ(mz_gnoise(2.0f, 1.0f, 4, 3, 7), 0.0f);
    const float v = mz_fbm(0.3f, 0.6f, 2, 3, 11);
    EXPECT_GE(v, -1.0f);
    EXPECT_LE(v, 1.0f);
}

TEST(KernelTransforms, FixedModesFollowParity)
{
    struct Case { int mode, ip, jp, bits; };
    const Case cases[] = {
        {MZ_MODE_REPEAT, 1, 1, 0},          {MZ_MODE_MIRROR_H, -1, 0, 2},
        {MZ_MODE_MIRROR_H, 2, 1, 0},        {MZ_MODE_MIRROR_V, 0, -3, 4},
        {MZ_MODE_UNFOLD, 1, 1, 6},          {MZ_MODE_UNFOLD, 0, 1, 4},
        {MZ_MODE_CHECKER_180, 1, 2, 6},     {MZ_MODE_CHECKER_180, 1, 1, 0},
        {MZ_MODE_CHECKER_90CW, -1, 0, 5},   {MZ_MODE_CHECKER_90CCW, 0, 1, 3},
        {MZ_MODE_ROSETTE, 2, 4, 0},         {MZ_MODE_ROSETTE, 1, 0, 5},
        {MZ_MODE_ROSETTE, -1, 1, 6},        {MZ_MODE_ROSETTE, 0, -1, 3},
        {42, 1, 1, 0},
    };
    MZ_Frame f = RepeatFrame(4, 4);
    for (const Case& c : cases) {
        f.mode = c.mode;
        EXPECT_EQ(mz_d4(&f, c.ip, c.jp), c.bits) << "mode " << c.mode << " (" << c.ip << "," << c.jp << ")";
    }
}

TEST(KernelTransforms, RandomModesRepeatWithTheLoopTravel)
{
    MZ_Frame f = RepeatFrame(4, 4);
    f.seed = 17;
    for (int mode : {MZ_MODE_RANDOM_FLIP, MZ_MODE_RANDOM_TURN}) {
        f.mode = mode;
        f.loop_ti = 4, f.loop_tj = 1;
        for (int ip = -6; ip <= 6; ++ip)
            for (int jp = -3; jp <= 3; ++jp)
                EXPECT_EQ(mz_d4(&f, ip, jp), mz_d4(&f, ip + 4, jp + 1)) << ip << "," << jp;
        f.loop_ti = 0, f.loop_tj = 3;
        EXPECT_EQ(mz_d4(&f, 2, -1), mz_d4(&f, 2, 2));
        // Far away indices stay well defined (the reduction wraps in unsigned arithmetic).
        f.loop_ti = 2, f.loop_tj = 1000000;
        EXPECT_EQ(mz_d4(&f, 2147483646, 5), mz_d4(&f, 2147483644, 5 - 1000000));
    }
    // Without a loop every turn turns up.
    f.loop_ti = f.loop_tj = 0;
    f.mode = MZ_MODE_RANDOM_TURN;
    bool seen[8] = {};
    for (int ip = 0; ip < 64; ++ip) seen[mz_d4(&f, ip, 0)] = true;
    EXPECT_TRUE(seen[0] && seen[5] && seen[6] && seen[3]);
}

// ---- Shading -------------------------------------------------------------------------------

TEST(KernelShade, HardSeamThroughAPixelCentreSplitsItInHalves)
{
    Image img(4, 4);
    img.FillGradient();
    MZ_Frame f = RepeatFrame(4, 4);
    f.filter = MZ_FILTER_NEAREST;
    f.org_x = 0.5f;  // the seam at x = 4.5 runs through the centre of pixel 4
    // Tile 0 sees lx = 4 (nearest: clamped to texel 3), tile 1 sees lx = 0 (texel 0).
    const MZ_Color c = mz_shade(&f, &img.src, nullptr, 4.5f, 1.5f);
    const MZ_Color a = img.At(3, 1), b = img.At(0, 1);
    ExpectColorNear(c, MZ_Color{(a.b + b.b) * 0.5f, (a.g + b.g) * 0.5f, 0.5f, 1.0f}, 1e-7f, "seam");
}

TEST(KernelShade, OverlapsAreNormalisedButOpenEdgesStayTransparent)
{
    Image img(4, 4);
    img.FillGradient();
    MZ_Frame f = RepeatFrame(4, 4);
    f.filter = MZ_FILTER_NEAREST;
    f.per_x = 3.0f;  // one pixel of overlap
    f.inv_per_x = 1.0f / 3.0f;
    f.org_x = 0.5f;
    // At x = 4.5: tile 0 has lx = 4 (weight 0.5, texel 3), tile 1 has lx = 1 (weight 1, texel 1).
    const MZ_Color c = mz_shade(&f, &img.src, nullptr, 4.5f, 0.5f);
    EXPECT_NEAR(c.b, (0.5f * img.At(3, 0).b + img.At(1, 0).b) / 1.5f, 1e-6f);
    EXPECT_NEAR(c.a, 1.0f, 1e-6f);

    // A lone tile whose right edge covers 0.6 of a pixel: weight sum 0.6 is kept as alpha.
    f = RepeatFrame(4, 4);
    f.rep_x = f.rep_y = 0;
    f.org_x = -0.4f;
    const MZ_Color e = mz_shade(&f, &img.src, nullptr, 3.5f, 0.5f);
    EXPECT_NEAR(e.a, 0.6f, 1e-6f);
    EXPECT_NEAR(e.b, img.At(3, 0).b, 1e-6f);  // straight colour unchanged by the coverage
    // And beyond the lone tile's candidate extent there is nothing at all.
    ExpectColorEq(mz_shade(&f, &img.src, nullptr, 5.5f, 0.5f), mz_color0(), "no candidate");
}

TEST(KernelShade, FeatheredSeamsSumToOneWithAnyRoughness)
{
    // A cross-fade seam between opaque tiles: the two ramps must add up to exactly one, so
    // alpha stays 1 across the seam even when the transition wanders.
    Image img(32, 32);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) img.Set(x, y, 0.2f, 0.4f, 0.6f, 1.0f);
    MZ_Frame f = RepeatFrame(32, 32);
    f.style = MZ_STYLE_CROSSFADE;
    f.soft_x = f.soft_y = 1;
    f.fx = f.fy = 8.0f;
    f.inv_fx = f.inv_fy = 1.0f / 8.0f;
    f.per_x = f.per_y = 24.0f;  // overlap of one feather width
    f.inv_per_x = f.inv_per_y = 1.0f / 24.0f;
    f.cand_x0 = f.cand_y0 = 0.0f;
    f.cand_x1 = f.cand_y1 = 32.0f;
    f.noise_kx = f.noise_ky = 2;
    for (float rough : {0.0f, 0.2f, 0.45f}) {
        f.rough = rough;
        f.inv_rough = 1.0f / (1.0f - 2.0f * rough);
        for (int y = 0; y < 48; y += 3)
            for (int x = 0; x < 48; ++x) {
                const MZ_Color c = mz_shade(&f, &img.src, nullptr, float(x) + 0.5f, float(y) + 0.5f);
                ASSERT_NEAR(c.a, 1.0f, 2e-6f) << x << "," << y << " rough " << rough;
                ASSERT_NEAR(c.r, 0.6f, 2e-6f) << x << "," << y << " rough " << rough;
            }
    }
}

TEST(KernelShade, RoughnessMovesTheSeam)
{
    // Same seam, with distinct colours per tile side: roughness must change some pixels.
    Image img(32, 32);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) img.Set(x, y, x < 16 ? 0.0f : 1.0f, 0.0f, 0.0f, 1.0f);
    MZ_Frame f = RepeatFrame(32, 32);
    f.style = MZ_STYLE_CROSSFADE;
    f.soft_x = 1;
    f.fx = 8.0f;
    f.inv_fx = 1.0f / 8.0f;
    f.per_x = 24.0f;
    f.inv_per_x = 1.0f / 24.0f;
    f.cand_x0 = 0.0f;
    f.cand_x1 = 32.0f;
    f.noise_kx = f.noise_ky = 2;
    int changed = 0;
    for (int y = 0; y < 32; ++y) {
        f.rough = 0.0f;
        f.inv_rough = 1.0f;
        const float straight = mz_shade(&f, &img.src, nullptr, 28.5f, float(y) + 0.5f).b;
        f.rough = 0.45f;
        f.inv_rough = 10.0f;
        const float rough = mz_shade(&f, &img.src, nullptr, 28.5f, float(y) + 0.5f).b;
        changed += std::fabs(straight - rough) > 1e-3f;
    }
    EXPECT_GT(changed, 8);
}

TEST(KernelShade, TinyAlphaIsExactlyTransparent)
{
    Image img(4, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) img.Set(x, y, 1, 1, 1, 1e-7f);
    MZ_Frame f = RepeatFrame(4, 4);
    ExpectColorEq(mz_shade(&f, &img.src, nullptr, 1.5f, 1.5f), mz_color0(), "alpha 1e-7");
    img.Set(1, 1, 1, 1, 1, 2e-7f);
    EXPECT_GT(mz_shade(&f, &img.src, nullptr, 1.5f, 1.5f).a, 0.0f);
}

TEST(KernelShade, OuterFeatherAndBlend)
{
    Image img(32, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 32; ++x) img.Set(x, y, 1, 1, 1, 1);
    MZ_Frame f = RepeatFrame(32, 4);
    f.of_l = 0.1f;  // a 10 px feather from reg_x0 = 0
    struct Case { float px, alpha; };
    const Case cases[] = {{5.0f, 0.5f}, {10.0f, 1.0f}, {20.0f, 1.0f}, {-0.5f, 0.0f}};
    for (const Case& c : cases) EXPECT_NEAR(mz_shade(&f, &img.src, nullptr, c.px, 1.5f).a, c.alpha, 1e-6f) << c.px;

    // Blend 1 where the input does not cover the pixel: transparent black, not the lattice.
    f.of_l = 0.0f;
    f.blend = 1.0f;
    f.src_x0 = 100;
    ExpectColorEq(mz_shade(&f, &img.src, nullptr, 3.5f, 1.5f), mz_color0(), "blend outside the input");
    // Half blend where it does: halfway between the lattice and the layer's own pixel.
    img.Set(3, 1, 0, 0, 0, 1);
    f.src_x0 = 0;
    f.blend = 0.5f;
    f.org_x = 1.0f;  // the lattice shows texel 2 at pixel 3
    EXPECT_NEAR(mz_shade(&f, &img.src, nullptr, 3.5f, 1.5f).b, 0.5f, 1e-6f);
}

TEST(KernelShade, BorderPreviewTintsZonesThenOutlines)
{
    Image img(8, 8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) img.Set(x, y, 0, 0, 0, 1);
    MZ_Frame f = RepeatFrame(8, 8);
    f.show_borders = 1;
    f.org_x = 0.5f;  // seam through the centre of pixel column 8: weights 0.5, edge distance 0
    const MZ_Color both = mz_shade(&f, &img.src, nullptr, 8.5f, 4.5f);
    // Orange (a = 0.22) first, then cyan (a = 0.9) over it.
    const float keep1 = 1.0f - 0.22f, keep2 = 1.0f - 0.9f;
    EXPECT_NEAR(both.r, (0.0f * keep1 + 1.0f * 0.22f) * keep2 + 0.0f * 0.9f, 1e-6f);
    EXPECT_NEAR(both.b, (0.0f * keep1 + 0.10f * 0.22f) * keep2 + 1.0f * 0.9f, 1e-6f);
    EXPECT_NEAR(both.g, (0.0f * keep1 + 0.55f * 0.22f) * keep2 + 0.9f * 0.9f, 1e-6f);
    // Well inside a tile: untouched.
    ExpectColorEq(mz_shade(&f, &img.src, nullptr, 4.5f, 4.5f), MZ_Color{0, 0, 0, 1}, "inside");
}

TEST(KernelShade, LoneTileScrolledFarAwayHasNoCandidate)
{
    Image img(4, 4);
    img.FillGradient();
    MZ_Frame f = RepeatFrame(4, 4);
    f.rep_x = f.rep_y = 0;
    f.org_x = 1e9f;
    f.org_y = -1e9f;
    ExpectColorEq(mz_shade(&f, &img.src, nullptr, 1.5f, 1.5f), mz_color0(), "far away");
    f.rep_x = 1;  // repeating along x only, the row is still out of reach
    ExpectColorEq(mz_shade(&f, &img.src, nullptr, 1.5f, 1.5f), mz_color0(), "far away row");
}

TEST(KernelShade, TransformsTurnTheTileContent)
{
    // A 4 x 2 source in a 2 x 2 checker of 90-degree turns: the turned copy reads the source
    // transposed and flipped, scaled by the aspect.
    Image img(4, 4);
    img.FillGradient();
    MZ_Frame f = RepeatFrame(4, 4);
    f.filter = MZ_FILTER_NEAREST;
    f.mode = MZ_MODE_CHECKER_90CW;
    // Tile (1, 0) is turned: output (4 + a, b) shows source (b, 4 - a) after swap and flip v.
    for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b) {
            const MZ_Color c = mz_shade(&f, &img.src, nullptr, 4.5f + float(a), 0.5f + float(b));
            ExpectColorEq(c, img.At(b, 3 - a), "turned");
        }
}

// ---- Entry-point bodies ---------------------------------------------------------------------

TEST(KernelEntries, OutOfRangeItemsWriteNothing)
{
    Image img(4, 4);
    img.FillGradient();
    MZ_Frame f = RepeatFrame(4, 4);
    f.num_levels = 2;
    const float sentinel = -7.0f;
    std::vector<float> dst(4 * 4 * 4, sentinel), mips(2 * 2 * 4, sentinel);
    mz_render_item(&f, &img.src, mips.data(), dst.data(), 0, 2, 4, 0);  // x >= out_w
    mz_render_item(&f, &img.src, mips.data(), dst.data(), 0, 2, 0, 2);  // y >= band_h
    for (int level : {0, -1, 2, 5}) mz_mip_item(&f, &img.src, mips.data(), level, 0, 0);
    mz_mip_item(&f, &img.src, mips.data(), 1, 2, 0);  // outside level 1 (2 x 2)
    for (float v : dst) ASSERT_EQ(v, sentinel);
    for (float v : mips) ASSERT_EQ(v, sentinel);

    // In range, the band offset places the row.
    mz_render_item(&f, &img.src, mips.data(), dst.data(), 2, 1, 1, 0);
    EXPECT_NE(dst[(2 * 4 + 1) * 4], sentinel);
}

}  // namespace
