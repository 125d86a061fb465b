// Four-lane float colour (B, G, R, A) for the CPU shader: each lane does what the kernel does to
// one channel, with the same IEEE operations, so results match the kernel's bit for bit.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Small functions of the pixel loops, which the compiler's size limits would otherwise keep
// out of line.
#define MZ_HOT [[gnu::always_inline]] inline

namespace mz::cpu {

typedef float V4 __attribute__((vector_size(16)));
typedef int32_t I4 __attribute__((vector_size(16)));

MZ_HOT V4 Splat(float x) { return V4{x, x, x, x}; }
MZ_HOT V4 Zero4() { return V4{0.0f, 0.0f, 0.0f, 0.0f}; }

MZ_HOT V4 Load4(const float* p)
{
    V4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

MZ_HOT void Store4(float* p, V4 v) { std::memcpy(p, &v, sizeof v); }

MZ_HOT V4 Select(I4 mask, V4 a, V4 b)
{
    return V4(((I4)a & mask) | ((I4)b & ~mask));
}

// a < b ? a : b and a > b ? a : b, lane by lane: the kernel's fminf and fmaxf whenever b is
// never NaN (a NaN `a` gives b either way), which is every use below.
MZ_HOT V4 MinB(V4 a, V4 b)
{
#if defined(__SSE2__)
    return V4(_mm_min_ps(__m128(a), __m128(b)));
#else
    return Select(I4(a < b), a, b);
#endif
}

MZ_HOT V4 MaxB(V4 a, V4 b)
{
#if defined(__SSE2__)
    return V4(_mm_max_ps(__m128(a), __m128(b)));
#else
    return Select(I4(a > b), a, b);
#endif
}

// NaN lanes become +0.
MZ_HOT V4 NanToZero(V4 v) { return V4((I4)v & I4(v == v)); }

// Lane 3 (alpha) in every lane.
MZ_HOT V4 Broadcast3(V4 v)
{
#if defined(__SSE2__)
    return V4(_mm_shuffle_ps(__m128(v), __m128(v), _MM_SHUFFLE(3, 3, 3, 3)));
#else
    return Splat(v[3]);
#endif
}

// B, G, R of `v` with A from `a`.
MZ_HOT V4 WithAlpha(V4 v, float a)
{
    v[3] = a;
    return v;
}

MZ_HOT I4 SplatI(int32_t x) { return I4{x, x, x, x}; }

// Every lane of a comparison's mask true.
MZ_HOT bool AllOf(I4 m)
{
#if defined(__SSE2__)
    return _mm_movemask_ps(__m128(m)) == 0xF;
#else
    return (m[0] & m[1] & m[2] & m[3]) != 0;
#endif
}

// (int)floorf(v) in each lane, for |v| < 2^23; `ok` lanes are those where that holds.
MZ_HOT I4 FloorToInt(V4 v, I4* ok)
{
    *ok = I4(V4(I4(v) & SplatI(0x7FFFFFFF)) < Splat(8388608.0f));  // NaN lanes fail too
    const I4 t = __builtin_convertvector(V4(I4(v) & *ok), I4);
    return t + I4(__builtin_convertvector(t, V4) > v);  // a true lane is -1
}

// floorf of one float, exactly: the truncation stepped down where it rounded up. From 2^23 on
// every float is an integer already, and NaN and the infinities are their own floor; a zero
// keeps its sign. Without SSE4.1 the compiler's own inline floorf is three times as long.
MZ_HOT float Floor1(float x)
{
    if (!(x > -8388608.0f && x < 8388608.0f)) return x;
    const float t = float(int(x));
    return t > x ? t - 1.0f : (x == 0.0f ? x : t);
}

// floorf in each lane where |v| < 2^23 (`ok` lanes), and that floor as an integer in *i. A
// zero keeps its sign, as floorf's does.
MZ_HOT V4 FloorF(V4 v, I4* ok, I4* i)
{
    *i = FloorToInt(v, ok);
    return Select(I4(v == Zero4()), v, __builtin_convertvector(*i, V4));
}

// Four colours to four channels and back: lanes of c[k] become lane k of each result.
MZ_HOT void Transpose(const V4 c[4], V4 out[4])
{
#if defined(__SSE2__)
    __m128 r0 = __m128(c[0]), r1 = __m128(c[1]), r2 = __m128(c[2]), r3 = __m128(c[3]);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    out[0] = V4(r0), out[1] = V4(r1), out[2] = V4(r2), out[3] = V4(r3);
#else
    for (int ch = 0; ch < 4; ++ch) out[ch] = V4{c[0][ch], c[1][ch], c[2][ch], c[3][ch]};
#endif
}

// Lanes 0 and 2 of a then of b into *even, lanes 1 and 3 of a then of b into *odd.
MZ_HOT void Deinterleave(V4 a, V4 b, V4* even, V4* odd)
{
#if defined(__SSE2__)
    *even = V4(_mm_shuffle_ps(__m128(a), __m128(b), _MM_SHUFFLE(2, 0, 2, 0)));
    *odd = V4(_mm_shuffle_ps(__m128(a), __m128(b), _MM_SHUFFLE(3, 1, 3, 1)));
#else
    *even = V4{a[0], a[2], b[0], b[2]};
    *odd = V4{a[1], a[3], b[1], b[3]};
#endif
}

// Lanes in the opposite order: A, R, G, B from B, G, R, A and back.
MZ_HOT V4 Reverse(V4 v)
{
#if defined(__SSE2__)
    return V4(_mm_shuffle_ps(__m128(v), __m128(v), _MM_SHUFFLE(0, 1, 2, 3)));
#else
    return V4{v[3], v[2], v[1], v[0]};
#endif
}

}  // namespace mz::cpu
