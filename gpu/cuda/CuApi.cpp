// Loading the CUDA driver once per process, resolving its entry points and naming its results.
#include "gpu/cuda/CuApi.h"

#include <string>

#include "gpu/CudaBackend.h"
#include "platform/SystemLibrary.h"

namespace mz {

#if defined(_WIN32)
const char kCudaDriverName[] = "nvcuda.dll";
#else
const char kCudaDriverName[] = "libcuda.so.1";
#endif

namespace {

template <typename F>
bool Resolve(void* library, const char* name, F& entry)
{
    entry = reinterpret_cast<F>(SystemLibrarySymbol(library, name));
    return entry != nullptr;
}

}  // namespace

bool LoadCuApi(const char* library_name, CuApi& api)
{
    api = CuApi{};
    void* library = LoadSystemLibrary(library_name);
    if (!library) return false;
    bool ok = true;
    // Every entry point is looked up, in table order, even after one is missing.
    ok &= Resolve(library, "cuModuleLoadDataEx", api.ModuleLoadDataEx);
    ok &= Resolve(library, "cuModuleGetFunction", api.ModuleGetFunction);
    ok &= Resolve(library, "cuModuleUnload", api.ModuleUnload);
    ok &= Resolve(library, "cuLaunchKernel", api.LaunchKernel);
    ok &= Resolve(library, "cuCtxPushCurrent_v2", api.CtxPushCurrent);
    ok &= Resolve(library, "cuCtxPopCurrent_v2", api.CtxPopCurrent);
    ok &= Resolve(library, "cuStreamSynchronize", api.StreamSynchronize);
    ok &= Resolve(library, "cuMemcpyDtoHAsync_v2", api.MemcpyDtoHAsync);
    ok &= Resolve(library, "cuMemcpyHtoDAsync_v2", api.MemcpyHtoDAsync);
    Resolve(library, "cuGetErrorName", api.GetErrorName);
    return ok;
}

const CuApi* GetCuApi()
{
    // A local static is initialised once, and threads arriving meanwhile wait for it.
    static CuApi api;
    static const bool usable = LoadCuApi(kCudaDriverName, api);
    return usable ? &api : nullptr;
}

std::string CuErrorText(int result)
{
    const CuApi* api = GetCuApi();
    const char* name = nullptr;
    if (api && api->GetErrorName && api->GetErrorName(result, &name) == kCudaSuccess && name) return name;
    return "CUDA error " + std::to_string(result);
}

}  // namespace mz
