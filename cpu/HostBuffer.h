// Host pixel buffers as the CPU renderer reads and writes them: data, row pitch, pixel format.
#pragma once

#include <cstdint>

namespace mz {

// Pixel format codes. The host's worlds are ARGB at 8 bits (0..255), 16 bits (0..32768) or
// 32-bit float; the GPU's layout, which the CPU fallback reads and writes through host copies,
// is BGRA float. All straight colour.
enum PixelDepth : uint32_t {
    kDepthBgraFloat = 0,
    kDepthArgb8 = 8,
    kDepthArgb16 = 16,
    kDepthArgbFloat = 32,
};

struct CpuSrc {
    const uint8_t* data = nullptr;
    uint64_t row_bytes = 0;
    uint32_t depth = kDepthBgraFloat;  // a PixelDepth; unknown codes read as BGRA float
};

struct CpuDst {
    uint8_t* data = nullptr;
    uint64_t row_bytes = 0;
    uint32_t depth = kDepthBgraFloat;
};

}  // namespace mz
