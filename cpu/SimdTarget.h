// Compiles the code between MZ_SIMD_BEGIN and MZ_SIMD_END for the vector width MZ_SIMD_LANES
// names (4 SSE2, 8 AVX2, 16 AVX-512), without a compiler flag for the whole file: only the
// functions defined in between use the wider instructions, so the standard library's and the
// kernel's functions that several widths share stay runnable on every processor. Nothing but
// the width is enabled: no fused multiply-add is ever formed (contraction is off), so every lane
// rounds as the kernel does.
#pragma once

#if !defined(MZ_SIMD_LANES) || !defined(MZ_SIMD_NS)
#error "define MZ_SIMD_LANES (4, 8 or 16) and MZ_SIMD_NS before including the per-width renderer"
#endif

#if MZ_SIMD_LANES == 4
#define MZ_SIMD_BEGIN
#define MZ_SIMD_END
#elif MZ_SIMD_LANES == 8 && defined(__clang__)
#define MZ_SIMD_BEGIN _Pragma("clang attribute push(__attribute__((target(\"avx2\"))), apply_to = function)")
#define MZ_SIMD_END _Pragma("clang attribute pop")
#elif MZ_SIMD_LANES == 8
#define MZ_SIMD_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2\")")
#define MZ_SIMD_END _Pragma("GCC pop_options")
#elif MZ_SIMD_LANES == 16 && defined(__clang__)
#define MZ_SIMD_BEGIN \
    _Pragma("clang attribute push(__attribute__((target(\"avx2,avx512f,avx512bw,avx512dq,avx512vl\"))), apply_to = function)")
#define MZ_SIMD_END _Pragma("clang attribute pop")
#elif MZ_SIMD_LANES == 16
#define MZ_SIMD_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,avx512f,avx512bw,avx512dq,avx512vl\")")
#define MZ_SIMD_END _Pragma("GCC pop_options")
#else
#error "MZ_SIMD_LANES must be 4, 8 or 16"
#endif
