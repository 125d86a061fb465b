// OpenCL device set-up and release, kernel launches and copies on the host's queue.
#include "gpu/opencl/ClDevice.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "kernel/KernelText.h"

namespace mz {
namespace {

constexpr char kCorrectlyRounded[] = "-cl-fp32-correctly-rounded-divide-sqrt";
constexpr size_t kBuildLogLimit = 2000;

// Up to the first kBuildLogLimit characters of the program's build log for the device; empty
// when there is none or it cannot be read.
std::string BuildLog(const ClApi& cl, ClProgram program, ClDevice device)
{
    size_t size = 0;
    if (cl.GetProgramBuildInfo(program, device, kClProgramBuildLog, 0, nullptr, &size) != kClSuccess || size == 0)
        return {};
    std::vector<char> log(size);  // throws for a size no buffer can have
    if (cl.GetProgramBuildInfo(program, device, kClProgramBuildLog, size, log.data(), nullptr) != kClSuccess) return {};
    std::string text(log.begin(), std::find(log.begin(), log.end(), '\0'));  // up to the runtime's terminator
    if (text.size() > kBuildLogLimit) text.resize(kBuildLogLimit);
    return text;
}

ClShape ShapeOf(const ClApi& cl, ClKernel kernel, ClDevice device)
{
    if (!cl.GetKernelWorkGroupInfo) return {};
    size_t n = 0;
    if (cl.GetKernelWorkGroupInfo(kernel, device, kClKernelWorkGroupSize, sizeof n, &n, nullptr) != kClSuccess)
        return {};
    return ClShapeFor(n);
}

void SetWhy(std::string* why, std::string text)
{
    if (why) *why = std::move(text);
}

// A device being set up: its program and kernels are released on every way out, a throw while
// the reason or the build log is put together included, until set-up hands the device out.
struct ReleaseUnfinished {
    void operator()(GpuDevice* device) const
    {
        ReleaseOpenClDevice(*device);
        delete device;
    }
};

}  // namespace

ClShape ClShapeFor(size_t max_size)
{
    if (max_size >= 256) return {16, 16};
    if (max_size >= 128) return {16, 8};
    if (max_size >= 64) return {8, 8};
    if (max_size >= 32) return {8, 4};
    return {};
}

GpuDevice* CreateOpenClDevice(void* device_handle, void* context_handle, std::string* why)
{
    const ClApi* cl = GetClApi();
    if (!cl) {
        SetWhy(why, "OpenCL runtime not found");
        return nullptr;
    }
    if (!device_handle || !context_handle) {
        SetWhy(why, "no OpenCL context/device");
        return nullptr;
    }
    std::unique_ptr<GpuDevice, ReleaseUnfinished> device(new GpuDevice);
    device->framework = kGpuFrameworkOpenCl;
    device->cl_context = context_handle;
    device->cl_device = device_handle;
    const auto context = static_cast<ClContext>(context_handle);
    const auto cl_device = static_cast<ClDevice>(device_handle);

    ClInt err = kClSuccess;
    const char* text = kOpenClProgram;
    const size_t size = kOpenClProgramSize;
    const ClProgram program = cl->CreateProgramWithSource(context, 1, &text, &size, &err);
    device->cl_program = program;
    if (err != kClSuccess || !program) {
        if (why) *why = "clCreateProgramWithSource failed " + std::to_string(err);
        return nullptr;
    }

    // Correctly rounded division where the device offers it, so that the kernel's few divisions
    // round as the CPU's do; otherwise, or when that build fails, the plain build.
    ClBitfield fp_config = 0;
    bool built = false;
    if (cl->GetDeviceInfo(cl_device, kClDeviceSingleFpConfig, sizeof fp_config, &fp_config, nullptr) == kClSuccess &&
        (fp_config & kClFpCorrectlyRoundedDivideSqrt))
        built = cl->BuildProgram(program, 1, &cl_device, kCorrectlyRounded, nullptr, nullptr) == kClSuccess;
    if (!built) {
        const ClInt build = cl->BuildProgram(program, 1, &cl_device, "", nullptr, nullptr);
        if (build != kClSuccess) {
            if (why) *why = "clBuildProgram failed " + std::to_string(build) + ": " + BuildLog(*cl, program, cl_device);
            return nullptr;
        }
    }

    ClInt render_err = kClSuccess, mip_err = kClSuccess;
    const ClKernel render = cl->CreateKernel(program, "mz_render", &render_err);
    device->cl_render = render;
    const ClKernel mip = cl->CreateKernel(program, "mz_mip", &mip_err);
    device->cl_mip = mip;
    if (!render || !mip || render_err != kClSuccess || mip_err != kClSuccess) {
        if (why) *why = "clCreateKernel failed " + std::to_string(render_err) + "/" + std::to_string(mip_err);
        return nullptr;
    }
    const ClShape render_shape = ShapeOf(*cl, render, cl_device);
    const ClShape mip_shape = ShapeOf(*cl, mip, cl_device);
    device->cl_render_local[0] = render_shape.x;
    device->cl_render_local[1] = render_shape.y;
    device->cl_mip_local[0] = mip_shape.x;
    device->cl_mip_local[1] = mip_shape.y;
    return device.release();
}

void ReleaseOpenClDevice(GpuDevice& device)
{
    const ClApi* cl = GetClApi();
    if (!cl) return;
    if (device.cl_render) cl->ReleaseKernel(static_cast<ClKernel>(device.cl_render));
    if (device.cl_mip) cl->ReleaseKernel(static_cast<ClKernel>(device.cl_mip));
    if (device.cl_program) cl->ReleaseProgram(static_cast<ClProgram>(device.cl_program));
    device.cl_render = device.cl_mip = device.cl_program = nullptr;
}

ClInt ClEnqueueKernel(GpuDevice& device, ClQueue queue, ClKernel kernel, const ClArg* args, int count, int width,
                      int height)
{
    const ClApi* cl = GetClApi();
    if (!cl) return -1;  // CL_DEVICE_NOT_FOUND: no runtime to enqueue on
    const uint64_t* local = kernel == static_cast<ClKernel>(device.cl_mip) ? device.cl_mip_local : device.cl_render_local;
    std::lock_guard guard(device.cl_arg_lock);
    // Codes cannot be combined: OR-ing two of them gives a code that means something else, so
    // the first failure is the one reported.
    ClInt result = kClSuccess;
    for (int i = 0; i < count; ++i) {
        const ClInt code = args[i].is_mem ? cl->SetKernelArg(kernel, ClUint(i), sizeof(ClMem), &args[i].mem)
                                          : cl->SetKernelArg(kernel, ClUint(i), sizeof(ClInt), &args[i].value);
        if (result == kClSuccess) result = code;
    }
    if (result != kClSuccess) return result;
    auto round_up = [](uint64_t v, uint64_t m) { return m ? (v + m - 1) / m * m : v; };
    const size_t global[2] = {size_t(round_up(uint64_t(width), local[0])), size_t(round_up(uint64_t(height), local[1]))};
    const size_t local_size[2] = {size_t(local[0]), size_t(local[1])};
    return cl->EnqueueNDRangeKernel(queue, kernel, 2, nullptr, global, local[0] ? local_size : nullptr, 0, nullptr,
                                    nullptr);
}

ClInt ClFinish(ClQueue queue)
{
    const ClApi* cl = GetClApi();
    return cl ? cl->Finish(queue) : -1;
}

bool ClQueueOutOfOrder(ClQueue queue)
{
    const ClApi* cl = GetClApi();
    if (!cl) return false;
    ClBitfield properties = 0;
    if (cl->GetCommandQueueInfo(queue, kClQueueProperties, sizeof properties, &properties, nullptr) != kClSuccess)
        properties = 0;
    return (properties & kClQueueOutOfOrderExecModeEnable) != 0;
}

bool ClCopyToHost(ClQueue queue, ClMem buffer, size_t bytes, void* host)
{
    const ClApi* cl = GetClApi();
    return cl && cl->EnqueueReadBuffer(queue, buffer, kClTrue, 0, bytes, host, 0, nullptr, nullptr) == kClSuccess;
}

bool ClCopyToDevice(ClQueue queue, ClMem buffer, size_t bytes, const void* host)
{
    const ClApi* cl = GetClApi();
    return cl && cl->EnqueueWriteBuffer(queue, buffer, kClTrue, 0, bytes, host, 0, nullptr, nullptr) == kClSuccess;
}

}  // namespace mz
