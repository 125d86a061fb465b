// The tile kernel as embedded device programs: OpenCL C text and CUDA PTX, generated at build time.
#pragma once

#include <cstddef>

namespace mz {

// TileTypes followed by TileKernel; compile with exactly kOpenClProgramSize bytes.
extern const char kOpenClProgram[];
extern const size_t kOpenClProgramSize;

// PTX for sm_50 (ISA 4.2, 64-bit addresses); NUL-terminated, the size excludes the terminator.
extern const char kCudaPtx[];
extern const size_t kCudaPtxSize;

}  // namespace mz
