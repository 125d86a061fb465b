// The standalone host's CUDA device: the machine's driver loaded through platform/, a context and
// a stream of its own on the first device, device memory and copies.
#include <cstdint>
#include <string>
#include <type_traits>

#include "platform/SystemLibrary.h"
#include "standalone/host/HostGpu.h"

namespace mz {
namespace {

#if defined(_WIN32)
// Loads the CUDA driver at run time and offers its first device as a HostGpu. Driver finds the
// entry points once, OpenCudaDevice makes a context and a stream with them, and CudaDevice owns
// both from then on. Allocating, releasing, copying and waiting make the context current on the
// calling thread for that one call, so the device isn't tied to the thread that opened it. Copies
// go through the stream and are waited for before the call returns.
constexpr char kDriver[] = "nvcuda.dll";
#define MZ_HOST_CUDAAPI __stdcall
#else
constexpr char kDriver[] = "libcuda.so.1";
#define MZ_HOST_CUDAAPI
#endif

// The driver API's types and the entry points a host needs, as the driver publishes them.
typedef int CUresult;
typedef int CUdevice;
// An integer, not a pointer, which is why addresses are converted on their way through HostGpu's
// void pointers.
typedef unsigned long long CUdeviceptr;
typedef struct CUctx_st* CUcontext;
typedef struct CUstream_st* CUstream;

// The driver's functions, looked up by name, so that a machine without CUDA gets an error text and
// the host goes on without the device.
struct Driver {
    CUresult(MZ_HOST_CUDAAPI* Init)(unsigned flags) = nullptr;
    CUresult(MZ_HOST_CUDAAPI* DeviceGetCount)(int* count) = nullptr;
    CUresult(MZ_HOST_CUDAAPI* DeviceGet)(CUdevice* device, int ordinal) = nullptr;
    CUresult(MZ_HOST_CUDAAPI* DeviceGetName)(char* name, int length, CUdevice device) = nullptr;
    CUresult(MZ_HOST_CUDAAPI* CtxCreate)(CUcontext* context, unsigned flags, CUdevice device) = nullptr;
    CUresult(MZ_HOST_CUDAAPI* CtxDestroy)(CUcontext context) = nullptr;
    CUresult(MZ_HOST_CUDAAPI* CtxPushCurrent)(CUcontext context) = nullptr;
    CUresult(MZ_HOST_CUDAAPI* CtxPopCurrent)(CUcontext* context) = nullptr;
    CUresult(MZ_HOST_CUDAAPI* StreamCreate)(CUstream* stream, unsigned flags) = nullptr;
    CUresult(MZ_HOST_CUDAAPI* StreamDestroy)(CUstream stream) = nullptr;
    CUresult(MZ_HOST_CUDAAPI* StreamSynchronize)(CUstream stream) = nullptr;
    CUresult(MZ_HOST_CUDAAPI* MemAlloc)(CUdeviceptr* memory, size_t bytes) = nullptr;
    CUresult(MZ_HOST_CUDAAPI* MemFree)(CUdeviceptr memory) = nullptr;
    CUresult(MZ_HOST_CUDAAPI* MemcpyHtoDAsync)(CUdeviceptr dst, const void* src, size_t bytes, CUstream) = nullptr;
    CUresult(MZ_HOST_CUDAAPI* MemcpyDtoHAsync)(void* dst, CUdeviceptr src, size_t bytes, CUstream) = nullptr;

    // Null with the reason when the driver or one of the entry points is missing, or when the
    // driver does not start.
    static const Driver* Get(std::string& error)
    {
        // Written by the initialiser of `driver` below, which the language runs once even when
        // several threads arrive together. A failure is kept as well: later calls return the same
        // reason without trying again.
        static std::string missing;
        static const Driver* driver = [] {
            // Static, because its address is handed out and each CudaDevice keeps a reference to
            // it.
            static Driver d;
            void* library = LoadSystemLibrary(kDriver);
            if (!library) {
                missing = std::string("no CUDA driver (") + kDriver + ")";
                return static_cast<const Driver*>(nullptr);
            }
            // Casts each symbol to the type of the entry it fills. The first missing name is the
            // one reported, as later ones find `missing` already set.
            auto get = [&](auto& entry, const char* name) {
                entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(SystemLibrarySymbol(library, name));
                if (!entry && missing.empty()) missing = std::string("the CUDA driver lacks ") + name;
            };
            get(d.Init, "cuInit");
            get(d.DeviceGetCount, "cuDeviceGetCount");
            get(d.DeviceGet, "cuDeviceGet");
            get(d.DeviceGetName, "cuDeviceGetName");
            get(d.CtxCreate, "cuCtxCreate_v2");
            get(d.CtxDestroy, "cuCtxDestroy_v2");
            get(d.CtxPushCurrent, "cuCtxPushCurrent_v2");
            get(d.CtxPopCurrent, "cuCtxPopCurrent_v2");
            get(d.StreamCreate, "cuStreamCreate");
            get(d.StreamDestroy, "cuStreamDestroy_v2");
            get(d.StreamSynchronize, "cuStreamSynchronize");
            get(d.MemAlloc, "cuMemAlloc_v2");
            get(d.MemFree, "cuMemFree_v2");
            get(d.MemcpyHtoDAsync, "cuMemcpyHtoDAsync_v2");
            get(d.MemcpyDtoHAsync, "cuMemcpyDtoHAsync_v2");
            // cuInit has to succeed before other driver calls can work, and it is called only when
            // every entry point was found.
            if (missing.empty()) {
                if (const CUresult r = d.Init(0); r != 0) missing = "cuInit failed (CUDA error " + std::to_string(r) + ")";
            }
            return missing.empty() ? static_cast<const Driver*>(&d) : nullptr;
        }();
        if (!driver) error = missing;
        return driver;
    }
};

CUdeviceptr Address(const void* memory) { return CUdeviceptr(reinterpret_cast<uintptr_t>(memory)); }

// The device's context made current on the calling thread for one call, as the plug-in does.
class Current {
public:
    // Whether the push worked is remembered, so the destructor pops only a context that this
    // object pushed.
    Current(const Driver& cu, CUcontext context) : cu_(cu), ok_(cu.CtxPushCurrent(context) == 0) {}
    ~Current()
    {
        CUcontext popped = nullptr;
        if (ok_) cu_.CtxPopCurrent(&popped);
    }
    // A copy would pop the context a second time.
    Current(const Current&) = delete;
    Current& operator=(const Current&) = delete;
    bool Ok() const { return ok_; }

private:
    const Driver& cu_;
    bool ok_;
};

// Takes over the context and stream it is given and destroys them at its end.
class CudaDevice final : public HostGpu {
public:
    CudaDevice(const Driver& cu, CUdevice device, CUcontext context, CUstream stream)
        : cu_(cu), device_(device), context_(context), stream_(stream)
    {
    }
    ~CudaDevice() override
    {
        {
            // The inner block sets the order: queued work finishes and the stream is destroyed
            // while the context is current, then `current` pops it, and only after that is the
            // context destroyed.
            const Current current(cu_, context_);
            if (current.Ok()) {
                cu_.StreamSynchronize(stream_);
                cu_.StreamDestroy(stream_);
            }
        }
        cu_.CtxDestroy(context_);
    }

    PF_GPU_Framework Framework() const override { return PF_GPU_Framework_CUDA; }
    std::string Name() const override
    {
        char name[256] = {};
        // One byte less than the buffer is offered, so the last byte stays zero.
        if (cu_.DeviceGetName(name, int(sizeof name) - 1, device_) != 0) return "CUDA: ?";
        return std::string("CUDA: ") + name;
    }
    PF_GPUDeviceInfo Info() const override
    {
        PF_GPUDeviceInfo info{};
        info.device_framework = PF_GPU_Framework_CUDA;
        info.compatibleB = 1;
        // The device handle itself is stored in the pointer, not the address of one, so a handle
        // of 0 shows as a null devicePV.
        info.devicePV = reinterpret_cast<void*>(intptr_t(device_));
        // Context and stream are lent, not given: they are valid only as long as this device is.
        info.contextPV = context_;
        info.command_queuePV = stream_;
        return info;
    }
    void* Allocate(size_t bytes) override
    {
        const Current current(cu_, context_);
        CUdeviceptr memory = 0;
        // The driver refuses a size of 0, so one byte is asked for instead, and null means only
        // that the allocation failed.
        if (!current.Ok() || cu_.MemAlloc(&memory, bytes ? bytes : 1) != 0) return nullptr;
        return reinterpret_cast<void*>(uintptr_t(memory));
    }
    void Release(void* memory) override
    {
        const Current current(cu_, context_);
        if (memory && current.Ok()) cu_.MemFree(Address(memory));
    }
    bool Upload(void* memory, const void* host, size_t bytes) override
    {
        if (bytes == 0) return true;
        const Current current(cu_, context_);
        if (!current.Ok()) return false;
        const bool copied = cu_.MemcpyHtoDAsync(Address(memory), host, bytes, stream_) == 0;
        // Waits even when the copy could not be queued, and the result needs both to succeed.
        // After the wait the driver no longer reads `host`, so the caller may free or change it.
        return cu_.StreamSynchronize(stream_) == 0 && copied;
    }
    bool Download(const void* memory, void* host, size_t bytes) override
    {
        if (bytes == 0) return true;
        const Current current(cu_, context_);
        if (!current.Ok()) return false;
        // The stream runs its work in order, so anything the effect queued earlier on this same
        // stream is done before the bytes are read.
        const bool copied = cu_.MemcpyDtoHAsync(host, Address(memory), bytes, stream_) == 0;
        return cu_.StreamSynchronize(stream_) == 0 && copied;
    }
    bool Finish() override
    {
        const Current current(cu_, context_);
        return current.Ok() && cu_.StreamSynchronize(stream_) == 0;
    }

private:
    const Driver& cu_;
    CUdevice device_;
    CUcontext context_;
    CUstream stream_;
};

}  // namespace

std::unique_ptr<HostGpu> OpenCudaDevice(std::string& error)
{
    const Driver* cu = Driver::Get(error);
    if (!cu) return nullptr;
    int count = 0;
    CUdevice device = 0;
    // Stops at the first failure, so the device is asked for only when at least one exists.
    if (cu->DeviceGetCount(&count) != 0 || count < 1 || cu->DeviceGet(&device, 0) != 0) {
        error = "no CUDA device";
        return nullptr;
    }
    CUcontext context = nullptr;
    if (const CUresult r = cu->CtxCreate(&context, 0, device); r != 0 || !context) {
        error = "no CUDA context (CUDA error " + std::to_string(r) + ")";
        return nullptr;
    }
    // A new context is current to this thread; the stream is made in it, then the thread is left
    // as it was, since the device is used from whichever thread renders.
    CUstream stream = nullptr;
    const CUresult made = cu->StreamCreate(&stream, 0);
    CUcontext popped = nullptr;
    cu->CtxPopCurrent(&popped);
    // Tested after the pop, so the thread gets its earlier context back on failure too. No
    // CudaDevice owns the context yet, so it has to be destroyed here.
    if (made != 0 || !stream) {
        cu->CtxDestroy(context);
        error = "no CUDA stream (CUDA error " + std::to_string(made) + ")";
        return nullptr;
    }
    return std::make_unique<CudaDevice>(*cu, device, context, stream);
}

}  // namespace mz
