// The plug-in's record of one GPU device the host renders on: compiled kernels, launch shapes,
// failure back-off and throughput estimate.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace mz {

// The host's GPU framework codes.
constexpr int32_t kGpuFrameworkOpenCl = 1;
constexpr int32_t kGpuFrameworkCuda = 3;

// A device that failed two frames in a row is not offered for this long.
constexpr int64_t kGpuBackoffNs = 60'000'000'000;

// One per accepted host device, shared by every render on it from any thread. Handles of the
// host (contexts, the OpenCL device) are used and never released; the program, kernels and
// module are the plug-in's. The OpenCL fields are used only for framework 1, the CUDA fields
// only for framework 3. Everything starts at zero.
struct GpuDevice {
    int32_t framework = 0;

    void* cl_context = nullptr;  // cl_context of the host
    void* cl_device = nullptr;   // cl_device_id of the host
    void* cl_program = nullptr;  // cl_program, owned
    void* cl_render = nullptr;   // cl_kernel of mz_render, owned
    void* cl_mip = nullptr;      // cl_kernel of mz_mip, owned
    uint64_t cl_render_local[2] = {0, 0};  // work-group shape (x, y); (0, 0): the runtime's choice
    uint64_t cl_mip_local[2] = {0, 0};
    std::mutex cl_arg_lock;  // held while a kernel's arguments are set and it is enqueued

    void* cu_context = nullptr;  // CUcontext of the host
    void* cu_module = nullptr;   // CUmodule, owned
    void* cu_render = nullptr;   // CUfunction of mz_render in cu_module
    void* cu_mip = nullptr;      // CUfunction of mz_mip in cu_module

    std::mutex health_lock;    // guards failures, retry_after and mip_log_after
    int32_t failures = 0;      // failed frames in a row: 0 or 1 between calls
    int64_t retry_after = 0;   // monotonic ns before which the device is not offered; 0: none
    int64_t mip_log_after = 0; // monotonic ns before which a mip memory shortage is not logged again

    std::atomic<double> px_per_ms{0.0};  // output pixels per ms; 0: no estimate yet
};

// A new device record for the host's framework code (1 OpenCL, 3 CUDA) and the opaque device
// and context handles of its device information, with its kernels ready; null when the
// framework is not supported or its set-up failed, with the reason in `why` (when given).
GpuDevice* CreateGpuDevice(int32_t framework, void* device, void* context, std::string* why);

// Releases what the device owns and frees the record; null is ignored. When the framework's
// runtime cannot be had, only the record is freed.
void DestroyGpuDevice(GpuDevice* device);

// Whether the device may be offered for rendering: not null and not in its back-off.
bool GpuDeviceReady(GpuDevice* device);

// Counts the outcome of one GPU frame: a success clears the count; the second failure in a row
// starts the back-off and clears the count. Null is ignored.
void NoteGpuResult(GpuDevice* device, bool ok);

// Whether a frame the host refused mip memory for should be logged: true for the first such
// frame and then once per back-off period, so that a device short of memory does not write a
// log line every frame. False for null.
bool ShouldLogMipShortage(GpuDevice* device);

}  // namespace mz
