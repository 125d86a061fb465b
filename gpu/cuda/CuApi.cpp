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

bool LoadCuApi(const char* library_name, CuApi& api)
{
    api = CuApi{};
    void* library = LoadSystemLibrary(library_name);
    if (!library) return false;
    bool ok = true;
    // Every entry point is looked up, in table order, even after one is missing.
    ok &= ResolveSystemSymbol(library, "cuModuleLoadDataEx", api.ModuleLoadDataEx);
    ok &= ResolveSystemSymbol(library, "cuModuleGetFunction", api.ModuleGetFunction);
    ok &= ResolveSystemSymbol(library, "cuModuleUnload", api.ModuleUnload);
    ok &= ResolveSystemSymbol(library, "cuLaunchKernel", api.LaunchKernel);
    ok &= ResolveSystemSymbol(library, "cuCtxPushCurrent_v2", api.CtxPushCurrent);
    ok &= ResolveSystemSymbol(library, "cuCtxPopCurrent_v2", api.CtxPopCurrent);
    ok &= ResolveSystemSymbol(library, "cuStreamSynchronize", api.StreamSynchronize);
    ok &= ResolveSystemSymbol(library, "cuMemcpyDtoHAsync_v2", api.MemcpyDtoHAsync);
    ok &= ResolveSystemSymbol(library, "cuMemcpyHtoDAsync_v2", api.MemcpyHtoDAsync);
    ResolveSystemSymbol(library, "cuGetErrorName", api.GetErrorName);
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
