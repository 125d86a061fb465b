// The tile kernel's shading and sampling for the CPU, specialised by source format at compile
// time. A colour is four SIMD lanes; along runs of pixels that one tile covers, the positions,
// floors and filter weights of four pixels share the lanes of one register instead. Every
// operation is the kernel's, in its order, per lane.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "cpu/Color4.h"
#include "cpu/CpuKernel.h"
#include "cpu/SimdTarget.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

MZ_SIMD_BEGIN
namespace mz::cpu::MZ_SIMD_NS {

// The colours of kGroup pixels side by side in one register of this width: pixel m in lanes
// 4m .. 4m + 3, B, G, R, A. Each lane does what the kernel does to its pixel's channel.
constexpr int kLanes = MZ_SIMD_LANES;
constexpr int kGroup = kLanes / 4;
typedef float VC __attribute__((vector_size(kLanes * 4)));
typedef int32_t IC __attribute__((vector_size(kLanes * 4)));

// x in every lane of a float or integer vector: x - 0 is x for every float, -0 included.
template <class V, class T>
MZ_HOT V SplatT(T x)
{
    if constexpr (T(0.5) != T(0)) return x - V{};
    else return V{} + x;
}

// Lane l holds pixel l / 4 of the group.
MZ_HOT IC GroupPixel()
{
#if MZ_SIMD_LANES == 16
    return IC{0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3};
#elif MZ_SIMD_LANES == 8
    return IC{0, 0, 0, 0, 1, 1, 1, 1};
#else
    return IC{0, 0, 0, 0};
#endif
}

template <class VF, class VI>
MZ_HOT VF SelectT(VI mask, VF a, VF b)
{
    return VF(((VI)a & mask) | ((VI)b & ~mask));
}

// a < b ? a : b and a > b ? a : b lane by lane, as MinB and MaxB.
MZ_HOT VC MinC(VC a, VC b)
{
#if MZ_SIMD_LANES == 16
    // The masked form with every lane set is the plain one; it names no undefined source.
    return VC(_mm512_mask_min_ps(__m512(a), __mmask16(0xFFFF), __m512(a), __m512(b)));
#elif MZ_SIMD_LANES == 8
    return VC(_mm256_min_ps(__m256(a), __m256(b)));
#else
    return MinB(a, b);
#endif
}

MZ_HOT VC MaxC(VC a, VC b)
{
#if MZ_SIMD_LANES == 16
    return VC(_mm512_mask_max_ps(__m512(a), __mmask16(0xFFFF), __m512(a), __m512(b)));
#elif MZ_SIMD_LANES == 8
    return VC(_mm256_max_ps(__m256(a), __m256(b)));
#else
    return MaxB(a, b);
#endif
}

// Every lane of a comparison's mask true, or any.
MZ_HOT bool AllOfC(IC m)
{
#if MZ_SIMD_LANES == 16
    return _mm512_movepi32_mask(__m512i(m)) == 0xFFFF;
#elif MZ_SIMD_LANES == 8
    return _mm256_movemask_ps(__m256(m)) == 0xFF;
#else
    return AllOf(m);
#endif
}

MZ_HOT bool AnyOfC(IC m)
{
#if MZ_SIMD_LANES == 16
    return _mm512_movepi32_mask(__m512i(m)) != 0;
#elif MZ_SIMD_LANES == 8
    return _mm256_movemask_ps(__m256(m)) != 0;
#else
    return _mm_movemask_ps(__m128(m)) != 0;
#endif
}

// Lane k of each pixel's four in all four.
template <int k>
MZ_HOT VC LaneOf(VC v)
{
#if MZ_SIMD_LANES == 16  // GCC's 512-bit shuffle intrinsics name an undefined source: spelled out
    return __builtin_shufflevector(v, v, k, k, k, k, 4 + k, 4 + k, 4 + k, 4 + k, 8 + k, 8 + k, 8 + k, 8 + k, 12 + k,
                                   12 + k, 12 + k, 12 + k);
#elif MZ_SIMD_LANES == 8
    return VC(_mm256_permute_ps(__m256(v), k * 0x55));
#else
    return V4(_mm_shuffle_ps(__m128(v), __m128(v), k * 0x55));
#endif
}

template <int k>
MZ_HOT IC LaneOf(IC v)
{
    return IC(LaneOf<k>(VC(v)));
}

// Lane 3 (alpha) of a, b, c and d in each pixel's lanes 0 .. 3.
MZ_HOT VC AlphasOf(VC a, VC b, VC c, VC d)
{
#if MZ_SIMD_LANES == 16
    const VC ab = __builtin_shufflevector(a, b, 3, 19, 7, 23, 11, 27, 15, 31, 0, 0, 0, 0, 0, 0, 0, 0);
    const VC cd = __builtin_shufflevector(c, d, 3, 19, 7, 23, 11, 27, 15, 31, 0, 0, 0, 0, 0, 0, 0, 0);
    return __builtin_shufflevector(ab, cd, 0, 1, 16, 17, 2, 3, 18, 19, 4, 5, 20, 21, 6, 7, 22, 23);
#elif MZ_SIMD_LANES == 8
    const __m256 ab = _mm256_unpackhi_ps(__m256(a), __m256(b)), cd = _mm256_unpackhi_ps(__m256(c), __m256(d));
    return VC(_mm256_shuffle_ps(ab, cd, _MM_SHUFFLE(3, 2, 3, 2)));
#else
    const __m128 ab = _mm_unpackhi_ps(__m128(a), __m128(b)), cd = _mm_unpackhi_ps(__m128(c), __m128(d));
    return VC(_mm_shuffle_ps(ab, cd, _MM_SHUFFLE(3, 2, 3, 2)));
#endif
}

// The colours of a group's pixels into one register.
MZ_HOT VC JoinC(const V4 c[kGroup])
{
#if MZ_SIMD_LANES == 16
    const __m512 lo = _mm512_insertf32x4(_mm512_castps128_ps512(__m128(c[0])), __m128(c[1]), 1);
    return VC(_mm512_insertf32x4(_mm512_insertf32x4(lo, __m128(c[2]), 2), __m128(c[3]), 3));
#elif MZ_SIMD_LANES == 8
    return VC(_mm256_insertf128_ps(_mm256_castps128_ps256(__m128(c[0])), __m128(c[1]), 1));
#else
    return c[0];
#endif
}

MZ_HOT VC LoadC(const float* const p[kGroup])
{
    V4 c[kGroup];
    for (int m = 0; m < kGroup; ++m) c[m] = Load4(p[m]);
    return JoinC(c);
}

// Lane 3 of each pixel's four from `a`, the others from `v`.
MZ_HOT VC WithAlphaC(VC v, VC a)
{
#if MZ_SIMD_LANES == 16
    const IC alpha{0, 0, 0, -1, 0, 0, 0, -1, 0, 0, 0, -1, 0, 0, 0, -1};
#elif MZ_SIMD_LANES == 8
    const IC alpha{0, 0, 0, -1, 0, 0, 0, -1};
#else
    const IC alpha{0, 0, 0, -1};
#endif
    return SelectT(alpha, a, v);
}

// Each pixel's four lanes in the opposite order: A, R, G, B from B, G, R, A and back.
MZ_HOT VC ReverseEach(VC v)
{
#if MZ_SIMD_LANES == 16
    return __builtin_shufflevector(v, v, 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
#elif MZ_SIMD_LANES == 8
    return __builtin_shufflevector(v, v, 3, 2, 1, 0, 7, 6, 5, 4);
#else
    return Reverse(v);
#endif
}

// The even texels of a then b into *even, the odd ones into *odd (a texel is four lanes).
MZ_HOT void EvenOddTexels(VC a, VC b, VC* even, VC* odd)
{
#if MZ_SIMD_LANES == 16
    *even = __builtin_shufflevector(a, b, 0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27);
    *odd = __builtin_shufflevector(a, b, 4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23, 28, 29, 30, 31);
#elif MZ_SIMD_LANES == 8
    *even = __builtin_shufflevector(a, b, 0, 1, 2, 3, 8, 9, 10, 11);
    *odd = __builtin_shufflevector(a, b, 4, 5, 6, 7, 12, 13, 14, 15);
#else
    *even = a, *odd = b;
#endif
}

// Premul of a group of pixels.
MZ_HOT VC PremulC(VC c)
{
    const VC z = VC((IC)c & IC(c == c));  // NaN lanes become +0
    const VC a = MinC(MaxC(z, VC{}), SplatT<VC>(1.0f));
    return WithAlphaC(MinC(MaxC(z, SplatT<VC>(-1e30f)), SplatT<VC>(1e30f)) * LaneOf<3>(a), a);
}

// FloorToInt and FloorF on lanes of any width.
template <class VF, class VI>
MZ_HOT VI FloorToIntT(VF v, VI* ok)
{
    *ok = VI(VF(VI(v) & SplatT<VI>(0x7FFFFFFF)) < SplatT<VF>(8388608.0f));  // NaN lanes fail too
    const VI t = __builtin_convertvector(VF(VI(v) & *ok), VI);
    return t + VI(__builtin_convertvector(t, VF) > v);  // a true lane is -1
}

template <class VF, class VI>
MZ_HOT VF FloorFT(VF v, VI* ok, VI* i)
{
    *i = FloorToIntT(v, ok);
    return SelectT(VI(v == VF{}), v, __builtin_convertvector(*i, VF));
}

// Straight B, G, R, A of pixel (x, y) of a host buffer of one pixel format; the caller keeps
// (x, y) inside it. Reading multiplies, as the kernel does.
template <uint32_t D>
struct WorldReader {
    const uint8_t* data;
    uint64_t row_bytes;

    MZ_HOT V4 Raw(int x, int y) const
    {
        const uint8_t* row = data + uint64_t(y) * row_bytes;
        if constexpr (D == kDepthArgb8) {
#if defined(__SSE2__)
            int32_t bits;
            std::memcpy(&bits, row + uint64_t(x) * 4, sizeof bits);
            const __m128i zero = _mm_setzero_si128();
            const __m128i v = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(bits), zero), zero);
            return Reverse(V4(_mm_cvtepi32_ps(v))) * Splat(1.0f / 255.0f);
#else
            const uint8_t* p = row + uint64_t(x) * 4;
            return V4{float(p[3]), float(p[2]), float(p[1]), float(p[0])} * Splat(1.0f / 255.0f);
#endif
        } else if constexpr (D == kDepthArgb16) {
#if defined(__SSE2__)
            const __m128i raw = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + uint64_t(x) * 8));
            const __m128i v = _mm_unpacklo_epi16(raw, _mm_setzero_si128());
            return Reverse(V4(_mm_cvtepi32_ps(v))) * Splat(1.0f / 32768.0f);
#else
            uint16_t p[4];
            std::memcpy(p, row + uint64_t(x) * 8, sizeof p);
            return V4{float(p[3]), float(p[2]), float(p[1]), float(p[0])} * Splat(1.0f / 32768.0f);
#endif
        } else if constexpr (D == kDepthArgbFloat) {
            V4 p;
            std::memcpy(&p, row + uint64_t(x) * 16, sizeof p);
            return Reverse(p);
        } else {
            float p[4];
            std::memcpy(p, row + uint64_t(x) * 16, sizeof p);
            return V4{p[0], p[1], p[2], p[3]};
        }
    }
};

// Straight B, G, R and A of pixels x .. x + 3 of row y, each channel's four in one register:
// the values Raw gives the four, read with one load per 16 bytes.
template <uint32_t D>
MZ_HOT void RawRun4(const WorldReader<D>& world, int x, int y, V4 planes[4])
{
    const uint8_t* row = world.data + uint64_t(y) * world.row_bytes;
#if defined(__SSE2__)
    if constexpr (D == kDepthArgb8) {
        // Each pixel one 32-bit word: A in its low byte, B in its high byte.
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + uint64_t(x) * 4));
        const __m128i low = _mm_set1_epi32(0xFF);
        const V4 k = Splat(1.0f / 255.0f);
        planes[3] = V4(_mm_cvtepi32_ps(_mm_and_si128(v, low))) * k;
        planes[2] = V4(_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(v, 8), low))) * k;
        planes[1] = V4(_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(v, 16), low))) * k;
        planes[0] = V4(_mm_cvtepi32_ps(_mm_srli_epi32(v, 24))) * k;
        return;
    } else if constexpr (D == kDepthArgb16) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + uint64_t(x) * 8));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + uint64_t(x) * 8 + 16));
        const __m128i t0 = _mm_unpacklo_epi16(lo, hi), t1 = _mm_unpackhi_epi16(lo, hi);
        const __m128i ar = _mm_unpacklo_epi16(t0, t1), gb = _mm_unpackhi_epi16(t0, t1);  // A0..A3 R0..R3, G, B
        const __m128i zero = _mm_setzero_si128();
        const V4 k = Splat(1.0f / 32768.0f);
        planes[3] = V4(_mm_cvtepi32_ps(_mm_unpacklo_epi16(ar, zero))) * k;
        planes[2] = V4(_mm_cvtepi32_ps(_mm_unpackhi_epi16(ar, zero))) * k;
        planes[1] = V4(_mm_cvtepi32_ps(_mm_unpacklo_epi16(gb, zero))) * k;
        planes[0] = V4(_mm_cvtepi32_ps(_mm_unpackhi_epi16(gb, zero))) * k;
        return;
    }
#endif
    V4 px[4];
    if constexpr (D == kDepthArgbFloat) {
        // Transposed as stored, A, R, G, B: the planes only change places.
        for (int m = 0; m < 4; ++m) std::memcpy(&px[m], row + uint64_t(x + m) * 16, 16);
        V4 argb[4];
        Transpose(px, argb);
        planes[0] = argb[3], planes[1] = argb[2], planes[2] = argb[1], planes[3] = argb[0];
    } else {
        for (int m = 0; m < 4; ++m) px[m] = world.Raw(x + m, y);
        Transpose(px, planes);
    }
}

// Straight B, G, R, A of the kGroup pixels x .. x + kGroup - 1 of row y, pixel m in lanes
// 4m .. 4m + 3: the values Raw gives them, read with one load (used at the wider widths only).
template <uint32_t D>
MZ_HOT VC RawGroup(const WorldReader<D>& world, int x, int y)
{
    const uint8_t* p = world.data + uint64_t(y) * world.row_bytes;
    // The zero-masked widenings with every lane set are the plain ones; they name no undefined
    // source, which GCC would warn of.
    if constexpr (D == kDepthArgb8) {
#if MZ_SIMD_LANES == 16
        const IC v = IC(_mm512_maskz_cvtepu8_epi32(0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + uint64_t(x) * 4))));
#elif MZ_SIMD_LANES == 8
        const IC v = IC(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + uint64_t(x) * 4))));
#else
        const IC v{};
#endif
        return ReverseEach(__builtin_convertvector(v, VC)) * SplatT<VC>(1.0f / 255.0f);
    } else if constexpr (D == kDepthArgb16) {
#if MZ_SIMD_LANES == 16
        const IC v = IC(_mm512_maskz_cvtepu16_epi32(0xFFFF, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + uint64_t(x) * 8))));
#elif MZ_SIMD_LANES == 8
        const IC v = IC(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + uint64_t(x) * 8))));
#else
        const IC v{};
#endif
        return ReverseEach(__builtin_convertvector(v, VC)) * SplatT<VC>(1.0f / 32768.0f);
    } else {
        VC v;
        std::memcpy(&v, p + uint64_t(x) * 16, sizeof v);
        return D == kDepthArgbFloat ? ReverseEach(v) : v;
    }
}

// mz_premul on four lanes: alpha made 0 when NaN and clamped to 0 .. 1, colour made 0 when NaN,
// held within +-1e30 and multiplied by that alpha.
MZ_HOT V4 Premul(V4 c)
{
    const V4 z = NanToZero(c);
    const V4 a = MinB(MaxB(z, Zero4()), Splat(1.0f));
    const V4 v = MinB(MaxB(z, Splat(-1e30f)), Splat(1e30f)) * Broadcast3(a);
    return Select(I4{0, 0, 0, -1}, a, v);
}

// Premul of four colours held as channel planes B, G, R, A.
MZ_HOT void PremulPlanes(V4 c[4])
{
    const V4 a = MinB(MaxB(NanToZero(c[3]), Zero4()), Splat(1.0f));
    for (int ch = 0; ch < 3; ++ch) c[ch] = MinB(MaxB(NanToZero(c[ch]), Splat(-1e30f)), Splat(1e30f)) * a;
    c[3] = a;
}

// Level-0 texels read from the host buffer and premultiplied on every read.
template <uint32_t D>
struct DirectTexels {
    static constexpr bool kPremultiplied = false;
    static constexpr bool kRowRing = false;
    static constexpr uint32_t kDepth = D;
    WorldReader<D> world;
    int tsx, tsy, src_w, src_h;

    DirectTexels(const MZ_Frame& f, const CpuSrc& s)
        : world{s.data, s.row_bytes}, tsx(f.tsx), tsy(f.tsy), src_w(f.src_w), src_h(f.src_h)
    {
    }
    // mz_tex0: texel (i, j) of the tile's source rectangle, transparent beyond the world.
    MZ_HOT V4 Tex0(int i, int j) const
    {
        const int x = tsx + i, y = tsy + j;
        if (x < 0 || y < 0 || x >= src_w || y >= src_h) return Zero4();
        return Premul(world.Raw(x, y));
    }

    // Tex0 of texels i0 .. i1 - 1 of row j into out[0 ..], four at a time where they lie in the world.
    void Row(int j, int i0, int i1, float* out) const
    {
        int i = i0;
        const int y = tsy + j;
        if (y >= 0 && y < src_h) {
            for (; i < i1 && tsx + i < 0; ++i) Store4(out + int64_t(i - i0) * 4, Zero4());
            if constexpr (kGroup > 1) {
                for (; i + kGroup <= i1 && tsx + i + kGroup <= src_w; i += kGroup) {
                    const VC c = PremulC(RawGroup(world, tsx + i, y));
                    std::memcpy(out + int64_t(i - i0) * 4, &c, sizeof c);
                }
            }
            for (; i + 4 <= i1 && tsx + i + 4 <= src_w; i += 4) {
                V4 c[4], t[4];
                RawRun4(world, tsx + i, y, c);
                PremulPlanes(c);
                Transpose(c, t);
                for (int m = 0; m < 4; ++m) Store4(out + int64_t(i - i0 + m) * 4, t[m]);
            }
        }
        for (; i < i1; ++i) Store4(out + int64_t(i - i0) * 4, Tex0(i, j));
    }

    // Level-1 texels x0 .. x1 - 1 of row y, each the average of four level-0 texels, four at a
    // time where all they read lies in the world and in level 0 (pw by ph); returns where the
    // run of such texels stopped.
    int MipRow1(int y, int x0, int x1, int pw, int ph, float* out) const
    {
        const int r0 = tsy + 2 * y;
        if (!(r0 >= 0 && r0 + 1 < src_h && 2 * y + 1 < ph)) return x0;
        if (tsx + 2 * x0 < 0) return x0;
        int x = x0;
        if constexpr (kGroup > 1) {
            for (; x + kGroup <= x1 && 2 * (x + kGroup) <= pw && tsx + 2 * (x + kGroup) <= src_w; x += kGroup) {
                const int s = tsx + 2 * x;
                VC e0, o0, e1, o1;
                EvenOddTexels(PremulC(RawGroup(world, s, r0)), PremulC(RawGroup(world, s + kGroup, r0)), &e0, &o0);
                EvenOddTexels(PremulC(RawGroup(world, s, r0 + 1)), PremulC(RawGroup(world, s + kGroup, r0 + 1)), &e1,
                              &o1);
                const VC c = ((((VC{} + e0) + o0) + e1) + o1) * SplatT<VC>(1.0f / 4.0f);
                std::memcpy(out + int64_t(x) * 4, &c, sizeof c);
            }
        }
        for (; x + 4 <= x1 && 2 * (x + 4) <= pw && tsx + 2 * (x + 4) <= src_w; x += 4) {
            V4 a[4], b[4], c[4], d[4];  // rows r0 and r0 + 1, source columns 0..3 and 4..7
            RawRun4(world, tsx + 2 * x, r0, a);
            RawRun4(world, tsx + 2 * x + 4, r0, b);
            RawRun4(world, tsx + 2 * x, r0 + 1, c);
            RawRun4(world, tsx + 2 * x + 4, r0 + 1, d);
            PremulPlanes(a), PremulPlanes(b), PremulPlanes(c), PremulPlanes(d);
            V4 m[4], t[4];
            for (int ch = 0; ch < 4; ++ch) {
                V4 t00, t10, t01, t11;
                Deinterleave(a[ch], b[ch], &t00, &t10);
                Deinterleave(c[ch], d[ch], &t01, &t11);
                // mz_mip_texel's order: (0, 0), (1, 0), (0, 1), (1, 1), then the average.
                m[ch] = ((((Zero4() + t00) + t10) + t01) + t11) * Splat(1.0f / 4.0f);
            }
            Transpose(m, t);
            for (int k = 0; k < 4; ++k) Store4(out + int64_t(x + k) * 4, t[k]);
        }
        return x;
    }
};

// Level-0 texels from a premultiplied copy of the tile's source rectangle, made once per frame.
template <uint32_t D>
struct CachedTexels {
    static constexpr bool kPremultiplied = true;
    static constexpr bool kRowRing = false;
    WorldReader<D> world;
    const float* tex;
    int tsw;

    MZ_HOT V4 Tex0(int i, int j) const { return Load4(tex + (int64_t(j) * tsw + i) * 4); }
};

// One thread's rows: slot s holds tile-source row `held[s]` (-1: none), premultiplied.
struct RowRing {
    static constexpr int kRows = 8;  // a power of two; four consecutive rows take four slots
    float* data;
    int held[kRows];
    int filled = -1;  // the row premultiplied last, or -1
    // The host row to prefetch for the next fill, and its bytes at .. end still to be asked for.
    const uint8_t* prefetch = nullptr;
    uint64_t prefetch_at = 0, prefetch_end = 0;

    // Floats a ring of rows of `tsw` texels takes.
    static int64_t Floats(int tsw) { return int64_t(kRows) * tsw * 4; }
};

// Level-0 texels read as DirectTexels reads them, except along bicubic spans whose pixels share
// their tap rows: those read the four rows premultiplied, from a small ring of whole rows that
// each thread fills as its band of output rows comes to them. A band's rows stay in that
// thread's cache, so that no premultiplied copy of the whole source goes through memory.
template <uint32_t D>
struct RingTexels : DirectTexels<D> {
    static constexpr bool kRowRing = true;
    RowRing* ring = nullptr;
    int tsw;

    RingTexels(const MZ_Frame& f, const CpuSrc& s) : DirectTexels<D>(f, s), tsw(f.tsw) {}

    // Row j (0 <= j < tsh) of the premultiplied level 0: texels 0 .. tsw - 1, as the copy of
    // the whole source holds them.
    MZ_HOT const float* RingRow(int j) const
    {
        const int s = j & (RowRing::kRows - 1);
        float* row = ring->data + int64_t(s) * tsw * 4;
        if (ring->held[s] != j) {
            this->Row(j, 0, tsw, row);
            ring->held[s] = j;
            const int step = j - ring->filled;
            ring->filled = j;
            if (step == 1 || step == -1) PrefetchRow(j + step);
        }
        return row;
    }

    // Sets up the prefetch of host row j + tsy, which the band's next fill will probably read:
    // its lines are asked for one by one while the spans are shaded (PrefetchStep), so that
    // the fill finds them in the cache instead of waiting on memory, and no burst of requests
    // stalls the shading.
    MZ_HOT void PrefetchRow(int j) const
    {
        const int y = this->tsy + j;
        ring->prefetch_at = ring->prefetch_end = 0;
        if (y < 0 || y >= this->src_h) return;
        const int x0 = std::max(this->tsx, 0), x1 = std::min(this->tsx + tsw, this->src_w);
        if (x1 <= x0) return;
        constexpr uint64_t bpp = D == kDepthArgb8 ? 4 : D == kDepthArgb16 ? 8 : 16;
        ring->prefetch = this->world.data + uint64_t(y) * this->world.row_bytes;
        ring->prefetch_at = uint64_t(x0) * bpp;
        ring->prefetch_end = uint64_t(x1) * bpp;
    }
    // One more line of the row PrefetchRow chose.
    MZ_HOT void PrefetchStep() const
    {
#if defined(__SSE2__)
        if (ring->prefetch_at < ring->prefetch_end) {
            _mm_prefetch(reinterpret_cast<const char*>(ring->prefetch + ring->prefetch_at), _MM_HINT_T1);
            ring->prefetch_at += 64;
        }
#endif
    }

    // The four tap rows y0 - 1 .. y0 + 2 of a bicubic span whose taps' columns lie inside the
    // tile's source, from the ring, addressed as the kernel addresses such taps: rows beyond
    // the source's top or bottom edge wrap, mirror or clamp to whole rows of it. False where
    // the span needs the general path: a row is transparent there, a wrap across a sheared
    // axis would move the columns, or two of the rows would take one slot of the ring.
    MZ_HOT bool TapRows(const MZ_Frame& f, int y0, const float** rows) const
    {
        if (y0 < -(1 << 29) || y0 > (1 << 29)) return false;
        int j[4];
        for (int r = 0; r < 4; ++r) {
            j[r] = y0 - 1 + r;
            if (j[r] >= 0 && j[r] < f.tsh) continue;
            if (f.shear_v == 0.0f && f.addr_v == MZ_ADDR_WRAP) {
                const int q = mz_floordiv(j[r], f.tsh);
                if (int(mz_floorf(float(q) * f.shear_u + 0.5f)) != 0) return false;
                j[r] -= q * f.tsh;
            } else {
                int ok = 1;
                j[r] = mz_addr1(j[r], f.tsh, f.addr_v, &ok);
                if (!ok) return false;
            }
        }
        for (int a = 0; a < 4; ++a)
            for (int b = a + 1; b < 4; ++b)
                if (j[a] != j[b] && ((j[a] ^ j[b]) & (RowRing::kRows - 1)) == 0) return false;
        for (int r = 0; r < 4; ++r) rows[r] = RingRow(j[r]);
        return true;
    }
};

// Where each mip level lies and how large it is, worked out once per frame.
struct FrameConsts {
    int64_t level_off[MZ_MAX_LEVELS];
    int level_w[MZ_MAX_LEVELS];
    int level_h[MZ_MAX_LEVELS];

    explicit FrameConsts(const MZ_Frame& f)
    {
        for (int k = 0; k < MZ_MAX_LEVELS; ++k) {
            level_off[k] = mz_level_off(&f, k);
            mz_level_size(&f, k, &level_w[k], &level_h[k]);
        }
    }
};

template <class Texels>
struct Shader {
    const MZ_Frame* f;
    Texels tex;
    const float* mips;
    const FrameConsts* fc;

    MZ_HOT V4 Texel(int k, int64_t off, int w, int i, int j) const
    {
        if (k == 0) return tex.Tex0(i, j);
        return Load4(mips + (off + int64_t(j) * w + i) * 4);
    }

    MZ_HOT V4 Nearest(int k, float x, float y) const
    {
        int i = int(Floor1(x));
        int j = int(Floor1(y));
        const int w = fc->level_w[k], h = fc->level_h[k];
        if (unsigned(i) >= unsigned(w) || unsigned(j) >= unsigned(h))
            if (!mz_address(f, k, &i, &j, w, h)) return Zero4();
        return Texel(k, fc->level_off[k], w, i, j);
    }

    MZ_HOT V4 Bilinear(int k, int64_t off, float x, float y) const
    {
        const float fx = x - 0.5f;
        const float fy = y - 0.5f;
        const float x0f = Floor1(fx);
        const float y0f = Floor1(fy);
        const float tx = fx - x0f;
        const float ty = fy - y0f;
        const int x0 = int(x0f);
        const int y0 = int(y0f);
        const int w = fc->level_w[k], h = fc->level_h[k];
        const float wt[4] = {(1.0f - tx) * (1.0f - ty), tx * (1.0f - ty), (1.0f - tx) * ty, tx * ty};
        V4 c = Zero4();
        const bool inside = x0 >= 0 && y0 >= 0 && x0 + 1 < w && y0 + 1 < h;
        if (k > 0 && inside) {
            // Mip texels side by side in memory, no addressing.
            const float* p = mips + (off + int64_t(y0) * w + x0) * 4;
            const float* q[4] = {p, p + 4, p + int64_t(w) * 4, p + int64_t(w) * 4 + 4};
            for (int t = 0; t < 4; ++t)
                if (wt[t] != 0.0f) c = c + Splat(wt[t]) * Load4(q[t]);
            return c;
        }
        for (int t = 0; t < 4; ++t) {
            if (wt[t] == 0.0f) continue;
            int i = x0 + (t & 1);
            int j = y0 + (t >> 1);
            if (!inside && !mz_address(f, k, &i, &j, w, h)) continue;
            c = c + Splat(wt[t]) * Texel(k, off, w, i, j);
        }
        return c;
    }

    // mz_cr_tap; kInside: the caller knows (i, j) lies in the tile's source.
    template <bool kInside>
    MZ_HOT V4 CrTap(int i, int j) const
    {
        if (!kInside && (unsigned(i) >= unsigned(f->tsw) || unsigned(j) >= unsigned(f->tsh)))
            if (!mz_address(f, 0, &i, &j, f->tsw, f->tsh)) return Zero4();
        return tex.Tex0(i, j);
    }

    // mz_cr_row: one bicubic row clamped to its central taps, handed back in a and b.
    template <bool kInside>
    MZ_HOT V4 CrRow(int x0, int j, const MZ_Weights4& wx, V4* a, V4* b) const
    {
        *a = CrTap<kInside>(x0, j);
        *b = CrTap<kInside>(x0 + 1, j);
        V4 out = Splat(wx.w1) * *a + Splat(wx.w2) * *b;
        if (wx.w0 != 0.0f) out = out + Splat(wx.w0) * CrTap<kInside>(x0 - 1, j);
        if (wx.w3 != 0.0f) out = out + Splat(wx.w3) * CrTap<kInside>(x0 + 2, j);
        return CoreClamp(out, *a, *b);
    }

    // mz_cr_weights, inline.
    MZ_HOT static MZ_Weights4 CrWeights(float t)
    {
        const float t2 = t * t;
        const float t3 = t2 * t;
        MZ_Weights4 w;
        w.w0 = 0.5f * (-t3 + 2.0f * t2 - t);
        w.w1 = 0.5f * (3.0f * t3 - 5.0f * t2 + 2.0f);
        w.w2 = 0.5f * (-3.0f * t3 + 4.0f * t2 + t);
        w.w3 = 0.5f * (t3 - t2);
        return w;
    }

    // mz_core_clamp4; the taps are premultiplied and never NaN.
    static V4 CoreClamp(V4 v, V4 a, V4 b) { return MinB(MaxB(v, MinB(a, b)), MaxB(a, b)); }

    MZ_HOT V4 Bicubic(float x, float y) const
    {
        const float fx = x - 0.5f;
        const float fy = y - 0.5f;
        const float x0f = Floor1(fx);
        const float y0f = Floor1(fy);
        const int x0 = int(x0f);
        const int y0 = int(y0f);
        const MZ_Weights4 wx = CrWeights(fx - x0f);
        const MZ_Weights4 wy = CrWeights(fy - y0f);

        // All sixteen taps inside the tile's source: no addressing for any of them.
        if (x0 >= 1 && y0 >= 1 && x0 + 2 < f->tsw && y0 + 2 < f->tsh) return BicubicAt<true>(x0, y0, wx, wy);
        return BicubicAt<false>(x0, y0, wx, wy);
    }

    // Bicubic at four points, colour m into out[m]: positions and weights worked out for the
    // four at once, each point's taps then as the scalar Bicubic takes them.
    MZ_HOT void BicubicQuad(V4 x, V4 y, V4 out[4]) const
    {
        const V4 fx = x - Splat(0.5f);
        const V4 fy = y - Splat(0.5f);
        I4 ok_x, ok_y, x0, y0;
        const V4 x0f = FloorF(fx, &ok_x, &x0);
        const V4 y0f = FloorF(fy, &ok_y, &y0);
        if (!AllOf(ok_x & ok_y)) {
            for (int m = 0; m < 4; ++m) out[m] = Bicubic(x[m], y[m]);
            return;
        }
        const Weights4x4 wx = CrWeightsQuad(fx - x0f), wy = CrWeightsQuad(fy - y0f);
        const I4 inside = (x0 >= SplatI(1)) & (y0 >= SplatI(1)) & (x0 + 2 < SplatI(f->tsw)) & (y0 + 2 < SplatI(f->tsh));
        for (int m = 0; m < 4; ++m) {
            const MZ_Weights4 wxm{wx[0][m], wx[1][m], wx[2][m], wx[3][m]};
            const MZ_Weights4 wym{wy[0][m], wy[1][m], wy[2][m], wy[3][m]};
            out[m] = inside[m] ? BicubicAt<true>(x0[m], y0[m], wxm, wym) : BicubicAt<false>(x0[m], y0[m], wxm, wym);
        }
    }

    // CoreClamp lane by lane.
    MZ_HOT static VC CoreClampC(VC v, VC a, VC b) { return MinC(MaxC(v, MinC(a, b)), MaxC(a, b)); }

    // Bicubic of a group of pixels made straight, as PlainSpan's scalar loop gives them, into
    // out[0] .. out[kGroup - 1]: the point of pixel m in lanes 4m .. 4m + 3 of x and y, so that
    // its weights and its colour arithmetic share those lanes. A tap the kernel skips for a zero
    // weight is skipped here for every pixel or kept only in the lanes of pixels that take it.
    MZ_HOT void BicubicGroup(VC x, VC y, V4* out) const { BicubicGroup(x, y, BicubicY(y), out); }

    // What the bicubic of a group works out from the points' y alone: the floor, the weights,
    // and which lanes have all four tap rows inside the tile's source. Along a span of a tile
    // neither turned nor transposed every pixel has the same y, so this is done once per span.
    struct BicubicYTerms {
        IC inside, y0;
        IC finite;  // lanes whose y0 is valid
        VC wy[4];
    };
    MZ_HOT BicubicYTerms BicubicY(VC y) const
    {
        BicubicYTerms t;
        const VC fy = y - SplatT<VC>(0.5f);
        const VC y0f = FloorFT(fy, &t.finite, &t.y0);
        t.inside = t.finite & (t.y0 >= SplatT<IC>(1)) & (t.y0 + 2 < SplatT<IC>(f->tsh));
        CrWeightsLanes(fy - y0f, t.wy);
        return t;
    }

    // With `rows`, every pixel of the group has the same tap rows, and rows[r] is the
    // premultiplied row y0 - 1 + r of the tile's source.
    MZ_HOT void BicubicGroup(VC x, VC y, const BicubicYTerms& yt, V4* out, const float* const* rows = nullptr) const
    {
        const VC fx = x - SplatT<VC>(0.5f);
        IC ok_x, x0;
        const VC x0f = FloorFT(fx, &ok_x, &x0);
        const IC inside = yt.inside & ok_x & (x0 >= SplatT<IC>(1)) & (x0 + 2 < SplatT<IC>(f->tsw));
        if (!AllOfC(inside)) {
            for (int m = 0; m < kGroup; ++m) out[m] = Straight(Zero4() + Splat(1.0f) * Bicubic(x[4 * m], y[4 * m]));
            return;
        }
        const IC y0 = yt.y0;
        const VC* wy = yt.wy;
        VC wx[4];
        CrWeightsLanes(fx - x0f, wx);
        const VC zero{};

        // Tap (x0 + i, y0 + j) of each pixel. Where the pixels' taps lie side by side in the
        // premultiplied copy (a tile at its own size), one load reads that tap for all of them.
        const float* base[kGroup];
        int64_t down = 0;
        bool side_by_side = false;
        if constexpr (Texels::kPremultiplied) {
            down = int64_t(tex.tsw) * 4;
            for (int m = 0; m < kGroup; ++m) base[m] = tex.tex + (int64_t(y0[4 * m]) * tex.tsw + x0[4 * m]) * 4;
            side_by_side = AllOfC((y0 == SplatT<IC>(y0[0])) & (x0 == SplatT<IC>(x0[0]) + GroupPixel()));
        } else if constexpr (Texels::kRowRing) {
            if (rows) side_by_side = AllOfC(x0 == SplatT<IC>(x0[0]) + GroupPixel());
        }
        auto tap = [&](int i, int j) __attribute__((always_inline)) {
            if constexpr (Texels::kRowRing) {
                if (rows) {
                    const float* r = rows[j + 1] + int64_t(i) * 4;
                    if (side_by_side) {
                        VC v;
                        std::memcpy(&v, r + int64_t(x0[0]) * 4, sizeof v);
                        return v;
                    }
                    const float* p[kGroup];
                    for (int m = 0; m < kGroup; ++m) p[m] = r + int64_t(x0[4 * m]) * 4;
                    return LoadC(p);
                }
            }
            if constexpr (Texels::kPremultiplied) {
                if (side_by_side) {
                    VC v;
                    std::memcpy(&v, base[0] + j * down + i * 4, sizeof v);
                    return v;
                }
                const float* p[kGroup];
                for (int m = 0; m < kGroup; ++m) p[m] = base[m] + j * down + i * 4;
                return LoadC(p);
            } else {
                V4 c[kGroup];
                for (int m = 0; m < kGroup; ++m) c[m] = tex.Tex0(x0[4 * m] + i, y0[4 * m] + j);
                return JoinC(c);
            }
        };
        // `sum + w * t` where w is not zero: in every lane, none, or those of the pixels it is not.
        auto add = [&](VC sum, VC w, int i, int j) __attribute__((always_inline)) {
            const IC taken = IC(w != zero);
            if (!AnyOfC(taken)) return sum;
            const VC with = sum + w * tap(i, j);
            return AllOfC(taken) ? with : SelectT(taken, with, sum);
        };
        // CrRow: one row clamped to its central taps a and b.
        auto row = [&](int j, VC* a, VC* b) __attribute__((always_inline)) {
            *a = tap(0, j);
            *b = tap(1, j);
            VC v = wx[1] * *a + wx[2] * *b;
            v = add(v, wx[0], -1, j);
            v = add(v, wx[3], 2, j);
            return CoreClampC(v, *a, *b);
        };
        // Rows -1 and 2 are zero where their weight is.
        auto outer = [&](VC w, int j) __attribute__((always_inline)) {
            const IC taken = IC(w != zero);
            if (!AnyOfC(taken)) return zero;
            VC a, b;
            const VC r = row(j, &a, &b);
            return AllOfC(taken) ? r : SelectT(taken, r, zero);
        };
        VC a1, b1, a2, b2;
        const VC r1 = row(0, &a1, &b1);
        const VC r2 = row(1, &a2, &b2);
        const VC r0 = outer(wy[0], -1);
        const VC r3 = outer(wy[3], 2);
        const VC c = CoreClampC(wy[0] * r0 + wy[1] * r1 + wy[2] * r2 + wy[3] * r3, r1, r2);

        // The straight bounds of the four central texels, over those that are visible.
        const VC alphas = AlphasOf(a1, b1, a2, b2);
        if (AllOfC(IC(alphas == SplatT<VC>(1.0f)))) {
            // Opaque, the common case: each texel's straight colour is itself (t * (1 / 1)),
            // every one is visible, and the sample's alpha is exactly 1 (every clamp holds it
            // between alphas of 1), so that making it straight divides by 1: what is left is
            // the bounds' min and max, then 0 + 1 * s.
            const VC lo = MinC(MinC(MinC(MinC(SplatT<VC>(1e30f), a1), b1), a2), b2);
            const VC hi = MaxC(MaxC(MaxC(MaxC(SplatT<VC>(-1e30f), a1), b1), a2), b2);
            const VC result = zero + WithAlphaC(MinC(MaxC(c, lo), hi), c);
            std::memcpy(out, &result, sizeof result);
            return;
        }
        const IC visible = IC(alphas > SplatT<VC>(1e-6f));
        const VC inv = SplatT<VC>(1.0f) / SelectT(visible, alphas, SplatT<VC>(1.0f));
        VC lo = SplatT<VC>(1e30f), hi = SplatT<VC>(-1e30f);
        auto bound = [&](VC t, IC seen, VC inv_t) {
            const VC st = t * inv_t;
            lo = SelectT(seen, MinC(lo, st), lo);
            hi = SelectT(seen, MaxC(hi, st), hi);
        };
        bound(a1, LaneOf<0>(visible), LaneOf<0>(inv));
        bound(b1, LaneOf<1>(visible), LaneOf<1>(inv));
        bound(a2, LaneOf<2>(visible), LaneOf<2>(inv));
        bound(b2, LaneOf<3>(visible), LaneOf<3>(inv));
        const IC any = LaneOf<0>(visible) | LaneOf<1>(visible) | LaneOf<2>(visible) | LaneOf<3>(visible);
        const VC ca = LaneOf<3>(c);
        const VC s = SelectT(any, WithAlphaC(MinC(MaxC(c, ca * lo), ca * hi), c), zero);

        StoreStraight(s, out);
    }

    // Straight(0 + 1 * s) of a group of samples into out[0] .. out[kGroup - 1].
    MZ_HOT static void StoreStraight(VC s, V4* out)
    {
        const VC acc = VC{} + SplatT<VC>(1.0f) * s;
        const VC alpha = LaneOf<3>(acc);
        const VC straight = WithAlphaC(acc * (SplatT<VC>(1.0f) / alpha), MinC(alpha, SplatT<VC>(1.0f)));
        const VC result = SelectT(IC(alpha > SplatT<VC>(1e-7f)), straight, VC{});
        std::memcpy(out, &result, sizeof result);
    }

    // `sum + w * tap()` where w is not zero, as the kernel skips a tap of weight zero: in every
    // lane, none, or the lanes of the pixels whose weight it is not.
    template <class Tap>
    MZ_HOT static VC AddTaken(VC sum, VC w, Tap tap)
    {
        const IC taken = IC(w != VC{});
        if (!AnyOfC(taken)) return sum;
        const VC with = sum + w * tap();
        return AllOfC(taken) ? with : SelectT(taken, with, sum);
    }

    // Bilinear of level k of a group of pixels, the point of pixel m in lanes 4m .. 4m + 3.
    MZ_HOT VC BilinearGroup(int k, int64_t off, VC x, VC y) const
    {
        const VC fx = x - SplatT<VC>(0.5f);
        const VC fy = y - SplatT<VC>(0.5f);
        IC ok_x, ok_y, x0, y0;
        const VC x0f = FloorFT(fx, &ok_x, &x0);
        const VC y0f = FloorFT(fy, &ok_y, &y0);
        const VC tx = fx - x0f;
        const VC ty = fy - y0f;
        const VC one = SplatT<VC>(1.0f);
        const VC wt[4] = {(one - tx) * (one - ty), tx * (one - ty), (one - tx) * ty, tx * ty};
        const int w = fc->level_w[k], h = fc->level_h[k];
        const IC inside = ok_x & ok_y & (x0 >= IC{}) & (y0 >= IC{}) & (x0 + 1 < SplatT<IC>(w)) &
                          (y0 + 1 < SplatT<IC>(h));
        const float* base = nullptr;
        int row = w;
        if (k > 0) {
            base = mips + off * 4;
        } else if constexpr (Texels::kPremultiplied) {
            base = tex.tex;
            row = tex.tsw;
        }
        if (!base || !AllOfC(inside)) {
            V4 c[kGroup];
            for (int m = 0; m < kGroup; ++m) c[m] = Bilinear(k, off, x[4 * m], y[4 * m]);
            return JoinC(c);
        }
        const int64_t down = int64_t(row) * 4;
        const float* p[kGroup];
        for (int m = 0; m < kGroup; ++m) p[m] = base + (int64_t(y0[4 * m]) * row + x0[4 * m]) * 4;
        const int64_t step[4] = {0, 4, down, down + 4};
        VC v{};
        for (int t = 0; t < 4; ++t)
            v = AddTaken(v, wt[t], [&] {
                const float* q[kGroup];
                for (int m = 0; m < kGroup; ++m) q[m] = p[m] + step[t];
                return LoadC(q);
            });
        return v;
    }


    // CrWeights of four fractions, weight k of lane m in w[k][m].
    struct Weights4x4 {
        V4 w[4];
        const V4& operator[](int k) const { return w[k]; }
    };
    MZ_HOT static Weights4x4 CrWeightsQuad(V4 t)
    {
        Weights4x4 w;
        CrWeightsLanes(t, w.w);
        return w;
    }

    // CrWeights lane by lane.
    template <class VF>
    MZ_HOT static void CrWeightsLanes(VF t, VF w[4])
    {
        const VF t2 = t * t;
        const VF t3 = t2 * t;
        const VF half = SplatT<VF>(0.5f);
        w[0] = half * (-t3 + SplatT<VF>(2.0f) * t2 - t);
        w[1] = half * (SplatT<VF>(3.0f) * t3 - SplatT<VF>(5.0f) * t2 + SplatT<VF>(2.0f));
        w[2] = half * (SplatT<VF>(-3.0f) * t3 + SplatT<VF>(4.0f) * t2 + t);
        w[3] = half * (t3 - t2);
    }

    template <bool kInside>
    MZ_HOT V4 BicubicAt(int x0, int y0, const MZ_Weights4& wx, const MZ_Weights4& wy) const
    {
        V4 a1, b1, a2, b2, unused_a, unused_b;
        const V4 r1 = CrRow<kInside>(x0, y0, wx, &a1, &b1);
        const V4 r2 = CrRow<kInside>(x0, y0 + 1, wx, &a2, &b2);
        V4 r0 = Zero4();
        V4 r3 = Zero4();
        if (wy.w0 != 0.0f) r0 = CrRow<kInside>(x0, y0 - 1, wx, &unused_a, &unused_b);
        if (wy.w3 != 0.0f) r3 = CrRow<kInside>(x0, y0 + 2, wx, &unused_a, &unused_b);

        const V4 v = Splat(wy.w0) * r0 + Splat(wy.w1) * r1 + Splat(wy.w2) * r2 + Splat(wy.w3) * r3;
        V4 c = CoreClamp(v, r1, r2);

        // mz_straight_bounds over the four central texels: the range of their straight colour.
        const V4 alphas{a1[3], b1[3], a2[3], b2[3]};
        if (AllOf(alphas == Splat(1.0f))) {
            // Opaque: each straight colour is the texel itself, and c's alpha is exactly 1.
            const V4 lo = MinB(MinB(MinB(MinB(Splat(1e30f), a1), b1), a2), b2);
            const V4 hi = MaxB(MaxB(MaxB(MaxB(Splat(-1e30f), a1), b1), a2), b2);
            return WithAlpha(MinB(MaxB(c, lo), hi), c[3]);
        }
        const I4 visible = alphas > Splat(1e-6f);
        if (!(visible[0] | visible[1] | visible[2] | visible[3])) return Zero4();
        const V4 inv = Splat(1.0f) / Select(visible, alphas, Splat(1.0f));
        V4 lo = Splat(1e30f), hi = Splat(-1e30f);
        const V4 t[4] = {a1, b1, a2, b2};
        for (int k = 0; k < 4; ++k) {
            if (!visible[k]) continue;
            const V4 s = t[k] * Splat(inv[k]);
            lo = MinB(lo, s);
            hi = MaxB(hi, s);
        }
        const V4 ca = Splat(c[3]);
        return WithAlpha(MinB(MaxB(c, ca * lo), ca * hi), c[3]);
    }

    MZ_HOT V4 Trilinear(int L, int64_t off_l, int64_t off_l1, float t, float x, float y) const
    {
        return Trilinear(L, mz_pow2neg(L), off_l, off_l1, t, x, y);
    }

    // With sc = mz_pow2neg(L) worked out by the caller.
    MZ_HOT V4 Trilinear(int L, float sc, int64_t off_l, int64_t off_l1, float t, float x, float y) const
    {
        V4 c = Bilinear(L, off_l, x * sc, y * sc);
        if (t > 0.0f && L + 1 < f->num_levels) {
            const V4 c2 = Bilinear(L + 1, off_l1, (x * sc) * 0.5f, (y * sc) * 0.5f);
            c = c + (c2 - c) * Splat(t);
        }
        return c;
    }

    // The branch mz_sample takes for a footprint of ex by ey level-0 texels, and what it
    // works out from the footprint alone: level, blend between levels, anisotropic taps.
    enum SampleKind { kNearest0, kBilinear0, kBicubic0, kNearestLevel, kAniso };
    static constexpr int kMaxTaps = 16;
    struct SamplePlan {
        SampleKind kind;
        int n, L;
        float t, scale;  // level L is sampled at (x, y) * scale
        float step, f_major;
        bool along_x;
        int64_t off_l, off_l1;
        float o[kMaxTaps];  // tap offsets along the footprint's major axis
    };

    SamplePlan PlanSample(float ex, float ey) const
    {
        SamplePlan p;
        const float f_major = mz_fmaxf(ex, ey);
        const float f_minor = mz_fminf(ex, ey);
        if (f_major <= 1.0001f || f->num_levels <= 1) {
            if (f->filter == MZ_FILTER_NEAREST) p.kind = kNearest0;
            else if (f->filter == MZ_FILTER_BILINEAR || f_major > 1.0001f) p.kind = kBilinear0;
            else p.kind = kBicubic0;
            return p;
        }

        int n = int(-Floor1(-((f_major / mz_fmaxf(f_minor, 1.0f)) * 0.99999f)));
        if (n < 1) n = 1;
        if (n > f->max_aniso) n = f->max_aniso;
        const float fsel = mz_fmaxf(mz_fmaxf(f_minor, f_major / float(n)), 1.0f);

        int L = 0;
        float sel = fsel;
        while (sel >= 2.0f && L < f->num_levels - 1) {
            sel = sel * 0.5f;
            L = L + 1;
        }
        const float t = L < f->num_levels - 1 ? mz_clamp01(sel - 1.0f) : 0.0f;

        if (f->filter == MZ_FILTER_NEAREST) {
            p.kind = kNearestLevel;
            p.L = (t >= 0.5f && L + 1 < f->num_levels) ? L + 1 : L;
            p.scale = mz_pow2neg(p.L);
            return p;
        }

        p.kind = kAniso;
        p.n = n;
        p.L = L;
        p.scale = mz_pow2neg(L);
        p.t = t;
        p.along_x = ex >= ey;
        p.off_l = fc->level_off[L];
        p.off_l1 = L >= 1 ? p.off_l + int64_t(fc->level_w[L]) * fc->level_h[L] : p.off_l;
        p.step = f_major / float(n);
        p.f_major = f_major;
        for (int k = 0; k < n && k < kMaxTaps; ++k) p.o[k] = (float(k) + 0.5f) * p.step - 0.5f * f_major;
        return p;
    }

    // Whether any pixel samples level 0 itself rather than mip levels only. A pixel's footprint,
    // and so its sampling plan, is one of two, by whether its tile is turned.
    bool SamplesLevel0() const
    {
        for (const SamplePlan& p : {PlanSample(f->fp_x, f->fp_y), PlanSample(f->fp_xs, f->fp_ys)})
            if (!((p.kind == kAniso || p.kind == kNearestLevel) && p.L >= 1)) return true;
        return false;
    }

    // mz_sample along a plan: the filtered, premultiplied colour at level-0 point (x, y).
    MZ_HOT V4 SampleWith(const SamplePlan& p, float x, float y) const
    {
        switch (p.kind) {
        case kNearest0: return Nearest(0, x, y);
        case kBilinear0: return Bilinear(0, 0, x, y);
        case kBicubic0: return Bicubic(x, y);
        case kNearestLevel: return Nearest(p.L, x * p.scale, y * p.scale);
        default: return Aniso(p, x, y);
        }
    }

    MZ_HOT V4 Aniso(const SamplePlan& p, float x, float y) const
    {
        V4 c = Zero4();
        for (int k = 0; k < p.n; ++k) {
            const float o = k < kMaxTaps ? p.o[k] : (float(k) + 0.5f) * p.step - 0.5f * p.f_major;
            c = c + (p.along_x ? Trilinear(p.L, p.scale, p.off_l, p.off_l1, p.t, x + o, y)
                               : Trilinear(p.L, p.scale, p.off_l, p.off_l1, p.t, x, y + o));
        }
        return c * Splat(1.0f / float(p.n));
    }

    // Bilinear of level k at four points (lane m of x and y), colour m into c[m]: the scalar
    // Bilinear's operations, the position and weight arithmetic done for the four at once.
    // Points near an edge, needing addressing or reading a source that is not premultiplied,
    // go through the scalar Bilinear.
    MZ_HOT void BilinearQuad(int k, int64_t off, V4 x, V4 y, V4 c[4]) const
    {
        const V4 fx = x - Splat(0.5f);
        const V4 fy = y - Splat(0.5f);
        I4 ok_x, ok_y, x0, y0;
        const V4 x0f = FloorF(fx, &ok_x, &x0);
        const V4 y0f = FloorF(fy, &ok_y, &y0);
        const V4 tx = fx - x0f;
        const V4 ty = fy - y0f;
        const V4 one = Splat(1.0f);
        const V4 wt[4] = {(one - tx) * (one - ty), tx * (one - ty), (one - tx) * ty, tx * ty};
        const int w = fc->level_w[k], h = fc->level_h[k];
        const I4 inside = ok_x & ok_y & (x0 >= SplatI(0)) & (y0 >= SplatI(0)) & (x0 + 1 < SplatI(w)) &
                          (y0 + 1 < SplatI(h));
        const float* base = nullptr;
        int row = w;
        if (k > 0) {
            base = mips + off * 4;
        } else if constexpr (Texels::kPremultiplied) {
            base = tex.tex;
            row = tex.tsw;
        }
        if (!base || !AllOf(inside)) {
            for (int m = 0; m < 4; ++m) c[m] = Bilinear(k, off, x[m], y[m]);
            return;
        }
        const int64_t down = int64_t(row) * 4;
        const bool every_weight = AllOf(I4(wt[0] != Zero4()) & I4(wt[1] != Zero4()) & I4(wt[2] != Zero4()) &
                                        I4(wt[3] != Zero4()));
        for (int m = 0; m < 4; ++m) {
            const float* p = base + (int64_t(y0[m]) * row + x0[m]) * 4;
            const float* q[4] = {p, p + 4, p + down, p + down + 4};
            V4 v = Zero4();
            if (every_weight) {  // no tap skipped: the sums without a test each
                for (int t = 0; t < 4; ++t) v = v + Splat(wt[t][m]) * Load4(q[t]);
            } else {
                for (int t = 0; t < 4; ++t)
                    if (wt[t][m] != 0.0f) v = v + Splat(wt[t][m]) * Load4(q[t]);
            }
            c[m] = v;
        }
    }

    // Aniso at four points, colour m into out[m].
    MZ_HOT void AnisoQuad(const SamplePlan& p, V4 x, V4 y, V4 out[4]) const
    {
        V4 acc[4] = {Zero4(), Zero4(), Zero4(), Zero4()};
        const V4 sc = Splat(p.scale);
        const bool second = p.t > 0.0f && p.L + 1 < f->num_levels;
        for (int k = 0; k < p.n; ++k) {
            const float o = k < kMaxTaps ? p.o[k] : (float(k) + 0.5f) * p.step - 0.5f * p.f_major;
            const V4 tx = p.along_x ? x + Splat(o) : x;
            const V4 ty = p.along_x ? y : y + Splat(o);
            V4 c[4];
            BilinearQuad(p.L, p.off_l, tx * sc, ty * sc, c);
            if (second) {
                V4 c2[4];
                BilinearQuad(p.L + 1, p.off_l1, (tx * sc) * Splat(0.5f), (ty * sc) * Splat(0.5f), c2);
                for (int m = 0; m < 4; ++m) c[m] = c[m] + (c2[m] - c[m]) * Splat(p.t);
            }
            for (int m = 0; m < 4; ++m) acc[m] = acc[m] + c[m];
        }
        for (int m = 0; m < 4; ++m) out[m] = acc[m] * Splat(1.0f / float(p.n));
    }

    // Aniso of a group of pixels, as AnisoQuad.
    MZ_HOT VC AnisoGroup(const SamplePlan& p, VC x, VC y) const
    {
        VC acc{};
        const VC sc = SplatT<VC>(p.scale);
        const bool second = p.t > 0.0f && p.L + 1 < f->num_levels;
        for (int k = 0; k < p.n; ++k) {
            const float o = k < kMaxTaps ? p.o[k] : (float(k) + 0.5f) * p.step - 0.5f * p.f_major;
            const VC tx = p.along_x ? x + SplatT<VC>(o) : x;
            const VC ty = p.along_x ? y : y + SplatT<VC>(o);
            VC c = BilinearGroup(p.L, p.off_l, tx * sc, ty * sc);
            if (second) {
                const VC c2 = BilinearGroup(p.L + 1, p.off_l1, (tx * sc) * SplatT<VC>(0.5f), (ty * sc) * SplatT<VC>(0.5f));
                c = c + (c2 - c) * SplatT<VC>(p.t);
            }
            acc = acc + c;
        }
        return acc * SplatT<VC>(1.0f / float(p.n));
    }

    // mz_sample: the filtered, premultiplied colour for a footprint of ex by ey texels.
    V4 Sample(float x, float y, float ex, float ey) const { return SampleWith(PlanSample(ex, ey), x, y); }

    // Tiling transform bits of the tile at lattice position (i, j) in canonical indices.
    int Bits(int i, int j) const
    {
        if (f->mode == MZ_MODE_REPEAT || f->mode == MZ_MODE_NONE) return 0;
        return f->transposed ? mz_d4(f, j + f->off_j, i + f->off_i) : mz_d4(f, i + f->off_i, j + f->off_j);
    }

    // Where tile point (lx, ly) of a tile with transform `bits` lies in the source, and the
    // footprint of a pixel there, in level-0 texels.
    MZ_HOT void Place(float lx, float ly, int bits, float* px, float* py, float* pex, float* pey) const
    {
        float ax = lx;
        float ay = ly;
        if (f->style == MZ_STYLE_MIRROR) {
            if (ax < 0.0f) ax = -ax;
            else if (ax > f->tile_w) ax = 2.0f * f->tile_w - ax;
            if (ay < 0.0f) ay = -ay;
            else if (ay > f->tile_h) ay = 2.0f * f->tile_h - ay;
        }
        float sx = f->transposed ? ay : ax;
        float sy = f->transposed ? ax : ay;
        sx = sx * f->fp_x;
        sy = sy * f->fp_y;
        if (bits & 1) {
            const float t = sx;
            sx = sy * f->asp_xy;
            sy = t * f->asp_yx;
        }
        if (bits & 2) sx = f->tex_w - sx;
        if (bits & 4) sy = f->tex_h - sy;
        *px = sx;
        *py = sy;
        *pex = (bits & 1) ? f->fp_xs : f->fp_x;
        *pey = (bits & 1) ? f->fp_ys : f->fp_y;
    }

    // Samples the tile with transform `bits` at tile point (lx, ly) into acc with weight w.
    void AddTile(float lx, float ly, int bits, float w, V4& acc, float& wsum, float& edge, int& zone) const
    {
        float sx, sy, ex, ey;
        Place(lx, ly, bits, &sx, &sy, &ex, &ey);
        acc = acc + Splat(w) * Sample(sx, sy, ex, ey);
        wsum = wsum + w;

        if (f->show_borders) {
            if (lx > -0.6f && lx < f->tile_w + 0.6f && ly > -0.6f && ly < f->tile_h + 0.6f) {
                const float d = mz_fminf(mz_fminf(mz_fabsf(lx), mz_fabsf(lx - f->tile_w)),
                                         mz_fminf(mz_fabsf(ly), mz_fabsf(ly - f->tile_h)));
                edge = mz_fminf(edge, d);
            }
            if (w < 0.999f) zone = 1;
        }
    }

    // mz_gnoise at one point for two seeds: the lattice cell, its fade and the corners are the
    // same for both, only the hashes and so the gradients differ.
    static void GradientNoise2(float x, float y, int px, int py, int seed_a, int seed_b, float* na, float* nb)
    {
        typedef uint32_t U4 __attribute__((vector_size(16)));
        const float fx0 = Floor1(x);
        const float fy0 = Floor1(y);
        const float dx = x - fx0;
        const float dy = y - fy0;
        const int ix = int(fx0);
        const int iy = int(fy0);
        const int x0 = mz_imod(ix, px), x1 = mz_imod(ix + 1, px);
        const int y0 = mz_imod(iy, py), y1 = mz_imod(iy + 1, py);
        auto hash = [](U4 v) {  // mz_hash
            v = v ^ (v >> 16);
            v = v * 0x7feb352du;
            v = v ^ (v >> 15);
            v = v * 0x846ca68bu;
            return v ^ (v >> 16);
        };
        const U4 ys{mz_u32(y0), mz_u32(y0), mz_u32(y1), mz_u32(y1)};
        const U4 xs{mz_u32(x0), mz_u32(x1), mz_u32(x0), mz_u32(x1)};
        const V4 ddx{dx, dx - 1.0f, dx, dx - 1.0f}, ddy{dy, dy, dy - 1.0f, dy - 1.0f};
        const float u = ((dx * dx) * dx) * (dx * (dx * 6.0f - 15.0f) + 10.0f);
        const float v = ((dy * dy) * dy) * (dy * (dy * 6.0f - 15.0f) + 10.0f);
        auto noise = [&](int seed) {
            // mz_hash3 of the corners (x0, y0), (x1, y0), (x0, y1), (x1, y1), then mz_grad.
            const mz_u32 hc = mz_hash(mz_u32(seed) * 0x9E3779B9u + 0x632BE5ABu);
            const U4 h = hash(xs ^ hash(ys ^ hc));
            const float k = 2.0f / 65535.0f;
            const V4 gx = __builtin_convertvector(I4(h & 0xFFFFu), V4) * Splat(k) - Splat(1.0f);
            const V4 gy = __builtin_convertvector(I4((h >> 16) & 0xFFFFu), V4) * Splat(k) - Splat(1.0f);
            const V4 g = gx * ddx + gy * ddy;
            const float a = g[0] + (g[1] - g[0]) * u;
            const float b = g[2] + (g[3] - g[2]) * u;
            return a + (b - a) * v;
        };
        *na = noise(seed_a);
        *nb = noise(seed_b);
    }

    // mz_fbm for the seeds seed_a and seed_b at once, their octaves through GradientNoise2.
    static void Fbm2(float alpha, float beta, int kx, int ky, int seed_a, int seed_b, float* fa, float* fb)
    {
        float sa = 0.0f, sb = 0.0f;
        float amp = 1.0f;
        float norm = 0.0f;
        for (int o = 0; o < 3; ++o) {
            const int px = kx << o;
            const int py = ky << o;
            float na, nb;
            GradientNoise2(alpha * float(px), beta * float(py), px, py, seed_a + o * 1013, seed_b + o * 1013, &na, &nb);
            sa = sa + amp * na;
            sb = sb + amp * nb;
            norm = norm + amp;
            amp = amp * 0.5f;
        }
        sa = (sa / norm) * 2.2f;
        sb = (sb / norm) * 2.2f;
        *fa = mz_fminf(mz_fmaxf(sa, -1.0f), 1.0f);
        *fb = mz_fminf(mz_fmaxf(sb, -1.0f), 1.0f);
    }

    // mz_seam_noise.
    void SeamNoise(float qx, float qy, float* nx, float* ny) const
    {
        float beta = qy * f->inv_per_y;
        float alpha = qx * f->inv_per_x - beta * f->stagger;
        alpha = alpha - Floor1(alpha);
        beta = beta - Floor1(beta);
        Fbm2(alpha, beta, f->noise_kx, f->noise_ky, f->seed * 2 + 101, f->seed * 2 + 202, nx, ny);
    }

    // mz_shade: straight colour of the output pixel centred on (px, py).
    V4 Shade(float px, float py) const
    {
        V4 acc = Zero4();
        float wsum = 0.0f;
        float edge = 1e30f;
        int zone = 0;
        int noise_done = 0;
        float nx = 0.0f;
        float ny = 0.0f;
        const float rr = f->rough;

        const float cx = f->transposed ? py : px;
        const float cy = f->transposed ? px : py;
        const float qx = cx - f->org_x;
        const float qy = cy - f->org_y;

        const int j0 = int(mz_fminf(mz_fmaxf(Floor1(qy * f->inv_per_y), -1e9f), 1e9f));
        for (int dj = -1; dj <= 1; ++dj) {
            const int j = j0 + dj;
            if (!f->rep_y && j != 0) continue;
            const float ly = qy - float(j) * f->per_y;
            if (!(f->cand_y0 <= ly && ly < f->cand_y1)) continue;
            const float sh = float(j) * f->stagger;
            const float shi = Floor1(sh);
            const float shf = sh - shi;
            const float xs = qx - shf * f->per_x;
            const int i0 = int(mz_fminf(mz_fmaxf(Floor1(xs * f->inv_per_x), -1e9f), 1e9f));
            for (int di = -1; di <= 1; ++di) {
                const int ii = i0 + di;
                const float lx = xs - float(ii) * f->per_x;
                if (!(f->cand_x0 <= lx && lx < f->cand_x1)) continue;
                const int i = ii - int(shi);
                if (!f->rep_x && i != 0) continue;

                float w;
                if (f->style == MZ_STYLE_HARD) {
                    w = mz_clamp01(lx - f->ext_x0 + 0.5f) * mz_clamp01(f->ext_x1 - lx + 0.5f) *
                        mz_clamp01(ly - f->ext_y0 + 0.5f) * mz_clamp01(f->ext_y1 - ly + 0.5f);
                } else {
                    float tl = 2.0f, tr = 2.0f, tt = 2.0f, tb = 2.0f;
                    if (f->soft_x) {
                        tl = (lx - f->ext_x0) * f->inv_fx;
                        tr = (f->ext_x1 - lx) * f->inv_fx;
                    }
                    if (f->soft_y) {
                        tt = (ly - f->ext_y0) * f->inv_fy;
                        tb = (f->ext_y1 - ly) * f->inv_fy;
                    }
                    w = 1.0f;
                    if (!f->soft_x)
                        w = w * (mz_clamp01(lx - f->ext_x0 + 0.5f) * mz_clamp01(f->ext_x1 - lx + 0.5f));
                    if (!f->soft_y)
                        w = w * (mz_clamp01(ly - f->ext_y0 + 0.5f) * mz_clamp01(f->ext_y1 - ly + 0.5f));
                    if (rr > 0.0f && !noise_done && (tl < 1.0f || tr < 1.0f || tt < 1.0f || tb < 1.0f)) {
                        SeamNoise(qx, qy, &nx, &ny);
                        noise_done = 1;
                    }
                    if (tl < 1.0f) w = w * mz_ramp(tl - nx * rr, rr, f->inv_rough);
                    if (tr < 1.0f) w = w * mz_ramp(tr + nx * rr, rr, f->inv_rough);
                    if (tt < 1.0f) w = w * mz_ramp(tt - ny * rr, rr, f->inv_rough);
                    if (tb < 1.0f) w = w * mz_ramp(tb + ny * rr, rr, f->inv_rough);
                }
                if (!(w > 0.0f)) continue;
                AddTile(lx, ly, Bits(i, j), w, acc, wsum, edge, zone);
            }
        }
        return Finish(acc, wsum, edge, zone, px, py);
    }

    // The kernel's lattice arithmetic for tile (j, ii) at pixel x of the row centred on py.
    struct Where {
        float lx, ly;
        int j0, i0;
    };
    MZ_HOT Where At(int x, float py, int j, int ii) const
    {
        const float px = float(f->out_x0 + x) + 0.5f;
        const float cx = f->transposed ? py : px;
        const float cy = f->transposed ? px : py;
        const float qx = cx - f->org_x;
        const float qy = cy - f->org_y;
        Where w;
        w.j0 = int(mz_fminf(mz_fmaxf(Floor1(qy * f->inv_per_y), -1e9f), 1e9f));
        w.ly = qy - float(j) * f->per_y;
        const float sh = float(j) * f->stagger;
        const float shi = Floor1(sh);
        const float shf = sh - shi;
        const float xs = qx - shf * f->per_x;
        w.i0 = int(mz_fminf(mz_fmaxf(Floor1(xs * f->inv_per_x), -1e9f), 1e9f));
        w.lx = xs - float(ii) * f->per_x;
        return w;
    }

    // Row spans rely on every lattice quantity moving one way along a row.
    bool SpansApply() const
    {
        return f->inv_per_x > 0.0f && f->inv_per_y > 0.0f && (!f->soft_x || f->inv_fx > 0.0f) &&
               (!f->soft_y || f->inv_fy > 0.0f);
    }

    // Whether tile (j, ii) may take part at pixel x. Each test either turns true once and stays
    // true along the row (`rising`) or holds from the row's start until it turns false, because
    // every quantity it compares moves one way with x. With `full` the tile's weight is also
    // exactly 1: no seam ramp or edge coverage applies.
    bool Takes(int x, float py, int j, int ii, bool rising, bool full) const
    {
        const Where w = At(x, py, j, ii);
        const bool hard_x = f->style == MZ_STYLE_HARD || !f->soft_x;
        const bool hard_y = f->style == MZ_STYLE_HARD || !f->soft_y;
        if (rising) {
            if (!(j <= w.j0 + 1 && ii <= w.i0 + 1 && f->cand_x0 <= w.lx && f->cand_y0 <= w.ly)) return false;
            const float ax = w.lx - f->ext_x0 + 0.5f, ay = w.ly - f->ext_y0 + 0.5f;
            if (hard_x && !(ax > 0.0f)) return false;
            if (hard_y && !(ay > 0.0f)) return false;
            if (!full) return true;
            if (!(hard_x ? ax >= 1.0f : (w.lx - f->ext_x0) * f->inv_fx >= 1.0f)) return false;
            return hard_y ? ay >= 1.0f : (w.ly - f->ext_y0) * f->inv_fy >= 1.0f;
        }
        if (!(j >= w.j0 - 1 && ii >= w.i0 - 1 && w.lx < f->cand_x1 && w.ly < f->cand_y1)) return false;
        const float bx = f->ext_x1 - w.lx + 0.5f, by = f->ext_y1 - w.ly + 0.5f;
        if (hard_x && !(bx > 0.0f)) return false;
        if (hard_y && !(by > 0.0f)) return false;
        if (!full) return true;
        if (!(hard_x ? bx >= 1.0f : (f->ext_x1 - w.lx) * f->inv_fx >= 1.0f)) return false;
        return hard_y ? by >= 1.0f : (f->ext_y1 - w.ly) * f->inv_fy >= 1.0f;
    }

    // First x in [lo, hi) where the test holds, for a test that keeps holding once it does;
    // hi when it never does. A hint (the answer for the row before) costs two tests when right.
    template <class Test>
    static int Turn(int lo, int hi, Test test, int hint)
    {
        if (hint >= lo && hint <= hi && (hint == hi || test(hint)) && (hint == lo || !test(hint - 1))) return hint;
        while (lo < hi) {
            const int mid = lo + (hi - lo) / 2;
            if (test(mid)) hi = mid;
            else lo = mid + 1;
        }
        return lo;
    }

    // Pixels x0 .. x1 - 1 of the row, each covered by tile (j, ii) alone with weight 1. The
    // tile's transform fixes the footprint and so the sampling plan; without outer feather,
    // blend or borders the pixel is the sample made straight.
    void Span(int j, int ii, int bits, int x0, int x1, float py, V4* out) const
    {
        const bool plain = !(f->of_l > 0.0f) && !(f->of_r > 0.0f) && !(f->of_t > 0.0f) && !(f->of_b > 0.0f) &&
                           !(f->blend > 0.0f) && !f->show_borders;
        if (!plain) {
            for (int x = x0; x < x1; ++x) {
                const Where w = At(x, py, j, ii);
                V4 acc = Zero4();
                float wsum = 0.0f, edge = 1e30f;
                int zone = 0;
                AddTile(w.lx, w.ly, bits, 1.0f, acc, wsum, edge, zone);
                out[x] = Finish(acc, wsum, edge, zone, float(f->out_x0 + x) + 0.5f, py);
            }
            return;
        }
        const Where w = At(x0, py, j, ii);
        float sx, sy, ex, ey;
        Place(w.lx, w.ly, bits, &sx, &sy, &ex, &ey);
        const SamplePlan p = PlanSample(ex, ey);
        switch (p.kind) {
        case kNearest0: return PlainSpan<kNearest0>(p, j, ii, bits, x0, x1, py, out);
        case kBilinear0: return PlainSpan<kBilinear0>(p, j, ii, bits, x0, x1, py, out);
        case kBicubic0: return PlainSpan<kBicubic0>(p, j, ii, bits, x0, x1, py, out);
        case kNearestLevel: return PlainSpan<kNearestLevel>(p, j, ii, bits, x0, x1, py, out);
        default: return PlainSpan<kAniso>(p, j, ii, bits, x0, x1, py, out);
        }
    }

    // The source points of four pixels of a span at a time, lane m for pixel x + m: the
    // operations PlainSpan's scalar loop does, with the record's fields held as locals (the
    // stores of the callers could otherwise alias them).
    struct QuadPlace {
        bool tp, mirror;
        int out_x0, bits;
        float org, shift, tile, fixed;
        float tile_w, tile_h;
        float fp_x, fp_y, asp_xy, asp_yx, tex_w, tex_h;

        QuadPlace(const MZ_Frame& f, const Where& w0, float shift_x, float tile_x, float tile_y, int tile_bits)
            : tp(f.transposed != 0), mirror(f.style == MZ_STYLE_MIRROR), out_x0(f.out_x0), bits(tile_bits),
              org(tp ? f.org_y : f.org_x), shift(shift_x), tile(tp ? tile_y : tile_x), fixed(tp ? w0.lx : w0.ly),
              tile_w(f.tile_w), tile_h(f.tile_h), fp_x(f.fp_x), fp_y(f.fp_y), asp_xy(f.asp_xy), asp_yx(f.asp_yx),
              tex_w(f.tex_w), tex_h(f.tex_h)
        {
        }

        MZ_HOT void At(int x, V4* px_out, V4* py_out) const { AtLanes(x, I4{0, 1, 2, 3}, px_out, py_out); }

        // The points of a group of pixels, each in its four lanes (colours are made in place).
        MZ_HOT void AtGroup(int x, VC* px_out, VC* py_out) const { AtLanes(x, GroupPixel(), px_out, py_out); }

        // Lane l for pixel x + pixel[l].
        template <class VF, class VI>
        MZ_HOT void AtLanes(int x, VI pixel, VF* px_out, VF* py_out) const
        {
            const int ox = out_x0 + x;
            const VF px = __builtin_convertvector(SplatT<VI>(ox) + pixel, VF) + SplatT<VF>(0.5f);
            VF ax, ay;
            if (tp) {
                ax = SplatT<VF>(fixed);
                ay = (px - SplatT<VF>(org)) - SplatT<VF>(tile);
            } else {
                ax = ((px - SplatT<VF>(org)) - SplatT<VF>(shift)) - SplatT<VF>(tile);
                ay = SplatT<VF>(fixed);
            }
            if (mirror) {
                ax = Reflect<VF, VI>(ax, tile_w);
                ay = Reflect<VF, VI>(ay, tile_h);
            }
            VF sx = (tp ? ay : ax) * SplatT<VF>(fp_x);
            VF sy = (tp ? ax : ay) * SplatT<VF>(fp_y);
            if (bits & 1) {
                const VF t = sx;
                sx = sy * SplatT<VF>(asp_xy);
                sy = t * SplatT<VF>(asp_yx);
            }
            if (bits & 2) sx = SplatT<VF>(tex_w) - sx;
            if (bits & 4) sy = SplatT<VF>(tex_h) - sy;
            *px_out = sx;
            *py_out = sy;
        }
    };

    // What mz_shade gives for a level-0 texel c of 8 or 16 bits that a pixel alone samples
    // nearest with weight 1: premultiplied, summed once with weight 1 and made straight again.
    // Such texels are finite and at least 0, so the NaN and +-1e30 steps change nothing, and
    // 0 + 1 * v is v; an 8-bit alpha is at most 1, so its clamp changes nothing either.
    MZ_HOT static VC NearestStraight(VC c)
    {
        VC a = LaneOf<3>(c);
        if constexpr (Texels::kDepth == kDepthArgb16) a = MinC(a, SplatT<VC>(1.0f));
        const VC straight = WithAlphaC((c * a) * (SplatT<VC>(1.0f) / a), a);
        return SelectT(IC(a > SplatT<VC>(1e-7f)), straight, VC{});
    }

    // Nearest level-0 texels of four pixels at a time, the geometry and colour of the four in
    // the lanes of one register each, as PlainSpan would do them one by one. Stops at the
    // first four that need addressing or lie partly beyond the world; returns where it stopped.
    int NearestQuads(const QuadPlace& g, int x0, int x1, V4* out) const
    {
        const int w = fc->level_w[0], h = fc->level_h[0];
        const I4 tsx = SplatI(tex.tsx), tsy = SplatI(tex.tsy);
        // Texels inside both the tile's source and the world: i in [i_lo, i_hi), j in [j_lo, j_hi).
        const I4 i_lo = SplatI(std::max(0, -tex.tsx)), i_hi = SplatI(std::min(w, tex.src_w - tex.tsx));
        const I4 j_lo = SplatI(std::max(0, -tex.tsy)), j_hi = SplatI(std::min(h, tex.src_h - tex.tsy));
        int x = x0;
        for (; x + 4 <= x1; x += 4) {
            V4 sx, sy;
            g.At(x, &sx, &sy);
            I4 ok_x, ok_y;
            const I4 i = FloorToInt(sx, &ok_x), j = FloorToInt(sy, &ok_y);
            const I4 wx = i + tsx, wy = j + tsy;
            const I4 inside = ok_x & ok_y & (i >= i_lo) & (i < i_hi) & (j >= j_lo) & (j < j_hi);
            if (!AllOf(inside)) break;
            V4 c[4];  // B, G, R, A of the four
            const bool run = AllOf((wy == SplatI(wy[0])) & (wx == SplatI(wx[0]) + I4{0, 1, 2, 3}));
            constexpr bool kFloat = Texels::kDepth == kDepthArgbFloat || Texels::kDepth == kDepthBgraFloat;
            if constexpr (kGroup > 1 && !kFloat) {
                if (run) {
                    for (int m = 0; m < 4; m += kGroup) {
                        const VC r = NearestStraight(RawGroup(tex.world, wx[0] + m, wy[0]));
                        std::memcpy(&out[x + m], &r, sizeof r);
                    }
                    continue;
                }
            }
            if (run && !kFloat) {
                RawRun4(tex.world, wx[0], wy[0], c);
            } else {
                V4 raw[4];
                for (int m = 0; m < 4; ++m)
                    raw[m] = run ? tex.world.Raw(wx[0] + m, wy[0]) : tex.world.Raw(wx[m], wy[m]);
                // Opaque float texels, the common case, come out as they went in: premultiplying
                // by an alpha of exactly 1 and dividing by it again change nothing, so what is
                // left of the kernel's steps is the colour's clamp and 0 + colour, done on each
                // texel where it lies, with no transposing.
                if (kFloat && run && raw[0][3] == 1.0f && raw[1][3] == 1.0f && raw[2][3] == 1.0f && raw[3][3] == 1.0f) {
                    for (int m = 0; m < 4; ++m)
                        out[x + m] = Zero4() + MinB(MaxB(NanToZero(raw[m]), Splat(-1e30f)), Splat(1e30f));
                    continue;
                }
                Transpose(raw, c);
            }
            // mz_premul, then acc = 0 + 1 * texel, then the straight colour.
            const V4 a = Zero4() + MinB(MaxB(NanToZero(c[3]), Zero4()), Splat(1.0f));
            const I4 visible = I4(a > Splat(1e-7f));
            const V4 inv = Splat(1.0f) / a;
            for (int ch = 0; ch < 3; ++ch) {
                const V4 v = Zero4() + MinB(MaxB(NanToZero(c[ch]), Splat(-1e30f)), Splat(1e30f)) * a;
                c[ch] = Select(visible, v * inv, Zero4());
            }
            c[3] = Select(visible, MinB(a, Splat(1.0f)), Zero4());
            V4 o[4];
            Transpose(c, o);
            for (int k = 0; k < 4; ++k) out[x + k] = o[k];
        }
        return x;
    }

    // The mirror seam's reflection of a tile coordinate into 0 .. size, lane by lane.
    template <class VF, class VI>
    MZ_HOT static VF Reflect(VF a, float size)
    {
        const VI below = VI(a < VF{});
        const VI above = ~below & VI(a > SplatT<VF>(size));
        return SelectT(below, -a, SelectT(above, SplatT<VF>(2.0f * size) - a, a));
    }

    // The tile point of pixel x is the kernel's: the same operations on the same values, with
    // those fixed along the row taken out of the loop.
    template <SampleKind kKind>
    void PlainSpan(const SamplePlan& p, int j, int ii, int bits, int x0, int x1, float py, V4* out) const
    {
        const Where w0 = At(x0, py, j, ii);
        const float sh = float(j) * f->stagger;
        const float shf = sh - Floor1(sh);
        const float shift = shf * f->per_x;      // xs = qx - shift
        const float tile_x = float(ii) * f->per_x;  // lx = xs - tile_x
        const float tile_y = float(j) * f->per_y;   // ly = qy - tile_y
        const bool tp = f->transposed != 0;
        int x = x0;
        if constexpr (kKind == kNearest0 && !Texels::kPremultiplied) {
            x = NearestQuads(QuadPlace(*f, w0, shift, tile_x, tile_y, bits), x0, x1, out);
        } else if constexpr (kKind == kBicubic0 && kGroup > 1) {
            const QuadPlace g(*f, w0, shift, tile_x, tile_y, bits);
            // Unless the tile is turned or transposed, every pixel of the span has the same y.
            const bool same_y = !tp && !(bits & 1);
            VC sx, sy;
            g.AtGroup(x, &sx, &sy);
            BicubicYTerms span_y = BicubicY(sy);
            const float* rows[4];
            const float* const* ring_rows = nullptr;
            if constexpr (Texels::kRowRing) {
                // The span's four tap rows, from the ring, inside the tile's source or addressed
                // across its edges: then only the columns decide which pixels take the general
                // path.
                if (same_y && span_y.finite[0] && tex.TapRows(*f, span_y.y0[0], rows)) {
                    ring_rows = rows;
                    span_y.inside = span_y.finite;
                }
            }
            for (; x + kGroup <= x1; x += kGroup) {
                g.AtGroup(x, &sx, &sy);
                if constexpr (Texels::kRowRing)
                    if (ring_rows) tex.PrefetchStep();
                if (same_y) BicubicGroup(sx, sy, span_y, out + x, ring_rows);
                else BicubicGroup(sx, sy, BicubicY(sy), out + x);
            }
        } else if constexpr (kKind == kBicubic0) {
            const QuadPlace g(*f, w0, shift, tile_x, tile_y, bits);
            for (; x + 4 <= x1; x += 4) {
                V4 sx, sy, s[4];
                g.At(x, &sx, &sy);
                BicubicQuad(sx, sy, s);
                for (int m = 0; m < 4; ++m) out[x + m] = Straight(Zero4() + Splat(1.0f) * s[m]);
            }
        } else if constexpr (kKind == kAniso && kGroup > 1) {
            const QuadPlace g(*f, w0, shift, tile_x, tile_y, bits);
            for (; x + kGroup <= x1; x += kGroup) {
                VC sx, sy;
                g.AtGroup(x, &sx, &sy);
                StoreStraight(AnisoGroup(p, sx, sy), out + x);
            }
        } else if constexpr (kKind == kAniso) {
            const QuadPlace g(*f, w0, shift, tile_x, tile_y, bits);
            for (; x + 4 <= x1; x += 4) {
                V4 sx, sy, s[4];
                g.At(x, &sx, &sy);
                AnisoQuad(p, sx, sy, s);
                for (int m = 0; m < 4; ++m) out[x + m] = Straight(Zero4() + Splat(1.0f) * s[m]);
            }
        }
        for (; x < x1; ++x) {
            const float px = float(f->out_x0 + x) + 0.5f;
            float lx, ly;
            if (tp) {
                lx = w0.lx;
                ly = (px - f->org_y) - tile_y;
            } else {
                lx = ((px - f->org_x) - shift) - tile_x;
                ly = w0.ly;
            }
            float sx, sy, ex, ey;
            Place(lx, ly, bits, &sx, &sy, &ex, &ey);
            V4 s;
            if constexpr (kKind == kNearest0) s = Nearest(0, sx, sy);
            else if constexpr (kKind == kBilinear0) s = Bilinear(0, 0, sx, sy);
            else if constexpr (kKind == kBicubic0) s = Bicubic(sx, sy);
            else if constexpr (kKind == kNearestLevel) s = Nearest(p.L, sx * p.scale, sy * p.scale);
            else s = Aniso(p, sx, sy);
            out[x] = Straight(Zero4() + Splat(1.0f) * s);
        }
    }

    static constexpr int kMaxTiles = 64;

    // Where the tiles of the last row began and stopped taking part, as hints for the next row,
    // whose tiles usually start and stop at the same pixels.
    struct RowHints {
        int turns[4 * kMaxTiles];
        int count = 0;
    };

    // Shades pixels xa .. xb - 1 of the row centred on py into out[xa] .. out[xb - 1]. Where
    // one tile alone covers a run of pixels with weight 1, the run skips the search for tiles
    // and their weights and gives what mz_shade gives; elsewhere each pixel is shaded in full.
    void ShadeRow(float py, int xa, int xb, V4* out, RowHints* hints) const
    {
        const int n = xb;
        int examined = 0;
        struct Tile {
            int j, ii, bits;
            int m0, m1;  // pixels where it may take part
            int f0, f1;  // pixels where it takes part with weight 1
        };
        Tile tiles[kMaxTiles];
        int count = 0;
        bool spans = xb - xa >= 16 && SpansApply();
        if (spans) {
            const Where first = At(xa, py, 0, 0), last = At(n - 1, py, 0, 0);
            int jlo = std::min(first.j0, last.j0) - 1, jhi = std::max(first.j0, last.j0) + 1;
            if (!f->rep_y) {
                if (jlo > 0 || jhi < 0) jhi = jlo - 1;
                else jlo = jhi = 0;
            }
            if (jhi - jlo >= kMaxTiles) spans = false;
            for (int j = jlo; spans && j <= jhi; ++j) {
                const float ly = At(xa, py, j, 0).ly;  // fixed along a row unless transposed
                if (!f->transposed && !(f->cand_y0 <= ly && ly < f->cand_y1)) continue;
                const Where a = At(xa, py, j, 0), b = At(n - 1, py, j, 0);
                int ilo = std::min(a.i0, b.i0) - 1, ihi = std::max(a.i0, b.i0) + 1;
                const int shi = int(Floor1(float(j) * f->stagger));
                if (!f->rep_x) {
                    if (shi < ilo || shi > ihi) continue;
                    ilo = ihi = shi;
                }
                if (ihi - ilo >= kMaxTiles) {
                    spans = false;
                    break;
                }
                for (int ii = ilo; ii <= ihi; ++ii) {
                    if (examined == kMaxTiles) {
                        spans = false;
                        break;
                    }
                    int* turn = hints ? &hints->turns[4 * examined] : nullptr;
                    const bool hinted = hints && examined < hints->count;
                    ++examined;
                    auto find = [&](int q, auto test) {
                        const int x = Turn(xa, n, test, hinted ? turn[q] : -1);
                        if (turn) turn[q] = x;
                        return x;
                    };
                    Tile t;
                    t.j = j, t.ii = ii;
                    t.m0 = find(0, [&](int x) { return Takes(x, py, j, ii, true, false); });
                    t.m1 = find(1, [&](int x) { return !Takes(x, py, j, ii, false, false); });
                    if (t.m0 >= t.m1) {
                        if (turn) turn[2] = turn[3] = -1;
                        continue;
                    }
                    t.f0 = std::max(t.m0, find(2, [&](int x) { return Takes(x, py, j, ii, true, true); }));
                    t.f1 = std::min(t.m1, find(3, [&](int x) { return !Takes(x, py, j, ii, false, true); }));
                    t.bits = Bits(ii - shi, j);
                    if (count == kMaxTiles) {
                        spans = false;
                        break;
                    }
                    tiles[count++] = t;
                }
            }
        }
        if (hints) hints->count = spans ? examined : 0;
        if (!spans) {
            for (int x = xa; x < n; ++x) out[x] = Shade(float(f->out_x0 + x) + 0.5f, py);
            return;
        }

        int cuts[4 * kMaxTiles + 2];
        int ncuts = 0;
        cuts[ncuts++] = xa;
        cuts[ncuts++] = n;
        for (int k = 0; k < count; ++k)
            for (int c : {tiles[k].m0, tiles[k].m1, tiles[k].f0, tiles[k].f1})
                if (c > xa && c < n) cuts[ncuts++] = c;
        std::sort(cuts, cuts + ncuts);
        ncuts = int(std::unique(cuts, cuts + ncuts) - cuts);

        for (int s = 0; s + 1 < ncuts; ++s) {
            const int x0 = cuts[s], x1 = cuts[s + 1];
            int taking = 0, only = -1;
            for (int k = 0; k < count; ++k)
                if (tiles[k].m0 <= x0 && x1 <= tiles[k].m1) ++taking, only = k;
            if (taking == 0) {
                for (int x = x0; x < x1; ++x) {
                    const float px = float(f->out_x0 + x) + 0.5f;
                    out[x] = Finish(Zero4(), 0.0f, 1e30f, 0, px, py);
                }
            } else if (taking == 1 && tiles[only].f0 <= x0 && x1 <= tiles[only].f1) {
                Span(tiles[only].j, tiles[only].ii, tiles[only].bits, x0, x1, py, out);
            } else {
                for (int x = x0; x < x1; ++x) out[x] = Shade(float(f->out_x0 + x) + 0.5f, py);
            }
        }
    }

    // The end of mz_shade, after the tiles: normalising, outer feather, blend, borders.
    V4 Finish(V4 acc, float wsum, float edge, int zone, float px, float py) const
    {
        if (wsum > 1.0f) acc = acc * Splat(1.0f / wsum);

        float of = 1.0f;
        if (f->of_l > 0.0f) of = of * mz_smooth01((px - f->reg_x0) * f->of_l);
        if (f->of_r > 0.0f) of = of * mz_smooth01((f->reg_x1 - px) * f->of_r);
        if (f->of_t > 0.0f) of = of * mz_smooth01((py - f->reg_y0) * f->of_t);
        if (f->of_b > 0.0f) of = of * mz_smooth01((f->reg_y1 - py) * f->of_b);
        acc = acc * Splat(of);

        if (f->blend > 0.0f) {
            const int wx = int(Floor1(px)) - f->src_x0;
            const int wy = int(Floor1(py)) - f->src_y0;
            V4 o = Zero4();
            if (wx >= 0 && wx < f->src_w && wy >= 0 && wy < f->src_h) o = Premul(tex.world.Raw(wx, wy));
            acc = acc + (o - acc) * Splat(f->blend);
        }

        if (f->show_borders) {
            if (zone) acc = Tint(acc, 0.22f, 0.10f, 0.55f, 1.00f);
            if (edge < 0.6f) acc = Tint(acc, 0.9f, 1.00f, 0.90f, 0.00f);
        }

        return Straight(acc);
    }

    // mz_tint: acc * (1 - a) + colour * a, the tint opaque.
    static V4 Tint(V4 acc, float a, float b, float g, float r)
    {
        const float keep = 1.0f - a;
        return acc * Splat(keep) + V4{b * a, g * a, r * a, 1.0f * a};
    }

    // Premultiplied to straight, as the kernel's last step; clear when alpha is below 1e-7.
    MZ_HOT static V4 Straight(V4 acc)
    {
        if (acc[3] > 1e-7f) {
            const float inv = 1.0f / acc[3];
            return WithAlpha(acc * Splat(inv), mz_fminf(acc[3], 1.0f));
        }
        return Zero4();
    }

    // mz_mip_texel: texel (x, y) of level k >= 1, the box average of the texels below it.
    V4 MipTexel(int k, int x, int y) const
    {
        const int64_t off_p = fc->level_off[k - 1];
        const int pw = fc->level_w[k - 1], ph = fc->level_h[k - 1];
        V4 c = Zero4();
        int count = 0;
        for (int dy = 0; dy < 2; ++dy)
            for (int dx = 0; dx < 2; ++dx) {
                const int xx = 2 * x + dx;
                const int yy = 2 * y + dy;
                if (xx >= pw || yy >= ph) continue;
                c = c + Texel(k - 1, off_p, pw, xx, yy);
                count = count + 1;
            }
        if (count > 1) c = c * Splat(1.0f / float(count));
        return c;
    }

    // MipTexel of texels x0 .. x1 - 1 of row y of level k into out, where the level below is
    // already premultiplied in memory (a mip level, or the level-0 copy): the texels whose four
    // below all lie inside that level without a test each. Returns where that run stopped.
    int MipRowStored(int k, int y, int x0, int x1, float* out) const
    {
        const int pw = fc->level_w[k - 1], ph = fc->level_h[k - 1];
        const float* below;
        int64_t row;
        if (k >= 2) {
            below = mips + fc->level_off[k - 1] * 4;
            row = pw;
        } else if constexpr (Texels::kPremultiplied) {
            below = tex.tex;
            row = tex.tsw;
        } else {
            return x0;
        }
        if (2 * y + 1 >= ph) return x0;
        const float* p0 = below + 2 * y * row * 4;
        const float* p1 = p0 + row * 4;
        int x = x0;
        if constexpr (kGroup > 1) {
            for (; x + kGroup <= x1 && 2 * (x + kGroup) <= pw; x += kGroup) {
                const int64_t i = int64_t(2 * x) * 4;
                VC a0, a1, b0, b1, e0, o0, e1, o1;  // one load each: copied as arrays, GCC goes through the stack
                std::memcpy(&a0, p0 + i, sizeof a0);
                std::memcpy(&a1, p0 + i + 4 * kGroup, sizeof a1);
                std::memcpy(&b0, p1 + i, sizeof b0);
                std::memcpy(&b1, p1 + i + 4 * kGroup, sizeof b1);
                EvenOddTexels(a0, a1, &e0, &o0);
                EvenOddTexels(b0, b1, &e1, &o1);
                const VC c = ((((VC{} + e0) + o0) + e1) + o1) * SplatT<VC>(1.0f / 4.0f);
                std::memcpy(out + int64_t(x) * 4, &c, sizeof c);
            }
        }
        for (; x < x1 && 2 * x + 1 < pw; ++x) {
            const int64_t i = int64_t(2 * x) * 4;
            const V4 c = (((Zero4() + Load4(p0 + i)) + Load4(p0 + i + 4)) + Load4(p1 + i)) + Load4(p1 + i + 4);
            Store4(out + int64_t(x) * 4, c * Splat(1.0f / 4.0f));
        }
        return x;
    }
};

}  // namespace mz::cpu::MZ_SIMD_NS
MZ_SIMD_END
