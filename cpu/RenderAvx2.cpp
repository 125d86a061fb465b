// The CPU frame render compiled for AVX2, eight floats per register.
#define MZ_SIMD_LANES 8
#define MZ_SIMD_NS avx2
#include "cpu/RenderWidths.h"
#include "cpu/RenderFrame.h"
