// The host's side of a CUDA device in tests: the driver the back end loaded (the stand-in), a
// context, a stream and device memory made through it, and the stand-in's control functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "gpu/cuda/CuApi.h"
#include "platform/SystemLibrary.h"
#include "tests/gpu/cuda-standin/CudaStandIn.h"

namespace mz::test {

class CudaHost {
public:
    // Loads the driver the way the back end does and makes a context and a stream; `error` says
    // what failed. The calling thread's context stack is left empty.
    bool Open(std::string& error)
    {
        library_ = LoadSystemLibrary(kCudaDriverName);
        if (!library_) return Fail(error, std::string("no ") + kCudaDriverName + " on the loader's path");
        bool ok = true;
        ok &= Get("cuInit", init_) && Get("cuDeviceGet", device_get_) && Get("cuCtxCreate_v2", ctx_create_);
        ok &= Get("cuCtxDestroy_v2", ctx_destroy_) && Get("cuCtxPushCurrent_v2", ctx_push_);
        ok &= Get("cuCtxPopCurrent_v2", ctx_pop_) && Get("cuStreamCreate", stream_create_);
        ok &= Get("cuMemAlloc_v2", mem_alloc_) && Get("cuMemFree_v2", mem_free_);
        ok &= Get("cuMemcpyHtoD_v2", htod_) && Get("cuMemcpyDtoH_v2", dtoh_);
        ok &= Get(kMzcuFail, fail_) && Get(kMzcuSetJitLog, set_jit_log_) && Get(kMzcuTrace, trace_);
        ok &= Get(kMzcuViolations, violations_) && Get(kMzcuReset, reset_) && Get(kMzcuContextDepth, depth_);
        ok &= Get(kMzcuLiveModules, live_modules_) && Get(kMzcuPending, pending_) && Get(kMzcuJitVerdict, jit_);
        if (!ok) return Fail(error, "the driver is not the stand-in");
        int device = -1;
        if (init_(0) != 0 || device_get_(&device, 0) != 0) return Fail(error, "cuInit or cuDeviceGet failed");
        if (ctx_create_(&context_, 0, device) != 0) return Fail(error, "cuCtxCreate_v2 failed");
        const bool made = stream_create_(&stream_, 0) == 0;
        void* popped = nullptr;
        ctx_pop_(&popped);
        if (!made) return Fail(error, "cuStreamCreate failed");
        Reset();
        return true;
    }

    void* Context() const { return context_; }
    void* Stream() const { return stream_; }

    // Device memory of `bytes` in the context, filled from `data` when given.
    void* Alloc(size_t bytes, const void* data = nullptr)
    {
        CUdeviceptr p = 0;
        ctx_push_(context_);
        const bool ok = mem_alloc_(&p, bytes) == 0 && (!data || htod_(p, data, bytes) == 0);
        void* popped = nullptr;
        ctx_pop_(&popped);
        if (ok) allocations_.push_back(p);
        return ok ? reinterpret_cast<void*>(uintptr_t(p)) : nullptr;
    }

    std::vector<unsigned char> Read(const void* device, size_t bytes)
    {
        std::vector<unsigned char> out(bytes);
        ctx_push_(context_);
        const bool ok = dtoh_(out.data(), CUdeviceptr(uintptr_t(device)), bytes) == 0;
        void* popped = nullptr;
        ctx_pop_(&popped);
        if (!ok) out.clear();
        return out;
    }

    void FreeAll()
    {
        ctx_push_(context_);
        for (CUdeviceptr p : allocations_) mem_free_(p);
        allocations_.clear();
        void* popped = nullptr;
        ctx_pop_(&popped);
    }

    // Another context on the device, not current to any thread.
    void* NewContext()
    {
        void* context = nullptr;
        if (ctx_create_(&context, 0, 0) != 0) return nullptr;
        void* popped = nullptr;
        ctx_pop_(&popped);
        return context;
    }

    // Destroys a context: later pushes of it fail, as after the host tore the device down.
    void DestroyContext(void* context) { ctx_destroy_(context); }

    void Fail(const char* entry, int result, int after = 0, int count = -1) { fail_(entry, result, after, count); }
    void SetJitLog(const std::string& text) { set_jit_log_(text.c_str()); }
    void Reset() { reset_(); }
    std::string Trace() const { return trace_(); }
    std::string Violations() const { return violations_(); }
    int ContextDepth() const { return depth_(); }
    int LiveModules() const { return live_modules_(); }
    int Pending() const { return pending_(); }
    int JitVerdict() const { return jit_(); }

    // The trace's lines that begin with `entry`, without the argument and result texts cut.
    std::vector<std::string> Calls(const std::string& entry) const
    {
        std::vector<std::string> lines;
        std::stringstream in(Trace());
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(entry, 0) == 0) lines.push_back(line);
        return lines;
    }

    // Just the entry names of the trace, one per call, in order.
    std::vector<std::string> Entries() const
    {
        std::vector<std::string> names;
        std::stringstream in(Trace());
        std::string line;
        while (std::getline(in, line)) names.push_back(line.substr(0, line.find(' ')));
        return names;
    }

private:
    template <typename F>
    bool Get(const char* name, F& f)
    {
        f = reinterpret_cast<F>(SystemLibrarySymbol(library_, name));
        return f != nullptr;
    }
    static bool Fail(std::string& error, const std::string& text)
    {
        error = text;
        return false;
    }

    void* library_ = nullptr;
    void* context_ = nullptr;
    void* stream_ = nullptr;
    std::vector<CUdeviceptr> allocations_;

    int(MZ_CUDAAPI* init_)(unsigned) = nullptr;
    int(MZ_CUDAAPI* device_get_)(int*, int) = nullptr;
    int(MZ_CUDAAPI* ctx_create_)(void**, unsigned, int) = nullptr;
    int(MZ_CUDAAPI* ctx_destroy_)(void*) = nullptr;
    int(MZ_CUDAAPI* ctx_push_)(void*) = nullptr;
    int(MZ_CUDAAPI* ctx_pop_)(void**) = nullptr;
    int(MZ_CUDAAPI* stream_create_)(void**, unsigned) = nullptr;
    int(MZ_CUDAAPI* mem_alloc_)(CUdeviceptr*, size_t) = nullptr;
    int(MZ_CUDAAPI* mem_free_)(CUdeviceptr) = nullptr;
    int(MZ_CUDAAPI* htod_)(CUdeviceptr, const void*, size_t) = nullptr;
    int(MZ_CUDAAPI* dtoh_)(void*, CUdeviceptr, size_t) = nullptr;
    MzcuFailFn fail_ = nullptr;
    MzcuSetJitLogFn set_jit_log_ = nullptr;
    MzcuTraceFn trace_ = nullptr;
    MzcuViolationsFn violations_ = nullptr;
    MzcuResetFn reset_ = nullptr;
    MzcuContextDepthFn depth_ = nullptr;
    MzcuLiveModulesFn live_modules_ = nullptr;
    MzcuPendingFn pending_ = nullptr;
    MzcuJitVerdictFn jit_ = nullptr;
};

}  // namespace mz::test
