// The CUDA back end: the embedded PTX as a module in the host's context, launches of its two
// functions, waits and copies on the host's stream.
#include <cstdint>
#include <memory>
#include <string>

#include "gpu/CudaBackend.h"
#include "gpu/cuda/CuApi.h"
#include "kernel/KernelText.h"

namespace mz {
namespace {

// Both functions are built for blocks of at most 256 threads (.maxntid 256, 1, 1).
constexpr unsigned kBlockX = 16;
constexpr unsigned kBlockY = 16;
constexpr size_t kJitLogBytes = 4096;

CUcontext Context(const GpuDevice& device) { return static_cast<CUcontext>(device.cu_context); }
CUstream Stream(void* stream) { return static_cast<CUstream>(stream); }
CUdeviceptr Address(const void* p) { return CUdeviceptr(reinterpret_cast<uintptr_t>(p)); }

CUresult Launch(void* function, void* stream, void** params, int width, int height)
{
    const CuApi* api = GetCuApi();
    if (!api) return kCudaErrorNotInitialized;
    const unsigned grid_x = (unsigned(width) + kBlockX - 1) / kBlockX;
    const unsigned grid_y = (unsigned(height) + kBlockY - 1) / kBlockY;
    return api->LaunchKernel(static_cast<CUfunction>(function), grid_x, grid_y, 1, kBlockX, kBlockY, 1, 0,
                             Stream(stream), params, nullptr);
}

// A device being set up: its module is unloaded on every way out, a throw while the reason is
// put together included, until set-up hands the device out.
struct ReleaseUnfinished {
    void operator()(GpuDevice* device) const
    {
        ReleaseCudaDevice(*device);
        delete device;
    }
};

// The device's context current on this thread for the scope's length.
struct CurrentContext {
    const CuApi& api;
    ~CurrentContext()
    {
        CUcontext popped = nullptr;
        api.CtxPopCurrent(&popped);
    }
};

}  // namespace

GpuDevice* CreateCudaDevice(void* context, std::string* why)
{
    const CuApi* api = GetCuApi();
    if (!api) {
        if (why) *why = "CUDA driver not found";
        return nullptr;
    }
    if (!context) {
        if (why) *why = "no CUDA context";
        return nullptr;
    }
    std::unique_ptr<GpuDevice, ReleaseUnfinished> device(new GpuDevice);
    device->framework = kGpuFrameworkCuda;
    device->cu_context = context;
    if (const CUresult r = api->CtxPushCurrent(Context(*device)); r != kCudaSuccess) {
        if (why) *why = "cuCtxPushCurrent: " + CuErrorText(r);
        return nullptr;
    }

    // The driver compiles the PTX for the device here; a compilation error leaves its log.
    char log[kJitLogBytes];
    log[0] = '\0';
    CUresult r = kCudaSuccess;
    {
        const CurrentContext current{*api};
        CUjit_option options[2] = {kCuJitErrorLogBuffer, kCuJitErrorLogBufferSizeBytes};
        void* values[2] = {log, reinterpret_cast<void*>(uintptr_t(kJitLogBytes))};
        CUmodule module = nullptr;
        r = api->ModuleLoadDataEx(&module, kCudaPtx, 2, options, values);
        if (r == kCudaSuccess) {
            device->cu_module = module;
            CUfunction function = nullptr;
            r = api->ModuleGetFunction(&function, module, "mz_render");
            device->cu_render = function;
            if (r == kCudaSuccess) {
                function = nullptr;
                r = api->ModuleGetFunction(&function, module, "mz_mip");
                device->cu_mip = function;
            }
        }
    }
    if (r == kCudaSuccess) return device.release();

    log[kJitLogBytes - 1] = '\0';
    if (why) *why = "CUDA module: " + CuErrorText(r) + " " + log;
    return nullptr;
}

void ReleaseCudaDevice(GpuDevice& device)
{
    const CuApi* api = GetCuApi();
    if (!api || !device.cu_module || !device.cu_context) return;
    if (api->CtxPushCurrent(Context(device)) != kCudaSuccess) return;
    api->ModuleUnload(static_cast<CUmodule>(device.cu_module));
    CUcontext popped = nullptr;
    api->CtxPopCurrent(&popped);
    device.cu_module = nullptr;
    device.cu_render = nullptr;
    device.cu_mip = nullptr;
}

int CuPushContext(const GpuDevice& device)
{
    const CuApi* api = GetCuApi();
    return api ? api->CtxPushCurrent(Context(device)) : kCudaErrorNotInitialized;
}

void CuPopContext()
{
    if (const CuApi* api = GetCuApi()) {
        CUcontext popped = nullptr;
        api->CtxPopCurrent(&popped);
    }
}

int CuLaunchRender(const GpuDevice& device, void* stream, const MZ_Frame& frame, void* src, void* mips, void* dst,
                   int band_y0, int band_h, int width, int height)
{
    // The driver copies every parameter at the launch, so locals are enough.
    MZ_Frame record = frame;
    CUdeviceptr src0 = Address(src), levels = Address(mips), out = Address(dst);
    void* params[] = {&record, &src0, &levels, &out, &band_y0, &band_h};
    return Launch(device.cu_render, stream, params, width, height);
}

int CuLaunchMip(const GpuDevice& device, void* stream, const MZ_Frame& frame, void* src, void* mips, int level,
                int width, int height)
{
    MZ_Frame record = frame;
    CUdeviceptr src0 = Address(src), levels = Address(mips);
    void* params[] = {&record, &src0, &levels, &level};
    return Launch(device.cu_mip, stream, params, width, height);
}

int CuSynchronize(void* stream)
{
    const CuApi* api = GetCuApi();
    return api ? api->StreamSynchronize(Stream(stream)) : kCudaErrorNotInitialized;
}

bool CuCopyToHost(const GpuDevice& device, void* stream, const void* buffer, size_t bytes, void* host)
{
    const CuApi* api = GetCuApi();
    if (!api || api->CtxPushCurrent(Context(device)) != kCudaSuccess) return false;
    const CUresult copied = api->MemcpyDtoHAsync(host, Address(buffer), bytes, Stream(stream));
    // The wait comes whatever the copy said: nothing may still be reading or writing afterwards.
    const CUresult waited = api->StreamSynchronize(Stream(stream));
    CUcontext popped = nullptr;
    api->CtxPopCurrent(&popped);
    return copied == kCudaSuccess && waited == kCudaSuccess;
}

bool CuCopyToDevice(const GpuDevice& device, void* stream, void* buffer, size_t bytes, const void* host)
{
    const CuApi* api = GetCuApi();
    if (!api || api->CtxPushCurrent(Context(device)) != kCudaSuccess) return false;
    const CUresult copied = api->MemcpyHtoDAsync(Address(buffer), host, bytes, Stream(stream));
    const CUresult waited = api->StreamSynchronize(Stream(stream));
    CUcontext popped = nullptr;
    api->CtxPopCurrent(&popped);
    return copied == kCudaSuccess && waited == kCudaSuccess;
}

}  // namespace mz
