// The CUDA back end through the driver stand-in: device set-up and its failures, launch shapes,
// context and stream use, frame renders that match the CPU, and the failure texts of a frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cpu/RenderCpu.h"
#include "gpu/CudaBackend.h"
#include "gpu/GpuDevice.h"
#include "gpu/RenderGpu.h"
#include "plan/FramePlan.h"
#include "tests/gpu/CudaHost.h"
#include "tests/support/AgreementConfigs.h"
#include "tests/support/AllocationFaults.h"
#include "tests/support/LayerValues.h"

namespace mz {
namespace {

// Makes a `Device` release itself through DestroyGpuDevice. A device local to a test body goes
// before TearDown runs, so the pushes and pops of its release are in the trace that TearDown
// balances.
struct DeviceDeleter {
    void operator()(GpuDevice* d) const { DestroyGpuDevice(d); }
};
using Device = std::unique_ptr<GpuDevice, DeviceDeleter>;

// Trace lines end in " = " and the result. The match includes the space before the equals sign, so
// " = 500" or " = 10" does not pass for 0. The size test keeps `size() - 4` from wrapping on a
// short line.
bool Succeeded(const std::string& line) { return line.size() > 4 && line.compare(line.size() - 4, 4, " = 0") == 0; }

// Successful pushes and pops of the trace must pair up, whatever failed in between.
void ExpectBalancedContexts(const test::CudaHost& host)
{
    // A failed push leaves nothing to pop, so only the calls that returned 0 are counted on either
    // side. The trace covers the calls since the last Reset; the depth below is the state of the
    // calling thread's stack now.
    const auto pushes = host.Calls("cuCtxPushCurrent_v2");
    const auto pops = host.Calls("cuCtxPopCurrent_v2");
    EXPECT_EQ(std::count_if(pushes.begin(), pushes.end(), Succeeded),
              std::count_if(pops.begin(), pops.end(), Succeeded))
        << host.Trace();
    EXPECT_EQ(host.ContextDepth(), 0);
}

class CudaBackend : public ::testing::Test {
protected:
    // googletest runs this once for each suite, the derived fixtures' suites included, so Open is
    // called repeatedly on the one shared host. The outcome is kept for SetUp to report in each
    // test.
    static void SetUpTestSuite() { open_ = host_.Open(error_); }

    void SetUp() override
    {
        // A fatal failure in SetUp keeps googletest from running the test body, so no test goes on
        // without a driver.
        ASSERT_TRUE(open_) << error_;
        ASSERT_NE(GetCuApi(), nullptr) << "the back end did not take the stand-in";
        // Clears the trace and the failures armed by the test before; tests that compare the whole
        // trace depend on starting from an empty one.
        host_.Reset();
    }

    void TearDown() override
    {
        // These checks come after the test's locals are destroyed, so releasing a device is
        // checked as well. FreeAll comes last because a Frame only points to its buffers and does
        // not free them.
        EXPECT_EQ(host_.Violations(), "");
        EXPECT_EQ(host_.Pending(), 0) << "work left on the stream";
        ExpectBalancedContexts(host_);
        host_.FreeAll();
    }

    // Returns a null device with a recorded failure when set-up fails. Fatal assertions need a
    // void function, so callers must check the result with ASSERT_NE before using it.
    static Device NewDevice()
    {
        std::string why;
        Device device(CreateGpuDevice(kGpuFrameworkCuda, nullptr, host_.Context(), &why));
        EXPECT_NE(device, nullptr) << why;
        return device;
    }

    // A frame of a layer with one configuration and its device memory, the input's and the
    // output's rows padded so that their pitches are not their widths.
    struct Frame {
        FramePlan plan;
        std::vector<float> picture;  // the input, rows packed
        // Device addresses owned by the host until FreeAll; copying or dropping a Frame releases
        // nothing. `mip` is set only if the plan asks for mip memory.
        GpuBuffers buffers;
    };

    // `set` is a plain function pointer, so only lambdas without captures fit; null keeps the
    // layer's default values. Different layer sizes serve the launch tests, the default size the
    // pixel comparisons.
    static Frame NewFrame(void (*set)(ParamValues&), int layer_w = test::kAgreementW,
                          int layer_h = test::kAgreementH)
    {
        Frame fr;
        ParamValues v = test::LayerValues(layer_w, layer_h);
        if (set) set(v);
        const PF_LRect layer{0, 0, layer_w, layer_h};
        // Taken after `set` has run, since the output rectangle is computed from the parameter
        // values.
        const PF_LRect out = ExpandOutputRect(v, layer);
        EXPECT_TRUE(BuildFramePlan(v, layer, layer, out, out, fr.plan));
        MZ_Frame& f = fr.plan.frame;
        // Strides count pixels of four floats, 16 bytes each: an input 1000 wide gets a stride of
        // 1003 and 48 bytes of padding per row, an output 1000 wide 1005 and 80 bytes. They must
        // be set before the buffers are allocated, whose sizes come from them.
        f.src_stride = f.src_w + 3;
        f.out_stride = f.out_w + 5;
        // The agreement picture fits only its own size. Any other layer gets a uniform 0.5.
        fr.picture = layer_w == test::kAgreementW && layer_h == test::kAgreementH
                         ? test::AgreementPicture()
                         : std::vector<float>(size_t(layer_w) * size_t(layer_h) * 4, 0.5f);
        // The padding holds -7, which the packed picture given to the CPU renderer does not have,
        // so a kernel that steps by the wrong pitch or reads past a row can show up in the
        // comparison.
        std::vector<float> padded(size_t(f.src_stride) * size_t(f.src_h) * 4, -7.0f);
        // Spreads the packed rows out to the stride. Both steps use `src_w`, so the plan's source
        // must hold no more pixels than `picture`.
        for (int y = 0; y < f.src_h; ++y)
            std::memcpy(&padded[size_t(y) * size_t(f.src_stride) * 4], &fr.picture[size_t(y) * size_t(f.src_w) * 4],
                        size_t(f.src_w) * 16);
        fr.buffers.src = host_.Alloc(padded.size() * sizeof(float), padded.data());
        // Allocated without contents: Output takes the byte 0xA5 in the padding as proof that
        // nothing was written there, so it depends on the host filling new memory with that value.
        fr.buffers.dst = host_.Alloc(size_t(f.out_stride) * size_t(f.out_h) * 16);
        if (fr.plan.MipBytes() > 0) fr.buffers.mip = host_.Alloc(size_t(fr.plan.MipBytes()));
        return fr;
    }

    // The output rows as the kernel wrote them; `padding_kept` tells whether the bytes between
    // the rows still hold what the device memory held before.
    static std::vector<float> Output(const Frame& fr, bool& padding_kept)
    {
        const MZ_Frame& f = fr.plan.frame;
        // If the read returns nothing, the result is all zeros at the normal size and
        // `padding_kept` is false, so callers should check the flag too.
        const std::vector<unsigned char> raw = host_.Read(fr.buffers.dst, size_t(f.out_stride) * size_t(f.out_h) * 16);
        std::vector<float> out(size_t(f.out_w) * size_t(f.out_h) * 4);
        padding_kept = !raw.empty();
        for (int y = 0; y < f.out_h && !raw.empty(); ++y) {
            const unsigned char* row = &raw[size_t(y) * size_t(f.out_stride) * 16];
            std::memcpy(&out[size_t(y) * size_t(f.out_w) * 4], row, size_t(f.out_w) * 16);
            // Checks the bytes from the end of the pixels to the end of the stride, for a width of
            // 1000 bytes 16000 to 16079 of each row. The last row's padding counts too, since the
            // buffer holds full strides. One changed byte turns the flag false for good.
            for (size_t b = size_t(f.out_w) * 16; b < size_t(f.out_stride) * 16; ++b) padding_kept &= row[b] == 0xA5;
        }
        return out;
    }

    // Renders the same plan from the packed picture. The pitches passed are the packed widths in
    // bytes, not the plan's padded strides, which describe the device buffers only. The output
    // starts at -1 so that pixels left unwritten do not look like plain black.
    static std::vector<float> RenderOnCpu(const Frame& fr)
    {
        const MZ_Frame& f = fr.plan.frame;
        std::vector<float> out(size_t(f.out_w) * size_t(f.out_h) * 4, -1.0f);
        const CpuSrc s{reinterpret_cast<const uint8_t*>(fr.picture.data()), uint64_t(f.src_w) * 16, 0};
        const CpuDst d{reinterpret_cast<uint8_t*>(out.data()), uint64_t(f.out_w) * 16, 0};
        EXPECT_EQ(RenderCPU(fr.plan, s, d, {}), kRenderDone);
        return out;
    }

    // One host, one open result and one error text for the base fixture and all fixtures derived
    // from it, so tests in these suites share state that only Reset and FreeAll separate.
    static inline test::CudaHost host_;
    static inline bool open_ = false;
    static inline std::string error_;
};

// ---- Device set-up and release.

TEST_F(CudaBackend, SetUpLoadsThePtxWithAClearedErrorLogAndFindsBothFunctions)
{
    Device device = NewDevice();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->framework, kGpuFrameworkCuda);
    EXPECT_EQ(device->cu_context, host_.Context());
    EXPECT_NE(device->cu_module, nullptr);
    EXPECT_NE(device->cu_render, nullptr);
    EXPECT_NE(device->cu_mip, nullptr);
    // Two different handles show that the lookups did not both end at the same function.
    EXPECT_NE(device->cu_render, device->cu_mip);
    EXPECT_EQ(host_.LiveModules(), 1);
    const std::vector<std::string> expected = {"cuCtxPushCurrent_v2", "cuModuleLoadDataEx", "cuModuleGetFunction",
                                               "cuModuleGetFunction", "cuCtxPopCurrent_v2"};
    EXPECT_EQ(host_.Entries(), expected) << host_.Trace();
    EXPECT_EQ(host_.Calls("cuModuleLoadDataEx"),
              std::vector<std::string>{"cuModuleLoadDataEx options 5 6 log 4096 = 0"});
    // The order matters beyond this test: the failure cases pick the second lookup by count to
    // make mz_mip the one that fails.
    const std::vector<std::string> lookups = {"cuModuleGetFunction mz_render = 0", "cuModuleGetFunction mz_mip = 0"};
    EXPECT_EQ(host_.Calls("cuModuleGetFunction"), lookups);

    // Drops the set-up calls from the trace so that it holds the release alone. The module belongs
    // to the context, hence the push around the unload.
    host_.Reset();
    device.reset();
    EXPECT_EQ(host_.LiveModules(), 0);
    const std::vector<std::string> release = {"cuCtxPushCurrent_v2", "cuModuleUnload", "cuCtxPopCurrent_v2"};
    EXPECT_EQ(host_.Entries(), release) << host_.Trace();
}

TEST_F(CudaBackend, TheDriversJitAssemblesTheEmbeddedPtx)
{
    Device device = NewDevice();
    ASSERT_NE(device, nullptr);
    // A verdict of 0 means that no assembler was there to judge the PTX, which is a skip, not a
    // pass. Any verdict other than 0 and 1 fails the test.
    if (host_.JitVerdict() == 0) GTEST_SKIP() << "no ptxas for the stand-in's JIT";
    EXPECT_EQ(host_.JitVerdict(), 1);
}

// A null context is refused before the first driver call, hence the empty trace.
TEST_F(CudaBackend, SetUpWithoutAContextIsDeclinedWithoutTouchingTheDriver)
{
    std::string why;
    EXPECT_EQ(CreateGpuDevice(kGpuFrameworkCuda, nullptr, nullptr, &why), nullptr);
    EXPECT_EQ(why, "no CUDA context");
    EXPECT_EQ(host_.Trace(), "");
}

// One driver call that fails during set-up and the exact reason expected. `after` is how many
// calls of `entry` succeed first: 1 with cuModuleGetFunction lets mz_render be found and fails
// mz_mip. A null `jit_log` sets no log text.
struct SetUpFailure {
    const char* name;
    const char* entry;
    int result;
    int after;
    const char* jit_log;
    const char* why;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failing case would be printed as raw bytes.
void PrintTo(const SetUpFailure& c, std::ostream* os) { *os << c.name; }

class CudaSetUpFailures : public CudaBackend, public ::testing::WithParamInterface<SetUpFailure> {};

TEST_P(CudaSetUpFailures, DeclineTheDeviceWithTheReasonAndLeaveNothingLoaded)
{
    const SetUpFailure& c = GetParam();
    // Fails exactly one call, so the clean-up calls that follow can succeed. That is also why the
    // failure is armed again before the second attempt below.
    host_.Fail(c.entry, c.result, c.after, 1);
    if (c.jit_log) host_.SetJitLog(c.jit_log);
    std::string why;
    EXPECT_EQ(CreateGpuDevice(kGpuFrameworkCuda, nullptr, host_.Context(), &why), nullptr);
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(host_.LiveModules(), 0);

    // Without a reason string the same clean-up happens.
    host_.Fail(c.entry, c.result, c.after, 1);
    EXPECT_EQ(CreateGpuDevice(kGpuFrameworkCuda, nullptr, host_.Context(), nullptr), nullptr);
    EXPECT_EQ(host_.LiveModules(), 0);
}

// The reason for a module failure is the result's name, a space and the JIT log. With no log the
// text ends in that space, so the trailing blanks here are part of what is expected. A result the
// driver cannot name appears as its number, as with 4242.
const SetUpFailure kSetUpFailures[] = {
    {"context_not_pushed", "cuCtxPushCurrent_v2", 201, 0, nullptr, "cuCtxPushCurrent: CUDA_ERROR_INVALID_CONTEXT"},
    {"ptx_rejected_with_log", "cuModuleLoadDataEx", 218, 0, "ptxas application ptx input, line 12; error   : bad",
     "CUDA module: CUDA_ERROR_INVALID_PTX ptxas application ptx input, line 12; error   : bad"},
    {"load_out_of_memory", "cuModuleLoadDataEx", 2, 0, nullptr, "CUDA module: CUDA_ERROR_OUT_OF_MEMORY "},
    {"render_not_found", "cuModuleGetFunction", 500, 0, nullptr, "CUDA module: CUDA_ERROR_NOT_FOUND "},
    {"mip_not_found", "cuModuleGetFunction", 500, 1, nullptr, "CUDA module: CUDA_ERROR_NOT_FOUND "},
    {"result_without_a_name", "cuModuleLoadDataEx", 4242, 0, nullptr, "CUDA module: CUDA error 4242 "},
};

// The row's name becomes the end of the test's name, as in
// "Table/CudaSetUpFailures.DeclineTheDeviceWithTheReasonAndLeaveNothingLoaded/mip_not_found".
// googletest accepts only letters, digits and underscores there, and names must be unique within
// the table.
INSTANTIATE_TEST_SUITE_P(Table, CudaSetUpFailures, ::testing::ValuesIn(kSetUpFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// The log buffer has 4096 bytes, one of them for the terminating zero, so 4095 of the 5000
// characters remain.
TEST_F(CudaBackend, AJitLogFillingTheWholeBufferIsCutAt4095Characters)
{
    host_.Fail("cuModuleLoadDataEx", 218, 0, 1);
    host_.SetJitLog(std::string(5000, 'x'));
    std::string why;
    EXPECT_EQ(CreateGpuDevice(kGpuFrameworkCuda, nullptr, host_.Context(), &why), nullptr);
    EXPECT_EQ(why, "CUDA module: CUDA_ERROR_INVALID_PTX " + std::string(4095, 'x'));
}

TEST_F(CudaBackend, AFailedLookupUnloadsTheModuleInsideItsContext)
{
    host_.Fail("cuModuleGetFunction", 500, 1, 1);
    EXPECT_EQ(CreateGpuDevice(kGpuFrameworkCuda, nullptr, host_.Context(), nullptr), nullptr);
    // The first pop closes the set-up's own scope; the clean-up then pushes the context again for
    // the unload. Eight calls in all, with the unload between a push and a pop.
    const std::vector<std::string> expected = {"cuCtxPushCurrent_v2", "cuModuleLoadDataEx", "cuModuleGetFunction",
                                               "cuModuleGetFunction", "cuCtxPopCurrent_v2", "cuCtxPushCurrent_v2",
                                               "cuModuleUnload", "cuCtxPopCurrent_v2"};
    EXPECT_EQ(host_.Entries(), expected) << host_.Trace();
}

// Each allocation of a set-up whose second lookup fails made to fail in turn, the reason's
// text among them: whether set-up returns or throws, no module stays loaded and the context
// stack is as it was.
TEST_F(CudaBackend, AThrowDuringSetUpLeavesNoModuleAndTheStackAsFound)
{
    int threw = 0;
    // Round n makes allocation n fail. The loop ends with the first round in which no allocation
    // was reached to fail, so every allocation of this path has had its turn.
    for (long n = 0;; ++n) {
        host_.Reset();
        // Reset has cleared the armed failure, so each round arms it anew. Because the second
        // lookup fails, a null device is expected even in the last round, where no allocation
        // fails.
        host_.Fail("cuModuleGetFunction", 500, 1, 1);
        std::string why;
        GpuDevice* device = nullptr;
        test::FailAllocation(n);
        try {
            device = CreateGpuDevice(kGpuFrameworkCuda, nullptr, host_.Context(), &why);
        } catch (...) {
            ++threw;
        }
        // Read before the injection is switched off, and switched off before the expectations,
        // whose own allocations must not fail.
        const bool failed = test::AllocationFailed();
        test::FailAllocation(-1);
        EXPECT_EQ(device, nullptr);
        EXPECT_EQ(host_.LiveModules(), 0) << "allocation " << n << " failed";
        EXPECT_EQ(host_.ContextDepth(), 0) << "allocation " << n << " failed";
        if (!failed) break;
    }
    // Shows that the injection reached the set-up code; without a single throw the checks above
    // would prove little.
    EXPECT_GT(threw, 0);
}

TEST_F(CudaBackend, ReleaseOfADeviceWhoseContextIsGoneFreesOnlyTheRecord)
{
    // A context of its own, because it is destroyed below and the shared one must survive for the
    // other tests.
    void* context = host_.NewContext();
    ASSERT_NE(context, nullptr);
    std::string why;
    Device device(CreateGpuDevice(kGpuFrameworkCuda, nullptr, context, &why));
    ASSERT_NE(device, nullptr) << why;
    host_.DestroyContext(context);
    host_.Reset();
    device.reset();
    // The one push fails on the dead context, so nothing became current: an unload would run in
    // the wrong context and a pop would take an entry that the release never put there.
    EXPECT_TRUE(host_.Calls("cuModuleUnload").empty()) << host_.Trace();
    EXPECT_EQ(host_.Calls("cuCtxPushCurrent_v2").size(), 1u);
    EXPECT_TRUE(host_.Calls("cuCtxPopCurrent_v2").empty());
}

// ---- Launches.

TEST_F(CudaBackend, AnIndexSpaceOf1000By37IsAGridOf63By3BlocksOf16By16)
{
    // 1000 / 16 = 62.5 and 37 / 16 = 2.3, both rounded up: 63 by 3 blocks, the last column and row
    // only partly inside the image.
    Device device = NewDevice();
    ASSERT_NE(device, nullptr);
    Frame fr = NewFrame(nullptr, 1000, 37);
    ASSERT_EQ(fr.plan.frame.out_w, 1000);
    ASSERT_EQ(fr.plan.frame.out_h, 37);
    // With fewer than two levels there are no mip launches, so the only launch in the trace must
    // be mz_render.
    ASSERT_LT(fr.plan.frame.num_levels, 2);
    host_.Reset();
    std::string why;
    ASSERT_EQ(RenderGPU(device.get(), host_.Stream(), fr.plan.frame, fr.buffers, {}, &why), kGpuRendered) << why;
    const std::vector<std::string> launches = host_.Calls("cuLaunchKernel");
    ASSERT_EQ(launches.size(), 1u) << host_.Trace();
    // `rfind` from position 0 is a prefix test. The line is matched in two pieces because the
    // stream's handle between them differs from run to run.
    EXPECT_EQ(launches[0].rfind("cuLaunchKernel mz_render grid 63,3,1 block 16,16,1 shared 0 stream ", 0), 0u)
        << launches[0];
    EXPECT_NE(launches[0].find(" y0 0 h 37 = 0"), std::string::npos) << launches[0];
}

TEST_F(CudaBackend, MipLevelsGoBackToBackThenOneWaitThenEachBandAndItsWait)
{
    Device device = NewDevice();
    ASSERT_NE(device, nullptr);
    Frame fr = NewFrame([](ParamValues& v) { v.tile_scale = 13; });
    const int levels = fr.plan.frame.num_levels;
    ASSERT_GE(levels, 3);
    host_.Reset();
    std::string why;
    ASSERT_EQ(RenderGPU(device.get(), host_.Stream(), fr.plan.frame, fr.buffers, {}, &why), kGpuRendered) << why;

    // For three levels: push, two mip launches, one wait, one render launch, its wait, pop.
    // Launches number one less than the levels because the loop starts at level 1. The list holds
    // a single render launch, so the frame must fit one band.
    std::vector<std::string> expected = {"cuCtxPushCurrent_v2"};
    for (int k = 1; k < levels; ++k) expected.push_back("cuLaunchKernel");
    for (const char* e : {"cuStreamSynchronize", "cuLaunchKernel", "cuStreamSynchronize", "cuCtxPopCurrent_v2"})
        expected.push_back(e);
    EXPECT_EQ(host_.Entries(), expected) << host_.Trace();
    const std::vector<std::string> launches = host_.Calls("cuLaunchKernel");
    // The second condition keeps the index inside the list when there were fewer launches than
    // expected.
    for (int k = 1; k < levels && size_t(k) <= launches.size(); ++k)
        EXPECT_NE(launches[size_t(k - 1)].find("mz_mip grid"), std::string::npos) << launches[size_t(k - 1)];
    bool padding_kept = false;
    const std::vector<float> gpu = Output(fr, padding_kept);
    EXPECT_TRUE(padding_kept);
    EXPECT_EQ(gpu, RenderOnCpu(fr));
}

// ---- Frames: the same pixels as the CPU renderer. The stand-in runs the kernel's CPU build on
// the device-layout memory, not the PTX: this checks the back end's launches, bands, copies and
// row pitches around the kernel, and the kernel's CPU build against the CPU renderer.

class CudaStandInAgreement : public CudaBackend, public ::testing::WithParamInterface<test::AgreementConfig> {
protected:
    static void TearDownTestSuite()
    {
        std::printf("largest difference, CPU renderer against the CUDA back end on its stand-in (the kernel's "
                    "CPU build, not the PTX), over all configurations: %.3g\n",
                    largest_difference_);
    }
    // Static because googletest builds a new fixture object for each configuration; the maximum
    // has to outlive them to be printed at the end of the suite.
    static inline double largest_difference_ = 0.0;
};

TEST_P(CudaStandInAgreement, TheKernelsCpuBuildBehindTheBackEndGivesTheCpuRenderersBytes)
{
    Device device = NewDevice();
    ASSERT_NE(device, nullptr);
    Frame fr = NewFrame(GetParam().set);
    std::string why;
    ASSERT_EQ(RenderGPU(device.get(), host_.Stream(), fr.plan.frame, fr.buffers, {}, &why), kGpuRendered) << why;
    bool padding_kept = false;
    const std::vector<float> gpu = Output(fr, padding_kept);
    const std::vector<float> cpu = RenderOnCpu(fr);
    ASSERT_EQ(gpu.size(), cpu.size());
    EXPECT_TRUE(padding_kept) << "the kernel wrote between the output's rows";
    const test::PixelDifference diff = test::LargestDifference(cpu, gpu);
    // Recorded before the byte comparison, so a configuration that fails still counts in the
    // printed maximum.
    largest_difference_ = std::max(largest_difference_, diff.largest);
    // Stricter than comparing floats: 0.0 and -0.0 differ here although their difference is 0. The
    // message splits the pixel index by the width; at width 1000, pixel 2005 is column 5 of row 2.
    EXPECT_EQ(std::memcmp(gpu.data(), cpu.data(), gpu.size() * sizeof(float)), 0)
        << "largest difference " << diff.largest << " at pixel " << diff.pixel % size_t(fr.plan.frame.out_w) << ","
        << diff.pixel / size_t(fr.plan.frame.out_w);
}

INSTANTIATE_TEST_SUITE_P(EveryFeature, CudaStandInAgreement, ::testing::ValuesIn(test::kAgreementConfigs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CudaBackend, TwoThreadsRenderOnOneDeviceEachWithItsOwnContextStack)
{
    Device device = NewDevice();
    ASSERT_NE(device, nullptr);
    auto set = [](ParamValues& v) { v.feather = 6; };
    // Separate buffers but equal settings, so one CPU render serves as the reference for both. The
    // device and the stream are shared.
    Frame frames[2] = {NewFrame(set), NewFrame(set)};
    std::atomic<int> rendered{0}, balanced{0};
    auto render = [&](Frame* fr) {
        std::string why;
        if (RenderGPU(device.get(), host_.Stream(), fr->plan.frame, fr->buffers, {}, &why) == kGpuRendered) ++rendered;
        // CUDA keeps a context stack per thread, so the depth has to be asked on the thread that
        // rendered; the check in TearDown sees only the main thread's stack. The counters are
        // compared after the joins.
        if (host_.ContextDepth() == 0) ++balanced;
    };
    std::thread a(render, &frames[0]), b(render, &frames[1]);
    a.join();
    b.join();
    EXPECT_EQ(rendered, 2);
    EXPECT_EQ(balanced, 2);
    const std::vector<float> cpu = RenderOnCpu(frames[0]);
    for (Frame& fr : frames) {
        bool padding_kept = false;
        EXPECT_EQ(Output(fr, padding_kept), cpu);
    }
}

TEST_F(CudaBackend, AnAbortBetweenBandsStopsAfterTheBand)
{
    Device device = NewDevice();
    ASSERT_NE(device, nullptr);
    Frame fr = NewFrame(nullptr, 1000, 200);
    device->px_per_ms.store(1.0);  // the smallest budget: 65 rows of 1000
    int polls = 0;
    // True at the first poll. One poll and one launch together show that the abort is asked about
    // after the first band and that the remaining 135 of the 200 rows are not started.
    const AbortCheck abort = [&] { return ++polls == 1; };
    std::string why;
    EXPECT_EQ(RenderGPU(device.get(), host_.Stream(), fr.plan.frame, fr.buffers, abort, &why), kGpuAborted);
    EXPECT_EQ(polls, 1);
    const std::vector<std::string> launches = host_.Calls("cuLaunchKernel");
    ASSERT_EQ(launches.size(), 1u) << host_.Trace();
    EXPECT_NE(launches[0].find(" y0 0 h 65 "), std::string::npos) << launches[0];
    EXPECT_EQ(host_.Calls("cuStreamSynchronize").size(), 1u) << "the band is waited for before the abort";
    // The measured rate sizes later bands, so it must still be positive after a frame that was cut
    // short.
    EXPECT_GT(device->px_per_ms.load(), 0.0);
}

TEST_F(CudaBackend, AnAbortAfterTheMipLevelsLaunchesNoBand)
{
    Device device = NewDevice();
    ASSERT_NE(device, nullptr);
    Frame fr = NewFrame([](ParamValues& v) { v.tile_scale = 13; });
    ASSERT_GE(fr.plan.frame.num_levels, 2);
    std::string why;
    // The abort is true from the start, yet the mip launches are expected: with mip levels the
    // first poll comes after them and before the first band. The trace still holds the device's
    // set-up, which does no harm because only launches are examined.
    EXPECT_EQ(RenderGPU(device.get(), host_.Stream(), fr.plan.frame, fr.buffers, [] { return true; }, &why),
              kGpuAborted);
    const auto launches = host_.Calls("cuLaunchKernel");
    EXPECT_FALSE(launches.empty());
    for (const std::string& line : launches) EXPECT_EQ(line.find("mz_render"), std::string::npos);
}

// ---- Frames that fail.

enum When { kFirst, kAfterTheMips };

struct FrameFailure {
    const char* name;
    const char* entry;
    int result;
    When when;
    const char* why;
    bool failed_launch;  // then a wait on the stream follows before the context is popped
};

void PrintTo(const FrameFailure& c, std::ostream* os) { *os << c.name; }

class CudaFrameFailures : public CudaBackend, public ::testing::WithParamInterface<FrameFailure> {};

TEST_P(CudaFrameFailures, FailWithTheReasonAndLeaveTheContextStackAsFound)
{
    const FrameFailure& c = GetParam();
    Device device = NewDevice();
    ASSERT_NE(device, nullptr);
    // At least three levels mean at least two mip launches, so a failure of the first leaves
    // another that must not be made.
    Frame fr = NewFrame([](ParamValues& v) { v.tile_scale = 13; });
    const int levels = fr.plan.frame.num_levels;
    ASSERT_GE(levels, 3);
    host_.Reset();
    int after = 0;
    // Calls that succeed before the failing one. With three levels, two mip launches pass and the
    // third launch is mz_render; for the stream, the single wait after the mip levels passes and
    // the band's wait fails.
    if (c.when == kAfterTheMips) after = std::string(c.entry) == "cuLaunchKernel" ? levels - 1 : 1;
    host_.Fail(c.entry, c.result, after, 1);
    // Text left from before must be replaced, not added to.
    std::string why = "earlier text";
    EXPECT_EQ(RenderGPU(device.get(), host_.Stream(), fr.plan.frame, fr.buffers, {}, &why), kGpuFailed);
    EXPECT_EQ(why, c.why);
    if (c.failed_launch) {
        const std::vector<std::string> launches = host_.Calls("cuLaunchKernel");
        // Nothing is launched after the one that failed. The wait before the pop lets launches
        // already on the stream finish, so none is still using the frame's buffers when RenderGPU
        // returns.
        ASSERT_EQ(launches.size(), size_t(after) + 1) << host_.Trace();
        EXPECT_FALSE(Succeeded(launches.back()));
        const std::vector<std::string> entries = host_.Entries();
        ASSERT_GE(entries.size(), 2u);
        const std::vector<std::string> tail(entries.end() - 2, entries.end());
        EXPECT_EQ(tail, (std::vector<std::string>{"cuStreamSynchronize", "cuCtxPopCurrent_v2"})) << host_.Trace();
    }
}

// The prefix of the reason names the step, so the same kind of failure in the mip levels and in
// the band can be told apart. `failed_launch` is set only for the two rows whose launch itself is
// refused.
const FrameFailure kFrameFailures[] = {
    {"context_not_pushed", "cuCtxPushCurrent_v2", 201, kFirst, "cuCtxPushCurrent: CUDA_ERROR_INVALID_CONTEXT", false},
    {"mip_launch", "cuLaunchKernel", 701, kFirst, "mz_mip launch: CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES", true},
    {"mip_wait", "cuStreamSynchronize", 719, kFirst, "mip sync: CUDA_ERROR_LAUNCH_FAILED", false},
    {"render_launch", "cuLaunchKernel", 2, kAfterTheMips, "mz_render launch: CUDA_ERROR_OUT_OF_MEMORY", true},
    {"render_wait", "cuStreamSynchronize", 700, kAfterTheMips, "render sync: CUDA_ERROR_ILLEGAL_ADDRESS", false},
    {"unnamed_result", "cuStreamSynchronize", 9999, kAfterTheMips, "render sync: CUDA error 9999", false},
};

INSTANTIATE_TEST_SUITE_P(Table, CudaFrameFailures, ::testing::ValuesIn(kFrameFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CudaBackend, AFailedPushTriesNothingElse)
{
    Device device = NewDevice();
    ASSERT_NE(device, nullptr);
    Frame fr = NewFrame(nullptr);
    host_.Reset();
    host_.Fail("cuCtxPushCurrent_v2", 201, 0, 1);
    // Also covers a null reason string on the failing path.
    EXPECT_EQ(RenderGPU(device.get(), host_.Stream(), fr.plan.frame, fr.buffers, {}, nullptr), kGpuFailed);
    EXPECT_EQ(host_.Entries(), std::vector<std::string>{"cuCtxPushCurrent_v2"});
}

// ---- Copies between device and host.

TEST_F(CudaBackend, CopiesRunOnTheHostsStreamInsideTheContextAndWaitForIt)
{
    Device device = NewDevice();
    ASSERT_NE(device, nullptr);
    const std::vector<float> data = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
    void* buffer = host_.Alloc(data.size() * sizeof(float));
    host_.Reset();
    ASSERT_TRUE(HostToGpu(device.get(), host_.Stream(), buffer, data.size() * sizeof(float), data.data()));
    // Starts at zero so that a copy which reports success without moving data is noticed.
    std::vector<float> back(data.size(), 0.0f);
    ASSERT_TRUE(GpuToHost(device.get(), host_.Stream(), buffer, back.size() * sizeof(float), back.data()));
    EXPECT_EQ(back, data);
    // Each copy has its own push and pop. The copies are asynchronous, so the wait has to come
    // before the return, after which the caller may change or free the host memory.
    const std::vector<std::string> expected = {
        "cuCtxPushCurrent_v2", "cuMemcpyHtoDAsync_v2", "cuStreamSynchronize", "cuCtxPopCurrent_v2",
        "cuCtxPushCurrent_v2", "cuMemcpyDtoHAsync_v2", "cuStreamSynchronize", "cuCtxPopCurrent_v2"};
    EXPECT_EQ(host_.Entries(), expected) << host_.Trace();
}

struct CopyFailure {
    const char* name;
    const char* entry;
    std::vector<std::string> calls;  // the calls one copy to the device makes
};

void PrintTo(const CopyFailure& c, std::ostream* os) { *os << c.name; }

class CudaCopyFailures : public CudaBackend, public ::testing::WithParamInterface<CopyFailure> {};

// Only the copy to the device is exercised. It reports failure as a bool without a reason, so the
// call sequence is what tells the cases apart.
TEST_P(CudaCopyFailures, FailTheCopyAndStillWaitForTheStream)
{
    const CopyFailure& c = GetParam();
    Device device = NewDevice();
    ASSERT_NE(device, nullptr);
    const float value = 1.0f;
    void* buffer = host_.Alloc(sizeof value);
    host_.Reset();
    host_.Fail(c.entry, 2, 0, 1);
    EXPECT_FALSE(HostToGpu(device.get(), host_.Stream(), buffer, sizeof value, &value));
    EXPECT_EQ(host_.Entries(), c.calls) << host_.Trace();
}

// The last two rows expect the same calls: a refused copy is still followed by a wait, and a
// failed wait is not repeated and does not stop the pop. Only a failed push ends the sequence at
// once.
const CopyFailure kCopyFailures[] = {
    {"context_not_pushed", "cuCtxPushCurrent_v2", {"cuCtxPushCurrent_v2"}},
    {"copy_refused",
     "cuMemcpyHtoDAsync_v2",
     {"cuCtxPushCurrent_v2", "cuMemcpyHtoDAsync_v2", "cuStreamSynchronize", "cuCtxPopCurrent_v2"}},
    {"wait_failed",
     "cuStreamSynchronize",
     {"cuCtxPushCurrent_v2", "cuMemcpyHtoDAsync_v2", "cuStreamSynchronize", "cuCtxPopCurrent_v2"}},
};

INSTANTIATE_TEST_SUITE_P(Table, CudaCopyFailures, ::testing::ValuesIn(kCopyFailures),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mz
