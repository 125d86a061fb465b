// GPU device records: creation through the framework's back end, release, and the failure
// back-off that keeps a misbehaving device out of use for a while.
#include "gpu/GpuDevice.h"

#include "gpu/CudaBackend.h"
#include "gpu/opencl/ClDevice.h"
#include "platform/MonotonicClock.h"

namespace mz {

// Hands creation and release to the OpenCL or CUDA back end by framework code, and keeps each
// device's health between frames. NoteGpuResult turns a second failure in a row into a deadline,
// which GpuDeviceReady compares with the monotonic clock. Mip shortage logging has a deadline of
// its own, and health_lock guards both.
GpuDevice* CreateGpuDevice(int32_t framework, void* device, void* context, std::string* why)
{
    switch (framework) {
    case kGpuFrameworkOpenCl:
        return CreateOpenClDevice(device, context, why);
    case kGpuFrameworkCuda:
        return CreateCudaDevice(context, why);
    default:
        if (why) *why = "unsupported framework";
        return nullptr;
    }
}

void DestroyGpuDevice(GpuDevice* device)
{
    if (!device) return;
    // The back end works on the record, so it runs before the record is freed.
    if (device->framework == kGpuFrameworkOpenCl) ReleaseOpenClDevice(*device);
    if (device->framework == kGpuFrameworkCuda) ReleaseCudaDevice(*device);
    delete device;
}

bool GpuDeviceReady(GpuDevice* device)
{
    if (!device) return false;
    const int64_t now = MonotonicNanoseconds();
    std::lock_guard guard(device->health_lock);
    return now >= device->retry_after;
}

void NoteGpuResult(GpuDevice* device, bool ok)
{
    if (!device) return;
    const int64_t now = MonotonicNanoseconds();
    std::lock_guard guard(device->health_lock);
    if (ok) {
        // A success clears the count but not retry_after, so a back-off already running lasts its
        // full time.
        device->failures = 0;
    } else if (device->failures > 0) {
        device->failures = 0;
        device->retry_after = now + kGpuBackoffNs;
    } else {
        device->failures = 1;
    }
}

bool ShouldLogMipShortage(GpuDevice* device)
{
    if (!device) return false;
    const int64_t now = MonotonicNanoseconds();
    std::lock_guard guard(device->health_lock);
    if (now < device->mip_log_after) return false;
    device->mip_log_after = now + kGpuBackoffNs;
    return true;
}

}  // namespace mz
