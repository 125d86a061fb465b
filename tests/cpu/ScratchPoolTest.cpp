// The scratch buffers kept between CPU frames: reused, capped, and given back at set-down and
// when idle.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cpu/RenderCpu.h"
#include "cpu/ScratchPool.h"
#include "platform/MonotonicClock.h"
#include "tests/support/LayerValues.h"

namespace {

// Nanoseconds, the unit of the idle time. The idle test moves the clock forward by halves of this
// instead of sleeping.
constexpr int64_t kHour = int64_t(3600) * 1'000'000'000;

// Every test starts and ends with nothing kept, and an idle time no test can reach by itself.
class ScratchPool : public ::testing::Test {
protected:
    void SetUp() override
    {
        mz::cpu::ReleaseScratch();
        mz::cpu::SetScratchIdleTime(kHour);
    }
    void TearDown() override
    {
        // The idle time outlives the fixture, so the default is put back for whatever runs next in
        // the same process.
        mz::cpu::SetScratchIdleTime(mz::cpu::kScratchIdleNanoseconds);
        mz::cpu::ReleaseScratch();
    }
};

// A frame that builds mip levels, rendered to float.
struct MipFrame {
    static constexpr int kW = 96, kH = 64;
    std::vector<float> layer = std::vector<float>(size_t(kW) * kH * 4, 0.5f);
    std::vector<float> out = std::vector<float>(size_t(kW) * kH * 4);
    mz::FramePlan plan;

    MipFrame()
    {
        mz::ParamValues v = mz::test::LayerValues(kW, kH);
        v.tile_scale = 20;
        const PF_LRect r{0, 0, kW, kH};
        // Layer and output share one rectangle, so the planned frame is exactly kW x kH and fits
        // in out.
        EXPECT_TRUE(mz::BuildFramePlan(v, r, r, r, r, plan));
        EXPECT_GE(plan.frame.num_levels, 2);
    }
    int Render()
    {
        // Four floats make 16 bytes a pixel, so a row is 96 * 16 = 1536 bytes.
        const mz::CpuSrc src{reinterpret_cast<const uint8_t*>(layer.data()), uint64_t(kW) * 16, 32};
        const mz::CpuDst dst{reinterpret_cast<uint8_t*>(out.data()), uint64_t(kW) * 16, 32};
        return mz::RenderCPU(plan, src, dst, {});
    }
};

TEST_F(ScratchPool, AFrameKeepsItsBuffersForTheNextWhichFindsThem)
{
    MipFrame frame;
    ASSERT_EQ(frame.Render(), mz::kRenderDone);
    const size_t kept = mz::cpu::KeptScratchBytes();
    // A mip texel is four floats, 16 bytes. Level 1 alone is 48 x 32 = 1536 texels, so at least
    // 24576 bytes stay. The bound is a lower one because a frame may keep other buffers too.
    EXPECT_GE(kept, size_t(frame.plan.mip_texels) * 16);
    const std::vector<float> first = frame.out;
    ASSERT_EQ(frame.Render(), mz::kRenderDone);
    EXPECT_EQ(mz::cpu::KeptScratchBytes(), kept) << "reused, not kept again beside the old ones";
    EXPECT_EQ(frame.out, first);
}

TEST_F(ScratchPool, SetDownGivesEverythingBackAndTheNextFrameStillRenders)
{
    MipFrame frame;
    ASSERT_EQ(frame.Render(), mz::kRenderDone);
    const std::vector<float> first = frame.out;
    ASSERT_GT(mz::cpu::KeptScratchBytes(), 0u);
    mz::cpu::ReleaseScratch();
    EXPECT_EQ(mz::cpu::KeptScratchBytes(), 0u);
    // Wipes the first result, so the comparison below passes only if the second frame writes every
    // pixel again.
    std::fill(frame.out.begin(), frame.out.end(), -1.0f);
    ASSERT_EQ(frame.Render(), mz::kRenderDone);
    EXPECT_EQ(frame.out, first);
}

TEST_F(ScratchPool, BuffersIdleForTheIdleTimeGoBackAndNotBefore)
{
    MipFrame frame;
    ASSERT_EQ(frame.Render(), mz::kRenderDone);
    const size_t kept = mz::cpu::KeptScratchBytes();
    ASSERT_GT(kept, 0u);
    mz::AdvanceMonotonicClock(kHour / 2);
    mz::cpu::ReleaseIdleScratch();
    EXPECT_EQ(mz::cpu::KeptScratchBytes(), kept) << "idle for half the time";
    // A frame in between starts the idle time again.
    ASSERT_EQ(frame.Render(), mz::kRenderDone);
    // A full hour since the first frame but only half since the second: the buffers stay only if
    // rendering restarted the count.
    mz::AdvanceMonotonicClock(kHour / 2);
    mz::cpu::ReleaseIdleScratch();
    EXPECT_EQ(mz::cpu::KeptScratchBytes(), kept);
    mz::AdvanceMonotonicClock(kHour / 2);
    mz::cpu::ReleaseIdleScratch();
    EXPECT_EQ(mz::cpu::KeptScratchBytes(), 0u);
}

TEST_F(ScratchPool, WhatIsKeptIsCappedInBuffersAndBytes)
{
    std::vector<float*> taken;
    // All are taken before one is given back, so no take can be served by an earlier buffer of
    // this loop.
    for (size_t k = 0; k < mz::cpu::kScratchMaxKept + 2; ++k) taken.push_back(mz::cpu::TakeScratch(1000 + k));
    for (float* p : taken) {
        ASSERT_NE(p, nullptr);
        std::memset(p, 0, 1000 * sizeof(float));
        mz::cpu::GiveScratch(p);
    }
    size_t most = 0;
    // Sums the largest sizes asked for, 1002 floats upwards, so the bound holds whichever of the
    // buffers were kept.
    for (size_t k = 0; k < mz::cpu::kScratchMaxKept; ++k) most += (1000 + k + 2) * sizeof(float);
    EXPECT_LE(mz::cpu::KeptScratchBytes(), most);
    EXPECT_GE(mz::cpu::KeptScratchBytes(), mz::cpu::kScratchMaxKept * 1000 * sizeof(float));
    // Starts again from nothing, so the zero at the end speaks for the large buffer alone.
    mz::cpu::ReleaseScratch();

    // One buffer larger than all that may be kept goes back at once (its pages never touched).
    float* large = mz::cpu::TakeScratch(mz::cpu::kScratchMaxKeptBytes / sizeof(float) + 1);
    ASSERT_NE(large, nullptr);
    mz::cpu::GiveScratch(large);
    EXPECT_EQ(mz::cpu::KeptScratchBytes(), 0u);
}

}  // namespace
