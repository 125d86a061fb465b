// The device record's failure back-off on a clock the test moves, band sizing, the throughput
// estimate, and the checks RenderGPU makes before it touches a device.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gpu/GpuDevice.h"
#include "gpu/RenderGpu.h"
#include "platform/MonotonicClock.h"

namespace mz {
namespace {

TEST(GpuBackoff, TwoFailuresInARowKeepTheDeviceOutForSixtySeconds)
{
    GpuDevice device;
    EXPECT_TRUE(GpuDeviceReady(&device));
    NoteGpuResult(&device, false);
    EXPECT_TRUE(GpuDeviceReady(&device)) << "one failure alone starts no back-off";
    NoteGpuResult(&device, false);
    EXPECT_FALSE(GpuDeviceReady(&device));
    EXPECT_EQ(device.failures, 0);

    AdvanceMonotonicClock(kGpuBackoffNs - 1000000);
    EXPECT_FALSE(GpuDeviceReady(&device)) << "a millisecond before the end";
    AdvanceMonotonicClock(2000000);
    EXPECT_TRUE(GpuDeviceReady(&device));

    // A clean count after the back-off: the next single failure starts nothing.
    NoteGpuResult(&device, false);
    EXPECT_TRUE(GpuDeviceReady(&device));
    NoteGpuResult(&device, false);
    EXPECT_FALSE(GpuDeviceReady(&device));
}

TEST(GpuBackoff, ASuccessBetweenFailuresStartsNothing)
{
    GpuDevice device;
    for (int i = 0; i < 5; ++i) {
        NoteGpuResult(&device, false);
        NoteGpuResult(&device, true);
    }
    NoteGpuResult(&device, false);
    EXPECT_TRUE(GpuDeviceReady(&device));
    EXPECT_EQ(device.failures, 1);
}

TEST(GpuBackoff, RenderThreadsShareOneRecord)
{
    // Every outcome and every readiness question goes through the health lock, and the
    // throughput estimate is swapped whole: the count never leaves 0 and 1.
    GpuDevice device;
    std::atomic<int> bad_counts{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                NoteGpuResult(&device, (i + t) % 3 == 0);
                GpuDeviceReady(&device);
                device.px_per_ms.exchange(NextThroughput(device.px_per_ms.load(), 1000 + t, 100000));
                std::lock_guard guard(device.health_lock);
                if (device.failures != 0 && device.failures != 1) ++bad_counts;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(bad_counts.load(), 0);
    EXPECT_GT(device.px_per_ms.load(), 0.0);
}

TEST(GpuBackoff, NullDevicesAreNeverReadyAndIgnored)
{
    EXPECT_FALSE(GpuDeviceReady(nullptr));
    NoteGpuResult(nullptr, false);
    DestroyGpuDevice(nullptr);
}

TEST(GpuDevices, OtherFrameworksAreDeclined)
{
    for (int framework : {0, 2, 4, -1}) {
        std::string why;
        EXPECT_EQ(CreateGpuDevice(framework, &why, &why, &why), nullptr) << framework;
        EXPECT_EQ(why, "unsupported framework");
    }
}

struct BandCase {
    int out_w, out_h, y0;
    double px_per_ms;
    int rows;
};

TEST(GpuBands, HeightFollowsTheThroughputWithinTheBudget)
{
    const BandCase cases[] = {
        {1000, 2000, 0, 0.0, 524},         // no estimate: 2^19 pixels
        {1000, 300, 0, 0.0, 300},          // the whole output in one band
        {1000, 2000, 1800, 0.0, 200},      // the last band ends at the output's bottom
        {4000, 1000, 0, 10000.0, 75},      // 30 ms of 10,000 px/ms
        {1000, 5000, 0, 1.0, 65},          // at least 2^16 pixels
        {100, 1000000, 0, 1e9, 167772},    // at most 2^24 pixels
        {100000, 50, 0, 1.0, 1},           // budget below one row: still one row
        {0, 10, 0, 0.0, 10},               // width 0 counts as 1
    };
    for (const BandCase& c : cases)
        EXPECT_EQ(BandRows(c.out_w, c.out_h, c.y0, c.px_per_ms), c.rows)
            << c.out_w << "x" << c.out_h << " from " << c.y0 << " at " << c.px_per_ms;
}

TEST(GpuBands, ThroughputIsSmoothedAndShortBandsCountAsAFiftiethOfAMillisecond)
{
    EXPECT_DOUBLE_EQ(NextThroughput(0.0, 1000000, 10000000), 100000.0);   // first: the sample
    EXPECT_DOUBLE_EQ(NextThroughput(100000.0, 1000000, 5000000), 150000.0);
    EXPECT_DOUBLE_EQ(NextThroughput(0.0, 1000, 0), 1000 / 0.05);
    EXPECT_DOUBLE_EQ(NextThroughput(0.0, 1000, 10000), 1000 / 0.05);     // 0.01 ms
}

TEST(RenderGpuChecks, FailBeforeTouchingTheDevice)
{
    GpuDevice device;
    device.framework = kGpuFrameworkOpenCl;
    int a = 0, b = 0, c = 0;
    MZ_Frame frame{};
    frame.out_w = frame.out_h = 8;
    frame.num_levels = 3;

    std::string why = "old";
    EXPECT_EQ(RenderGPU(nullptr, nullptr, frame, {&a, &b, &c}, {}, &why), kGpuFailed);
    EXPECT_EQ(why, "missing GPU buffers");
    EXPECT_EQ(RenderGPU(&device, nullptr, frame, {nullptr, &b, &c}, {}, &why), kGpuFailed);
    EXPECT_EQ(why, "missing GPU buffers");
    EXPECT_EQ(RenderGPU(&device, nullptr, frame, {&a, nullptr, &c}, {}, &why), kGpuFailed);
    EXPECT_EQ(why, "missing GPU buffers");
    EXPECT_EQ(RenderGPU(&device, nullptr, frame, {&a, &b, nullptr}, {}, &why), kGpuFailed);
    EXPECT_EQ(why, "missing mip buffer");
    EXPECT_EQ(RenderGPU(&device, nullptr, frame, {&a, &b, nullptr}, {}, nullptr), kGpuFailed);

    // An empty output is done at once, whatever the device: nothing is launched.
    for (const auto& [w, h] : {std::pair{0, 8}, std::pair{8, 0}}) {
        MZ_Frame empty = frame;
        empty.out_w = w, empty.out_h = h;
        why = "untouched";
        EXPECT_EQ(RenderGPU(&device, nullptr, empty, {&a, &b, &c}, {}, &why), kGpuRendered);
        EXPECT_EQ(why, "untouched");
    }

    GpuDevice other;
    other.framework = 2;
    EXPECT_EQ(RenderGPU(&other, nullptr, frame, {&a, &b, &c}, {}, &why), kGpuFailed);
    EXPECT_EQ(why, "unsupported framework");
}

TEST(RenderGpuChecks, CopiesRefuseMissingPiecesAndOtherFrameworks)
{
    GpuDevice device;
    device.framework = kGpuFrameworkOpenCl;
    int buffer = 0, host = 0;
    EXPECT_FALSE(GpuToHost(nullptr, nullptr, &buffer, 4, &host));
    EXPECT_FALSE(GpuToHost(&device, nullptr, nullptr, 4, &host));
    EXPECT_FALSE(GpuToHost(&device, nullptr, &buffer, 4, nullptr));
    EXPECT_FALSE(HostToGpu(nullptr, nullptr, &buffer, 4, &host));
    EXPECT_FALSE(HostToGpu(&device, nullptr, nullptr, 4, &host));
    EXPECT_FALSE(HostToGpu(&device, nullptr, &buffer, 4, nullptr));
    device.framework = 2;
    EXPECT_FALSE(GpuToHost(&device, nullptr, &buffer, 4, &host));
    EXPECT_FALSE(HostToGpu(&device, nullptr, &buffer, 4, &host));
}

}  // namespace
}  // namespace mz
