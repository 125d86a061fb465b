// The tile kernel compiled into the CPU renderer, reading level 0 from the host's pixel formats.
#pragma once

#include <bit>
#include <cstring>

#include "cpu/HostBuffer.h"
#include "kernel/TileTypes.h"

namespace mz {

// Straight B, G, R, A of pixel (x, y) of a host buffer; the caller keeps (x, y) inside it.
inline void ReadWorldPixel(const CpuSrc* src, int x, int y, MZ_Color* out)
{
    // 1/255 as the nearest float (0x3B808081): reading multiplies, it never divides.
    constexpr float kInv255 = 1.0f / 255.0f;
    constexpr float kInv32768 = 1.0f / 32768.0f;
    static_assert(std::bit_cast<uint32_t>(kInv255) == 0x3B808081u);
    const uint8_t* row = src->data + uint64_t(y) * src->row_bytes;
    switch (src->depth) {
    case kDepthArgb8: {
        const uint8_t* p = row + uint64_t(x) * 4;
        out->a = float(p[0]) * kInv255;
        out->r = float(p[1]) * kInv255;
        out->g = float(p[2]) * kInv255;
        out->b = float(p[3]) * kInv255;
        break;
    }
    case kDepthArgb16: {
        uint16_t p[4];
        std::memcpy(p, row + uint64_t(x) * 8, sizeof p);
        out->a = float(p[0]) * kInv32768;
        out->r = float(p[1]) * kInv32768;
        out->g = float(p[2]) * kInv32768;
        out->b = float(p[3]) * kInv32768;
        break;
    }
    case kDepthArgbFloat: {
        float p[4];
        std::memcpy(p, row + uint64_t(x) * 16, sizeof p);
        out->a = p[0];
        out->r = p[1];
        out->g = p[2];
        out->b = p[3];
        break;
    }
    default:  // the GPU layout: B, G, R, A float
        std::memcpy(out, row + uint64_t(x) * 16, sizeof *out);
        break;
    }
}

}  // namespace mz

#define MZ_SRC0 const mz::CpuSrc*
inline void mz_world_raw(const MZ_Frame*, const mz::CpuSrc* src, int x, int y, MZ_Color* out)
{
    mz::ReadWorldPixel(src, x, y, out);
}

#include "kernel/TileKernel.h"
