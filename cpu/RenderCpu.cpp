// CPU frame render: mip levels, then bands of output rows shaded on the worker pool.
#include "cpu/RenderCpu.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "cpu/CpuKernel.h"

namespace mz {
namespace {

// One job covers about this many texels or pixels, so a claim costs nothing next to its work.
constexpr int kMipTexelsPerJob = 65536;
constexpr int kPixelsPerJob = 32768;

// 8 and 16 bits: clamp below at 0, round half up, 1.0 is `one`.
template <typename T>
T Quantize(float v, float one)
{
    if (!(v >= 0.0f)) return 0;  // NaN too: a channel that means nothing is written as 0
    return T(std::min(v, 1.0f) * one + 0.5f);
}

void WritePixel(const CpuDst& dst, int x, int y, const MZ_Color& c)
{
    uint8_t* row = dst.data + uint64_t(y) * dst.row_bytes;
    switch (dst.depth) {
    case kDepthArgb8: {
        uint8_t* p = row + uint64_t(x) * 4;
        p[0] = Quantize<uint8_t>(c.a, 255.0f);
        p[1] = Quantize<uint8_t>(c.r, 255.0f);
        p[2] = Quantize<uint8_t>(c.g, 255.0f);
        p[3] = Quantize<uint8_t>(c.b, 255.0f);
        break;
    }
    case kDepthArgb16: {
        const uint16_t p[4] = {Quantize<uint16_t>(c.a, 32768.0f), Quantize<uint16_t>(c.r, 32768.0f),
                               Quantize<uint16_t>(c.g, 32768.0f), Quantize<uint16_t>(c.b, 32768.0f)};
        std::memcpy(row + uint64_t(x) * 8, p, sizeof p);
        break;
    }
    case kDepthArgbFloat: {
        const float p[4] = {c.a, c.r, c.g, c.b};
        std::memcpy(row + uint64_t(x) * 16, p, sizeof p);
        break;
    }
    default:
        std::memcpy(row + uint64_t(x) * 16, &c, sizeof c);
        break;
    }
}

// Bands of whole rows of about `per_job` items each.
int RowsPerJob(int width, int per_job) { return std::max(1, per_job / std::max(width, 1)); }

}  // namespace

bool BuildMipsCPU(const MZ_Frame& frame, const CpuSrc& source, float* mips, const AbortCheck& abort)
{
    const MZ_Frame* f = &frame;
    for (int k = 1; k < frame.num_levels; ++k) {
        int w, h;
        mz_level_size(f, k, &w, &h);
        const mz_i64 off = mz_level_off(f, k);
        const int rows = RowsPerJob(w, kMipTexelsPerJob);
        const int jobs = (h + rows - 1) / rows;
        const bool done = ParallelFor(
            jobs,
            [&](int job) {
                const int y1 = std::min((job + 1) * rows, h);
                for (int y = job * rows; y < y1; ++y) {
                    float* out = mips + (off + mz_i64(y) * w) * 4;
                    for (int x = 0; x < w; ++x, out += 4) {
                        const MZ_Color c = mz_mip_texel(f, &source, mips, k, x, y);
                        std::memcpy(out, &c, sizeof c);
                    }
                }
            },
            abort);
        if (!done) return false;
    }
    return true;
}

int RenderCPU(const FramePlan& plan, const CpuSrc& source, const CpuDst& destination,
              const AbortCheck& abort)
{
    const MZ_Frame* f = &plan.frame;
    std::unique_ptr<float[]> mips;
    if (f->num_levels >= 2) {
        const int64_t texels = plan.mip_texels;
        if (texels < 0 || uint64_t(texels) > SIZE_MAX / 16) return kRenderFailed;
        mips.reset(new (std::nothrow) float[size_t(texels) * 4]());
        if (!mips && texels > 0) return kRenderFailed;
        if (!BuildMipsCPU(*f, source, mips.get(), abort)) return kRenderAborted;
    }
    const float* mip_data = mips.get();

    const int rows = RowsPerJob(f->out_w, kPixelsPerJob);
    const int jobs = (f->out_h + rows - 1) / rows;
    const bool done = ParallelFor(
        jobs,
        [&](int job) {
            const int y1 = std::min((job + 1) * rows, f->out_h);
            for (int y = job * rows; y < y1; ++y) {
                const float py = float(f->out_y0 + y) + 0.5f;
                for (int x = 0; x < f->out_w; ++x) {
                    const float px = float(f->out_x0 + x) + 0.5f;
                    WritePixel(destination, x, y, mz_shade(f, &source, mip_data, px, py));
                }
            }
        },
        abort);
    return done ? kRenderDone : kRenderAborted;
}

}  // namespace mz
