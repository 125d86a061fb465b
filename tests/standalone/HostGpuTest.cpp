// Tests of the standalone host's GPU device suite on the machine's OpenCL device, driving the
// real plug-in: device set-up and set-down, GPU smart renders against CPU smart renders, and the
// host's faults. On Linux a stand-in runtime between both and the device fails chosen calls.
// Built with MZ_HOST_GPU_CUDA, the same tests run on a CUDA device: the driver stand-in, which
// both the host and the plug-in load and which fails chosen calls too.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "plan/ParamIndex.h"
#include "standalone/host/HostDriver.h"
#include "standalone/host/HostError.h"
#include "standalone/host/PipePacking.h"
#include "tests/support/PluginFakes.h"
#include "tests/support/WorldLaidPicture.h"
#if MZ_WITH_CL_SHIM
#include "tests/gpu/ClShimControl.h"
#endif
#if MZ_HOST_GPU_CUDA
#include "platform/SystemLibrary.h"
#include "tests/gpu/cuda-standin/CudaStandIn.h"
#endif

namespace mz {
namespace {

constexpr PF_Err kInjected = 4343;

// The device kind the tests run on; each kind's tests have a name of their own.
#if MZ_HOST_GPU_CUDA
#define HostGpu HostCudaGpu
constexpr GpuKind kKind = GpuKind::Cuda;
constexpr char kFramework[] = "CUDA";
#else
constexpr GpuKind kKind = GpuKind::OpenCl;
constexpr char kFramework[] = "OpenCL";
#endif
constexpr int kW = 37, kH = 29;

Image Picture()
{
    Image image = MakeImage(kW, kH);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            float* p = image.Pixel(x, y);
            p[0] = float(x) / kW, p[1] = float(y) / kH, p[2] = float((x * 7 + y * 3) % 11) / 10.0f;
            p[3] = (x > 20 && y < 6) ? 0.25f : 1.0f;
        }
    return image;
}

// Same size and the same floats, bit for bit; the largest difference for the message.
void ExpectSameImage(const Image& got, const Image& want, const char* what)
{
    ASSERT_EQ(got.width, want.width) << what;
    ASSERT_EQ(got.height, want.height) << what;
    double largest = 0;
    for (size_t i = 0; i < want.rgba.size(); ++i) largest = std::max(largest, double(std::fabs(got.rgba[i] - want.rgba[i])));
    EXPECT_TRUE(got.rgba == want.rgba) << what << ": largest difference " << largest;
}

class HostGpu : public ::testing::Test {
protected:
    void SetUp() override
    {
#if MZ_WITH_CL_SHIM
        mz_shim_reset();
#endif
        host_.SetLayer({Picture()});
        ASSERT_EQ(host_.Start(), PF_Err_NONE);
        // Shrunk, feathered, rough tiles with mip levels, grown output.
        host_.Params().SetFloat(kParamTileScale, 30);
        host_.Params().SetFloat(kParamSeamFeather, 4);
        host_.Params().SetFloat(kParamSeamRoughness, 40);
        host_.Params().SetFloat(kParamExpandRight, 9);
        host_.Params().SetPopup(kParamTiling, 5);  // "Unfold"
        cpu_ = host_.Render(Settings(false));
        ASSERT_EQ(cpu_.err, PF_Err_NONE);
        ASSERT_FALSE(cpu_.on_gpu);
        ASSERT_EQ(host_.SetUpGpu(kKind), PF_Err_NONE);
        ASSERT_TRUE(host_.GpuAccepted()) << "declined: see the log";
        host_.ClearTrace();
    }
    void TearDown() override
    {
#if MZ_WITH_CL_SHIM
        mz_shim_reset();
#endif
        for (const std::string& p : host_.Trace().problems) ADD_FAILURE() << "host noticed: " << p;
    }

    static RenderSettings Settings(bool gpu, int padding = 32)
    {
        RenderSettings s;
        s.depth = 32;
        s.gpu = gpu;
        s.row_padding = padding;
        return s;
    }
    // Renders one GPU frame whose failure (none when reason is null) falls back to the CPU:
    // the CPU's pixels, and one more log line with the reason. `lines` counts the log so far.
    void ExpectFrameFallsBack(const char* reason, const char* what, size_t* lines)
    {
        const RenderResult r = host_.Render(Settings(true));
        ASSERT_EQ(r.err, PF_Err_NONE) << what;
        EXPECT_TRUE(r.on_gpu) << what;
        ExpectSameImage(r.image, cpu_.image, what);
        const std::vector<std::string> log = log_.Messages();
        if (!reason) {
            EXPECT_EQ(log.size(), *lines);
            return;
        }
        ASSERT_EQ(log.size(), ++*lines);
        EXPECT_EQ(log.back(), std::string("GPU render failed (") + reason + "); rendering this frame on the CPU");
    }
    int Count(PF_Cmd cmd) const
    {
        int n = 0;
        for (PF_Cmd c : host_.Trace().commands) n += c == cmd;
        return n;
    }

    test::ScopedLogFolder log_;
    StandaloneHost host_{MZ_PLUGIN_PATH};
    RenderResult cpu_;
};

TEST_F(HostGpu, TheAcceptedDeviceRendersTheCpuPixelsOnTheGpu)
{
    EXPECT_TRUE(host_.OutFlags2() & PF_OutFlag2_SUPPORTS_GPU_RENDER_F32);
    EXPECT_TRUE(host_.OutFlags2() & PF_OutFlag2_SUPPORTS_SMART_RENDER) << "global set-up's flags stay";
    EXPECT_EQ(host_.Gpu()->Name().rfind(std::string(kFramework) + ": ", 0), 0u) << host_.Gpu()->Name();
    for (int padding : {32, 0, 48}) {
        const RenderResult gpu = host_.Render(Settings(true, padding));
        ASSERT_EQ(gpu.err, PF_Err_NONE) << padding;
        EXPECT_TRUE(gpu.on_gpu);
        ExpectSameImage(gpu.image, cpu_.image, "GPU smart render");
    }
    EXPECT_EQ(Count(PF_Cmd_SMART_RENDER_GPU), 3);
    EXPECT_EQ(host_.Trace().device_memory_requests, 3) << "one mip buffer a frame";
    // Packed for a pipe, the device's pixels are the CPU's picture packed.
    RenderSettings packed = Settings(true);
    packed.packed_bits = 16;
    const RenderResult gpu_packed = host_.Render(packed);
    ASSERT_EQ(gpu_packed.err, PF_Err_NONE);
    EXPECT_TRUE(gpu_packed.on_gpu);
    EXPECT_TRUE(gpu_packed.image.rgba.empty());
    EXPECT_EQ(gpu_packed.packed.bytes, PackPicture(cpu_.image, 16).bytes);
    const std::vector<std::string> log = log_.Messages();
    EXPECT_EQ(log, std::vector<std::string>{std::string("GPU device 0 ready (") + kFramework + ")"});

    // Not asked for: the CPU renders, though the device is there.
    const RenderResult cpu = host_.Render(Settings(false));
    EXPECT_FALSE(cpu.on_gpu);
    ExpectSameImage(cpu.image, cpu_.image, "CPU smart render");
}

// A layer laid out as 8-bit worlds hold pixels goes to the device as the floats of its levels.
TEST_F(HostGpu, ALayerInWorldLayoutRendersAsTheFloatPictureOfItsLevels)
{
    Image levels;
    LayerInput laid;
    laid.shared_picture = std::make_shared<Image>(test::WorldLaidPicture(Picture(), LayerWorldLayout(8), &levels));
    host_.SetLayer({levels});
    const RenderResult want = host_.Render(Settings(true));
    host_.SetLayer(std::move(laid));
    const RenderResult got = host_.Render(Settings(true));
    ASSERT_EQ(got.err, PF_Err_NONE);
    EXPECT_TRUE(got.on_gpu && want.on_gpu);
    ExpectSameImage(got.image, want.image, "GPU smart render of the laid-out layer");
}

TEST_F(HostGpu, SetDownWithdrawsTheDevice)
{
    ASSERT_EQ(host_.SetDownGpu(), PF_Err_NONE);
    EXPECT_EQ(Count(PF_Cmd_GPU_DEVICE_SETDOWN), 1);
    EXPECT_FALSE(host_.GpuAccepted());
    EXPECT_EQ(host_.Gpu(), nullptr);
    const RenderResult r = host_.Render(Settings(true));
    EXPECT_FALSE(r.on_gpu) << "no device to offer";
    ExpectSameImage(r.image, cpu_.image, "after set-down");
    // The device can be announced again, and renders again.
    ASSERT_EQ(host_.SetUpGpu(kKind), PF_Err_NONE);
    EXPECT_TRUE(host_.GpuAccepted());
    EXPECT_THROW(host_.SetUpGpu(kKind), HostError) << "one device at a time";
    EXPECT_TRUE(host_.Render(Settings(true)).on_gpu);
}

TEST_F(HostGpu, RefusedMipMemoryRendersOnTheCpuInstead)
{
    host_.Faults().Fail(HostCall::GpuAllocate, kInjected);
    for (int frame = 0; frame < 3; ++frame) {
        const RenderResult r = host_.Render(Settings(true));
        ASSERT_EQ(r.err, PF_Err_NONE);
        EXPECT_TRUE(r.on_gpu) << "never counted against the device: offered every frame";
        ExpectSameImage(r.image, cpu_.image, "CPU fallback");
    }
    const std::vector<std::string> log = log_.Messages();
    ASSERT_EQ(log.size(), 2u) << "logged once";
    EXPECT_EQ(log[1], "GPU render failed (out of GPU memory for the mip levels); rendering this frame on the CPU");
}

// A fault of the host's device suite, the input's device memory lookup included, ends the frame
// with the host's error.
TEST_F(HostGpu, DeviceSuiteFaultsEndTheFrame)
{
    struct Case {
        const char* name;
        HostCall call;
        int key;
    };
    const Case cases[] = {
        {"no output world", HostCall::CheckoutOutput, kAnyKey},
        {"no device information", HostCall::GpuDeviceInfo, kAnyKey},
        {"no output memory", HostCall::GpuWorldData, 0},
        {"no input memory", HostCall::GpuWorldData, 1},
        {"failed input upload", HostCall::GpuUpload, kAnyKey},
        {"failed wait", HostCall::GpuFinish, kAnyKey},
    };
    for (const Case& c : cases) {
        host_.Faults().Clear();
        host_.Faults().Fail(c.call, kInjected, c.key);
        const RenderResult r = host_.Render(Settings(true));
        EXPECT_EQ(r.err, kInjected) << c.name;
        const HostTrace t = host_.Trace();
        EXPECT_EQ(t.pixel_checkins, t.pixel_checkouts) << c.name;  // the input goes back whatever failed
    }
    host_.Faults().Clear();
    host_.Faults().WithdrawSuite(kPFGPUDeviceSuite);
    EXPECT_EQ(host_.Render(Settings(true)).err, PF_Err_BAD_CALLBACK_PARAM);
    host_.Faults().Clear();
    EXPECT_TRUE(host_.GpuAccepted());
    const RenderResult r = host_.Render(Settings(true));
    EXPECT_TRUE(r.on_gpu) << "none of these counted against the device";
    ExpectSameImage(r.image, cpu_.image, "after the faults");
}

TEST_F(HostGpu, TwoFailedFramesKeepTheGpuOutOfTheNextFrames)
{
    // Without the host's queue every launch of the effect fails, and so does its fallback.
    host_.Faults().Remove(HostCall::GpuCommandQueue);
    for (int frame = 0; frame < 2; ++frame) {
        const RenderResult r = host_.Render(Settings(true));
        EXPECT_TRUE(r.on_gpu);
        EXPECT_EQ(r.err, PF_Err_INTERNAL_STRUCT_DAMAGED);
    }
    const RenderResult r = host_.Render(Settings(true));
    EXPECT_FALSE(r.on_gpu) << "in the back-off: not offered";
    ExpectSameImage(r.image, cpu_.image, "CPU render in the back-off");
    const std::vector<std::string> log = log_.Messages();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1], log[2]);
    EXPECT_EQ(log[1].rfind("GPU render failed (mz_", 0), 0u) << log[1];
}

TEST_F(HostGpu, RowsOfPartPixelsRenderOnTheCpuWithAReason)
{
    const RenderResult r = host_.Render(Settings(true, 4));
    ASSERT_EQ(r.err, PF_Err_NONE);
    ExpectSameImage(r.image, cpu_.image, "CPU fallback");
    const std::vector<std::string> log = log_.Messages();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1], "GPU render failed (GPU world rows are not whole pixels); rendering this frame on the CPU");
}

#if MZ_WITH_CL_SHIM
TEST_F(HostGpu, RuntimeFailuresOfTheEffectsLaunchesFallBackToTheCpu)
{
    struct Case {
        const char* entry;
        int code;
        long skip;
        const char* reason;
    };
    const Case cases[] = {
        {"clEnqueueNDRangeKernel", -5, 0, "mz_mip launch -5"},
        {"clBuildProgram", 0, 0, nullptr},  // separator: a clean frame between, no back-off
        {"clFinish", -5, 0, "clFinish(mip) -5"},
        {"clBuildProgram", 0, 0, nullptr},
        // After the host's own buffers: the output, the input and the mip levels.
        {"clCreateBuffer", -4, 3, "clCreateBuffer(params) -4"},
    };
    size_t lines = 1;
    for (const Case& c : cases) {
        mz_shim_reset();
        if (c.reason) mz_shim_fail(c.entry, c.code, c.skip, 1);
        ASSERT_NO_FATAL_FAILURE(ExpectFrameFallsBack(c.reason, c.entry, &lines));
    }
}

TEST_F(HostGpu, ADeviceWhoseProgramDoesNotBuildIsDeclinedAndTheCpuRenders)
{
    ASSERT_EQ(host_.SetDownGpu(), PF_Err_NONE);
    mz_shim_fail("clBuildProgram", -11, 0, -1);
    mz_shim_build_log("<kernel>:1:1: error: no");
    ASSERT_EQ(host_.SetUpGpu(kKind), PF_Err_NONE);
    EXPECT_FALSE(host_.GpuAccepted());
    const std::vector<std::string> log = log_.Messages();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1], "GPU device 0 (framework 1) not used: clBuildProgram failed -11: <kernel>:1:1: error: no");
    const RenderResult r = host_.Render(Settings(true));
    ASSERT_EQ(r.err, PF_Err_NONE);
    EXPECT_FALSE(r.on_gpu) << "no GPU data: the GPU is not offered";
    ExpectSameImage(r.image, cpu_.image, "CPU render of a declined device");
}
#endif

#if MZ_HOST_GPU_CUDA
// The driver's calls of the effect's frames failed one at a time, through the stand-in's control.
TEST_F(HostGpu, DriverFailuresOfTheEffectsLaunchesFallBackToTheCpu)
{
    void* driver = LoadSystemLibrary(kMzcuDriverName);
    ASSERT_NE(driver, nullptr);
    const auto fail = reinterpret_cast<MzcuFailFn>(SystemLibrarySymbol(driver, kMzcuFail));
    const auto violations = reinterpret_cast<MzcuViolationsFn>(SystemLibrarySymbol(driver, kMzcuViolations));
    const auto reset = reinterpret_cast<MzcuResetFn>(SystemLibrarySymbol(driver, kMzcuReset));
    ASSERT_NE(fail, nullptr);
    ASSERT_NE(violations, nullptr);
    ASSERT_NE(reset, nullptr);
    reset();
    struct Case {
        int result;
        const char* reason;
    };
    const Case cases[] = {
        {701, "mz_mip launch: CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES"},
        {0, nullptr},  // separator: a clean frame between, no back-off
        {2, "mz_mip launch: CUDA_ERROR_OUT_OF_MEMORY"},
    };
    size_t lines = 1;
    for (const Case& c : cases) {
        fail(nullptr, 0, 0, 0);
        if (c.reason) fail("cuLaunchKernel", c.result, 0, 1);
        ASSERT_NO_FATAL_FAILURE(ExpectFrameFallsBack(c.reason, c.reason ? c.reason : "clean frame", &lines));
    }
    EXPECT_EQ(std::string(violations()), "") << "the host or the effect broke a rule of the driver";
    reset();
}
#endif

}  // namespace
}  // namespace mz
