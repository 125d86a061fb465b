// The CUDA driver stand-in notices the broken calls it is there to catch: calls made straight to
// its entry points, the way a faulty back end would make them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/CudaBackend.h"
#include "gpu/cuda/CuApi.h"
#include "kernel/KernelText.h"
#include "kernel/TileTypes.h"
#include "tests/gpu/CudaHost.h"

namespace mz {
namespace {

constexpr CUresult kInvalidValue = 1, kInvalidContext = 201, kInvalidHandle = 400, kNotFound = 500,
                   kIllegalAddress = 700;

// One launch of mz_render over a 40 x 20 output, as the back end makes it unless a field says
// otherwise.
struct Launch {
    // A 40 x 20 output in 16 x 16 blocks rounds up to (40 + 15) / 16 = 3 columns and (20 + 15) /
    // 16 = 2 rows.
    unsigned grid_x = 3, grid_y = 2, block_x = 16, block_y = 16, shared = 0;
    bool on_default_stream = false;
    bool with_context = true;
    bool params_as_extra = false;
    // Handed to the kernel as its row count. Changing it alone leaves the grid wrong for the band.
    int band_h = 20;
};

class CudaStandIn : public ::testing::Test {
protected:
    // Runs once per suite, so again for CudaStandInLaunches, and each run gives host_ another
    // context and stream. The outcome is kept so that SetUp can fail each test with the reason.
    static void SetUpTestSuite() { open_ = host_.Open(error_); }

    void SetUp() override
    {
        ASSERT_TRUE(open_) << error_;
        api_ = GetCuApi();
        ASSERT_NE(api_, nullptr);
        host_.Reset();
        // The module and a frame of 40 x 20 output pixels from a 10 x 10 input, no mip levels.
        ASSERT_EQ(api_->CtxPushCurrent(Context()), 0);
        char log[4096] = "";
        CUjit_option options[2] = {kCuJitErrorLogBuffer, kCuJitErrorLogBufferSizeBytes};
        void* values[2] = {log, reinterpret_cast<void*>(uintptr_t(sizeof log))};
        ASSERT_EQ(api_->ModuleLoadDataEx(&module_, kCudaPtx, 2, options, values), 0) << log;
        ASSERT_EQ(api_->ModuleGetFunction(&render_, module_, "mz_render"), 0);
        Pop();
        frame_.out_w = 40;
        frame_.out_h = 20;
        frame_.out_stride = 40;
        frame_.src_w = frame_.src_h = frame_.src_stride = 10;
        frame_.tsw = frame_.tsh = 10;
        frame_.num_levels = 1;
        src_ = Address(host_.Alloc(10 * 10 * 16));
        dst_ = Address(host_.Alloc(40 * 20 * 16));
        // Drops the trace and violations of the preparation, so that a test reads just its own.
        host_.Reset();
    }

    void TearDown() override
    {
        // Unloading is refused unless the module's own context is current, hence the push. A
        // module that failed to load is null and skipped.
        if (module_ && api_->CtxPushCurrent(Context()) == 0) {
            api_->ModuleUnload(module_);
            Pop();
        }
        host_.FreeAll();
        host_.Reset();
    }

    static CUcontext Context() { return static_cast<CUcontext>(host_.Context()); }
    static CUstream Stream() { return static_cast<CUstream>(host_.Stream()); }
    static CUdeviceptr Address(void* p) { return CUdeviceptr(reinterpret_cast<uintptr_t>(p)); }
    void Pop()
    {
        CUcontext popped = nullptr;
        api_->CtxPopCurrent(&popped);
    }

    // One launch of mz_render inside the context, as the back end makes it unless told otherwise.
    CUresult Run(const Launch& l, CUdeviceptr dst = 0)
    {
        MZ_Frame f = frame_;
        CUdeviceptr src = src_, mips = src_, out = dst ? dst : dst_;
        int y0 = 0, h = l.band_h;
        void* params[] = {&f, &src, &mips, &out, &y0, &h};
        // No expected result in these tests is -1, so a failed push cannot pass for one.
        if (l.with_context && api_->CtxPushCurrent(Context()) != 0) return -1;
        const CUresult r = api_->LaunchKernel(render_, l.grid_x, l.grid_y, 1, l.block_x, l.block_y, 1, l.shared,
                                              l.on_default_stream ? nullptr : Stream(),
                                              l.params_as_extra ? nullptr : params, l.params_as_extra ? params : nullptr);
        if (l.with_context) Pop();
        return r;
    }
    CUresult Sync()
    {
        if (api_->CtxPushCurrent(Context()) != 0) return -1;
        const CUresult r = api_->StreamSynchronize(Stream());
        Pop();
        return r;
    }

    static inline test::CudaHost host_;
    static inline bool open_ = false;
    static inline std::string error_;
    const CuApi* api_ = nullptr;
    CUmodule module_ = nullptr;
    CUfunction render_ = nullptr;
    MZ_Frame frame_{};
    CUdeviceptr src_ = 0, dst_ = 0;
};

TEST_F(CudaStandIn, ARightLaunchRunsOnlyWhenTheStreamIsSynchronised)
{
    EXPECT_EQ(Run({}), 0);
    EXPECT_EQ(host_.Pending(), 1);
    // The stand-in's device memory is the process's own: it can be looked at without a copy,
    // which would wait for the stream.
    const unsigned char* out = reinterpret_cast<const unsigned char*>(uintptr_t(dst_));
    // 0xA5 is the byte cuMemAlloc_v2 fills new memory with.
    EXPECT_EQ(out[0], 0xA5) << "nothing written before the wait";
    EXPECT_EQ(Sync(), 0);
    EXPECT_EQ(host_.Pending(), 0);
    EXPECT_NE(out[0], 0xA5) << "written by the wait";
    EXPECT_EQ(host_.Violations(), "");
}

struct BrokenLaunch {
    const char* name;
    void (*change)(Launch&);
    CUresult result;
    const char* noticed;  // part of the violation text
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BrokenLaunch. Failures then show the case's name instead of raw bytes.
void PrintTo(const BrokenLaunch& c, std::ostream* os) { *os << c.name; }

class CudaStandInLaunches : public CudaStandIn, public ::testing::WithParamInterface<BrokenLaunch> {};

TEST_P(CudaStandInLaunches, AreNoticed)
{
    const BrokenLaunch& c = GetParam();
    Launch l;
    c.change(l);
    EXPECT_EQ(Run(l), c.result);
    // Accepted launches have left work on the stream; it must run before TearDown frees the memory
    // it uses.
    Sync();
    EXPECT_NE(host_.Violations().find(c.noticed), std::string::npos) << host_.Violations();
}

// A 32 x 32 block has 1024 threads, over the bound of 256, and is refused. Blocks of 8 x 8 in a 5
// x 3 grid do cover 40 x 20, yet the shape is still noted. Two columns of blocks reach 32 of the
// 40 pixels, and a band of 4 rows needs one row of blocks, not two. A result of 0 means the launch
// is queued and only the violation tells of it.
const BrokenLaunch kBrokenLaunches[] = {
    {"beyond_the_launch_bound", [](Launch& l) { l.block_x = l.block_y = 32; }, kInvalidValue,
     "beyond the launch bound 256"},
    {"other_block_shape", [](Launch& l) { l.block_x = 8, l.block_y = 8, l.grid_x = 5, l.grid_y = 3; }, 0,
     "block 8x8x1"},
    {"grid_too_small", [](Launch& l) { l.grid_x = 2; }, 0, "grid 2x2 for 40x20 items"},
    {"grid_for_another_band", [](Launch& l) { l.band_h = 4; }, 0, "grid 3x2 for 40x4 items"},
    {"dynamic_shared_memory", [](Launch& l) { l.shared = 64; }, 0, "shared 64"},
    {"default_stream", [](Launch& l) { l.on_default_stream = true; }, kInvalidHandle, "default stream"},
    {"no_current_context", [](Launch& l) { l.with_context = false; }, kInvalidContext, "no current context"},
    {"parameters_as_extra", [](Launch& l) { l.params_as_extra = true; }, kInvalidValue, "without extra"},
};

// The names become part of the test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, CudaStandInLaunches, ::testing::ValuesIn(kBrokenLaunches),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CudaStandIn, AnOutputBeyondItsMemoryFailsTheWaitAsTheDriverWould)
{
    const CUdeviceptr small = Address(host_.Alloc(40 * 10 * 16));  // half the rows
    host_.Reset();
    // The output needs 40 * 20 * 16 = 12800 bytes and has 6400. The launch notes the violation,
    // but the error code comes from the wait, when the queued work is reached.
    EXPECT_EQ(Run({}, small), 0) << "the launch itself is accepted";
    EXPECT_EQ(Sync(), kIllegalAddress);
    EXPECT_NE(host_.Violations().find("out of the allocations"), std::string::npos) << host_.Violations();
}

TEST_F(CudaStandIn, ModuleLoadsWithoutTheErrorLogAreNoticed)
{
    ASSERT_EQ(api_->CtxPushCurrent(Context()), 0);
    CUmodule other = nullptr;
    // Missing options are noted without failing the load, so the result is 0 and the module must
    // be unloaded below.
    EXPECT_EQ(api_->ModuleLoadDataEx(&other, kCudaPtx, 0, nullptr, nullptr), 0);
    EXPECT_NE(host_.Violations().find("0 options"), std::string::npos) << host_.Violations();
    host_.Reset();
    char log[4096];
    std::memset(log, 'x', sizeof log);  // not cleared
    CUjit_option options[2] = {kCuJitErrorLogBuffer, kCuJitErrorLogBufferSizeBytes};
    void* values[2] = {log, reinterpret_cast<void*>(uintptr_t(sizeof log))};
    CUmodule third = nullptr;
    EXPECT_EQ(api_->ModuleLoadDataEx(&third, kCudaPtx, 2, options, values), 0);
    EXPECT_NE(host_.Violations().find("not cleared"), std::string::npos) << host_.Violations();
    CUfunction f = nullptr;
    EXPECT_EQ(api_->ModuleGetFunction(&f, third, "mz_shade"), kNotFound);
    api_->ModuleUnload(other);
    api_->ModuleUnload(third);
    Pop();
}

TEST_F(CudaStandIn, APopWithoutAPushIsNoticed)
{
    // SetUp has popped what it pushed, so this thread's stack is empty here.
    CUcontext popped = nullptr;
    EXPECT_EQ(api_->CtxPopCurrent(&popped), kInvalidContext);
    EXPECT_NE(host_.Violations().find("stack is empty"), std::string::npos) << host_.Violations();
}

TEST_F(CudaStandIn, AFunctionIsUsedOnlyInItsOwnContext)
{
    void* other = host_.NewContext();
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(api_->CtxPushCurrent(static_cast<CUcontext>(other)), 0);
    CUfunction f = nullptr;
    // The module belongs to the host's context, while the new one is current.
    EXPECT_EQ(api_->ModuleGetFunction(&f, module_, "mz_render"), kInvalidContext);
    Pop();
    EXPECT_NE(host_.Violations().find("is not the owner"), std::string::npos) << host_.Violations();
    host_.DestroyContext(other);
}

}  // namespace
}  // namespace mz
