// The OpenCL back end on runtimes that lack entry points, found through the loader's path: one
// without a required entry point is unusable for the whole process; one without the optional
// work-group query still renders, with the runtime choosing the work-group shape.
#include <gtest/gtest.h>

#include <string>

#include "gpu/GpuDevice.h"
#include "gpu/RenderGpu.h"
#include "gpu/opencl/ClApi.h"

#if MZ_RUNTIME_INCOMPLETE

namespace mz {
namespace {

// Runs against a runtime without clFinish. The result of the first lookup stands for the process,
// so this binary cannot also test a usable runtime.
TEST(IncompleteRuntime, DeclinesEveryDeviceForTheWholeProcess)
{
    EXPECT_EQ(GetClApi(), nullptr);
    EXPECT_EQ(GetClApi(), nullptr) << "never retried";
    // Addresses of plain integers serve as non-null handles. Null ones could be declined for being
    // null, and the reason would then be a different one.
    int device = 0, context = 0;
    std::string why;
    EXPECT_EQ(CreateGpuDevice(kGpuFrameworkOpenCl, &device, &context, &why), nullptr);
    EXPECT_EQ(why, "OpenCL runtime not found");
}

TEST(IncompleteRuntime, RendersAndCopiesFailWithoutTouchingTheDevice)
{
    // A record as if made before the runtime went: its handles are not the runtime's, and
    // nothing may be called on them.
    auto* device = new GpuDevice;
    // The kernel and program fields are filled in so that a missing runtime is the one thing that
    // can stop the calls below.
    device->framework = kGpuFrameworkOpenCl;
    int a = 0, b = 0;
    device->cl_program = &a;
    device->cl_render = &b;
    MZ_Frame frame{};
    frame.out_w = frame.out_h = 4;
    // One level means no mip launches, so the null mip buffer is no reason to fail.
    frame.num_levels = 1;
    std::string why;
    EXPECT_EQ(RenderGPU(device, nullptr, frame, {&a, &b, nullptr}, {}, &why), kGpuFailed);
    EXPECT_EQ(why, "OpenCL gone");
    char host[4];
    // Both copy directions report false; the null queue is never used.
    EXPECT_FALSE(GpuToHost(device, nullptr, &a, sizeof host, host));
    EXPECT_FALSE(HostToGpu(device, nullptr, &a, sizeof host, host));
    // Must free the record without releasing the program and kernel, which are addresses on this
    // stack.
    DestroyGpuDevice(device);
}

TEST(IncompleteRuntime, TablesFromOtherLibraries)
{
    // Starts with null entries, so a non-null one below must have come from a lookup.
    ClApi api{};
    EXPECT_FALSE(LoadClApi("libmz-no-such-runtime.so.1", api)) << "a missing runtime";
    EXPECT_FALSE(LoadClApi("lib/libOpenCL.so.1", api)) << "a name with a folder";
    EXPECT_FALSE(LoadClApi(kClRuntimeName, api)) << "clFinish missing";
    // A missing entry fails the load but does not cut it short, and the table keeps what was
    // found.
    EXPECT_NE(api.CreateProgramWithSource, nullptr) << "the rest is still looked up";
    EXPECT_EQ(api.Finish, nullptr);
}

}  // namespace
}  // namespace mz

#else

#include <CL/cl.h>

#include <cmath>
#include <vector>

#include "cpu/RenderCpu.h"
#include "plan/FramePlan.h"
#include "tests/support/LayerValues.h"

namespace mz {
namespace {

// The whole path on a runtime without clGetKernelWorkGroupInfo: load, set up, render, and compare
// with the CPU renderer.
TEST(RuntimeWithoutWorkGroupQuery, IsUsableAndRendersWithTheRuntimesShape)
{
    const ClApi* api = GetClApi();
    ASSERT_NE(api, nullptr);
    // An optional entry stays null in a table that is otherwise usable, so callers have to test it
    // before calling.
    EXPECT_EQ(api->GetKernelWorkGroupInfo, nullptr);

    cl_platform_id platform = nullptr;
    cl_device_id cl_device = nullptr;
    ASSERT_EQ(clGetPlatformIDs(1, &platform, nullptr), CL_SUCCESS);
    ASSERT_EQ(clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &cl_device, nullptr), CL_SUCCESS);
    cl_int err = 0;
    cl_context context = clCreateContext(nullptr, 1, &cl_device, nullptr, nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    cl_command_queue queue = clCreateCommandQueue(context, cl_device, 0, &err);
    ASSERT_EQ(err, CL_SUCCESS);

    std::string why;
    GpuDevice* device = CreateGpuDevice(kGpuFrameworkOpenCl, cl_device, context, &why);
    ASSERT_NE(device, nullptr) << why;
    // Zero means that the launch passes no local size and the runtime picks one. This is also the
    // result when the query exists but fails.
    EXPECT_EQ(device->cl_render_local[0], 0u);
    EXPECT_EQ(device->cl_render_local[1], 0u);
    EXPECT_EQ(device->cl_mip_local[0], 0u);
    EXPECT_EQ(device->cl_mip_local[1], 0u);

    constexpr int w = 37, h = 23;
    ParamValues v = test::LayerValues(w, h);
    v.mode = MZ_MODE_UNFOLD;
    v.tile_scale = 45;
    const PF_LRect layer{0, 0, w, h};
    FramePlan plan;
    ASSERT_TRUE(BuildFramePlan(v, layer, layer, layer, layer, plan));
    // In pixels; the CPU calls below give the same row as w * 16 bytes.
    plan.frame.src_stride = plan.frame.out_stride = w;
    std::vector<float> input(size_t(w) * h * 4);
    // Colours run from 0 to 1 in steps of 1/28 and each fourth sample is 1.
    for (size_t i = 0; i < input.size(); ++i) input[i] = (i % 4 == 3) ? 1.0f : float(i % 29) / 28.0f;
    const size_t bytes = input.size() * 4;
    cl_mem src = clCreateBuffer(context, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, bytes, input.data(), &err);
    cl_mem dst = clCreateBuffer(context, CL_MEM_READ_WRITE, bytes, nullptr, &err);
    // At least 16 bytes, since OpenCL refuses an empty buffer and the plan may need no mip
    // storage.
    cl_mem mip = clCreateBuffer(context, CL_MEM_READ_WRITE, size_t(std::max<int64_t>(plan.MipBytes(), 16)), nullptr, &err);
    ASSERT_EQ(RenderGPU(device, queue, plan.frame, {src, dst, mip}, {}, &why), kGpuRendered) << why;

    std::vector<float> gpu(input.size()), cpu(input.size());
    // Copied through the back end's own read, so that path is covered on this runtime as well.
    ASSERT_TRUE(GpuToHost(device, queue, dst, bytes, gpu.data()));
    const CpuSrc s{reinterpret_cast<const uint8_t*>(input.data()), uint64_t(w) * 16, 0};
    const CpuDst d{reinterpret_cast<uint8_t*>(cpu.data()), uint64_t(w) * 16, 0};
    ASSERT_EQ(RenderCPU(plan, s, d, {}), kRenderDone);
    double worst = 0;
    for (size_t i = 0; i < cpu.size(); ++i) worst = std::max(worst, std::fabs(double(cpu[i]) - double(gpu[i])));
    // Allows for rounding differences between the two renderers.
    EXPECT_LE(worst, 1e-6);

    // The device record goes first, while the context its kernels were made in is still held here.
    DestroyGpuDevice(device);
    for (cl_mem m : {src, dst, mip}) clReleaseMemObject(m);
    clReleaseCommandQueue(queue);
    clReleaseContext(context);
}

}  // namespace
}  // namespace mz

#endif
