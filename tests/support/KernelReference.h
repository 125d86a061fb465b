// The kernel's own per-pixel functions run pixel by pixel on the CPU: the reference that the
// CPU frame render must match byte for byte, written out in each host format.
#pragma once

#include <algorithm>
#include <limits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cpu/CpuKernel.h"
#include "plan/FramePlan.h"

namespace mz::test {

inline size_t Bpp(uint32_t depth) { return depth == 8 ? 4 : depth == 16 ? 8 : 16; }

// A layer in one format: every pixel different, with clear, half-clear and ramped alpha, at
// 16 bits stored values that read above 1, and in the float formats colour beyond 0..1,
// negative zero and NaN, so premultiplying and its undoing meet every case.
inline std::vector<uint8_t> Layer(int w, int h, uint32_t depth)
{
    std::vector<uint8_t> bytes(size_t(w) * h * Bpp(depth));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float a = 1.0f;
            if ((x * 3 + y * 5) % 17 == 0) a = 0.0f;
            else if (y >= h - 5) a = float(h - 1 - y) / 5.0f;
            else if ((x + y) % 11 == 0) a = 0.5f;
            float c[4] = {a, float(x) / float(std::max(w - 1, 1)), float(y) / float(std::max(h - 1, 1)), ((x / 3 + y / 2) % 2) ? 0.85f : 0.1f};
            uint8_t* p = &bytes[(size_t(y) * w + x) * Bpp(depth)];
            if (depth == 8) {
                for (int k = 0; k < 4; ++k) p[k] = uint8_t(c[k] * 255.0f + 0.5f);
            } else if (depth == 16) {
                for (int k = 0; k < 4; ++k) {
                    uint16_t v = uint16_t(std::min(c[k] * 32768.0f + 0.5f, 65535.0f));
                    // Stored values above 32768 read above 1: alpha is clamped, colour is not.
                    if ((x * 13 + y * 3 + k) % 19 == 0) v = uint16_t(40000 + 6000 * k);
                    std::memcpy(p + 2 * k, &v, 2);
                }
            } else {
                if ((x * 7 + y) % 23 == 0) c[1] = 1.75f;
                if ((x + y * 3) % 29 == 0) c[2] = -0.25f;
                if ((x * 5 + y * 9) % 31 == 0) c[3] = -0.0f;
                if ((x * 11 + y) % 37 == 0) c[1] = std::numeric_limits<float>::quiet_NaN();
                if (depth == 0) std::swap(c[0], c[3]), std::swap(c[1], c[2]);  // B G R A
                std::memcpy(p, c, 16);
            }
        }
    return bytes;
}

// The output format as the renderer has always written it: integers clamped below at 0 (NaN
// too) and rounded half up.
template <typename T>
T QuantizeReference(float v, float one)
{
    if (!(v >= 0.0f)) return 0;
    return T(std::min(v, 1.0f) * one + 0.5f);
}

inline void WriteReference(uint8_t* p, uint32_t depth, const MZ_Color& c)
{
    if (depth == 8) {
        const uint8_t q[4] = {QuantizeReference<uint8_t>(c.a, 255.0f), QuantizeReference<uint8_t>(c.r, 255.0f),
                              QuantizeReference<uint8_t>(c.g, 255.0f), QuantizeReference<uint8_t>(c.b, 255.0f)};
        std::memcpy(p, q, 4);
    } else if (depth == 16) {
        const uint16_t q[4] = {QuantizeReference<uint16_t>(c.a, 32768.0f), QuantizeReference<uint16_t>(c.r, 32768.0f),
                               QuantizeReference<uint16_t>(c.g, 32768.0f), QuantizeReference<uint16_t>(c.b, 32768.0f)};
        std::memcpy(p, q, 8);
    } else if (depth == 32) {
        const float q[4] = {c.a, c.r, c.g, c.b};
        std::memcpy(p, q, 16);
    } else {
        std::memcpy(p, &c, 16);
    }
}

// Mip levels 1 and up as the kernel's mz_mip_texel builds them, into mips.
inline void ReferenceMips(const MZ_Frame* f, const CpuSrc& src, float* mips)
{
    for (int k = 1; k < f->num_levels; ++k) {
        int w, h;
        mz_level_size(f, k, &w, &h);
        const mz_i64 off = mz_level_off(f, k);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const MZ_Color c = mz_mip_texel(f, &src, mips, k, x, y);
                std::memcpy(&mips[size_t(off + mz_i64(y) * w + x) * 4], &c, sizeof c);
            }
    }
}

// The frame pixel by pixel through mz_shade, over mip levels built by ReferenceMips.
inline std::vector<MZ_Color> ShadeReference(const FramePlan& plan, const CpuSrc& src, const float* mips)
{
    const MZ_Frame* f = &plan.frame;
    std::vector<MZ_Color> out;
    out.reserve(size_t(f->out_w) * size_t(f->out_h));
    for (int y = 0; y < f->out_h; ++y)
        for (int x = 0; x < f->out_w; ++x)
            out.push_back(mz_shade(f, &src, mips, float(f->out_x0 + x) + 0.5f, float(f->out_y0 + y) + 0.5f));
    return out;
}

inline std::vector<MZ_Color> ShadeReference(const FramePlan& plan, const CpuSrc& src)
{
    std::vector<float> mips(size_t(std::max<int64_t>(plan.mip_texels, 1)) * 4);
    ReferenceMips(&plan.frame, src, mips.data());
    return ShadeReference(plan, src, mips.data());
}

// Colours of out_w by out_h pixels written into rows of row_bytes; the bytes beyond each row's
// pixels are left as they are.
inline void WriteReference(const std::vector<MZ_Color>& colors, int out_w, uint32_t depth, uint8_t* rows,
                           size_t row_bytes)
{
    for (size_t i = 0; i < colors.size(); ++i)
        WriteReference(rows + (i / size_t(out_w)) * row_bytes + (i % size_t(out_w)) * Bpp(depth), depth, colors[i]);
}

}  // namespace mz::test
