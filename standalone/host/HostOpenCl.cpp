// The standalone host's OpenCL device: the machine's runtime loaded through platform/, a context
// and an in-order queue on its first device, device memory and copies.
#include <CL/cl.h>

#include <cstring>
#include <type_traits>

#include "platform/SystemLibrary.h"
#include "standalone/host/HostGpu.h"

namespace mz {
namespace {

#if defined(_WIN32)
constexpr char kRuntime[] = "OpenCL.dll";
#else
constexpr char kRuntime[] = "libOpenCL.so.1";
#endif

// The entry points the host uses, from the runtime the plug-in loads too.
struct Runtime {
    decltype(&clGetPlatformIDs) GetPlatformIDs = nullptr;
    decltype(&clGetPlatformInfo) GetPlatformInfo = nullptr;
    decltype(&clGetDeviceIDs) GetDeviceIDs = nullptr;
    decltype(&clGetDeviceInfo) GetDeviceInfo = nullptr;
    decltype(&clCreateContext) CreateContext = nullptr;
    decltype(&clCreateCommandQueue) CreateCommandQueue = nullptr;
    decltype(&clReleaseContext) ReleaseContext = nullptr;
    decltype(&clReleaseCommandQueue) ReleaseCommandQueue = nullptr;
    decltype(&clCreateBuffer) CreateBuffer = nullptr;
    decltype(&clReleaseMemObject) ReleaseMemObject = nullptr;
    decltype(&clEnqueueReadBuffer) EnqueueReadBuffer = nullptr;
    decltype(&clEnqueueWriteBuffer) EnqueueWriteBuffer = nullptr;
    decltype(&clFinish) Finish = nullptr;

    // Null with the reason when the runtime or one of the entry points is missing.
    static const Runtime* Get(std::string& error)
    {
        // Keeps the reason from the one loading attempt so that later calls can report it too. It
        // must be initialised before the pointer below, whose initialiser writes to it.
        static std::string missing;
        // The initialiser runs once per process, and C++ makes other threads wait for it. A
        // failure is kept just like a success, so a later call does not try to load the runtime
        // again.
        static const Runtime* runtime = [] {
            static Runtime r;
            void* library = LoadSystemLibrary(kRuntime);
            if (!library) {
                missing = std::string("no OpenCL runtime (") + kRuntime + ")";
                return static_cast<const Runtime*>(nullptr);
            }
            // Each entry is a reference to a typed pointer, so the reference is stripped to get
            // the type to cast to. Lookups go on after a failure, but only the first missing name
            // is recorded.
            auto get = [&](auto& entry, const char* name) {
                entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(SystemLibrarySymbol(library, name));
                if (!entry && missing.empty()) missing = std::string("the OpenCL runtime lacks ") + name;
            };
            get(r.GetPlatformIDs, "clGetPlatformIDs");
            get(r.GetPlatformInfo, "clGetPlatformInfo");
            get(r.GetDeviceIDs, "clGetDeviceIDs");
            get(r.GetDeviceInfo, "clGetDeviceInfo");
            get(r.CreateContext, "clCreateContext");
            get(r.CreateCommandQueue, "clCreateCommandQueue");
            get(r.ReleaseContext, "clReleaseContext");
            get(r.ReleaseCommandQueue, "clReleaseCommandQueue");
            get(r.CreateBuffer, "clCreateBuffer");
            get(r.ReleaseMemObject, "clReleaseMemObject");
            get(r.EnqueueReadBuffer, "clEnqueueReadBuffer");
            get(r.EnqueueWriteBuffer, "clEnqueueWriteBuffer");
            get(r.Finish, "clFinish");
            // One missing entry point rejects the whole table, so code holding a Runtime can call
            // through its pointers without null checks.
            return missing.empty() ? static_cast<const Runtime*>(&r) : nullptr;
        }();
        if (!runtime) error = missing;
        return runtime;
    }
};

// Queries the platform when one is given and the device otherwise, so callers pass null for the
// one they do not mean. A failed query gives "?" rather than an error, as the text is only part of
// a display name.
std::string InfoText(const Runtime& cl, cl_platform_id platform, cl_device_id device, cl_uint what)
{
    // The first query asks for the size alone and the second fills a buffer of that size.
    size_t size = 0;
    const cl_int err = platform ? cl.GetPlatformInfo(platform, what, 0, nullptr, &size)
                                : cl.GetDeviceInfo(device, what, 0, nullptr, &size);
    if (err != CL_SUCCESS || size == 0) return "?";
    std::string text(size, '\0');
    if ((platform ? cl.GetPlatformInfo(platform, what, size, text.data(), nullptr)
                  : cl.GetDeviceInfo(device, what, size, text.data(), nullptr)) != CL_SUCCESS)
        return "?";
    // The reported size counts the terminating null, which would otherwise stay inside the string:
    // a name of three letters arrives as four bytes and is cut back to three.
    text.resize(std::strlen(text.c_str()));
    return text;
}

class OpenClDevice final : public HostGpu {
public:
    // Takes over the context and the queue, which the destructor releases. The function table is
    // held by reference and must outlive the device; the one from Runtime::Get is static.
    OpenClDevice(const Runtime& cl, cl_platform_id platform, cl_device_id device, cl_context context,
                 cl_command_queue queue)
        : cl_(cl), platform_(platform), device_(device), context_(context), queue_(queue)
    {
    }
    ~OpenClDevice() override
    {
        // Waits for queued commands before anything is released, then lets the queue go before the
        // context it was created in.
        cl_.Finish(queue_);
        cl_.ReleaseCommandQueue(queue_);
        cl_.ReleaseContext(context_);
    }

    PF_GPU_Framework Framework() const override { return PF_GPU_Framework_OPENCL; }
    std::string Name() const override
    {
        return "OpenCL: " + InfoText(cl_, nullptr, device_, CL_DEVICE_NAME) + " (" +
               InfoText(cl_, platform_, nullptr, CL_PLATFORM_NAME) + ")";
    }
    // The device type is a bit field, so the processor bit is tested rather than the whole value
    // compared. A failed query counts as false.
    bool RunsOnTheProcessors() const override
    {
        cl_device_type type = 0;
        return cl_.GetDeviceInfo(device_, CL_DEVICE_TYPE, sizeof type, &type, nullptr) == CL_SUCCESS &&
               (type & CL_DEVICE_TYPE_CPU) != 0;
    }
    // Hands out the raw handles without giving up ownership: they are usable only while this
    // object lives, and the receiver must not release them on its behalf.
    PF_GPUDeviceInfo Info() const override
    {
        PF_GPUDeviceInfo info{};
        info.device_framework = PF_GPU_Framework_OPENCL;
        info.compatibleB = 1;
        info.platformPV = platform_;
        info.devicePV = device_;
        info.contextPV = context_;
        info.command_queuePV = queue_;
        return info;
    }
    void* Allocate(size_t bytes) override
    {
        cl_int err = CL_SUCCESS;
        // OpenCL rejects a buffer of size zero, so an empty request gets one byte. Null therefore
        // means failure, not an empty allocation.
        cl_mem m = cl_.CreateBuffer(context_, CL_MEM_READ_WRITE, bytes ? bytes : 1, nullptr, &err);
        return err == CL_SUCCESS ? m : nullptr;
    }
    void Release(void* memory) override
    {
        if (memory) cl_.ReleaseMemObject(static_cast<cl_mem>(memory));
    }
    bool Upload(void* memory, const void* host, size_t bytes) override
    {
        // CL_TRUE makes the write blocking, so the host memory may be reused or freed once this
        // returns. An empty copy succeeds without reaching the queue.
        return bytes == 0 || cl_.EnqueueWriteBuffer(queue_, static_cast<cl_mem>(memory), CL_TRUE, 0, bytes, host, 0,
                                                    nullptr, nullptr) == CL_SUCCESS;
    }
    bool Download(const void* memory, void* host, size_t bytes) override
    {
        // The queue runs in order and the read blocks, so the host receives the results of
        // commands put on this queue earlier. The const is cast away just to form the handle; the
        // buffer is only read.
        return bytes == 0 || cl_.EnqueueReadBuffer(queue_, static_cast<cl_mem>(const_cast<void*>(memory)), CL_TRUE, 0,
                                                   bytes, host, 0, nullptr, nullptr) == CL_SUCCESS;
    }
    bool Finish() override { return cl_.Finish(queue_) == CL_SUCCESS; }

private:
    const Runtime& cl_;
    cl_platform_id platform_;
    cl_device_id device_;
    cl_context context_;
    cl_command_queue queue_;
};

}  // namespace

// Tries the platforms in turn and returns the first device for which both a context and a queue
// can be made. The text in `error` may stem from a platform that was passed over, so the returned
// pointer tells success from failure.
std::unique_ptr<HostGpu> OpenOpenClDevice(std::string& error, GpuDevices which)
{
    // Unless any device will do, the mask leaves out processor devices, and a platform offering
    // nothing else is skipped.
    const cl_device_type types =
        which == GpuDevices::Any ? CL_DEVICE_TYPE_ALL : CL_DEVICE_TYPE_GPU | CL_DEVICE_TYPE_ACCELERATOR;
    const Runtime* cl = Runtime::Get(error);
    if (!cl) return nullptr;
    cl_platform_id platforms[8];
    cl_uint count = 0;
    if (cl->GetPlatformIDs(8, platforms, &count) != CL_SUCCESS || count == 0) {
        error = "no OpenCL platform";
        return nullptr;
    }
    // The count is the number of platforms present, not the number written, so it can exceed the
    // array: with ten platforms, the first eight are tried.
    for (cl_uint p = 0; p < count && p < 8; ++p) {
        cl_device_id device = nullptr;
        // Asks for a single device, so one platform contributes at most one candidate. Finding
        // none of the wanted types is reported as an error code and simply moves on to the next
        // platform.
        if (cl->GetDeviceIDs(platforms[p], types, 1, &device, nullptr) != CL_SUCCESS || !device) continue;
        cl_int err = CL_SUCCESS;
        cl_context context = cl->CreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
        if (err != CL_SUCCESS || !context) {
            error = "no OpenCL context (error " + std::to_string(err) + ")";
            continue;
        }
        // No properties are requested, which gives an in-order queue; Upload and Download rely on
        // that order.
        cl_command_queue queue = cl->CreateCommandQueue(context, device, 0, &err);
        if (err != CL_SUCCESS || !queue) {
            // No OpenClDevice owns the context yet, so it has to be released by hand before moving
            // on.
            cl->ReleaseContext(context);
            error = "no OpenCL command queue (error " + std::to_string(err) + ")";
            continue;
        }
        return std::make_unique<OpenClDevice>(*cl, platforms[p], device, context, queue);
    }
    // A context or queue failure noted in the loop says more than this general message, so it is
    // kept.
    if (error.empty()) error = which == GpuDevices::Any ? "no OpenCL device" : "no OpenCL device but the processors";
    return nullptr;
}

}  // namespace mz
