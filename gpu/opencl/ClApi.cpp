// Loading the OpenCL runtime once per process and resolving its entry points.
#include "gpu/opencl/ClApi.h"

#include "platform/SystemLibrary.h"

namespace mz {

#if defined(_WIN32)
const char kClRuntimeName[] = "OpenCL.dll";
#else
const char kClRuntimeName[] = "libOpenCL.so.1";
#endif

bool LoadClApi(const char* library_name, ClApi& api)
{
    api = ClApi{};
    void* library = LoadSystemLibrary(library_name);
    if (!library) return false;
    bool ok = true;
    // Every entry point is looked up, in table order, even after one is missing.
    ok &= ResolveSystemSymbol(library, "clCreateProgramWithSource", api.CreateProgramWithSource);
    ok &= ResolveSystemSymbol(library, "clBuildProgram", api.BuildProgram);
    ok &= ResolveSystemSymbol(library, "clGetProgramBuildInfo", api.GetProgramBuildInfo);
    ok &= ResolveSystemSymbol(library, "clCreateKernel", api.CreateKernel);
    ok &= ResolveSystemSymbol(library, "clSetKernelArg", api.SetKernelArg);
    ok &= ResolveSystemSymbol(library, "clEnqueueNDRangeKernel", api.EnqueueNDRangeKernel);
    ok &= ResolveSystemSymbol(library, "clCreateBuffer", api.CreateBuffer);
    ok &= ResolveSystemSymbol(library, "clReleaseMemObject", api.ReleaseMemObject);
    ok &= ResolveSystemSymbol(library, "clReleaseKernel", api.ReleaseKernel);
    ok &= ResolveSystemSymbol(library, "clReleaseProgram", api.ReleaseProgram);
    ok &= ResolveSystemSymbol(library, "clFinish", api.Finish);
    ok &= ResolveSystemSymbol(library, "clGetCommandQueueInfo", api.GetCommandQueueInfo);
    ok &= ResolveSystemSymbol(library, "clGetDeviceInfo", api.GetDeviceInfo);
    ok &= ResolveSystemSymbol(library, "clEnqueueReadBuffer", api.EnqueueReadBuffer);
    ok &= ResolveSystemSymbol(library, "clEnqueueWriteBuffer", api.EnqueueWriteBuffer);
    ResolveSystemSymbol(library, "clGetKernelWorkGroupInfo", api.GetKernelWorkGroupInfo);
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
