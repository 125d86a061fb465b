// OpenCL devices: program build from the embedded kernel text, kernel objects and their launch
// shapes, launches and copies on the host's queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "gpu/GpuDevice.h"
#include "gpu/opencl/ClApi.h"

namespace mz {

// The work-group shape for a kernel whose largest work-group has `max_size` items.
struct ClShape {
    uint64_t x = 0;
    uint64_t y = 0;
};
ClShape ClShapeFor(size_t max_size);

// A ready framework-1 device on the host's context and device (its kernels built, their shapes
// chosen), or null with the reason in `why` (when given) and everything it created released.
GpuDevice* CreateOpenClDevice(void* device, void* context, std::string* why);

// Releases the device's kernels and program, when the runtime is usable; the record stays.
void ReleaseOpenClDevice(GpuDevice& device);

// One kernel argument: a memory object or a 32-bit integer.
struct ClArg {
    ClMem mem = nullptr;
    ClInt value = 0;
    bool is_mem = false;
    static ClArg Mem(ClMem m) { return ClArg{m, 0, true}; }
    static ClArg Int(ClInt v) { return ClArg{nullptr, v, false}; }
};

// Sets the arguments of `kernel` (the device's cl_render or cl_mip) and enqueues it over
// width x height items, the global size rounded up to the kernel's shape, under the device's
// argument lock. The first non-zero code of the argument calls, else the enqueue's code.
ClInt ClEnqueueKernel(GpuDevice& device, ClQueue queue, ClKernel kernel, const ClArg* args, int count, int width,
                      int height);

// clFinish on the host's queue.
ClInt ClFinish(ClQueue queue);

// Whether the queue runs its commands out of order; false when the query fails.
bool ClQueueOutOfOrder(ClQueue queue);

// Blocking copies between a device buffer (from offset 0) and host memory; true on success.
bool ClCopyToHost(ClQueue queue, ClMem buffer, size_t bytes, void* host);
bool ClCopyToDevice(ClQueue queue, ClMem buffer, size_t bytes, const void* host);

}  // namespace mz
