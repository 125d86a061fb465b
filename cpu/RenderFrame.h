// The CPU frame render at one vector width: mip levels, then bands of output rows shaded on the
// worker pool. Included once by each per-width file, which names the width (MZ_SIMD_LANES) and
// its namespace (MZ_SIMD_NS); the source and destination formats are chosen once per frame, not
// per texel or pixel.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "cpu/BandClaims.h"
#include "cpu/Bands.h"
#include "cpu/RenderCpu.h"
#include "cpu/ScratchPool.h"
#include "cpu/TileShader.h"

MZ_SIMD_BEGIN
namespace mz::cpu::MZ_SIMD_NS {
namespace {



// One job covers about this many texels or pixels, so a claim costs nothing next to its work.
constexpr int kMipTexelsPerJob = 65536;
constexpr int kPixelsPerJob = 8192;
// The level-0 copy is bound by memory, not arithmetic: jobs this small keep every thread on it
// until it ends.
constexpr int kCopyTexelsPerJob = 16384;
// Bands of frames that premultiply the rows they read (RingTexels) are this many pixels: a
// thread's bands mostly follow each other, so short ones cost only their claims, and the
// threads' last bands end close together.
constexpr int kRingPixelsPerBand = 4096;
// From this many threads on, the level-0 copy is streamed around the cache.
constexpr int kStreamCopyThreads = 4;

// Bands of whole rows of about `per_job` items each.
int RowsPerJob(int width, int per_job) { return std::max(1, per_job / std::max(width, 1)); }

// 8 and 16 bits: clamp below at 0 (NaN too), round half up, 1.0 is `one`; lanes B, G, R, A.
inline I4 Quantize(V4 v, float one)
{
    const I4 keep = I4(v >= Splat(0.0f));
    // Held within 0 .. 1 first, so that no lane converts out of range; kept lanes are unchanged.
    const V4 q = MinB(MaxB(v, Zero4()), Splat(1.0f)) * Splat(one) + Splat(0.5f);
    return __builtin_convertvector(q, I4) & keep;
}

// Quantize of a group of pixels, each pixel's lanes then in the order A, R, G, B.
MZ_HOT IC QuantizeReversed(VC v, float one)
{
    const IC keep = IC(v >= VC{});
    const VC q = MinC(MaxC(v, VC{}), SplatT<VC>(1.0f)) * SplatT<VC>(one) + SplatT<VC>(0.5f);
    return IC(ReverseEach(VC(__builtin_convertvector(q, IC) & keep)));
}

// Writes n shaded pixels (straight B, G, R, A) into a row of a host buffer of depth D. Float
// rows go around the cache when aligned: the frame is not read back while it is rendered.
template <uint32_t D>
void WriteRow(uint8_t* row, const V4* c, int n)
{
#if defined(__SSE2__)
    if constexpr (D == kDepthArgbFloat || D == kDepthBgraFloat) {
        if ((reinterpret_cast<uintptr_t>(row) & 15) == 0) {
            int x = 0;
#if MZ_SIMD_LANES == 8 || MZ_SIMD_LANES == 16
            // Whole registers once the row is aligned to them: a 64-byte store writes a whole
            // line at once.
            for (; x < n && (reinterpret_cast<uintptr_t>(row + size_t(x) * 16) & (sizeof(VC) - 1)) != 0; ++x) {
                const V4 p = D == kDepthArgbFloat ? Reverse(c[x]) : c[x];
                _mm_stream_ps(reinterpret_cast<float*>(row + size_t(x) * 16), __m128(p));
            }
            for (; x + kGroup <= n; x += kGroup) {
                VC v;
                std::memcpy(&v, &c[x], sizeof v);
                if constexpr (D == kDepthArgbFloat) v = ReverseEach(v);
                float* to = reinterpret_cast<float*>(row + size_t(x) * 16);
#if MZ_SIMD_LANES == 16
                _mm512_stream_ps(to, __m512(v));
#else
                _mm256_stream_ps(to, __m256(v));
#endif
            }
#endif
#pragma GCC unroll 4
            for (; x < n; ++x) {
                const V4 p = D == kDepthArgbFloat ? Reverse(c[x]) : c[x];
                _mm_stream_ps(reinterpret_cast<float*>(row + size_t(x) * 16), __m128(p));
            }
            return;
        }
    }
    int x = 0;
    if constexpr (D == kDepthArgb8 || D == kDepthArgb16) {
        // Four pixels at a time: lanes reversed to A, R, G, B, then narrowed with saturation,
        // which changes nothing (0 .. 255 and 0 .. 32768, the latter shifted to fit signed).
        const float one = D == kDepthArgb8 ? 255.0f : 32768.0f;
        for (; x + 4 <= n; x += 4) {
            __m128i q[4];
            if constexpr (kGroup > 1) {
                for (int k = 0; k < 4; k += kGroup) {
                    VC v;
                    std::memcpy(&v, &c[x + k], sizeof v);
                    const IC r = QuantizeReversed(v, one);
                    std::memcpy(&q[k], &r, sizeof r);
                }
            } else {
                for (int k = 0; k < 4; ++k)
                    q[k] = _mm_shuffle_epi32(__m128i(Quantize(c[x + k], one)), _MM_SHUFFLE(0, 1, 2, 3));
            }
            if constexpr (D == kDepthArgb8) {
                const __m128i lo = _mm_packs_epi32(q[0], q[1]), hi = _mm_packs_epi32(q[2], q[3]);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(row + size_t(x) * 4), _mm_packus_epi16(lo, hi));
            } else {
                const __m128i bias = _mm_set1_epi32(32768), flip = _mm_set1_epi16(short(0x8000));
                for (int k = 0; k < 4; k += 2) {
                    const __m128i v = _mm_packs_epi32(_mm_sub_epi32(q[k], bias), _mm_sub_epi32(q[k + 1], bias));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + size_t(x + k) * 8), _mm_xor_si128(v, flip));
                }
            }
        }
    }
#else
    int x = 0;
#endif
    for (; x < n; ++x) {
        if constexpr (D == kDepthArgb8) {
            const I4 q = Quantize(c[x], 255.0f);
            const uint8_t p[4] = {uint8_t(q[3]), uint8_t(q[2]), uint8_t(q[1]), uint8_t(q[0])};
            std::memcpy(row + size_t(x) * 4, p, sizeof p);
        } else if constexpr (D == kDepthArgb16) {
            const I4 q = Quantize(c[x], 32768.0f);
            const uint16_t p[4] = {uint16_t(q[3]), uint16_t(q[2]), uint16_t(q[1]), uint16_t(q[0])};
            std::memcpy(row + size_t(x) * 8, p, sizeof p);
        } else if constexpr (D == kDepthArgbFloat) {
            const V4 p = Reverse(c[x]);
            std::memcpy(row + size_t(x) * 16, &p, sizeof p);
        } else {
            std::memcpy(row + size_t(x) * 16, &c[x], 16);
        }
    }
}

void WriteRowAnyDepth(const CpuDst& dst, int y, int x0, const V4* c, int n)
{
    const uint64_t bpp = dst.depth == kDepthArgb8 ? 4 : dst.depth == kDepthArgb16 ? 8 : 16;
    uint8_t* row = dst.data + uint64_t(y) * dst.row_bytes + uint64_t(x0) * bpp;
    switch (dst.depth) {
    case kDepthArgb8: WriteRow<kDepthArgb8>(row, c, n); break;
    case kDepthArgb16: WriteRow<kDepthArgb16>(row, c, n); break;
    case kDepthArgbFloat: WriteRow<kDepthArgbFloat>(row, c, n); break;
    default: WriteRow<kDepthBgraFloat>(row, c, n); break;
    }
}

template <class Texels>
bool BuildMips(const Shader<Texels>& sh, float* mips, const AbortCheck& abort)
{
    const MZ_Frame& f = *sh.f;
    for (int k = 1; k < f.num_levels; ++k) {
        const int w = sh.fc->level_w[k], h = sh.fc->level_h[k];
        const int64_t off = sh.fc->level_off[k];
        const int rows = RowsPerJob(w, kMipTexelsPerJob);
        const int jobs = (h + rows - 1) / rows;
        const bool done = ParallelFor(
            jobs,
            [&](int job) {
                const int y1 = std::min((job + 1) * rows, h);
                for (int y = job * rows; y < y1; ++y) {
                    float* out = mips + (off + int64_t(y) * w) * 4;
                    int x = 0;
                    if constexpr (!Texels::kPremultiplied)
                        if (k == 1) x = sh.tex.MipRow1(y, 0, w, sh.fc->level_w[0], sh.fc->level_h[0], out);
                    if (x == 0) x = sh.MipRowStored(k, y, 0, w, out);
                    for (; x < w; ++x) Store4(out + int64_t(x) * 4, sh.MipTexel(k, x, y));
                }
            },
            abort);
        if (!done) return false;
    }
    return true;
}

// Tiles turned by 90 degrees read their source down its columns: such frames are shaded in
// strips of this many columns, so that the source a band of rows reads stays in the cache.
constexpr int kTurnedStrip = 256;

bool TurnsTiles(const MZ_Frame& f)
{
    return f.mode == MZ_MODE_CHECKER_90CW || f.mode == MZ_MODE_CHECKER_90CCW || f.mode == MZ_MODE_ROSETTE ||
           f.mode == MZ_MODE_RANDOM_TURN;
}

// The row rings of one frame's bands, one for each thread that shades at once, taken from the
// scratch kept between frames. A thread's run of bands takes a free ring and gives it back; the
// rows a ring holds stay valid for the whole frame, so that a band that follows the ring's last
// one premultiplies only the rows that one did not.
class Rings {
public:
    Rings(int threads, int tsw)
        : floats_(RowRing::Floats(tsw)), count_(std::clamp(threads, 1, 64)), data_(AllocateFloats(floats_ * count_)),
          rings_(size_t(count_))
    {
        for (int k = 0; k < count_ && data_; ++k) rings_[size_t(k)] = NewRing(data_.get() + int64_t(k) * floats_);
    }
    bool Ok() const { return data_ != nullptr; }

    // A ring for one run of bands; past the kept ones (a thread this frame did not count on), a
    // ring allocated for the run alone.
    class Held {
    public:
        explicit Held(Rings& rings) : rings_(rings)
        {
            uint64_t used = rings.used_.load(std::memory_order_relaxed);
            for (;;) {
                const uint64_t free = ~used & (rings.count_ == 64 ? ~uint64_t(0) : (uint64_t(1) << rings.count_) - 1);
                if (!free) break;
                const int k = __builtin_ctzll(free);
                if (rings.used_.compare_exchange_weak(used, used | (uint64_t(1) << k), std::memory_order_acquire)) {
                    slot_ = k;
                    break;
                }
            }
            if (slot_ < 0) {
                own_.reset(new float[size_t(rings.floats_)]);
                spare_ = NewRing(own_.get());
            }
        }
        ~Held()
        {
            if (slot_ >= 0) rings_.used_.fetch_and(~(uint64_t(1) << slot_), std::memory_order_release);
        }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        RowRing* get() { return slot_ >= 0 ? &rings_.rings_[size_t(slot_)] : &spare_; }

    private:
        Rings& rings_;
        int slot_ = -1;
        std::unique_ptr<float[]> own_;
        RowRing spare_;
    };

private:
    static RowRing NewRing(float* data)
    {
        RowRing r;
        r.data = data;
        for (int& j : r.held) j = -1;
        return r;
    }

    int64_t floats_;
    int count_;
    FloatBuffer data_;
    std::vector<RowRing> rings_;
    std::atomic<uint64_t> used_{0};
};

// Shades rows y0 .. y1 - 1 of the frame into the destination, through `line`, a row of pixels;
// `hints` carry over from the row above y0 when it was the last one shaded.
template <class Texels>
void ShadeBand(const Shader<Texels>& band, const CpuDst& destination, int y0, int y1, V4* line,
               typename Shader<Texels>::RowHints* hints)
{
    const MZ_Frame* f = band.f;
    const int strip = TurnsTiles(*f) ? kTurnedStrip : std::max(f->out_w, 1);
    for (int xa = 0; xa < f->out_w; xa += strip) {
        const int xb = std::min(f->out_w, xa + strip);
        if (xb - xa < f->out_w) hints->count = 0;
        for (int y = y0; y < y1; ++y) {
            band.ShadeRow(float(f->out_y0 + y) + 0.5f, xa, xb, line, hints);
            WriteRowAnyDepth(destination, y, xa, line + xa, xb - xa);
        }
    }
}

template <class Texels>
int ShadeFrame(const Shader<Texels>& sh, const CpuDst& destination, const AbortCheck& abort)
{
    const MZ_Frame* f = sh.f;
    const Bands bands(f->out_h, RowsPerJob(f->out_w, kPixelsPerJob));
    const bool done = ParallelFor(
        bands.count,
        [&](int job) {
            // Every pixel of a row is shaded before the row is written: no need to clear it first.
            const std::unique_ptr<V4[]> line(new V4[size_t(std::max(f->out_w, 1))]);
            typename Shader<Texels>::RowHints hints;
            ShadeBand(sh, destination, bands.First(job), bands.First(job + 1), line.get(), &hints);
#if defined(__SSE2__)
            _mm_sfence();  // the streamed stores are visible before the job counts as done
#endif
        },
        abort);
    return done ? kRenderDone : kRenderAborted;
}

// A frame whose bands premultiply the source rows they read into a ring of their own
// (RingTexels): each thread shades a run of consecutive short bands (BandClaims), so that a
// band premultiplies only the rows the one before it on the thread did not, and the ring's
// prefetch of the next row is mostly right.
template <uint32_t D>
int ShadeRingFrame(const Shader<RingTexels<D>>& sh, const CpuDst& destination, const AbortCheck& abort, Rings& rings,
                   int threads)
{
    const MZ_Frame* f = sh.f;
    const int rows = RowsPerJob(f->out_w, kRingPixelsPerBand);
    const Bands bands(f->out_h, rows, rows);
    BandClaims claims(bands.count, threads);
    // The abort check is the caller's, asked on its thread only: by the pool before each run
    // the caller takes and here before each of its bands. Once it fires, no thread takes
    // another band.
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> stop{false};
    AbortCheck watched;
    if (abort)
        watched = [&] {
            if (!abort()) return false;
            stop.store(true, std::memory_order_relaxed);
            return true;
        };
    const bool done = ParallelFor(
        claims.Runs(),
        [&](int run) {
            const std::unique_ptr<V4[]> line(new V4[size_t(std::max(f->out_w, 1))]);
            Rings::Held ring(rings);
            Shader<RingTexels<D>> band = sh;
            band.tex.ring = ring.get();
            typename Shader<RingTexels<D>>::RowHints hints;
            int last = -2, from = -1;  // the band shaded before; the run taken from
            try {
                while (!stop.load(std::memory_order_relaxed)) {
                    if (watched && std::this_thread::get_id() == caller && watched()) break;
                    int b = claims.TakeFront(run);
                    if (b < 0) b = claims.TakeBack(&from);
                    if (b < 0) break;
                    if (b != last + 1) hints.count = 0;
                    ShadeBand(band, destination, bands.First(b), bands.First(b + 1), line.get(), &hints);
                    last = b;
                }
            } catch (...) {
                stop.store(true, std::memory_order_relaxed);
                throw;
            }
#if defined(__SSE2__)
            _mm_sfence();  // the streamed stores are visible before the job counts as done
#endif
        },
        watched);
    return done && !stop.load() ? kRenderDone : kRenderAborted;
}

// The premultiplied level-0 copy pays for itself when the filter reads several texels per
// pixel of level 0 and the tile's source is not much larger than the output. Frames that
// sample mip levels only read level 0 once, to build level 1.
template <class Texels>
bool WorthCaching(const Shader<Texels>& sh)
{
    const MZ_Frame& f = *sh.f;
    return f.filter != MZ_FILTER_NEAREST && int64_t(f.tsw) * f.tsh <= 2 * int64_t(f.out_w) * f.out_h &&
           sh.SamplesLevel0();
}

// Frames whose every pixel samples level 0 bicubic, along rows of tiles neither turned nor
// transposed, premultiply the source rows each band reads as it comes to them (RingTexels)
// instead of copying the whole source first: the spans of such frames read four rows each. At
// four lanes (no groups) the bicubic runs pixel by pixel and reads the copy.
template <class Texels>
bool ReadsRowRings(const Shader<Texels>& sh)
{
    const MZ_Frame& f = *sh.f;
    if (f.filter != MZ_FILTER_BICUBIC || f.transposed || TurnsTiles(f)) return false;
    if (f.tsw > 2 * std::max(f.out_w, 1) || f.tsw < 4 || f.tsh < 4) return false;
    // Only turned tiles have the second footprint.
    return sh.PlanSample(f.fp_x, f.fp_y).kind == Shader<Texels>::kBicubic0;
}

// Row j of the premultiplied level-0 copy. The copy is larger than the caches and read again
// only once all of it is written. With `stream`, each piece of the row is premultiplied into a
// buffer that stays in the first-level cache and then stored around the cache, so that no line
// of the copy is read from memory only to be overwritten: on many threads, which share the
// memory's bandwidth, that halves the copy's traffic; one thread alone stores faster through
// the cache.
template <class Texels>
void CopyRow(const Texels& tex, int j, int width, float* out, bool stream)
{
#if defined(__SSE2__)
    if (stream && (reinterpret_cast<uintptr_t>(out) & 15) == 0) {
        constexpr int kPiece = 512;  // texels: 8 KiB
        alignas(64) float piece[kPiece * 4];
        for (int i0 = 0; i0 < width; i0 += kPiece) {
            const int n = std::min(kPiece, width - i0);
            tex.Row(j, i0, i0 + n, piece);
            float* to = out + int64_t(i0) * 4;
            for (int k = 0; k < n * 4; k += 4) _mm_stream_ps(to + k, _mm_load_ps(piece + k));
        }
        return;
    }
#endif
    (void)stream;
    tex.Row(j, 0, width, out);
}

template <uint32_t D>
int RenderDepth(const FramePlan& plan, const CpuSrc& source, const CpuDst& destination, const AbortCheck& abort)
{
    const MZ_Frame* f = &plan.frame;
    const FrameConsts fc(*f);
    FloatBuffer mips;
    if (f->num_levels >= 2) {
        const int64_t texels = plan.mip_texels;
        if (texels < 0 || uint64_t(texels) > SIZE_MAX / 16) return kRenderFailed;
        mips = AllocateFloats(texels * 4);
        if (!mips && texels > 0) return kRenderFailed;
    }
    const Shader<DirectTexels<D>> direct{f, DirectTexels<D>(*f, source), mips.get(), &fc};
    if constexpr (kGroup > 1) {
        if (ReadsRowRings(direct)) {
            if (f->num_levels >= 2 && !BuildMips(direct, mips.get(), abort)) return kRenderAborted;
            const int threads = ParallelThreadCount();
            Rings rings(threads, f->tsw);
            if (!rings.Ok()) return ShadeFrame(direct, destination, abort);
            return ShadeRingFrame(Shader<RingTexels<D>>{f, RingTexels<D>(*f, source), mips.get(), &fc}, destination,
                                  abort, rings, threads);
        }
    }

    FloatBuffer level0;
    if (WorthCaching(direct)) level0 = AllocateFloats(int64_t(f->tsw) * f->tsh * 4);
    if (!level0) {
        if (f->num_levels >= 2 && !BuildMips(direct, mips.get(), abort)) return kRenderAborted;
        return ShadeFrame(direct, destination, abort);
    }

    const int rows = RowsPerJob(f->tsw, kCopyTexelsPerJob);
    const bool stream = ParallelThreadCount() >= kStreamCopyThreads;
    const bool copied = ParallelFor(
        (f->tsh + rows - 1) / rows,
        [&](int job) {
            const int y1 = std::min((job + 1) * rows, f->tsh);
            for (int j = job * rows; j < y1; ++j)
                CopyRow(direct.tex, j, f->tsw, level0.get() + int64_t(j) * f->tsw * 4, stream);
#if defined(__SSE2__)
            _mm_sfence();  // the streamed rows are visible before the job counts as done
#endif
        },
        abort);
    if (!copied) return kRenderAborted;
    const Shader<CachedTexels<D>> cached{f, CachedTexels<D>{direct.tex.world, level0.get(), f->tsw}, mips.get(), &fc};
    if (f->num_levels >= 2 && !BuildMips(cached, mips.get(), abort)) return kRenderAborted;
    return ShadeFrame(cached, destination, abort);
}

template <uint32_t D>
bool BuildMipsDepth(const MZ_Frame& frame, const CpuSrc& source, float* mips, const AbortCheck& abort)
{
    const FrameConsts fc(frame);
    return BuildMips(Shader<DirectTexels<D>>{&frame, DirectTexels<D>(frame, source), mips, &fc}, mips, abort);
}

}  // namespace

bool BuildFrameMips(const MZ_Frame& frame, const CpuSrc& source, float* mips, const AbortCheck& abort)
{
    if (frame.num_levels > MZ_MAX_LEVELS) return false;  // never planned so
    switch (source.depth) {
    case kDepthArgb8: return BuildMipsDepth<kDepthArgb8>(frame, source, mips, abort);
    case kDepthArgb16: return BuildMipsDepth<kDepthArgb16>(frame, source, mips, abort);
    case kDepthArgbFloat: return BuildMipsDepth<kDepthArgbFloat>(frame, source, mips, abort);
    default: return BuildMipsDepth<kDepthBgraFloat>(frame, source, mips, abort);
    }
}

int RenderFrame(const FramePlan& plan, const CpuSrc& source, const CpuDst& destination, const AbortCheck& abort)
{
    if (plan.frame.num_levels > MZ_MAX_LEVELS) return kRenderFailed;  // never planned so
    switch (source.depth) {
    case kDepthArgb8: return RenderDepth<kDepthArgb8>(plan, source, destination, abort);
    case kDepthArgb16: return RenderDepth<kDepthArgb16>(plan, source, destination, abort);
    case kDepthArgbFloat: return RenderDepth<kDepthArgbFloat>(plan, source, destination, abort);
    default: return RenderDepth<kDepthBgraFloat>(plan, source, destination, abort);
    }
}

}  // namespace mz::cpu::MZ_SIMD_NS
MZ_SIMD_END
