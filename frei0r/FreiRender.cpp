// A frei0r frame rendered as the host's 8-bit world: bytes reordered, planned, rendered.
#include "frei0r/FreiRender.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "cpu/RenderCpu.h"
#include "cpu/WorkerPool.h"
#include "plan/FramePlan.h"
#include "plan/RenderPlan.h"

namespace mz {
namespace {

// Rows per item of the byte reordering on the worker pool.
constexpr int kRowsPerBand = 16;

// R, G, B, A bytes to A, R, G, B (the host's 8-bit pixel), or back with `to_rgba`. On a
// little-endian machine that is a rotation of each pixel's 32-bit word by one byte.
static_assert(std::endian::native == std::endian::little, "pixels are reordered as little-endian words");
void Reorder(const uint32_t* from, uint32_t* to, int64_t pixels, bool to_rgba) {
    if (to_rgba) {
        for (int64_t i = 0; i < pixels; ++i) to[i] = from[i] >> 8 | from[i] << 24;
    } else {
        for (int64_t i = 0; i < pixels; ++i) to[i] = from[i] << 8 | from[i] >> 24;
    }
}

void ReorderFrame(const uint32_t* from, uint32_t* to, int width, int height, bool to_rgba) {
    const int bands = (height + kRowsPerBand - 1) / kRowsPerBand;
    ParallelFor(
        bands,
        [&](int band) {
            const int64_t first = int64_t(band) * kRowsPerBand;
            const int64_t rows = std::min<int64_t>(kRowsPerBand, height - first);
            const int64_t at = first * width;
            Reorder(from + at, to + at, rows * width, to_rgba);
        },
        {});
}

}  // namespace

bool RenderFreiFrame(const FreiSettings& settings, int width, int height, double seconds, const uint32_t* in,
                     uint32_t* out, std::vector<uint32_t>& scratch) {
    const size_t pixels = size_t(width) * size_t(height);
    std::array<PF_ParamDef, kParamCount> defs;
    settings.Fill(width, height, defs);
    std::array<const PF_ParamDef*, kParamCount> params{};
    for (size_t i = 0; i < defs.size(); ++i) params[i] = &defs[i];

    // The frame is the layer at full resolution; the host's time is in seconds already.
    PF_InData in_data{};
    in_data.width = width;
    in_data.height = height;
    in_data.downsample_x = in_data.downsample_y = PF_RationalScale{1, 1};
    ParamValues values;
    ReadParams(in_data, params.data(), values);
    values.time = seconds;

    const PF_LRect frame{0, 0, width, height};
    FramePlan plan;
    if (!BuildFramePlan(values, frame, frame, frame, frame, plan)) {
        // Nothing to render: transparent black, as the host's render leaves such an output.
        std::memset(out, 0, pixels * 4);
        return true;
    }
    try {
        scratch.resize(pixels);
    } catch (const std::bad_alloc&) {
        std::memset(out, 0, pixels * 4);
        return false;
    }
    ReorderFrame(in, scratch.data(), width, height, false);
    const CpuSrc source{reinterpret_cast<const uint8_t*>(scratch.data()), uint64_t(width) * 4, kDepthArgb8};
    const CpuDst destination{reinterpret_cast<uint8_t*>(out), uint64_t(width) * 4, kDepthArgb8};
    if (RenderCPU(plan, source, destination, {}) != kRenderDone) {
        std::memset(out, 0, pixels * 4);
        return false;
    }
    ReorderFrame(out, out, width, height, true);
    return true;
}

}  // namespace mz
