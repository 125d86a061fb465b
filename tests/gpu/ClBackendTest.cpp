// The OpenCL back end on the machine's OpenCL device, through a stand-in runtime that forwards
// to it and fails chosen calls: device set-up and its failures, launch shapes, and RenderGPU's
// sequence, failures and abort points, against the CPU renderer's pixels.
#include <CL/cl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cpu/RenderCpu.h"
#include "gpu/GpuDevice.h"
#include "gpu/RenderGpu.h"
#include "gpu/opencl/ClDevice.h"
#include "plan/FramePlan.h"
#include "tests/support/LayerValues.h"
#include "tests/gpu/ClShimControl.h"

namespace mz {
namespace {

// The single-precision config bit for correctly rounded division and square root. Passed to
// mz_shim_fp_config it is the device's whole answer, with no other capability bit set.
constexpr long long kCorrectlyRounded = CL_FP_CORRECTLY_ROUNDED_DIVIDE_SQRT;

std::string BuildOptions()
{
    char text[1024] = {};
    mz_shim_build_options(text, sizeof text);
    return text;
}

// Fixture for tests that need a real context and queue. Those are made once per suite and shared
// through statics, while buffers belong to one test, because gtest makes a new fixture object for
// each. ClRender derives from it and is a suite of its own, so the set-up and tear-down below run
// again for it on the same statics.
class ClBackend : public ::testing::Test {
protected:
    // Takes the first device of the first platform. A failure returns early and leaves queue_
    // null; nothing is reported here, SetUp turns the null queue into a failure of each test.
    static void SetUpTestSuite()
    {
        cl_platform_id platform = nullptr;
        cl_uint count = 0;
        if (clGetPlatformIDs(1, &platform, &count) != CL_SUCCESS || count == 0) return;
        if (clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device_, nullptr) != CL_SUCCESS) return;
        cl_int err = 0;
        context_ = clCreateContext(nullptr, 1, &device_, nullptr, nullptr, &err);
        if (err != CL_SUCCESS) return;
        queue_ = clCreateCommandQueue(context_, device_, 0, &err);
    }
    static void TearDownTestSuite()
    {
        // The handles are set to null after release, since a later suite uses the same statics and
        // its set-up may return before assigning them.
        if (queue_) clReleaseCommandQueue(queue_);
        if (context_) clReleaseContext(context_);
        queue_ = nullptr, context_ = nullptr;
    }
    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so the bodies can use the
        // context and queue without checking them.
        ASSERT_NE(queue_, nullptr) << "no OpenCL device";
        // Call counts, faults and faked answers belong to the process, not to the fixture; each
        // test has to start from zero for its exact counts to hold.
        mz_shim_reset();
    }
    // Clears the faults first, then releases what Buffer handed out.
    void TearDown() override
    {
        mz_shim_reset();
        for (cl_mem m : buffers_) clReleaseMemObject(m);
    }

    // The caller owns the returned record and ends it with DestroyGpuDevice. `why` may be null,
    // which one test relies on.
    GpuDevice* Create(std::string* why = nullptr) { return CreateGpuDevice(kGpuFrameworkOpenCl, device_, context_, why); }

    // Makes a read-write buffer, filled from `data` when that is given. Sizes below 16 are raised
    // to 16 because OpenCL refuses an empty buffer; the copy uses the raised size too, so `data`
    // must point at 16 bytes or more.
    cl_mem Buffer(size_t bytes, const void* data = nullptr)
    {
        cl_int err = 0;
        cl_mem m = clCreateBuffer(context_, CL_MEM_READ_WRITE | (data ? CL_MEM_COPY_HOST_PTR : 0),
                                  bytes < 16 ? 16 : bytes, const_cast<void*>(data), &err);
        EXPECT_EQ(err, CL_SUCCESS);
        // The fixture keeps ownership: TearDown releases the buffer, and a test must not do so
        // itself.
        buffers_.push_back(m);
        return m;
    }

    static inline cl_device_id device_ = nullptr;
    static inline cl_context context_ = nullptr;
    static inline cl_command_queue queue_ = nullptr;
    std::vector<cl_mem> buffers_;
};

// ---------------------------------------------------------------------------------------------
// Device set-up

struct BuildCase {
    const char* name;
    // -2 makes the query itself fail, 0 is a device with no capability bits.
    long long fp_config;  // as mz_shim_fp_config
    int failing_builds;   // the first builds that fail
    // Joined as BuildOptions returns them: a trailing '|' stands for a second build with empty
    // options.
    const char* options;  // the options of every build, in order
    bool accepted;
};

TEST_F(ClBackend, BuildsWithCorrectlyRoundedDivisionOnlyWhereTheDeviceHasIt)
{
    // The expected options trace the retry rule. A capable device builds with the flag and, if
    // that fails, once more without it, hence the '|' at the end. A device without the bit builds
    // once with "", and its failure is final: a second try would have read "|".
    const BuildCase cases[] = {
        {"capable", kCorrectlyRounded, 0, "-cl-fp32-correctly-rounded-divide-sqrt", true},
        {"not capable", 0, 0, "", true},
        {"query fails", -2, 0, "", true},
        {"first build fails", kCorrectlyRounded, 1, "-cl-fp32-correctly-rounded-divide-sqrt|", true},
        {"not capable, build fails", 0, 1, "", false},
        {"both builds fail", kCorrectlyRounded, 2, "-cl-fp32-correctly-rounded-divide-sqrt|", false},
    };
    for (const BuildCase& c : cases) {
        mz_shim_reset();
        mz_shim_fp_config(c.fp_config);
        // Skips no call and fails the first failing_builds of them, so 1 lets the retry through
        // and 2 fails both.
        if (c.failing_builds) mz_shim_fail("clBuildProgram", CL_BUILD_PROGRAM_FAILURE, 0, c.failing_builds);
        mz_shim_build_log("line one\nline two");
        std::string why;
        GpuDevice* device = Create(&why);
        EXPECT_EQ(device != nullptr, c.accepted) << c.name << ": " << why;
        EXPECT_EQ(BuildOptions(), c.options) << c.name;
        if (c.accepted) {
            ASSERT_NE(device, nullptr);
            EXPECT_EQ(device->framework, kGpuFrameworkOpenCl);
            EXPECT_EQ(device->cl_context, context_);
            EXPECT_EQ(device->cl_device, device_);
            EXPECT_NE(device->cl_render, nullptr);
            EXPECT_NE(device->cl_mip, nullptr);
            DestroyGpuDevice(device);
            // One release for mz_render and one for mz_mip, counted once the record is destroyed.
            EXPECT_EQ(mz_shim_calls("clReleaseKernel"), 2) << c.name;
        } else {
            // -11 is CL_BUILD_PROGRAM_FAILURE. The log follows with its line break kept.
            EXPECT_EQ(why, "clBuildProgram failed -11: line one\nline two") << c.name;
            EXPECT_EQ(mz_shim_calls("clCreateKernel"), 0) << c.name;
        }
        // One program is released in each case: by the time of this check on the accepted path,
        // and on the declined path although no record was returned.
        EXPECT_EQ(mz_shim_calls("clReleaseProgram"), 1) << c.name;
    }
}

TEST_F(ClBackend, ABuildLogIsCutToTwoThousandCharacters)
{
    // 2500 characters with a line break at 0, 100, 200 and so on. The expected text is the plain
    // first 2000, so neither the leading break nor the later ones may be trimmed or replaced.
    std::string log(2500, 'x');
    for (size_t i = 0; i < log.size(); i += 100) log[i] = '\n';
    mz_shim_build_log(log.c_str());
    // -1 fails the builds without end, so the result does not depend on whether the real device
    // has the rounding bit and gets a second try.
    mz_shim_fail("clBuildProgram", CL_BUILD_PROGRAM_FAILURE, 0, -1);
    std::string why;
    EXPECT_EQ(Create(&why), nullptr);
    EXPECT_EQ(why, "clBuildProgram failed -11: " + log.substr(0, 2000));

    // An unreadable log leaves the reason without one.
    mz_shim_reset();
    mz_shim_fail("clBuildProgram", CL_BUILD_PROGRAM_FAILURE, 0, -1);
    mz_shim_fail("clGetProgramBuildInfo", CL_INVALID_VALUE, 0, -1);
    EXPECT_EQ(Create(&why), nullptr);
    // The code and the separator stay, with nothing after them.
    EXPECT_EQ(why, "clBuildProgram failed -11: ");
}

// A runtime reporting a build log larger than any buffer: reading it throws, and the program
// made for the device is released all the same.
TEST_F(ClBackend, AThrowWhileTheBuildLogIsReadReleasesTheProgram)
{
    mz_shim_fail("clBuildProgram", CL_BUILD_PROGRAM_FAILURE, 0, -1);
    mz_shim_build_log_size(SIZE_MAX);
    std::string why;
    EXPECT_THROW(Create(&why), std::length_error);
    // One program made and one released: the exception passes through to the caller without
    // leaking it.
    EXPECT_EQ(mz_shim_calls("clCreateProgramWithSource"), 1);
    EXPECT_EQ(mz_shim_calls("clReleaseProgram"), 1);
}

TEST_F(ClBackend, ProgramAndKernelCreationFailuresReleaseWhatWasMade)
{
    std::string why;
    // -6 is CL_OUT_OF_HOST_MEMORY. With no program there is nothing to build, which the zero build
    // count confirms.
    mz_shim_fail("clCreateProgramWithSource", CL_OUT_OF_HOST_MEMORY, 0, 1);
    EXPECT_EQ(Create(&why), nullptr);
    EXPECT_EQ(why, "clCreateProgramWithSource failed -6");
    EXPECT_EQ(mz_shim_calls("clBuildProgram"), 0);

    struct KernelCase {
        const char* fault;
        const char* reason;
    };
    // The reason carries both codes, mz_render's before the slash and mz_mip's after it. "-46/0"
    // shows that mz_mip is still created after mz_render has failed, so in both cases one kernel
    // exists and has to be released.
    for (const KernelCase& c : {KernelCase{"clCreateKernel:mz_render", "clCreateKernel failed -46/0"},
                                KernelCase{"clCreateKernel:mz_mip", "clCreateKernel failed 0/-46"}}) {
        mz_shim_reset();
        mz_shim_fail(c.fault, CL_INVALID_KERNEL_NAME, 0, -1);
        EXPECT_EQ(Create(&why), nullptr);
        EXPECT_EQ(why, c.reason);
        EXPECT_EQ(mz_shim_calls("clReleaseKernel"), 1) << "the kernel that was made";
        EXPECT_EQ(mz_shim_calls("clReleaseProgram"), 1);
    }

    mz_shim_reset();
    // A null device or a null context is declined before the runtime is asked for anything, as the
    // zero program count below shows.
    EXPECT_EQ(CreateGpuDevice(kGpuFrameworkOpenCl, nullptr, context_, &why), nullptr);
    EXPECT_EQ(why, "no OpenCL context/device");
    EXPECT_EQ(CreateGpuDevice(kGpuFrameworkOpenCl, device_, nullptr, &why), nullptr);
    EXPECT_EQ(why, "no OpenCL context/device");
    EXPECT_EQ(mz_shim_calls("clCreateProgramWithSource"), 0);
    // Without a reason string the clean-up happens all the same.
    mz_shim_fail("clCreateKernel:mz_mip", CL_INVALID_KERNEL_NAME, 0, -1);
    // The counts still run from the reset above, and the null-handle calls added no program, so
    // the one release checked next is this call's.
    EXPECT_EQ(Create(nullptr), nullptr);
    EXPECT_EQ(mz_shim_calls("clReleaseProgram"), 1);
}

TEST(ClShapes, FollowTheLargestWorkGroup)
{
    // The chosen shape is the largest of 16x16, 16x8, 8x8 and 8x4 whose items fit the limit: 255
    // is one short of 256, so it gets 16x8, which is 128 items. Below 32 the shape is {0, 0},
    // meaning that no local size is passed. The values lie on both sides of each step.
    const std::pair<size_t, ClShape> cases[] = {
        {1024, {16, 16}}, {256, {16, 16}}, {255, {16, 8}}, {128, {16, 8}}, {127, {8, 8}},
        {64, {8, 8}},     {63, {8, 4}},    {32, {8, 4}},   {31, {0, 0}},   {0, {0, 0}},
    };
    for (const auto& [n, shape] : cases) {
        EXPECT_EQ(ClShapeFor(n).x, shape.x) << n;
        EXPECT_EQ(ClShapeFor(n).y, shape.y) << n;
    }
}

TEST_F(ClBackend, ASmallWorkGroupGivesItsShapeAndRoundsTheIndexSpaceUp)
{
    // Has to come before Create, because the record takes its shapes from the kernels when it is
    // made. 64 items give 8x8.
    mz_shim_work_group_size(64);
    GpuDevice* device = Create();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->cl_render_local[0], 8u);
    EXPECT_EQ(device->cl_render_local[1], 8u);
    EXPECT_EQ(device->cl_mip_local[0], 8u);
    EXPECT_EQ(device->cl_mip_local[1], 8u);

    MZ_Frame frame{};
    // The zeroed frame is copied into the parameter buffer here. One small buffer can stand for
    // the three others because no item gets as far as using them.
    cl_mem params = Buffer(sizeof frame, &frame), mem = Buffer(64);
    const ClArg args[] = {ClArg::Mem(params), ClArg::Mem(mem), ClArg::Mem(mem), ClArg::Mem(mem),
                          ClArg::Int(0), ClArg::Int(0)};
    // Band height 0: every item returns at once.
    EXPECT_EQ(ClEnqueueKernel(*device, queue_, static_cast<ClKernel>(device->cl_render), args, 6, 100, 37),
              CL_SUCCESS);
    // Waits for the launch before the record and its kernels are destroyed.
    EXPECT_EQ(ClFinish(queue_), CL_SUCCESS);
    size_t global[2], local[2];
    // Each side is rounded up to a multiple of the local size: 100 becomes 13 * 8 = 104 and 37
    // becomes 5 * 8 = 40.
    mz_shim_last_range(global, local);
    EXPECT_EQ(global[0], 104u);
    EXPECT_EQ(global[1], 40u);
    EXPECT_EQ(local[0], 8u);
    EXPECT_EQ(local[1], 8u);
    DestroyGpuDevice(device);
}

TEST_F(ClBackend, WithoutAWorkGroupAnswerTheRuntimeChoosesTheShape)
{
    // Fails each work-group query, for both kernels, so the record keeps 0 as its local sizes.
    mz_shim_fail("clGetKernelWorkGroupInfo", CL_INVALID_VALUE, 0, -1);
    GpuDevice* device = Create();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->cl_render_local[0], 0u);
    EXPECT_EQ(device->cl_mip_local[1], 0u);
    MZ_Frame frame{};
    cl_mem params = Buffer(sizeof frame, &frame), mem = Buffer(64);
    // mz_mip takes three buffers and one integer, against the four buffers and two integers of
    // mz_render.
    const ClArg args[] = {ClArg::Mem(params), ClArg::Mem(mem), ClArg::Mem(mem), ClArg::Int(1)};
    frame.tsw = frame.tsh = 0;
    EXPECT_EQ(ClEnqueueKernel(*device, queue_, static_cast<ClKernel>(device->cl_mip), args, 4, 100, 37), CL_SUCCESS);
    ClFinish(queue_);
    size_t global[2], local[2];
    mz_shim_last_range(global, local);
    // With no local size there is nothing to round to, so the index space stays exactly 100 by 37.
    EXPECT_EQ(global[0], 100u);
    EXPECT_EQ(global[1], 37u);
    EXPECT_EQ(local[0], 0u) << "no local size passed";
    DestroyGpuDevice(device);
}

TEST_F(ClBackend, ArgumentFailuresReportTheFirstCodeAndEnqueueNothing)
{
    GpuDevice* device = Create();
    ASSERT_NE(device, nullptr);
    cl_mem mem = Buffer(64);
    const ClArg args[] = {ClArg::Mem(mem), ClArg::Mem(mem), ClArg::Mem(mem), ClArg::Int(1)};
    // -38 | -49 would read -33, a code neither call returned.
    mz_shim_fail("clSetKernelArg", CL_INVALID_MEM_OBJECT, 1, 1);
    mz_shim_fail("clSetKernelArg", CL_INVALID_MEM_OBJECT, 1, 1);
    // Taken before the launch, so that the comparison is about this launch alone.
    const long before = mz_shim_calls("clEnqueueNDRangeKernel");
    EXPECT_EQ(ClEnqueueKernel(*device, queue_, static_cast<ClKernel>(device->cl_mip), args, 4, 8, 8),
              CL_INVALID_MEM_OBJECT);
    EXPECT_EQ(mz_shim_calls("clEnqueueNDRangeKernel"), before);
    // The failure at the second argument does not end the loop: the third and fourth calls are
    // still made, and the kept code is the one returned.
    EXPECT_EQ(mz_shim_calls("clSetKernelArg"), 4) << "every argument is still set";
    DestroyGpuDevice(device);
}

TEST_F(ClBackend, QueueOrderIsReadFromTheQueue)
{
    EXPECT_FALSE(ClQueueOutOfOrder(queue_));
    mz_shim_out_of_order(1);
    EXPECT_TRUE(ClQueueOutOfOrder(queue_));
    // The out-of-order answer is still switched on here, so the false below comes from the failed
    // query and not from the queue's properties.
    mz_shim_fail("clGetCommandQueueInfo", CL_INVALID_COMMAND_QUEUE, 0, -1);
    EXPECT_FALSE(ClQueueOutOfOrder(queue_)) << "a failed query counts as in order";
}

// ---------------------------------------------------------------------------------------------
// RenderGPU

// More pixels than the smallest band budget, so that a slow device renders it in two bands.
constexpr int kW = 300, kH = 260;

// A frame with mip levels (a shrunk tile), its input, and device buffers for all of it.
class ClRender : public ClBackend {
protected:
    // Builds the plan, input and buffers shared by the render tests. The tests derive their
    // expected counts from plan_.frame.num_levels.
    void SetUp() override
    {
        ClBackend::SetUp();
        device_record_ = Create();
        ASSERT_NE(device_record_, nullptr);
        ParamValues v = test::LayerValues(kW, kH);
        // Shrinking the tile is what makes the plan ask for mip levels.
        v.tile_scale = 20;
        v.feather = 3;
        const PF_LRect layer{0, 0, kW, kH};
        ASSERT_TRUE(BuildFramePlan(v, layer, layer, layer, layer, plan_));
        // Three levels mean at least two mz_mip launches. The tests need that to fail the second
        // one and to abort between them.
        ASSERT_GE(plan_.frame.num_levels, 3);
        // Strides are in pixels here, while the CPU renderer takes bytes: the same row is 300 * 16
        // = 4800 bytes there.
        plan_.frame.src_stride = plan_.frame.out_stride = kW;
        input_.resize(size_t(kW) * kH * 4);
        // A repeatable pattern from 0 to 1 in hundredths: sample 4 is 148 % 101 = 47, so 0.47. The
        // next loop overwrites each fourth sample with 1.
        for (size_t i = 0; i < input_.size(); ++i) input_[i] = float((i * 37) % 101) / 100.0f;
        for (size_t i = 3; i < input_.size(); i += 4) input_[i] = 1.0f;
        src_ = Buffer(input_.size() * 4, input_.data());
        dst_ = Buffer(input_.size() * 4);
        mip_ = Buffer(size_t(plan_.MipBytes()));
        // Forgets the calls made by this set-up, so that the tests count only what RenderGPU does.
        mz_shim_reset();
    }
    void TearDown() override
    {
        // The record goes before the base class releases the buffers; the shared context outlives
        // both.
        DestroyGpuDevice(device_record_);
        ClBackend::TearDown();
    }

    // Runs one frame on the fixture's buffers. An empty AbortCheck means that the frame cannot be
    // stopped.
    int Render(std::string* why, const AbortCheck& abort = {})
    {
        return RenderGPU(device_record_, queue_, plan_.frame, {src_, dst_, mip_}, abort, why);
    }

    // Copies the result back with a blocking read, so the vector is complete on return.
    std::vector<float> Output()
    {
        std::vector<float> out(input_.size());
        EXPECT_EQ(clEnqueueReadBuffer(queue_, dst_, CL_TRUE, 0, out.size() * 4, out.data(), 0, nullptr, nullptr),
                  CL_SUCCESS);
        return out;
    }

    // Owned by this fixture, unlike the three buffers below, which are copies of handles held in
    // buffers_.
    GpuDevice* device_record_ = nullptr;
    FramePlan plan_;
    std::vector<float> input_;
    cl_mem src_ = nullptr, dst_ = nullptr, mip_ = nullptr;
};

TEST_F(ClRender, RendersTheCpuPixelsAndLearnsTheThroughput)
{
    std::string why = "untouched";
    ASSERT_EQ(Render(&why), kGpuRendered) << why;
    // A frame that succeeds must leave the reason string alone.
    EXPECT_EQ(why, "untouched");
    EXPECT_GT(device_record_->px_per_ms.load(), 0.0);
    // One frame record buffer, released; one launch per mip level, one band; an in-order queue
    // is waited on once for the levels and once for the band.
    EXPECT_EQ(mz_shim_calls("clCreateBuffer"), 1);
    EXPECT_EQ(mz_shim_calls("clReleaseMemObject"), 1);
    // Level 0 needs no launch, so three levels make two mz_mip launches and one mz_render launch,
    // three in all.
    EXPECT_EQ(mz_shim_calls("clEnqueueNDRangeKernel"), plan_.frame.num_levels - 1 + 1);
    EXPECT_EQ(mz_shim_calls("clFinish"), 2);

    // Starts at -1, a value outside the input's range, so that a sample the CPU renderer left
    // unwritten would stand out.
    std::vector<float> cpu(input_.size(), -1.0f);
    const CpuSrc s{reinterpret_cast<const uint8_t*>(input_.data()), uint64_t(kW) * 16, 0};
    const CpuDst d{reinterpret_cast<uint8_t*>(cpu.data()), uint64_t(kW) * 16, 0};
    ASSERT_EQ(RenderCPU(plan_, s, d, {}), kRenderDone);
    const std::vector<float> gpu = Output();
    double worst = 0;
    for (size_t i = 0; i < cpu.size(); ++i) worst = std::max(worst, std::fabs(double(cpu[i]) - double(gpu[i])));
    // The two renderers may differ by rounding, so the largest difference is bounded instead of
    // asking for equal bits.
    EXPECT_LE(worst, 1e-6);
}

TEST_F(ClRender, AnOutOfOrderQueueIsDrainedBetweenMipLevels)
{
    mz_shim_out_of_order(1);
    std::string why;
    ASSERT_EQ(Render(&why), kGpuRendered) << why;
    // Each level reads the one before it, and an out-of-order queue does not keep that order by
    // itself. So there is one wait per launched level and one for the band: three with three
    // levels, where an in-order queue has two.
    EXPECT_EQ(mz_shim_calls("clFinish"), plan_.frame.num_levels - 1 + 1);
}

TEST_F(ClRender, ASlowDeviceRendersInSeveralBands)
{
    // 65536 / 300 gives 218 whole rows, which leaves 42 of the 260 for a second band.
    device_record_->px_per_ms.store(1.0);  // the smallest budget: 2^16 pixels, 218 rows
    std::string why;
    ASSERT_EQ(Render(&why), kGpuRendered) << why;
    EXPECT_EQ(mz_shim_calls("clEnqueueNDRangeKernel"), plan_.frame.num_levels - 1 + 2);
    // The measured rate replaces the one stored above.
    EXPECT_GT(device_record_->px_per_ms.load(), 1.0);
}

struct FailCase {
    const char* entry;
    cl_int code;
    // Calls of `entry` that succeed before the one that fails.
    long skip;
    const char* reason;
    long finishes;  // clFinish calls, the one after a failed launch included
    long released;  // memory objects released: the frame record's, once made
};

TEST_F(ClRender, FailuresGiveTheirReasonAndWaitForTheQueue)
{
    const int levels = plan_.frame.num_levels;
    // The skips place the fault. mz_mip takes 4 arguments and mz_render 6, so 4 * (levels - 1) + 5
    // passes the arguments of the mip launches and five of the band's: with three levels that is
    // 13, and the 14th call, the band's last argument, fails. Likewise levels - 1 launches pass
    // before the band's launch fails.
    const FailCase cases[] = {
        {"clCreateBuffer", CL_MEM_OBJECT_ALLOCATION_FAILURE, 0, "clCreateBuffer(params) -4", 0, 0},
        {"clSetKernelArg", CL_INVALID_ARG_VALUE, 2, "mz_mip launch -50", 1, 1},
        {"clEnqueueNDRangeKernel", CL_OUT_OF_RESOURCES, 1, "mz_mip launch -5", 1, 1},
        {"clFinish", CL_OUT_OF_RESOURCES, 0, "clFinish(mip) -5", 1, 1},
        {"clEnqueueNDRangeKernel", CL_INVALID_WORK_GROUP_SIZE, levels - 1, "mz_render launch -54", 2, 1},
        {"clSetKernelArg", CL_INVALID_ARG_SIZE, 4 * (levels - 1) + 5, "mz_render launch -51", 2, 1},
        {"clFinish", CL_OUT_OF_RESOURCES, 1, "clFinish(render) -5", 2, 1},
    };
    for (const FailCase& c : cases) {
        // Clears the counts and any fault left from the case before, as the skips count from zero.
        mz_shim_reset();
        mz_shim_fail(c.entry, c.code, c.skip, 1);
        std::string why;
        EXPECT_EQ(Render(&why), kGpuFailed) << c.reason;
        EXPECT_EQ(why, c.reason);
        // After a failed launch the queue is still waited on, since earlier launches may be using
        // the frame record's buffer. A failed wait is not repeated.
        EXPECT_EQ(mz_shim_calls("clFinish"), c.finishes) << c.reason;
        EXPECT_EQ(mz_shim_calls("clReleaseMemObject"), c.released) << c.reason;
    }
}

TEST_F(ClRender, AbortStopsBetweenMipLevelsAndBetweenBandsButNotAfterTheLast)
{
    const int levels = plan_.frame.num_levels;
    // The first poll comes after mip level 1: the queue is drained and nothing more launched.
    int polls = 0;
    std::string why;
    // Stops at the first question. One launch has been made by then, and the frame record's buffer
    // is released on this path too.
    EXPECT_EQ(Render(&why, [&] { return ++polls >= 1; }), kGpuAborted);
    EXPECT_EQ(polls, 1);
    EXPECT_EQ(mz_shim_calls("clEnqueueNDRangeKernel"), 1);
    EXPECT_EQ(mz_shim_calls("clFinish"), levels == 2 ? 2 : 1);
    EXPECT_EQ(mz_shim_calls("clReleaseMemObject"), 1);

    // After the last level the frame is one band: no poll after it, the frame completes.
    mz_shim_reset();
    polls = 0;
    // The check would say stop at question number `levels`. With three levels there are two
    // questions, one after each launched level, so the third never comes and the frame is
    // finished.
    EXPECT_EQ(Render(&why, [&] { return ++polls >= levels; }), kGpuRendered);
    EXPECT_EQ(polls, levels - 1);

    // In two bands, a stop asked for after the first ends the frame there.
    mz_shim_reset();
    // The frame above has stored a measured rate, so the slow one is set again to get two bands.
    device_record_->px_per_ms.store(1.0);
    polls = 0;
    EXPECT_EQ(Render(&why, [&] { return ++polls >= levels; }), kGpuAborted);
    // One question more than in the single-band frame: the one between the bands.
    EXPECT_EQ(polls, levels);
    // The mip launches and the first band; the second band is never launched.
    EXPECT_EQ(mz_shim_calls("clEnqueueNDRangeKernel"), levels - 1 + 1);
    EXPECT_EQ(mz_shim_calls("clReleaseMemObject"), 1);
}

}  // namespace
}  // namespace mz

namespace mz {
namespace {

// Render threads share the device's kernels: each sets its arguments and enqueues under the
// device's lock, so that no frame is launched with another's buffers.
TEST_F(ClBackend, FramesRenderedAtOnceOnOneDeviceKeepTheirOwnArguments)
{
    GpuDevice* device = Create();
    ASSERT_NE(device, nullptr);
    // Six threads with four frames each, small enough for the launches to overlap often.
    constexpr int w = 41, h = 27, threads = 6, rounds = 4;
    // What one thread needs for its frames. `want` is the CPU renderer's picture; the handles are
    // owned by the fixture's buffers_.
    struct Frame {
        FramePlan plan;
        std::vector<float> input, want;
        cl_mem src, dst, mip;
    };
    std::vector<Frame> frames(threads);
    // Prepared on the main thread: Buffer appends to a vector without a lock, and a failed ASSERT
    // can still leave the test while no thread is running.
    for (int t = 0; t < threads; ++t) {
        Frame& f = frames[size_t(t)];
        ParamValues v = test::LayerValues(w, h);
        // Each thread gets another mode, scale and input pattern, so a frame launched with
        // another's buffers or parameters would not match its own picture.
        v.mode = MZ_MODE_REPEAT + t % 6;
        v.tile_scale = 15 + 10 * t;  // mip levels for the small ones
        const PF_LRect layer{0, 0, w, h};
        ASSERT_TRUE(BuildFramePlan(v, layer, layer, layer, layer, f.plan));
        f.plan.frame.src_stride = f.plan.frame.out_stride = w;
        f.input.resize(size_t(w) * h * 4);
        for (size_t i = 0; i < f.input.size(); ++i) f.input[i] = (i % 4 == 3) ? 1.0f : float((i * (t + 3)) % 97) / 96.0f;
        f.want.assign(f.input.size(), 0.0f);
        const CpuSrc s{reinterpret_cast<const uint8_t*>(f.input.data()), uint64_t(w) * 16, 0};
        const CpuDst d{reinterpret_cast<uint8_t*>(f.want.data()), uint64_t(w) * 16, 0};
        ASSERT_EQ(RenderCPU(f.plan, s, d, {}), kRenderDone);
        f.src = Buffer(f.input.size() * 4, f.input.data());
        f.dst = Buffer(f.input.size() * 4);
        // A plan without mip levels may need no bytes, but the launch still gets a buffer.
        f.mip = Buffer(size_t(std::max<int64_t>(f.plan.MipBytes(), 16)));
    }
    std::vector<std::thread> pool;
    // One counter per thread, so the threads need no lock to count.
    std::vector<int> failures(threads, 0);
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            // The thread number is captured by value, because the loop variable moves on while the
            // thread runs.
            Frame& f = frames[size_t(t)];
            for (int r = 0; r < rounds; ++r) {
                std::string why;
                if (RenderGPU(device, queue_, f.plan.frame, {f.src, f.dst, f.mip}, {}, &why) != kGpuRendered) ++failures[size_t(t)];
                std::vector<float> got(f.input.size());
                // Compared exactly, without the tolerance used above. The same destination is
                // rendered anew each round and read into a fresh vector.
                if (!GpuToHost(device, queue_, f.dst, got.size() * 4, got.data()) || got != f.want) ++failures[size_t(t)];
            }
        });
    // The counters may be read, and the device destroyed, only once no thread is using them.
    for (std::thread& t : pool) t.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(failures[size_t(t)], 0) << "thread " << t;
    DestroyGpuDevice(device);
}

}  // namespace
}  // namespace mz
