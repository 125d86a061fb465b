// The CPU frame render compiled for AVX-512, sixteen floats per register.
#define MZ_SIMD_LANES 16
#define MZ_SIMD_NS avx512
#include "cpu/RenderWidths.h"
#include "cpu/RenderFrame.h"
