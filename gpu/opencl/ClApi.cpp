// Loading the OpenCL runtime once per process and resolving its entry points.
#include "gpu/opencl/ClApi.h"

#include "platform/SystemLibrary.h"

namespace mz {

#if defined(_WIN32)
const char kClRuntimeName[] = "OpenCL.dll";
#else
const char kClRuntimeName[] = "libOpenCL.so.1";
#endif

namespace {

template <typename F>
bool Resolve(void* library, const char* name, F& entry)
{
    entry = reinterpret_cast<F>(SystemLibrarySymbol(library, name));
    return entry != nullptr;
}

}  // namespace

bool LoadClApi(const char* library_name, ClApi& api)
{
    api = ClApi{};
    void* library = LoadSystemLibrary(library_name);
    if (!library) return false;
    bool ok = true;
    // Every entry point is looked up, in table order, even after one is missing.
    ok &= Resolve(library, "clCreateProgramWithSource", api.CreateProgramWithSource);
    ok &= Resolve(library, "clBuildProgram", api.BuildProgram);
    ok &= Resolve(library, "clGetProgramBuildInfo", api.GetProgramBuildInfo);
    ok &= Resolve(library, "clCreateKernel", api.CreateKernel);
    ok &= Resolve(library, "clSetKernelArg", api.SetKernelArg);
    ok &= Resolve(library, "clEnqueueNDRangeKernel", api.EnqueueNDRangeKernel);
    ok &= Resolve(library, "clCreateBuffer", api.CreateBuffer);
    ok &= Resolve(library, "clReleaseMemObject", api.ReleaseMemObject);
    ok &= Resolve(library, "clReleaseKernel", api.ReleaseKernel);
    ok &= Resolve(library, "clReleaseProgram", api.ReleaseProgram);
    ok &= Resolve(library, "clFinish", api.Finish);
    ok &= Resolve(library, "clGetCommandQueueInfo", api.GetCommandQueueInfo);
    ok &= Resolve(library, "clGetDeviceInfo", api.GetDeviceInfo);
    ok &= Resolve(library, "clEnqueueReadBuffer", api.EnqueueReadBuffer);
    ok &= Resolve(library, "clEnqueueWriteBuffer", api.EnqueueWriteBuffer);
    Resolve(library, "clGetKernelWorkGroupInfo", api.GetKernelWorkGroupInfo);
    return ok;
}

const ClApi* GetClApi()
{
    // A local static is initialised once, and threads arriving meanwhile wait for it.
    static ClApi api;
    static const bool usable = LoadClApi(kClRuntimeName, api);
    return usable ? &api : nullptr;
}

}  // namespace mz
