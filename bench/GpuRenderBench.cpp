// GPU render throughput of whole 1920 x 1080 frames through the plug-in's OpenCL back end on the
// machine's first OpenCL device (PoCL here), the frames of the CPU benchmark, in megapixels per
// second, beside the CPU's on the same buffers. Set POCL_MAX_PTHREAD_COUNT to bound PoCL's
// threads (it does not follow taskset).
#include <CL/cl.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/BenchFrames.h"
#include "cpu/RenderCpu.h"
#include "gpu/GpuDevice.h"
#include "gpu/RenderGpu.h"

namespace {

using mz::bench::kH;
using mz::bench::kW;

// The host's side: a context and an in-order queue on the first device, as a host owns them.
struct OpenClHost {
    cl_device_id device = nullptr;
    cl_context context = nullptr;
    cl_command_queue queue = nullptr;
    mz::GpuDevice* gpu = nullptr;
    std::string error;

    OpenClHost()
    {
        cl_platform_id platform = nullptr;
        cl_uint platforms = 0;
        cl_int err = clGetPlatformIDs(1, &platform, &platforms);
        if (err != CL_SUCCESS || platforms == 0) {
            error = "no OpenCL platform";
            return;
        }
        if (clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, nullptr) != CL_SUCCESS) {
            error = "no OpenCL device";
            return;
        }
        context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
        if (err == CL_SUCCESS) queue = clCreateCommandQueue(context, device, 0, &err);
        if (err != CL_SUCCESS) {
            error = "no OpenCL context or queue: " + std::to_string(err);
            return;
        }
        gpu = mz::CreateGpuDevice(mz::kGpuFrameworkOpenCl, device, context, &error);
    }
    ~OpenClHost()
    {
        mz::DestroyGpuDevice(gpu);
        if (queue) clReleaseCommandQueue(queue);
        if (context) clReleaseContext(context);
    }

    cl_mem Buffer(size_t bytes, const void* data)
    {
        cl_int err = CL_SUCCESS;
        cl_mem m = clCreateBuffer(context, CL_MEM_READ_WRITE | (data ? CL_MEM_COPY_HOST_PTR : 0), bytes ? bytes : 16,
                                  const_cast<void*>(data), &err);
        return err == CL_SUCCESS ? m : nullptr;
    }
};

OpenClHost& Host()
{
    static OpenClHost host;
    return host;
}

void BM_RenderOpenCl(benchmark::State& state)
{
    OpenClHost& host = Host();
    if (!host.gpu) {
        state.SkipWithError(("OpenCL device not usable: " + host.error).c_str());
        return;
    }
    const int config = int(state.range(0));
    mz::FramePlan plan = mz::bench::Plan(config);
    MZ_Frame& f = plan.frame;
    f.src_stride = kW;
    f.out_stride = kW;
    const std::vector<float> layer = mz::bench::LayerBgraFloat();
    mz::GpuBuffers buffers;
    buffers.src = host.Buffer(layer.size() * sizeof(float), layer.data());
    buffers.dst = host.Buffer(size_t(kW) * kH * 16, nullptr);
    if (plan.MipBytes() > 0) buffers.mip = host.Buffer(size_t(plan.MipBytes()), nullptr);
    std::string why;
    // The first frame compiles nothing (the program was built at set-up) but warms the
    // throughput estimate that sizes the bands, as on a host after its first frame.
    if (mz::RenderGPU(host.gpu, host.queue, f, buffers, {}, &why) != mz::kGpuRendered) {
        state.SkipWithError(("render failed: " + why).c_str());
    } else {
        for (auto _ : state) {
            if (mz::RenderGPU(host.gpu, host.queue, f, buffers, {}, &why) != mz::kGpuRendered) {
                state.SkipWithError(("render failed: " + why).c_str());
                break;
            }
        }
        mz::bench::SetRate(state, int64_t(kW) * kH);
        state.counters["levels"] = f.num_levels;
    }
    for (void* m : {buffers.src, buffers.dst, buffers.mip})
        if (m) clReleaseMemObject(static_cast<cl_mem>(m));
}

// The same frames on the CPU from the same buffer layout (the CPU fallback's), for a figure
// taken beside the GPU's under the same conditions.
void BM_RenderCpuGpuLayout(benchmark::State& state)
{
    const mz::FramePlan plan = mz::bench::Plan(int(state.range(0)));
    const std::vector<float> layer = mz::bench::LayerBgraFloat();
    std::vector<float> out(size_t(kW) * kH * 4);
    const mz::CpuSrc src{reinterpret_cast<const uint8_t*>(layer.data()), uint64_t(kW) * 16, 0};
    const mz::CpuDst dst{reinterpret_cast<uint8_t*>(out.data()), uint64_t(kW) * 16, 0};
    for (auto _ : state) {
        if (mz::RenderCPU(plan, src, dst, {}) != mz::kRenderDone) state.SkipWithError("render failed");
        benchmark::DoNotOptimize(out.data());
    }
    mz::bench::SetRate(state, int64_t(kW) * kH);
}

}  // namespace

// config 0: Repeat 100 % bicubic hard; 1: Unfold 40 px cross-fade 50 % rough;
// 2: Random Rotate 25 % x 50 % with mip levels and anisotropic taps; 3: Repeat 100 % nearest with a
// whole-pixel offset. The GPU world is 32-bit float.
BENCHMARK(BM_RenderOpenCl)->ArgName("config")->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RenderCpuGpuLayout)->ArgName("config")->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
