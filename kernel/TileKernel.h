/* The per-pixel tile kernel: one source for the CPU build, OpenCL C and CUDA. */
#ifndef MZ_TILE_KERNEL_H
#define MZ_TILE_KERNEL_H

/* ---- Portability layer. Each build defines exactly these names; nothing below asks which
   compiler runs, except the two GPU entry points at the end. Only floor, fabs, fmin, fmax and
   the four basic operations are used, with contraction off, so the builds agree to rounding. */
#if defined(__OPENCL_VERSION__) || defined(__OPENCL_C_VERSION__)
#define MZ_CL 1
#pragma OPENCL FP_CONTRACT OFF
#define MZ_INLINE
#define MZ_GLOBAL __global
#define MZ_FRAME __constant MZ_Frame*
typedef uint mz_u32;
typedef long mz_i64;
#define mz_floorf(x) floor(x)
#define mz_fabsf(x) fabs(x)
#define mz_fminf(a, b) fmin(a, b)
#define mz_fmaxf(a, b) fmax(a, b)
#elif defined(__CUDA_ARCH__)
#define MZ_CU 1
#ifndef __device__
#define __device__ __attribute__((device))
#define __global__ __attribute__((global))
#define __forceinline__ __attribute__((always_inline)) inline
#define __launch_bounds__(n) __attribute__((launch_bounds(n)))
#endif
#define MZ_INLINE static __device__ __forceinline__
#define MZ_GLOBAL
#define MZ_FRAME const MZ_Frame*
typedef unsigned int mz_u32;
typedef long long mz_i64;
#define mz_floorf(x) __builtin_floorf(x)
#define mz_fabsf(x) __builtin_fabsf(x)
#define mz_fminf(a, b) __builtin_fminf(a, b)
#define mz_fmaxf(a, b) __builtin_fmaxf(a, b)
#else
#define MZ_CPP 1
#include <math.h>
#define MZ_INLINE static inline
#define MZ_GLOBAL
#define MZ_FRAME const MZ_Frame*
typedef unsigned int mz_u32;
typedef long long mz_i64;
#define mz_floorf(x) floorf(x)
#define mz_fabsf(x) fabsf(x)
/* fminf and fmaxf exactly (a NaN operand yields the other one), written out because the
   compiler cannot inline the library's versions without assuming finite maths. */
static inline float mz_fminf(float a, float b) { return (a < b || b != b) ? a : b; }
static inline float mz_fmaxf(float a, float b) { return (a > b || b != b) ? a : b; }
#endif

/* Level-0 source. The GPU builds read straight BGRA float with a pitch of src_stride pixels;
   the CPU renderer defines MZ_SRC0 and mz_world_raw for the host's formats before including. */
#if defined(MZ_CL) || defined(MZ_CU)
#define MZ_SRC0 MZ_GLOBAL const float*
MZ_INLINE void mz_world_raw(MZ_FRAME f, MZ_SRC0 src, int x, int y, MZ_Color* out)
{
    mz_i64 i = ((mz_i64)y * f->src_stride + x) * 4;
    out->b = src[i];
    out->g = src[i + 1];
    out->r = src[i + 2];
    out->a = src[i + 3];
}
#elif !defined(MZ_SRC0)
#error "The CPU build defines MZ_SRC0 and mz_world_raw before including TileKernel.h"
#endif
/* ---- End of the portability layer. */

typedef struct MZ_Weights4 {
    float w0, w1, w2, w3;
} MZ_Weights4;

MZ_INLINE MZ_Color mz_color0(void)
{
    MZ_Color c = {0.0f, 0.0f, 0.0f, 0.0f};
    return c;
}

/* c + w * t, channel by channel. */
MZ_INLINE MZ_Color mz_madd(MZ_Color c, float w, MZ_Color t)
{
    c.b = c.b + w * t.b;
    c.g = c.g + w * t.g;
    c.r = c.r + w * t.r;
    c.a = c.a + w * t.a;
    return c;
}

MZ_INLINE MZ_Color mz_scale(MZ_Color c, float s)
{
    c.b = c.b * s;
    c.g = c.g * s;
    c.r = c.r * s;
    c.a = c.a * s;
    return c;
}

/* c + (d - c) * t, channel by channel. */
MZ_INLINE MZ_Color mz_lerp(MZ_Color c, MZ_Color d, float t)
{
    c.b = c.b + (d.b - c.b) * t;
    c.g = c.g + (d.g - c.g) * t;
    c.r = c.r + (d.r - c.r) * t;
    c.a = c.a + (d.a - c.a) * t;
    return c;
}

/* ======================================================================================
   Utilities
   ====================================================================================== */

MZ_INLINE float mz_clamp01(float x) { return mz_fminf(mz_fmaxf(x, 0.0f), 1.0f); }

MZ_INLINE int mz_imod(int a, int m)
{
    int r = a % m;
    return r < 0 ? r + m : r;
}

MZ_INLINE int mz_floordiv(int a, int b)
{
    int q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

MZ_INLINE float mz_pow2neg(int k) { return 1.0f / (float)(1 << k); }

/* ======================================================================================
   Texels and mip levels
   ====================================================================================== */

MZ_INLINE void mz_premul(MZ_Color* c)
{
    float a = c->a;
    if (a != a) a = 0.0f;
    a = mz_clamp01(a);
    float v = c->b;
    if (v != v) v = 0.0f;
    c->b = mz_fminf(mz_fmaxf(v, -1e30f), 1e30f) * a;
    v = c->g;
    if (v != v) v = 0.0f;
    c->g = mz_fminf(mz_fmaxf(v, -1e30f), 1e30f) * a;
    v = c->r;
    if (v != v) v = 0.0f;
    c->r = mz_fminf(mz_fmaxf(v, -1e30f), 1e30f) * a;
    c->a = a;
}

/* Premultiplied level-0 texel (i, j) of the tile's source rectangle; transparent where the
   rectangle reaches beyond the input world. */
MZ_INLINE MZ_Color mz_tex0(MZ_FRAME f, MZ_SRC0 src, int i, int j)
{
    int x = f->tsx + i;
    int y = f->tsy + j;
    MZ_Color c = mz_color0();
    if (x < 0 || y < 0 || x >= f->src_w || y >= f->src_h) return c;
    mz_world_raw(f, src, x, y, &c);
    mz_premul(&c);
    return c;
}

MZ_INLINE void mz_level_size(MZ_FRAME f, int k, int* w, int* h)
{
    *w = (f->tsw + (1 << k) - 1) >> k;
    *h = (f->tsh + (1 << k) - 1) >> k;
}

/* Texel offset of level k in the mip buffer; levels 1 .. k-1 come before it. */
MZ_INLINE mz_i64 mz_level_off(MZ_FRAME f, int k)
{
    mz_i64 off = 0;
    for (int l = 1; l < k; ++l) {
        int w, h;
        mz_level_size(f, l, &w, &h);
        off += (mz_i64)w * (mz_i64)h;
    }
    return off;
}

MZ_INLINE MZ_Color mz_texel(MZ_FRAME f, MZ_SRC0 src, MZ_GLOBAL const float* mips, int k,
                            mz_i64 off, int w, int i, int j)
{
    if (k == 0) return mz_tex0(f, src, i, j);
    mz_i64 at = (off + (mz_i64)j * w + i) * 4;
    MZ_Color c;
    c.b = mips[at];
    c.g = mips[at + 1];
    c.r = mips[at + 2];
    c.a = mips[at + 3];
    return c;
}

MZ_INLINE int mz_addr1(int i, int n, int mode, int* ok)
{
    if (i >= 0 && i < n) return i;
    if (mode == MZ_ADDR_WRAP) return mz_imod(i, n);
    if (mode == MZ_ADDR_MIRROR) {
        int r = mz_imod(i, 2 * n);
        return r < n ? r : 2 * n - 1 - r;
    }
    if (mode == MZ_ADDR_CLAMP) return i < 0 ? 0 : n - 1;
    *ok = 0;
    return 0;
}

/* Addresses (i, j) of level k in place; false when the texel is transparent. A wrap across a
   sheared axis continues in the brick-shifted neighbour, which moves the other index. */
MZ_INLINE int mz_address(MZ_FRAME f, int k, int* i, int* j, int w, int h)
{
    int ok = 1;
    float sc = mz_pow2neg(k);
    if (f->shear_v != 0.0f) {
        if (*i < 0 || *i >= w) {
            if (f->addr_u == MZ_ADDR_WRAP) {
                int q = mz_floordiv(*i, w);
                *i = *i - q * w;
                *j = *j - (int)mz_floorf(((float)q * f->shear_v) * sc + 0.5f);
            } else {
                *i = mz_addr1(*i, w, f->addr_u, &ok);
            }
        }
        if (*j < 0 || *j >= h) *j = mz_addr1(*j, h, f->addr_v, &ok);
    } else {
        if (*j < 0 || *j >= h) {
            if (f->addr_v == MZ_ADDR_WRAP) {
                int q = mz_floordiv(*j, h);
                *j = *j - q * h;
                *i = *i - (int)mz_floorf(((float)q * f->shear_u) * sc + 0.5f);
            } else {
                *j = mz_addr1(*j, h, f->addr_v, &ok);
            }
        }
        if (*i < 0 || *i >= w) *i = mz_addr1(*i, w, f->addr_u, &ok);
    }
    return ok;
}

MZ_INLINE MZ_Color mz_nearest(MZ_FRAME f, MZ_SRC0 src, MZ_GLOBAL const float* mips, int k,
                              float x, float y)
{
    int i = (int)mz_floorf(x);
    int j = (int)mz_floorf(y);
    mz_i64 off = mz_level_off(f, k);
    int w, h;
    mz_level_size(f, k, &w, &h);
    if (!mz_address(f, k, &i, &j, w, h)) return mz_color0();
    return mz_texel(f, src, mips, k, off, w, i, j);
}

MZ_INLINE MZ_Color mz_bilinear(MZ_FRAME f, MZ_SRC0 src, MZ_GLOBAL const float* mips, int k,
                               mz_i64 off, float x, float y)
{
    float fx = x - 0.5f;
    float fy = y - 0.5f;
    float x0f = mz_floorf(fx);
    float y0f = mz_floorf(fy);
    float tx = fx - x0f;
    float ty = fy - y0f;
    int x0 = (int)x0f;
    int y0 = (int)y0f;
    int w, h;
    mz_level_size(f, k, &w, &h);
    MZ_Color c = mz_color0();
    for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
            float wt = (dx ? tx : 1.0f - tx) * (dy ? ty : 1.0f - ty);
            if (wt == 0.0f) continue;
            int i = x0 + dx;
            int j = y0 + dy;
            if (!mz_address(f, k, &i, &j, w, h)) continue;
            c = mz_madd(c, wt, mz_texel(f, src, mips, k, off, w, i, j));
        }
    }
    return c;
}

MZ_INLINE MZ_Weights4 mz_cr_weights(float t)
{
    float t2 = t * t;
    float t3 = t2 * t;
    MZ_Weights4 w;
    w.w0 = 0.5f * (-t3 + 2.0f * t2 - t);
    w.w1 = 0.5f * (3.0f * t3 - 5.0f * t2 + 2.0f);
    w.w2 = 0.5f * (-3.0f * t3 + 4.0f * t2 + t);
    w.w3 = 0.5f * (t3 - t2);
    return w;
}

MZ_INLINE float mz_core_clamp(float v, float a, float b)
{
    return mz_fminf(mz_fmaxf(v, mz_fminf(a, b)), mz_fmaxf(a, b));
}

MZ_INLINE MZ_Color mz_core_clamp4(MZ_Color v, MZ_Color a, MZ_Color b)
{
    v.b = mz_core_clamp(v.b, a.b, b.b);
    v.g = mz_core_clamp(v.g, a.g, b.g);
    v.r = mz_core_clamp(v.r, a.r, b.r);
    v.a = mz_core_clamp(v.a, a.a, b.a);
    return v;
}

MZ_INLINE MZ_Color mz_cr_tap(MZ_FRAME f, MZ_SRC0 src, int i, int j)
{
    if (!mz_address(f, 0, &i, &j, f->tsw, f->tsh)) return mz_color0();
    return mz_tex0(f, src, i, j);
}

/* One bicubic row, clamped to its two central taps, which are handed back in a and b. */
MZ_INLINE MZ_Color mz_cr_row(MZ_FRAME f, MZ_SRC0 src, int x0, int j, MZ_Weights4 wx,
                             MZ_Color* a, MZ_Color* b)
{
    *a = mz_cr_tap(f, src, x0, j);
    *b = mz_cr_tap(f, src, x0 + 1, j);
    MZ_Color out;
    out.b = wx.w1 * a->b + wx.w2 * b->b;
    out.g = wx.w1 * a->g + wx.w2 * b->g;
    out.r = wx.w1 * a->r + wx.w2 * b->r;
    out.a = wx.w1 * a->a + wx.w2 * b->a;
    if (wx.w0 != 0.0f) out = mz_madd(out, wx.w0, mz_cr_tap(f, src, x0 - 1, j));
    if (wx.w3 != 0.0f) out = mz_madd(out, wx.w3, mz_cr_tap(f, src, x0 + 2, j));
    return mz_core_clamp4(out, *a, *b);
}

/* Widens the straight colour range [lo, hi] (B, G, R only) by texel t when it is not clear. */
MZ_INLINE void mz_straight_bounds(MZ_Color t, MZ_Color* lo, MZ_Color* hi)
{
    if (!(t.a > 1e-6f)) return;
    float inv = 1.0f / t.a;
    float v = t.b * inv;
    lo->b = mz_fminf(lo->b, v);
    hi->b = mz_fmaxf(hi->b, v);
    v = t.g * inv;
    lo->g = mz_fminf(lo->g, v);
    hi->g = mz_fmaxf(hi->g, v);
    v = t.r * inv;
    lo->r = mz_fminf(lo->r, v);
    hi->r = mz_fmaxf(hi->r, v);
}

/* Clamped Catmull-Rom at level 0. Clamping each row and the column to the central taps keeps
   sub-pixel motion continuous, returns the texel itself at its centre, and the straight bounds
   keep soft edges from getting brighter than the pixels they come from. */
MZ_INLINE MZ_Color mz_bicubic(MZ_FRAME f, MZ_SRC0 src, float x, float y)
{
    float fx = x - 0.5f;
    float fy = y - 0.5f;
    float x0f = mz_floorf(fx);
    float y0f = mz_floorf(fy);
    int x0 = (int)x0f;
    int y0 = (int)y0f;
    MZ_Weights4 wx = mz_cr_weights(fx - x0f);
    MZ_Weights4 wy = mz_cr_weights(fy - y0f);

    MZ_Color a1, b1, a2, b2, unused_a, unused_b;
    MZ_Color r1 = mz_cr_row(f, src, x0, y0, wx, &a1, &b1);
    MZ_Color r2 = mz_cr_row(f, src, x0, y0 + 1, wx, &a2, &b2);
    MZ_Color r0 = mz_color0();
    MZ_Color r3 = mz_color0();
    if (wy.w0 != 0.0f) r0 = mz_cr_row(f, src, x0, y0 - 1, wx, &unused_a, &unused_b);
    if (wy.w3 != 0.0f) r3 = mz_cr_row(f, src, x0, y0 + 2, wx, &unused_a, &unused_b);

    MZ_Color v;
    v.b = wy.w0 * r0.b + wy.w1 * r1.b + wy.w2 * r2.b + wy.w3 * r3.b;
    v.g = wy.w0 * r0.g + wy.w1 * r1.g + wy.w2 * r2.g + wy.w3 * r3.g;
    v.r = wy.w0 * r0.r + wy.w1 * r1.r + wy.w2 * r2.r + wy.w3 * r3.r;
    v.a = wy.w0 * r0.a + wy.w1 * r1.a + wy.w2 * r2.a + wy.w3 * r3.a;
    MZ_Color c = mz_core_clamp4(v, r1, r2);

    MZ_Color lo = {1e30f, 1e30f, 1e30f, 0.0f};
    MZ_Color hi = {-1e30f, -1e30f, -1e30f, 0.0f};
    mz_straight_bounds(a1, &lo, &hi);
    mz_straight_bounds(b1, &lo, &hi);
    mz_straight_bounds(a2, &lo, &hi);
    mz_straight_bounds(b2, &lo, &hi);
    if (hi.b < lo.b) return mz_color0();
    c.b = mz_fminf(mz_fmaxf(c.b, c.a * lo.b), c.a * hi.b);
    c.g = mz_fminf(mz_fmaxf(c.g, c.a * lo.g), c.a * hi.g);
    c.r = mz_fminf(mz_fmaxf(c.r, c.a * lo.r), c.a * hi.r);
    return c;
}

/* Levels L and L + 1 blended by t, at level-0 coordinates. */
MZ_INLINE MZ_Color mz_trilinear(MZ_FRAME f, MZ_SRC0 src, MZ_GLOBAL const float* mips, int L,
                                mz_i64 off_l, mz_i64 off_l1, float t, float x, float y)
{
    float sc = mz_pow2neg(L);
    MZ_Color c = mz_bilinear(f, src, mips, L, off_l, x * sc, y * sc);
    if (t > 0.0f && L + 1 < f->num_levels) {
        MZ_Color c2 = mz_bilinear(f, src, mips, L + 1, off_l1, (x * sc) * 0.5f, (y * sc) * 0.5f);
        c = mz_lerp(c, c2, t);
    }
    return c;
}

/* The filtered, premultiplied colour of a tile at level-0 point (x, y) for a footprint of
   ex by ey level-0 texels. */
MZ_INLINE MZ_Color mz_sample(MZ_FRAME f, MZ_SRC0 src, MZ_GLOBAL const float* mips, float x,
                             float y, float ex, float ey)
{
    float f_major = mz_fmaxf(ex, ey);
    float f_minor = mz_fminf(ex, ey);
    /* The tolerance keeps a footprint of one texel, computed with rounding error, magnified. */
    if (f_major <= 1.0001f || f->num_levels <= 1) {
        if (f->filter == MZ_FILTER_NEAREST) return mz_nearest(f, src, mips, 0, x, y);
        if (f->filter == MZ_FILTER_BILINEAR || f_major > 1.0001f)
            return mz_bilinear(f, src, mips, 0, 0, x, y);
        return mz_bicubic(f, src, x, y);
    }

    /* Shrinking the ratio by 0.99999 keeps a ratio of exactly 1 that a backend's division
       leaves an ulp too large at one tap. */
    int n = (int)(-mz_floorf(-((f_major / mz_fmaxf(f_minor, 1.0f)) * 0.99999f)));
    if (n < 1) n = 1;
    if (n > f->max_aniso) n = f->max_aniso;
    float fsel = mz_fmaxf(mz_fmaxf(f_minor, f_major / (float)n), 1.0f);

    int L = 0;
    float sel = fsel;
    while (sel >= 2.0f && L < f->num_levels - 1) {
        sel = sel * 0.5f;
        L = L + 1;
    }
    float t = L < f->num_levels - 1 ? mz_clamp01(sel - 1.0f) : 0.0f;

    if (f->filter == MZ_FILTER_NEAREST) {
        int ln = (t >= 0.5f && L + 1 < f->num_levels) ? L + 1 : L;
        float s = mz_pow2neg(ln);
        return mz_nearest(f, src, mips, ln, x * s, y * s);
    }

    int along_x = ex >= ey;
    float step = f_major / (float)n;
    mz_i64 off_l = mz_level_off(f, L);
    mz_i64 off_l1 = off_l;
    if (L >= 1) {
        int w, h;
        mz_level_size(f, L, &w, &h);
        off_l1 = off_l + (mz_i64)w * (mz_i64)h;
    }
    MZ_Color c = mz_color0();
    for (int k = 0; k < n; ++k) {
        float o = ((float)k + 0.5f) * step - 0.5f * f_major;
        MZ_Color tap = along_x ? mz_trilinear(f, src, mips, L, off_l, off_l1, t, x + o, y)
                               : mz_trilinear(f, src, mips, L, off_l, off_l1, t, x, y + o);
        c.b = c.b + tap.b;
        c.g = c.g + tap.g;
        c.r = c.r + tap.r;
        c.a = c.a + tap.a;
    }
    return mz_scale(c, 1.0f / (float)n);
}

/* Texel (x, y) of level k >= 1: the premultiplied box average of the existing texels of the
   2 x 2 block below it, so transparent texels do not darken their neighbours. */
MZ_INLINE MZ_Color mz_mip_texel(MZ_FRAME f, MZ_SRC0 src, MZ_GLOBAL const float* mips, int k,
                                int x, int y)
{
    mz_i64 off_p = mz_level_off(f, k - 1);
    int pw, ph;
    mz_level_size(f, k - 1, &pw, &ph);
    MZ_Color c = mz_color0();
    int count = 0;
    for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
            int xx = 2 * x + dx;
            int yy = 2 * y + dy;
            if (xx >= pw || yy >= ph) continue;
            MZ_Color t = mz_texel(f, src, mips, k - 1, off_p, pw, xx, yy);
            c.b = c.b + t.b;
            c.g = c.g + t.g;
            c.r = c.r + t.r;
            c.a = c.a + t.a;
            count = count + 1;
        }
    }
    if (count > 1) c = mz_scale(c, 1.0f / (float)count);
    return c;
}

/* ======================================================================================
   Seam noise and tiling transforms
   ====================================================================================== */

MZ_INLINE float mz_smooth01(float x)
{
    float z = mz_clamp01(x);
    return (z * z) * (3.0f - 2.0f * z);
}

/* For any shift n, ramp(t + n r) + ramp(1 - t - n r) = 1: the two tiles of a seam stay
   complementary when the noise moves the transition. */
MZ_INLINE float mz_ramp(float t, float r, float inv) { return mz_smooth01((t - r) * inv); }

MZ_INLINE mz_u32 mz_hash(mz_u32 x)
{
    x = x ^ (x >> 16);
    x = x * 0x7feb352du;
    x = x ^ (x >> 15);
    x = x * 0x846ca68bu;
    x = x ^ (x >> 16);
    return x;
}

MZ_INLINE mz_u32 mz_hash3(int a, int b, int c)
{
    mz_u32 h = mz_hash((mz_u32)c * 0x9E3779B9u + 0x632BE5ABu);
    h = mz_hash((mz_u32)b ^ h);
    return mz_hash((mz_u32)a ^ h);
}

MZ_INLINE float mz_grad(mz_u32 h, float dx, float dy)
{
    const float k = 2.0f / 65535.0f;
    float gx = (float)(h & 0xFFFFu) * k - 1.0f;
    float gy = (float)((h >> 16) & 0xFFFFu) * k - 1.0f;
    return gx * dx + gy * dy;
}

/* Gradient noise whose corner lattice wraps with periods px, py. */
MZ_INLINE float mz_gnoise(float x, float y, int px, int py, int seed)
{
    float fx0 = mz_floorf(x);
    float fy0 = mz_floorf(y);
    float dx = x - fx0;
    float dy = y - fy0;
    int ix = (int)fx0;
    int iy = (int)fy0;
    int x0 = mz_imod(ix, px);
    int x1 = mz_imod(ix + 1, px);
    int y0 = mz_imod(iy, py);
    int y1 = mz_imod(iy + 1, py);
    float g00 = mz_grad(mz_hash3(x0, y0, seed), dx, dy);
    float g10 = mz_grad(mz_hash3(x1, y0, seed), dx - 1.0f, dy);
    float g01 = mz_grad(mz_hash3(x0, y1, seed), dx, dy - 1.0f);
    float g11 = mz_grad(mz_hash3(x1, y1, seed), dx - 1.0f, dy - 1.0f);
    float u = ((dx * dx) * dx) * (dx * (dx * 6.0f - 15.0f) + 10.0f);
    float v = ((dy * dy) * dy) * (dy * (dy * 6.0f - 15.0f) + 10.0f);
    float a = g00 + (g10 - g00) * u;
    float b = g01 + (g11 - g01) * u;
    return a + (b - a) * v;
}

/* Three octaves, each with as many cells as its period, so the sum repeats exactly from one
   lattice cell to the next. */
MZ_INLINE float mz_fbm(float alpha, float beta, int kx, int ky, int seed)
{
    float s = 0.0f;
    float amp = 1.0f;
    float norm = 0.0f;
    for (int o = 0; o < 3; ++o) {
        int px = kx << o;
        int py = ky << o;
        s = s + amp * mz_gnoise(alpha * (float)px, beta * (float)py, px, py, seed + o * 1013);
        norm = norm + amp;
        amp = amp * 0.5f;
    }
    s = (s / norm) * 2.2f;
    return mz_fminf(mz_fmaxf(s, -1.0f), 1.0f);
}

/* Tiling transform bits of the tile with plane index (ip, jp): 1 swap axes, 2 flip u,
   4 flip v, applied in that order. */
MZ_INLINE int mz_d4(MZ_FRAME f, int ip, int jp)
{
    int io = ip & 1;
    int jo = jp & 1;
    int mode = f->mode;
    if (mode == MZ_MODE_MIRROR_H) return io ? 2 : 0;
    if (mode == MZ_MODE_MIRROR_V) return jo ? 4 : 0;
    if (mode == MZ_MODE_UNFOLD) return (io ? 2 : 0) | (jo ? 4 : 0);
    if (mode == MZ_MODE_CHECKER_180) return ((ip + jp) & 1) ? 6 : 0;
    if (mode == MZ_MODE_CHECKER_90CW) return ((ip + jp) & 1) ? 5 : 0;
    if (mode == MZ_MODE_CHECKER_90CCW) return ((ip + jp) & 1) ? 3 : 0;
    if (mode == MZ_MODE_ROSETTE) {
        if (!io && !jo) return 0;
        if (io && !jo) return 5;
        if (io && jo) return 6;
        return 3;
    }
    if (mode == MZ_MODE_RANDOM_FLIP || mode == MZ_MODE_RANDOM_TURN) {
        /* Reduced by the loop's travel so the pattern is back where it started after one loop;
           unsigned arithmetic keeps an overflow well defined and the pattern periodic. */
        int i2 = ip;
        int j2 = jp;
        if (f->loop_ti > 0) {
            mz_u32 q = (mz_u32)mz_floordiv(ip, f->loop_ti);
            i2 = (int)((mz_u32)ip - q * (mz_u32)f->loop_ti);
            j2 = (int)((mz_u32)jp - q * (mz_u32)f->loop_tj);
        } else if (f->loop_tj > 0) {
            mz_u32 q = (mz_u32)mz_floordiv(jp, f->loop_tj);
            j2 = (int)((mz_u32)jp - q * (mz_u32)f->loop_tj);
        }
        int r = (int)((mz_hash3(i2, j2, f->seed) >> 7) & 3u);
        if (mode == MZ_MODE_RANDOM_FLIP) return r * 2;
        return r == 0 ? 0 : (r == 1 ? 5 : (r == 2 ? 6 : 3));
    }
    return 0;
}

/* ======================================================================================
   Shading one pixel
   ====================================================================================== */

/* Seam noise pair at canonical point q: depends only on the position within the lattice cell,
   with the brick offset taken out, so both tiles of a seam see the same value. */
MZ_INLINE void mz_seam_noise(MZ_FRAME f, float qx, float qy, float* nx, float* ny)
{
    float beta = qy * f->inv_per_y;
    float alpha = qx * f->inv_per_x - beta * f->stagger;
    alpha = alpha - mz_floorf(alpha);
    beta = beta - mz_floorf(beta);
    *nx = mz_fbm(alpha, beta, f->noise_kx, f->noise_ky, f->seed * 2 + 101);
    *ny = mz_fbm(alpha, beta, f->noise_kx, f->noise_ky, f->seed * 2 + 202);
}

/* acc * (1 - a) + colour * a on each channel, the tint opaque. */
MZ_INLINE MZ_Color mz_tint(MZ_Color acc, float a, float b, float g, float r)
{
    float keep = 1.0f - a;
    acc.b = acc.b * keep + b * a;
    acc.g = acc.g * keep + g * a;
    acc.r = acc.r * keep + r * a;
    acc.a = acc.a * keep + 1.0f * a;
    return acc;
}

/* Straight colour of the output pixel whose centre is (px, py) in layer render coordinates. */
MZ_INLINE MZ_Color mz_shade(MZ_FRAME f, MZ_SRC0 src, MZ_GLOBAL const float* mips, float px,
                            float py)
{
    MZ_Color acc = mz_color0();
    float wsum = 0.0f;
    float edge = 1e30f;
    int zone = 0;
    int noise_done = 0;
    float nx = 0.0f;
    float ny = 0.0f;
    float rr = f->rough;

    float cx = f->transposed ? py : px;
    float cy = f->transposed ? px : py;
    float qx = cx - f->org_x;
    float qy = cy - f->org_y;

    /* Clamped before the conversion: a lone tile scrolled far away must not overflow. */
    int j0 = (int)mz_fminf(mz_fmaxf(mz_floorf(qy * f->inv_per_y), -1e9f), 1e9f);
    for (int dj = -1; dj <= 1; ++dj) {
        int j = j0 + dj;
        if (!f->rep_y && j != 0) continue;
        float ly = qy - (float)j * f->per_y;
        if (!(f->cand_y0 <= ly && ly < f->cand_y1)) continue;
        float sh = (float)j * f->stagger;
        float shi = mz_floorf(sh);
        float shf = sh - shi;
        float xs = qx - shf * f->per_x;
        int i0 = (int)mz_fminf(mz_fmaxf(mz_floorf(xs * f->inv_per_x), -1e9f), 1e9f);
        for (int di = -1; di <= 1; ++di) {
            int ii = i0 + di;
            float lx = xs - (float)ii * f->per_x;
            if (!(f->cand_x0 <= lx && lx < f->cand_x1)) continue;
            int i = ii - (int)shi;
            if (!f->rep_x && i != 0) continue;

            float w;
            if (f->style == MZ_STYLE_HARD) {
                /* Box coverage of the one-pixel output pixel: hard, antialiased seams. */
                w = mz_clamp01(lx - f->ext_x0 + 0.5f) * mz_clamp01(f->ext_x1 - lx + 0.5f) *
                    mz_clamp01(ly - f->ext_y0 + 0.5f) * mz_clamp01(f->ext_y1 - ly + 0.5f);
            } else {
                float tl = 2.0f, tr = 2.0f, tt = 2.0f, tb = 2.0f; /* 2: no ramp on that side */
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
                    mz_seam_noise(f, qx, qy, &nx, &ny);
                    noise_done = 1;
                }
                if (tl < 1.0f) w = w * mz_ramp(tl - nx * rr, rr, f->inv_rough);
                if (tr < 1.0f) w = w * mz_ramp(tr + nx * rr, rr, f->inv_rough);
                if (tt < 1.0f) w = w * mz_ramp(tt - ny * rr, rr, f->inv_rough);
                if (tb < 1.0f) w = w * mz_ramp(tb + ny * rr, rr, f->inv_rough);
            }
            if (!(w > 0.0f)) continue;

            float ax = lx;
            float ay = ly;
            if (f->style == MZ_STYLE_MIRROR) {
                /* The overlap beyond an edge shows the tile's own content reflected there. */
                if (ax < 0.0f) ax = -ax;
                else if (ax > f->tile_w) ax = 2.0f * f->tile_w - ax;
                if (ay < 0.0f) ay = -ay;
                else if (ay > f->tile_h) ay = 2.0f * f->tile_h - ay;
            }
            float sx, sy;
            int ip, jp;
            if (f->transposed) {
                sx = ay;
                sy = ax;
                ip = j + f->off_j;
                jp = i + f->off_i;
            } else {
                sx = ax;
                sy = ay;
                ip = i + f->off_i;
                jp = j + f->off_j;
            }
            sx = sx * f->fp_x;
            sy = sy * f->fp_y;
            int bits = mz_d4(f, ip, jp);
            if (bits & 1) {
                float t = sx;
                sx = sy * f->asp_xy;
                sy = t * f->asp_yx;
            }
            if (bits & 2) sx = f->tex_w - sx;
            if (bits & 4) sy = f->tex_h - sy;
            float ex = (bits & 1) ? f->fp_xs : f->fp_x;
            float ey = (bits & 1) ? f->fp_ys : f->fp_y;

            acc = mz_madd(acc, w, mz_sample(f, src, mips, sx, sy, ex, ey));
            wsum = wsum + w;

            if (f->show_borders) {
                if (lx > -0.6f && lx < f->tile_w + 0.6f && ly > -0.6f && ly < f->tile_h + 0.6f) {
                    float d = mz_fminf(mz_fminf(mz_fabsf(lx), mz_fabsf(lx - f->tile_w)),
                                       mz_fminf(mz_fabsf(ly), mz_fabsf(ly - f->tile_h)));
                    edge = mz_fminf(edge, d);
                }
                if (w < 0.999f) zone = 1;
            }
        }
    }

    /* Only overlaps are normalised; a sum below one (open edges, Fade Out) shows as
       transparency. */
    if (wsum > 1.0f) acc = mz_scale(acc, 1.0f / wsum);

    float of = 1.0f;
    if (f->of_l > 0.0f) of = of * mz_smooth01((px - f->reg_x0) * f->of_l);
    if (f->of_r > 0.0f) of = of * mz_smooth01((f->reg_x1 - px) * f->of_r);
    if (f->of_t > 0.0f) of = of * mz_smooth01((py - f->reg_y0) * f->of_t);
    if (f->of_b > 0.0f) of = of * mz_smooth01((f->reg_y1 - py) * f->of_b);
    acc = mz_scale(acc, of);

    if (f->blend > 0.0f) {
        /* The layer's own pixel at this position, not a tile. */
        int wx = (int)mz_floorf(px) - f->src_x0;
        int wy = (int)mz_floorf(py) - f->src_y0;
        MZ_Color o = mz_color0();
        if (wx >= 0 && wx < f->src_w && wy >= 0 && wy < f->src_h) {
            mz_world_raw(f, src, wx, wy, &o);
            mz_premul(&o);
        }
        acc = mz_lerp(acc, o, f->blend);
    }

    if (f->show_borders) {
        if (zone) acc = mz_tint(acc, 0.22f, 0.10f, 0.55f, 1.00f);   /* orange blend zones */
        if (edge < 0.6f) acc = mz_tint(acc, 0.9f, 1.00f, 0.90f, 0.00f); /* cyan outlines */
    }

    if (acc.a > 1e-7f) {
        float inv = 1.0f / acc.a;
        MZ_Color c;
        c.b = acc.b * inv;
        c.g = acc.g * inv;
        c.r = acc.r * inv;
        c.a = mz_fminf(acc.a, 1.0f);
        return c;
    }
    return mz_color0();
}

/* ======================================================================================
   Per-item bodies of the GPU entry points
   ====================================================================================== */

MZ_INLINE void mz_render_item(MZ_FRAME f, MZ_SRC0 src0, MZ_GLOBAL const float* mips,
                              MZ_GLOBAL float* dst, int band_y0, int band_h, int x, int y)
{
    if (x >= f->out_w || y >= band_h) return;
    int oy = band_y0 + y;
    MZ_Color c = mz_shade(f, src0, mips, (float)(f->out_x0 + x) + 0.5f,
                          (float)(f->out_y0 + oy) + 0.5f);
    mz_i64 at = ((mz_i64)oy * f->out_stride + x) * 4;
    dst[at] = c.b;
    dst[at + 1] = c.g;
    dst[at + 2] = c.r;
    dst[at + 3] = c.a;
}

MZ_INLINE void mz_mip_item(MZ_FRAME f, MZ_SRC0 src0, MZ_GLOBAL float* mips, int level, int x,
                           int y)
{
    if (level < 1 || level >= f->num_levels) return;
    int w, h;
    mz_level_size(f, level, &w, &h);
    if (x >= w || y >= h) return;
    MZ_Color c = mz_mip_texel(f, src0, mips, level, x, y);
    mz_i64 at = (mz_level_off(f, level) + (mz_i64)y * w + x) * 4;
    mips[at] = c.b;
    mips[at + 1] = c.g;
    mips[at + 2] = c.r;
    mips[at + 3] = c.a;
}

/* ======================================================================================
   GPU entry points
   ====================================================================================== */

#if defined(MZ_CL)
__kernel void mz_render(__constant MZ_Frame* f, __global const float* src0,
                        __global const float* mips, __global float* dst, int band_y0, int band_h)
{
    mz_render_item(f, src0, mips, dst, band_y0, band_h, (int)get_global_id(0),
                   (int)get_global_id(1));
}

__kernel void mz_mip(__constant MZ_Frame* f, __global const float* src0, __global float* mips,
                     int level)
{
    mz_mip_item(f, src0, mips, level, (int)get_global_id(0), (int)get_global_id(1));
}
#elif defined(MZ_CU)
extern "C" __global__ void __launch_bounds__(256)
    mz_render(MZ_Frame f, const float* src0, const float* mips, float* dst, int band_y0,
              int band_h)
{
    int x = (int)(__nvvm_read_ptx_sreg_ctaid_x() * __nvvm_read_ptx_sreg_ntid_x() +
                  __nvvm_read_ptx_sreg_tid_x());
    int y = (int)(__nvvm_read_ptx_sreg_ctaid_y() * __nvvm_read_ptx_sreg_ntid_y() +
                  __nvvm_read_ptx_sreg_tid_y());
    mz_render_item(&f, src0, mips, dst, band_y0, band_h, x, y);
}

extern "C" __global__ void __launch_bounds__(256)
    mz_mip(MZ_Frame f, const float* src0, float* mips, int level)
{
    int x = (int)(__nvvm_read_ptx_sreg_ctaid_x() * __nvvm_read_ptx_sreg_ntid_x() +
                  __nvvm_read_ptx_sreg_tid_x());
    int y = (int)(__nvvm_read_ptx_sreg_ctaid_y() * __nvvm_read_ptx_sreg_ntid_y() +
                  __nvvm_read_ptx_sreg_tid_y());
    mz_mip_item(&f, src0, mips, level, x, y);
}
#endif

#endif /* MZ_TILE_KERNEL_H */
