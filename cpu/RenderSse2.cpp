// The CPU frame render compiled for SSE2, four floats per register: the floor every x86-64 processor runs.
#define MZ_SIMD_LANES 4
#define MZ_SIMD_NS sse2
#include "cpu/RenderWidths.h"
#include "cpu/RenderFrame.h"
