// Renders one frame plan on a GPU device through its back end, and the CPU fallback for a frame
// the GPU could not render.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "cpu/WorkerPool.h"
#include "gpu/GpuDevice.h"
#include "host/api/EffectApi.h"
#include "kernel/TileTypes.h"
#include "plan/FramePlan.h"

namespace mz {

// The device memory of one frame: OpenCL memory objects or CUDA device addresses.
struct GpuBuffers {
    void* src = nullptr;  // input world, level 0
    void* dst = nullptr;  // output world
    void* mip = nullptr;  // mip levels 1 .. num_levels - 1, or null
};

enum GpuRenderStatus : int { kGpuRendered = 0, kGpuAborted = 1, kGpuFailed = 2 };

// Band sizing: about 30 ms of measured throughput per band, within these pixel budgets.
constexpr double kBandTargetMs = 30.0;
constexpr int64_t kBandPixelsFirst = 1 << 19;
constexpr int64_t kBandPixelsMin = 1 << 16;
constexpr int64_t kBandPixelsMax = 1 << 24;
constexpr double kBandShortestMs = 0.05;

// Rows of the band that starts at row y0 of an output out_w x out_h, at `px_per_ms` (0: no
// estimate yet).
int BandRows(int out_w, int out_h, int y0, double px_per_ms);

// The throughput estimate after a band of `pixels` that took `ns` nanoseconds.
double NextThroughput(double px_per_ms, int64_t pixels, int64_t ns);

// Builds the mip levels with one mz_mip launch per level, then renders the output in bands of
// rows with mz_render on the host's queue (OpenCL) or stream (CUDA), polling `abort` between
// steps. 0 rendered, 1 aborted, 2 failed with the reason in `why` (when given). Nothing is
// logged or counted here.
int RenderGPU(GpuDevice* device, void* queue, const MZ_Frame& frame, const GpuBuffers& buffers,
              const AbortCheck& abort, std::string* why);

// Blocking copies of `bytes` between a device buffer and host memory; false for a null device,
// buffer or host pointer, an unsupported framework or a runtime that cannot be had.
bool GpuToHost(GpuDevice* device, void* queue, void* buffer, size_t bytes, void* host);
bool HostToGpu(GpuDevice* device, void* queue, void* buffer, size_t bytes, const void* host);

// Renders `plan` on the CPU from a host copy of the input's device memory, and copies the result
// into the output's device memory. PF_Err_NONE, PF_Interrupt_CANCEL, PF_Err_OUT_OF_MEMORY or
// PF_Err_INTERNAL_STRUCT_DAMAGED (a copy failed).
PF_Err CpuFallbackForGpu(const PF_InData* in_data, GpuDevice* device, void* queue, const PF_EffectWorld& input,
                         void* input_data, const PF_EffectWorld& output, void* output_data, const FramePlan& plan);

}  // namespace mz
