// The CUDA back end with drivers that are missing, incomplete or without cuGetErrorName. Each
// program of this file runs with one of them on the loader's path; MZ_CUDA_DRIVER says which.
#include <gtest/gtest.h>

#include <string>

#include "gpu/CudaBackend.h"
#include "gpu/GpuDevice.h"
#include "gpu/RenderGpu.h"
#include "gpu/cuda/CuApi.h"
#include "platform/SystemLibrary.h"
#include "tests/gpu/CudaHost.h"

namespace mz {
namespace {

// Checks what the back end reports when the CUDA driver cannot be used, and when a usable one has
// no names for its errors. The value of MZ_CUDA_DRIVER picks the tests at build time: the first
// two values share a fixture and expect the same refusals, the third expects a working device
// whose error texts hold numbers. The values below must stay distinct and nonzero, since an
// undefined name counts as 0 in #if and has to end at the #error.
#define MZ_NO_DRIVER 1
#define MZ_INCOMPLETE_DRIVER 2
#define MZ_DRIVER_WITHOUT_ERROR_NAMES 3

#if MZ_CUDA_DRIVER == MZ_NO_DRIVER || MZ_CUDA_DRIVER == MZ_INCOMPLETE_DRIVER

// Test names differ per driver, since every program's tests are registered side by side.
#if MZ_CUDA_DRIVER == MZ_NO_DRIVER
#define UnusableDriver NoCudaDriver
#else
#define UnusableDriver IncompleteCudaDriver
#endif

class UnusableDriver : public ::testing::Test {
protected:
    void SetUp() override
    {
#if MZ_CUDA_DRIVER == MZ_NO_DRIVER
        // A real driver on the machine would make the expectations below wrong, so the tests are
        // skipped there, not failed.
        if (LoadSystemLibrary(kCudaDriverName)) GTEST_SKIP() << "this machine has a CUDA driver";
#else
        ASSERT_NE(LoadSystemLibrary(kCudaDriverName), nullptr) << "the incomplete stand-in is not on the path";
#endif
    }
};

TEST_F(UnusableDriver, EveryDeviceIsDeclinedAsDriverNotFound)
{
    EXPECT_EQ(GetCuApi(), nullptr);
    int stand_in_context = 0;
    // The second round checks that the refusal and its reason are repeated, not just given the
    // first time.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string why;
        EXPECT_EQ(CreateGpuDevice(kGpuFrameworkCuda, nullptr, &stand_in_context, &why), nullptr);
        EXPECT_EQ(why, "CUDA driver not found");
    }
}

TEST_F(UnusableDriver, FramesFailAsCudaGoneAndCopiesFail)
{
    // Built by hand, since CreateGpuDevice gives no device without a driver. The locals merely
    // lend non-null addresses, which the checks for missing buffers need.
    GpuDevice* device = new GpuDevice;
    device->framework = kGpuFrameworkCuda;
    int context = 0, memory = 0;
    device->cu_context = &context;
    device->cu_module = &memory;  // never touched without a driver
    MZ_Frame frame{};
    frame.out_w = frame.out_h = 4;
    frame.num_levels = 1;
    std::string why;
    EXPECT_EQ(RenderGPU(device, &context, frame, GpuBuffers{&memory, &memory, nullptr}, {}, &why), kGpuFailed);
    EXPECT_EQ(why, "CUDA gone");
    float host = 0.0f;
    EXPECT_FALSE(GpuToHost(device, &context, &memory, sizeof host, &host));
    EXPECT_FALSE(HostToGpu(device, &context, &memory, sizeof host, &host));
    EXPECT_EQ(CuErrorText(2), "CUDA error 2");
    DestroyGpuDevice(device);
}

#elif MZ_CUDA_DRIVER == MZ_DRIVER_WITHOUT_ERROR_NAMES

// GetCuApi succeeds although cuGetErrorName is absent: that entry is optional, and CuErrorText
// falls back to the number.
TEST(DriverWithoutErrorNames, ResultsAreShownByNumber)
{
    ASSERT_NE(GetCuApi(), nullptr);
    EXPECT_EQ(CuErrorText(0), "CUDA error 0");
    EXPECT_EQ(CuErrorText(201), "CUDA error 201");
}

TEST(DriverWithoutErrorNames, ADeclinedDevicesReasonCarriesTheNumber)
{
    test::CudaHost host;
    std::string error;
    ASSERT_TRUE(host.Open(error)) << error;
    // Result 500, no calls let through first, a count of 1: the first lookup fails and the second
    // CreateGpuDevice below gets its function.
    host.Fail("cuModuleGetFunction", 500, 0, 1);
    std::string why;
    EXPECT_EQ(CreateGpuDevice(kGpuFrameworkCuda, nullptr, host.Context(), &why), nullptr);
    EXPECT_EQ(why, "CUDA module: CUDA error 500 ");

    // Otherwise the device works: names are only for the texts.
    GpuDevice* device = CreateGpuDevice(kGpuFrameworkCuda, nullptr, host.Context(), &why);
    ASSERT_NE(device, nullptr) << why;
    const float value = 3.0f;
    void* buffer = host.Alloc(sizeof value);
    float back = 0.0f;
    EXPECT_TRUE(HostToGpu(device, host.Stream(), buffer, sizeof value, &value));
    EXPECT_TRUE(GpuToHost(device, host.Stream(), buffer, sizeof back, &back));
    EXPECT_EQ(back, value);
    DestroyGpuDevice(device);
    EXPECT_EQ(host.Violations(), "");
    host.FreeAll();
}

#else
#error "MZ_CUDA_DRIVER names the driver this program runs with"
#endif

}  // namespace
}  // namespace mz
