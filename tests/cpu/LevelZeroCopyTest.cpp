// The premultiplied level-0 copy streamed around the cache gives the same floats as the copy
// through the cache and as texel-by-texel reads. The render streams it only on several threads,
// so on a machine with few processors the render tests never take that path; this test does.
#define MZ_SIMD_LANES 4
#define MZ_SIMD_NS level_zero_copy_test
#include "cpu/RenderFrame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace mz::cpu::level_zero_copy_test {
namespace {

// A world of random samples: bytes at 8 and 16 bits, and at float every kind of value the copy
// must carry over (negative, beyond 1, zero alpha).
std::vector<uint8_t> RandomWorld(uint32_t depth, int width, int height, uint64_t& row_bytes)
{
    const int bytes_per_pixel = depth == kDepthArgb8 ? 4 : depth == kDepthArgb16 ? 8 : 16;
    row_bytes = uint64_t(width) * bytes_per_pixel + 12;  // rows padded, as hosts pad them
    std::vector<uint8_t> world(row_bytes * height);
    std::mt19937 random(depth * 7919u + uint32_t(width));
    if (depth == kDepthArgb8 || depth == kDepthArgb16) {
        for (uint8_t& b : world) b = uint8_t(random());
        if (depth == kDepthArgb16)  // 16-bit samples run 0 to 32768
            for (size_t i = 0; i + 1 < world.size(); i += 2) {
                const uint16_t v = uint16_t((world[i] | world[i + 1] << 8) % 32769);
                std::memcpy(&world[i], &v, 2);
            }
    } else {
        std::uniform_real_distribution<float> value(-0.5f, 1.5f);
        for (size_t i = 0; i + 3 < world.size(); i += 4) {
            float v = value(random);
            if (random() % 16 == 0) v = 0.0f;
            std::memcpy(&world[i], &v, 4);
        }
    }
    return world;
}

template <uint32_t D>
void CheckCopy(int src_w, int src_h, int tsx, int tsy, int tsw, int tsh)
{
    uint64_t row_bytes = 0;
    const std::vector<uint8_t> world = RandomWorld(D, src_w, src_h, row_bytes);
    MZ_Frame frame{};
    frame.src_w = src_w;
    frame.src_h = src_h;
    frame.tsx = tsx;
    frame.tsy = tsy;
    const DirectTexels<D> texels(frame, CpuSrc{world.data(), row_bytes, D});
    const size_t floats = size_t(tsw) * 4;
    // Rows on 64-byte boundaries, as the copy's own allocation puts them.
    std::vector<float> through_storage(floats + 16), streamed_storage(floats + 16);
    const auto aligned = [](std::vector<float>& v) {
        return reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(v.data()) + 63) & ~uintptr_t(63));
    };
    float* through = aligned(through_storage);
    float* streamed = aligned(streamed_storage);
    for (int j = 0; j < tsh; ++j) {
        std::memset(through, 0xff, floats * 4);
        std::memset(streamed, 0x7f, floats * 4);
        CopyRow(texels, j, tsw, through, false);
        CopyRow(texels, j, tsw, streamed, true);
#if defined(__SSE2__)
        _mm_sfence();
#endif
        ASSERT_EQ(std::memcmp(through, streamed, floats * 4), 0) << "row " << j;
        for (int i = 0; i < tsw; ++i) {
            float texel[4];
            Store4(texel, texels.Tex0(i, j));
            ASSERT_EQ(std::memcmp(texel, through + size_t(i) * 4, sizeof texel), 0) << "texel " << i << ", row " << j;
        }
    }
}

struct CopyCase {
    const char* name;
    int src_w, src_h, tsx, tsy, tsw, tsh;
};

// Widths around the streamed copy's 512-texel pieces, sources partly beyond the world.
constexpr CopyCase kCases[] = {
    {"one texel", 1, 1, 0, 0, 1, 1},
    {"narrower than a group", 3, 2, 0, 0, 3, 2},
    {"one piece less one", 511, 2, 0, 0, 511, 2},
    {"exactly one piece", 512, 2, 0, 0, 512, 2},
    {"one piece and one", 513, 2, 0, 0, 513, 2},
    {"three pieces and a part", 1600, 2, 0, 0, 1600, 2},
    {"left of the world", 700, 3, -37, 0, 700, 3},
    {"right of the world", 700, 3, 45, 0, 700, 3},
    {"above and below the world", 600, 3, 0, -2, 600, 7},
};

TEST(LevelZeroCopy, StreamedEqualsThroughTheCacheAndEachTexel)
{
    for (const CopyCase& c : kCases) {
        SCOPED_TRACE(c.name);
        CheckCopy<kDepthArgb8>(c.src_w, c.src_h, c.tsx, c.tsy, c.tsw, c.tsh);
        CheckCopy<kDepthArgb16>(c.src_w, c.src_h, c.tsx, c.tsy, c.tsw, c.tsh);
        CheckCopy<kDepthArgbFloat>(c.src_w, c.src_h, c.tsx, c.tsy, c.tsw, c.tsh);
        CheckCopy<kDepthBgraFloat>(c.src_w, c.src_h, c.tsx, c.tsy, c.tsw, c.tsh);
    }
}

}  // namespace
}  // namespace mz::cpu::level_zero_copy_test
