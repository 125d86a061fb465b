// An OpenCL context and in-order queue on the machine's first OpenCL device, for tests that play
// the host's part. The runtime is loaded at run time through platform/, as the plug-in loads it,
// so the same test runs on Linux and, through Wine's OpenCL.dll, on Windows.
#pragma once

#include <CL/cl.h>

#include <string>
#include <type_traits>

#include "platform/SystemLibrary.h"

namespace mz::test {

class ClTestRuntime {
public:
    // Loads the runtime and sets up the context and queue; on failure Error() says why.
    ClTestRuntime()
    {
        void* library = LoadSystemLibrary(kName);
        if (!library) {
            error_ = std::string("no OpenCL runtime ") + kName;
            return;
        }
        auto get = [&](auto& entry, const char* name) {
            entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(SystemLibrarySymbol(library, name));
            if (!entry && error_.empty()) error_ = std::string("the runtime lacks ") + name;
        };
        get(GetPlatformIDs, "clGetPlatformIDs");
        get(GetDeviceIDs, "clGetDeviceIDs");
        get(CreateContext, "clCreateContext");
        get(CreateCommandQueue, "clCreateCommandQueue");
        get(ReleaseContext, "clReleaseContext");
        get(ReleaseCommandQueue, "clReleaseCommandQueue");
        get(CreateBuffer, "clCreateBuffer");
        get(ReleaseMemObject, "clReleaseMemObject");
        get(EnqueueReadBuffer, "clEnqueueReadBuffer");
        get(EnqueueWriteBuffer, "clEnqueueWriteBuffer");
        if (!error_.empty()) return;
        cl_platform_id platform = nullptr;
        cl_uint count = 0;
        if (GetPlatformIDs(1, &platform, &count) != CL_SUCCESS || count == 0) {
            error_ = "no OpenCL platform";
            return;
        }
        if (GetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, nullptr) != CL_SUCCESS) {
            error_ = "no OpenCL device";
            return;
        }
        cl_int err = CL_SUCCESS;
        context = CreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
        if (err == CL_SUCCESS) queue = CreateCommandQueue(context, device, 0, &err);
        if (err != CL_SUCCESS) error_ = "no OpenCL context or queue: " + std::to_string(err);
    }
    ~ClTestRuntime()
    {
        if (queue) ReleaseCommandQueue(queue);
        if (context) ReleaseContext(context);
    }
    ClTestRuntime(const ClTestRuntime&) = delete;
    ClTestRuntime& operator=(const ClTestRuntime&) = delete;

    bool Ready() const { return queue != nullptr; }
    const std::string& Error() const { return error_; }

    // A read-write buffer of at least one byte, filled from `data` when given; null on failure.
    cl_mem Buffer(size_t bytes, const void* data = nullptr) const
    {
        cl_int err = CL_SUCCESS;
        cl_mem m = CreateBuffer(context, CL_MEM_READ_WRITE | (data ? CL_MEM_COPY_HOST_PTR : 0), bytes ? bytes : 1,
                                const_cast<void*>(data), &err);
        return err == CL_SUCCESS ? m : nullptr;
    }
    bool Read(cl_mem m, size_t bytes, void* host) const
    {
        return EnqueueReadBuffer(queue, m, CL_TRUE, 0, bytes, host, 0, nullptr, nullptr) == CL_SUCCESS;
    }
    bool Write(cl_mem m, size_t bytes, const void* host) const
    {
        return EnqueueWriteBuffer(queue, m, CL_TRUE, 0, bytes, host, 0, nullptr, nullptr) == CL_SUCCESS;
    }

    cl_device_id device = nullptr;
    cl_context context = nullptr;
    cl_command_queue queue = nullptr;

    decltype(&clGetPlatformIDs) GetPlatformIDs = nullptr;
    decltype(&clGetDeviceIDs) GetDeviceIDs = nullptr;
    decltype(&clCreateContext) CreateContext = nullptr;
    decltype(&clCreateCommandQueue) CreateCommandQueue = nullptr;
    decltype(&clReleaseContext) ReleaseContext = nullptr;
    decltype(&clReleaseCommandQueue) ReleaseCommandQueue = nullptr;
    decltype(&clCreateBuffer) CreateBuffer = nullptr;
    decltype(&clReleaseMemObject) ReleaseMemObject = nullptr;
    decltype(&clEnqueueReadBuffer) EnqueueReadBuffer = nullptr;
    decltype(&clEnqueueWriteBuffer) EnqueueWriteBuffer = nullptr;

private:
#if defined(_WIN32)
    static constexpr char kName[] = "OpenCL.dll";
#else
    static constexpr char kName[] = "libOpenCL.so.1";
#endif
    std::string error_;
};

}  // namespace mz::test
