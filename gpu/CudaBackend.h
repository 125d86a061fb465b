// The CUDA back end as the GPU core calls it: the driver table, device set-up and release,
// context scope, launches, waits and copies on the host's stream. Implemented in gpu/cuda/.
#pragma once

#include <cstddef>
#include <string>

#include "gpu/GpuDevice.h"
#include "kernel/TileTypes.h"

namespace mz {

// The driver's entry points; its layout is the back end's own.
struct CuApi;

// The process's table when the driver is usable (entry points 1 to 9 found), else null. The
// first call loads the driver, once even when threads call at the same time; never retried.
const CuApi* GetCuApi();

// The name of a driver result ("CUDA_ERROR_OUT_OF_MEMORY"), or "CUDA error " and the number
// when the driver cannot name it.
std::string CuErrorText(int result);

// A ready framework-3 device on the host's context (its module loaded and both functions found),
// or null with the reason in `why` (when given) and everything it loaded unloaded.
GpuDevice* CreateCudaDevice(void* context, std::string* why);

// Unloads the device's module inside its context, when the driver is usable and the context
// can be made current; the record stays.
void ReleaseCudaDevice(GpuDevice& device);

// cuCtxPushCurrent_v2 of the device's context: the driver result. Pop only after a success.
int CuPushContext(const GpuDevice& device);
// cuCtxPopCurrent_v2; the popped context is discarded.
void CuPopContext();

// Launches on the host's stream over width x height items, blocks of 16 x 16 threads; the
// frame record travels by value. The driver result.
int CuLaunchRender(const GpuDevice& device, void* stream, const MZ_Frame& frame, void* src, void* mips, void* dst,
                   int band_y0, int band_h, int width, int height);
int CuLaunchMip(const GpuDevice& device, void* stream, const MZ_Frame& frame, void* src, void* mips, int level,
                int width, int height);

// cuStreamSynchronize of the host's stream: the driver result.
int CuSynchronize(void* stream);

// Blocking copies between device memory and host memory on the host's stream, inside the
// device's context; true when the copy and the wait after it both succeeded.
bool CuCopyToHost(const GpuDevice& device, void* stream, const void* buffer, size_t bytes, void* host);
bool CuCopyToDevice(const GpuDevice& device, void* stream, void* buffer, size_t bytes, const void* host);

}  // namespace mz
