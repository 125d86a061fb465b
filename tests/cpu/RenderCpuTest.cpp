// The CPU frame render: host pixel formats, bands of rows, mip levels, abort and failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cpu/BandClaims.h"
#include "cpu/Bands.h"
#include "cpu/CpuKernel.h"
#include "cpu/RenderCpu.h"
#include "plan/FramePlan.h"
#include "tests/support/LayerValues.h"

namespace {

using mz::test::LayerValues;

// A host buffer of one depth, straight colour, channels in the format's own order.
struct World {
    int w, h;
    uint32_t depth;
    std::vector<uint8_t> bytes;

    World(int width, int height, uint32_t d) : w(width), h(height), depth(d), bytes(size_t(width) * height * Bpp(d)) {}
    static size_t Bpp(uint32_t d) { return d == 8 ? 4 : d == 16 ? 8 : 16; }
    uint8_t* Pixel(int x, int y) { return &bytes[(size_t(y) * w + x) * Bpp(depth)]; }
    mz::CpuSrc Src() const { return {bytes.data(), uint64_t(w) * Bpp(depth), depth}; }
    mz::CpuDst Dst() { return {bytes.data(), uint64_t(w) * Bpp(depth), depth}; }
    float* Floats(int x, int y) { return reinterpret_cast<float*>(Pixel(x, y)); }
};

mz::FramePlan PlanFor(const mz::ParamValues& v, int w, int h)
{
    const PF_LRect layer{0, 0, w, h};
    const PF_LRect out = mz::ExpandOutputRect(v, layer);
    mz::FramePlan plan;
    EXPECT_TRUE(mz::BuildFramePlan(v, layer, layer, out, out, plan));
    return plan;
}

// A float layer (depth 32, A R G B) with a different colour at every pixel.
World GradientLayer32(int w, int h)
{
    World layer(w, h, 32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float* p = layer.Floats(x, y);
            p[0] = 1.0f, p[1] = float(x) / float(w), p[2] = float(y) / float(h), p[3] = float((x * 7 + y) % 13) / 12.0f;
        }
    return layer;
}

TEST(RenderCpu, WritesEachDepthWithItsRoundingAndOrder)
{
    // Colour channels are not clamped by the kernel; the integer formats clamp and round.
    World src(1, 1, 32);
    const float in[4] = {1.0f, 1.7f, -0.2f, 0.5f};  // A R G B
    std::memcpy(src.Pixel(0, 0), in, sizeof in);
    mz::ParamValues v = LayerValues(1, 1);
    v.mode = MZ_MODE_NONE;
    const mz::FramePlan plan = PlanFor(v, 1, 1);

    World out8(1, 1, 8);
    ASSERT_EQ(mz::RenderCPU(plan, src.Src(), out8.Dst(), {}), mz::kRenderDone);
    const uint8_t want8[4] = {255, 255, 0, 128};  // 0.5 * 255 + 0.5 = 128
    EXPECT_EQ(std::memcmp(out8.Pixel(0, 0), want8, 4), 0);

    World out16(1, 1, 16);
    ASSERT_EQ(mz::RenderCPU(plan, src.Src(), out16.Dst(), {}), mz::kRenderDone);
    uint16_t got16[4];
    std::memcpy(got16, out16.Pixel(0, 0), sizeof got16);
    EXPECT_EQ(got16[0], 32768);
    EXPECT_EQ(got16[1], 32768);
    EXPECT_EQ(got16[2], 0);
    EXPECT_EQ(got16[3], 16384);

    World out32(1, 1, 32), out0(1, 1, 0);
    ASSERT_EQ(mz::RenderCPU(plan, src.Src(), out32.Dst(), {}), mz::kRenderDone);
    ASSERT_EQ(mz::RenderCPU(plan, src.Src(), out0.Dst(), {}), mz::kRenderDone);
    const float* f32 = out32.Floats(0, 0);
    const float* f0 = out0.Floats(0, 0);
    EXPECT_EQ(f32[0], 1.0f);
    EXPECT_EQ(f32[1], 1.7f);
    EXPECT_EQ(f32[2], -0.2f);
    EXPECT_EQ(f32[3], 0.5f);
    EXPECT_EQ(f0[0], 0.5f);  // B G R A
    EXPECT_EQ(f0[2], 1.7f);
    EXPECT_EQ(f0[3], 1.0f);
}

TEST(RenderCpu, ReadsEachDepthIntoStraightFloat)
{
    struct Case { uint32_t depth; uint16_t a, r, g, b; float want_r, want_b; };
    const Case cases[] = {
        {8, 255, 255, 0, 0, 1.0f, 0.0f},
        {8, 255, 0, 0, 51, 0.0f, 0.2f},
        {16, 32768, 16384, 0, 65535, 0.5f, 65535.0f / 32768.0f},  // above 1 stays, alpha clamps
        {16, 65535, 32768, 0, 0, 1.0f, 0.0f},
    };
    for (const Case& c : cases) {
        World src(1, 1, c.depth);
        if (c.depth == 8) {
            const uint8_t p[4] = {uint8_t(c.a), uint8_t(c.r), uint8_t(c.g), uint8_t(c.b)};
            std::memcpy(src.Pixel(0, 0), p, 4);
        } else {
            const uint16_t p[4] = {c.a, c.r, c.g, c.b};
            std::memcpy(src.Pixel(0, 0), p, 8);
        }
        mz::ParamValues v = LayerValues(1, 1);
        v.mode = MZ_MODE_NONE;
        World out(1, 1, 32);
        ASSERT_EQ(mz::RenderCPU(PlanFor(v, 1, 1), src.Src(), out.Dst(), {}), mz::kRenderDone);
        const float* f = out.Floats(0, 0);
        EXPECT_EQ(f[0], 1.0f) << "depth " << c.depth;
        EXPECT_FLOAT_EQ(f[1], c.want_r) << "depth " << c.depth;
        EXPECT_FLOAT_EQ(f[3], c.want_b) << "depth " << c.depth;
    }
}

TEST(RenderCpu, WholePixelOffsetReproducesOpaquePixelsAtEveryDepth)
{
    const int w = 37, h = 23, dx = 5, dy = -9;
    for (uint32_t depth : {8u, 16u, 32u}) {
        World src(w, h, depth), out(w, h, depth);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint8_t* p = src.Pixel(x, y);
                const int v[3] = {(x * 37) % 256, (y * 91) % 256, (x * y) % 256};
                if (depth == 8) {
                    p[0] = 255, p[1] = uint8_t(v[0]), p[2] = uint8_t(v[1]), p[3] = uint8_t(v[2]);
                } else if (depth == 16) {
                    const uint16_t q[4] = {32768, uint16_t(v[0] * 128), uint16_t(v[1] * 128), uint16_t(v[2] * 128)};
                    std::memcpy(p, q, 8);
                } else {
                    const float q[4] = {1.0f, float(v[0]) / 255.0f, float(v[1]) / 7.0f, float(v[2]) / 3.0f - 40.5f};
                    std::memcpy(p, q, 16);
                }
            }
        mz::ParamValues v = LayerValues(w, h);
        v.shift_x += dx;
        v.shift_y += dy;
        ASSERT_EQ(mz::RenderCPU(PlanFor(v, w, h), src.Src(), out.Dst(), {}), mz::kRenderDone);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const int sx = ((x - dx) % w + w) % w, sy = ((y - dy) % h + h) % h;
                ASSERT_EQ(std::memcmp(out.Pixel(x, y), src.Pixel(sx, sy), World::Bpp(depth)), 0)
                    << "depth " << depth << " at " << x << "," << y;
            }
    }
}

TEST(RenderCpu, Depth32AndGpuLayoutGiveTheSameFloats)
{
    const int w = 29, h = 31;
    World src32 = GradientLayer32(w, h);
    World src0(w, h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float* p = src32.Floats(x, y);
            float* q = src0.Floats(x, y);
            q[0] = p[3], q[1] = p[2], q[2] = p[1], q[3] = p[0];
        }
    mz::ParamValues v = LayerValues(w, h);
    v.mode = MZ_MODE_UNFOLD;
    v.tile_scale = 35;
    v.feather = 6;
    v.roughness = 40;
    const mz::FramePlan plan = PlanFor(v, w, h);
    ASSERT_GE(plan.frame.num_levels, 2);
    World out32(w, h, 32), out0(w, h, 0);
    ASSERT_EQ(mz::RenderCPU(plan, src32.Src(), out32.Dst(), {}), mz::kRenderDone);
    ASSERT_EQ(mz::RenderCPU(plan, src0.Src(), out0.Dst(), {}), mz::kRenderDone);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float* a = out32.Floats(x, y);
            const float* b = out0.Floats(x, y);
            ASSERT_TRUE(a[0] == b[3] && a[1] == b[2] && a[2] == b[1] && a[3] == b[0]) << x << "," << y;
        }
}

TEST(RenderCpu, BandsCoverEveryRowOnce)
{
    // 1000 x 700 splits into bands of 8 rows, then 87 bands of one row; every pixel must match
    // a pixel-by-pixel evaluation of the kernel.
    const int w = 1000, h = 700;
    World src = GradientLayer32(64, 48);
    mz::ParamValues v = LayerValues(64, 48);
    v.mode = MZ_MODE_CHECKER_180;
    v.tile_scale = 50;
    v.brick = 30;
    const PF_LRect layer{0, 0, 64, 48}, out_rect{-300, -200, w - 300, h - 200};
    mz::FramePlan plan;
    ASSERT_TRUE(mz::BuildFramePlan(v, layer, layer, out_rect, out_rect, plan));
    World out(w, h, 32);
    ASSERT_EQ(mz::RenderCPU(plan, src.Src(), out.Dst(), {}), mz::kRenderDone);

    std::vector<float> mips(size_t(plan.mip_texels) * 4);
    const mz::CpuSrc s = src.Src();
    ASSERT_TRUE(mz::BuildMipsCPU(plan.frame, s, mips.data(), {}));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const MZ_Color c = mz_shade(&plan.frame, &s, mips.empty() ? nullptr : mips.data(),
                                        float(plan.frame.out_x0 + x) + 0.5f, float(plan.frame.out_y0 + y) + 0.5f);
            const float* p = out.Floats(x, y);
            ASSERT_TRUE(p[0] == c.a && p[1] == c.r && p[2] == c.g && p[3] == c.b) << x << "," << y;
        }
}

// Bands follow each other from row 0 to the last without a gap or an overlap; the wide ones
// come first, and the frame ends in short bands (one row unless asked) when it is tall enough
// for a tail.
TEST(RenderCpu, BandsSplitTheRowsInOrderAndEndInShortBands)
{
    const struct {
        int height, rows, tail_rows;
        int count, short_count;  // bands, and how many of the last are tail_rows rows
        int short_band;          // rows of the last wide band when it is shorter, else 0
    } cases[] = {
        {1080, 4, 1, 238 + 128, 128, 0},   // 952 rows in bands of 4, then 128 of 1
        {2160, 2, 1, 1016 + 128, 128, 0},  // the tail at most 128 rows
        {700, 8, 1, 77 + 87, 87, 5},       // an eighth of 700 as the tail; 613 rows in 76 bands of 8 and one of 5
        {64, 4, 1, 14 + 8, 8, 0},          // exactly 16 bands: a tail of an eighth
        {63, 4, 1, 16, 0, 3},              // fewer than 16 bands: no tail
        {10, 1, 1, 10, 0, 0},              // bands of one row have no tail
        {30, 204, 1, 1, 0, 30},            // a frame shorter than a band is one band
        {0, 4, 1, 0, 0, 0},
        {1080, 16, 4, 60 + 32, 32, 8},     // 952 rows in 59 bands of 16 and one of 8, then 32 of 4
        {700, 16, 4, 39 + 21, 21, 8},      // the tail's 87 rows cut to 84, whole bands of 4
        {300, 16, 16, 19, 0, 12},          // tail bands as tall as the others: no tail
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.height) + " rows in bands of " + std::to_string(c.rows) + " and " +
                     std::to_string(c.tail_rows));
        const mz::cpu::Bands bands(c.height, c.rows, c.tail_rows);
        ASSERT_EQ(bands.count, c.count);
        EXPECT_EQ(bands.First(0), 0);
        EXPECT_EQ(bands.First(bands.count), c.height);
        for (int b = 0; b < bands.count; ++b) {
            const int n = bands.First(b + 1) - bands.First(b);
            ASSERT_GE(n, 1) << "band " << b;
            ASSERT_LE(n, c.rows) << "band " << b;
            const int wide = bands.count - c.short_count;
            if (b >= wide) EXPECT_EQ(n, c.tail_rows) << "band " << b;
            else if (b == wide - 1 && c.short_band) EXPECT_EQ(n, c.short_band) << "band " << b;
            else EXPECT_EQ(n, c.rows) << "band " << b;
        }
    }
}

// Each run is a stretch of consecutive bands taken from its top by its owner; a thief takes
// the bottom band of the run with the most left, and goes on up the same run until it is empty.
TEST(RenderCpu, BandClaimsSplitTheBandsIntoRunsAndThievesTakeFromTheFullest)
{
    const struct {
        int count, runs;
        std::vector<int> run_sizes;  // as split
    } cases[] = {
        {540, 13, {41, 42, 41, 42, 41, 42, 41, 42, 41, 42, 41, 42, 42}},
        {10, 4, {2, 3, 2, 3}},
        {3, 8, {1, 1, 1}},  // no more runs than bands
        {1, 1, {1}},
        {0, 4, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " bands in " + std::to_string(c.runs) + " runs");
        mz::cpu::BandClaims owners(c.count, c.runs);
        ASSERT_EQ(owners.Runs(), std::max<int>(int(c.run_sizes.size()), 1));
        int next = 0;
        for (int r = 0; r < owners.Runs(); ++r) {
            const int size = c.run_sizes.empty() ? 0 : c.run_sizes[size_t(r)];
            for (int k = 0; k < size; ++k) ASSERT_EQ(owners.TakeFront(r), next++) << "run " << r;
            EXPECT_EQ(owners.TakeFront(r), -1) << "run " << r;
        }
        EXPECT_EQ(next, c.count);
        int from = -1;
        EXPECT_EQ(owners.TakeBack(&from), -1);

        // Thieves alone: the fullest run first (the first of equals), bottom up.
        mz::cpu::BandClaims thieves(c.count, c.runs);
        std::vector<int> taken;
        from = -1;
        for (int b; (b = thieves.TakeBack(&from)) >= 0;) taken.push_back(b);
        std::vector<int> expected;
        std::vector<int> left = c.run_sizes, first(left.size());
        for (size_t r = 1; r < first.size(); ++r) first[r] = first[r - 1] + c.run_sizes[r - 1];
        for (;;) {
            const auto most = std::max_element(left.begin(), left.end());
            if (most == left.end() || *most == 0) break;
            const size_t r = size_t(most - left.begin());
            for (; left[r] > 0; --left[r]) expected.push_back(first[r] + left[r] - 1);
        }
        EXPECT_EQ(taken, expected);
    }
}

// Owners and thieves at once on as many threads as runs: every band is taken exactly once.
TEST(RenderCpu, BandClaimsTakeEveryBandOnceAcrossThreads)
{
    for (const int runs : {2, 5, 13}) {
        SCOPED_TRACE(std::to_string(runs) + " runs");
        constexpr int kBands = 4000;
        mz::cpu::BandClaims claims(kBands, runs);
        std::vector<std::vector<int>> taken(static_cast<size_t>(runs));
        std::vector<std::thread> threads;
        for (int r = 0; r < runs; ++r)
            threads.emplace_back([&, r] {
                // Run 0's owner starts late, so that thieves take from its run as it works.
                if (r == 0) std::this_thread::yield();
                int from = -1;
                for (int b; (b = claims.TakeFront(r)) >= 0;) taken[size_t(r)].push_back(b);
                for (int b; (b = claims.TakeBack(&from)) >= 0;) taken[size_t(r)].push_back(b);
            });
        for (std::thread& t : threads) t.join();
        std::vector<int> times(kBands);
        for (const auto& list : taken)
            for (int b : list) ++times[size_t(b)];
        for (int b = 0; b < kBands; ++b) ASSERT_EQ(times[size_t(b)], 1) << "band " << b;
    }
}

TEST(RenderCpu, MipLevelsAreBoxAveragesOfPremultipliedTexels)
{
    // An independent double-precision pyramid of an odd-sized source.
    const int w = 13, h = 7;
    World src = GradientLayer32(w, h);
    mz::ParamValues v = LayerValues(w, h);
    v.tile_scale = 10;
    const mz::FramePlan plan = PlanFor(v, w, h);
    ASSERT_GE(plan.frame.num_levels, 3);
    std::vector<float> mips(size_t(plan.mip_texels) * 4, -1.0f);
    ASSERT_TRUE(mz::BuildMipsCPU(plan.frame, src.Src(), mips.data(), {}));

    std::vector<double> level(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float* p = src.Floats(x, y);
            double* q = &level[(size_t(y) * w + x) * 4];
            q[0] = p[3] * p[0], q[1] = p[2] * p[0], q[2] = p[1] * p[0], q[3] = p[0];
        }
    int lw = w, lh = h;
    size_t off = 0;
    for (int k = 1; k < plan.frame.num_levels; ++k) {
        const int nw = (lw + 1) / 2, nh = (lh + 1) / 2;
        std::vector<double> next(size_t(nw) * nh * 4, 0.0);
        for (int y = 0; y < nh; ++y)
            for (int x = 0; x < nw; ++x) {
                int n = 0;
                for (int yy = 2 * y; yy < std::min(2 * y + 2, lh); ++yy)
                    for (int xx = 2 * x; xx < std::min(2 * x + 2, lw); ++xx, ++n)
                        for (int c = 0; c < 4; ++c) next[(size_t(y) * nw + x) * 4 + c] += level[(size_t(yy) * lw + xx) * 4 + c];
                for (int c = 0; c < 4; ++c) {
                    const double want = next[(size_t(y) * nw + x) * 4 + c] / n;
                    next[(size_t(y) * nw + x) * 4 + c] = want;
                    EXPECT_NEAR(mips[(off + size_t(y) * nw + x) * 4 + c], want, 1e-6) << "level " << k;
                }
            }
        off += size_t(nw) * nh;
        level.swap(next);
        lw = nw, lh = nh;
    }
    EXPECT_EQ(int64_t(off), plan.mip_texels);
}

TEST(RenderCpu, AbortDuringMipsLeavesTheOutputUntouched)
{
    const int w = 300, h = 200;
    World src = GradientLayer32(w, h);
    mz::ParamValues v = LayerValues(w, h);
    v.tile_scale = 5;
    const mz::FramePlan plan = PlanFor(v, w, h);
    ASSERT_GE(plan.frame.num_levels, 2);
    World out(w, h, 8);
    std::memset(out.bytes.data(), 0xA5, out.bytes.size());
    EXPECT_EQ(mz::RenderCPU(plan, src.Src(), out.Dst(), [] { return true; }), mz::kRenderAborted);
    for (uint8_t b : out.bytes) ASSERT_EQ(b, 0xA5);
}

TEST(RenderCpu, AbortDuringShadingStops)
{
    const int w = 64, h = 20000;  // bands of 512 rows: 40 of them
    World src = GradientLayer32(w, h);
    const mz::FramePlan plan = PlanFor(LayerValues(w, h), w, h);
    ASSERT_EQ(plan.frame.num_levels, 1);
    World out(w, h, 8);
    std::memset(out.bytes.data(), 0xA5, out.bytes.size());
    EXPECT_EQ(mz::RenderCPU(plan, src.Src(), out.Dst(), [] { return true; }), mz::kRenderAborted);
    // The last band is claimed long after the stop, which the caller sees before its first claim.
    EXPECT_EQ(out.Pixel(w - 1, h - 1)[0], 0xA5);
}

TEST(RenderCpu, UnrepresentableMipBufferFailsWithoutWriting)
{
    const int w = 16, h = 16;
    World src = GradientLayer32(w, h);
    mz::ParamValues v = LayerValues(w, h);
    v.tile_scale = 10;
    mz::FramePlan plan = PlanFor(v, w, h);
    ASSERT_GE(plan.frame.num_levels, 2);
    plan.mip_texels = int64_t(1) << 62;
    World out(w, h, 8);
    std::memset(out.bytes.data(), 0xA5, out.bytes.size());
    EXPECT_EQ(mz::RenderCPU(plan, src.Src(), out.Dst(), {}), mz::kRenderFailed);
    for (uint8_t b : out.bytes) ASSERT_EQ(b, 0xA5);
}

// A bricked Repeat lattice with horizontal spacing and hard seams: the row below is shifted by
// b x (Tw + Gx), not b x Tw, and has gaps. A filter tap beyond a tile's bottom edge must read the
// tile's own edge texel, never a wrapped texel of another place: where the tile sits over a gap
// of the row below, the seam pixels must show only the tile's own bottom rows.
class BrickSpacingSeam : public ::testing::TestWithParam<bool> {};

TEST_P(BrickSpacingSeam, ReadsOnlyTheTilesThatMeet)
{
    const bool columns = GetParam();  // the same lattice transposed: bricks along columns
    const int along = 40, across = 20;  // source extent along the brick rows and across them
    const int w = columns ? across : along, h = columns ? along : across;
    // Marked edge: the source row (column) that starts each tile across the seam is B = 1;
    // every other texel has B = 0. Only the tile below may bring B into the seam.
    World src(w, h, 32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float* p = src.Floats(x, y);
            p[0] = 1.0f, p[1] = 0.5f, p[2] = 0.5f, p[3] = (columns ? x : y) == 0 ? 1.0f : 0.0f;
        }
    mz::ParamValues v = LayerValues(w, h);
    v.sampling = 1;        // bilinear
    v.tile_scale = 75;     // tiles 30 x 15: seams fall between texel centres
    v.brick = 50;
    v.brick_dir = columns ? 1 : 0;
    (columns ? v.spacing_y : v.spacing_x) = 10;
    // Seams across the rows at 2.75 + 15 k: pixel centres 0.25 px above a seam.
    (columns ? v.shift_x : v.shift_y) = 10.25;
    v.expand_r = v.expand_b = 80;
    const mz::FramePlan plan = PlanFor(v, w, h);
    const MZ_Frame& f = plan.frame;
    EXPECT_EQ(columns ? f.addr_u : f.addr_v, MZ_ADDR_CLAMP);
    EXPECT_EQ(f.shear_u, 0.0f);
    EXPECT_EQ(f.shear_v, 0.0f);
    ASSERT_EQ(f.transposed, columns ? 1 : 0);

    World out(f.out_w, f.out_h, 32);
    ASSERT_EQ(mz::RenderCPU(plan, src.Src(), out.Dst(), {}), mz::kRenderDone);

    // Canonical lattice geometry from the record: rows along canonical x.
    auto frac = [](double a, double p) { return a - std::floor(a / p) * p; };
    int over_gap = 0, over_tile = 0;
    for (int y = 0; y < f.out_h; ++y)
        for (int x = 0; x < f.out_w; ++x) {
            const double cx = (columns ? f.out_y0 + y : f.out_x0 + x) + 0.5 - f.org_x;
            const double cy = (columns ? f.out_x0 + x : f.out_y0 + y) + 0.5 - f.org_y;
            const double ly = frac(cy, f.per_y);
            if (std::fabs(ly - 14.75) > 1e-3) continue;  // seam rows only
            const double row = std::floor(cy / f.per_y);
            const double u_top = frac(cx - row * f.stagger * f.per_x, f.per_x);
            const double u_below = frac(cx - (row + 1) * f.stagger * f.per_x, f.per_x);
            if (u_top < 1 || u_top > f.tile_w - 1) continue;  // inside the upper tile
            const float* p = out.Floats(x, y);
            if (u_below > f.tile_w + 1 && u_below < f.per_x - 1) {
                ++over_gap;  // nothing below: the upper tile's own bottom rows only
                EXPECT_EQ(p[3], 0.0f) << "wrapped into another place at " << x << "," << y;
                EXPECT_NEAR(p[0], 0.75f, 1e-6f);  // its coverage of the pixel
            } else if (u_below > 1 && u_below < f.tile_w - 1) {
                ++over_tile;  // the tile below brings its marked top row
                EXPECT_GT(p[3], 0.0f) << x << "," << y;
            }
        }
    EXPECT_GT(over_gap, 4);
    EXPECT_GT(over_tile, 4);
}

INSTANTIATE_TEST_SUITE_P(BothDirections, BrickSpacingSeam, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Columns" : "Rows"; });

}  // namespace
