// Tests of the GPU side of the plug-in on the machine's OpenCL device, with the test playing the
// host: device set-up and set-down, the GPU offer, and the GPU smart render with its outcomes,
// CPU fallback and pixels, which must be the CPU smart render's bit for bit.
#include "host/Entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "gpu/GpuDevice.h"
#include "host/Render.h"
#include "host/SmartRenderGpu.h"
#include "plan/RenderPlan.h"
#include "platform/MonotonicClock.h"
#include "tests/support/AgreementConfigs.h"
#include "tests/support/ClTestRuntime.h"
#include "tests/support/LayerValues.h"
#include "tests/support/PluginFakes.h"

namespace mz {
namespace {

// Made on first use and then shared by every test in the program, so all worlds, mip buffers and
// the device reported to the plug-in belong to one context and queue.
test::ClTestRuntime& Cl()
{
    static test::ClTestRuntime runtime;
    return runtime;
}

// A world of the host: for the GPU, device memory in BGRA float with rows `rowbytes` apart; for
// the CPU, host memory in ARGB float.
struct HostWorld {
    PF_EffectWorld w{};
    // Null marks a CPU world. The pixel functions below choose their channel order by it, and a
    // GPU world in turn leaves w.data null, so its memory can be had only through the device
    // suite.
    cl_mem mem = nullptr;
    std::vector<float> host;

    HostWorld(int width, int height, A_long rowbytes, bool gpu)
    {
        w.width = width, w.height = height, w.rowbytes = rowbytes;
        // Negative sizes count as zero here, so a test can build a world with a row pitch of -16 *
        // kW. The field keeps the negative number for the plug-in to see, while the buffer is
        // created with 0 bytes.
        const size_t bytes = size_t(std::max(rowbytes, 0)) * size_t(std::max(height, 0));
        if (gpu) {
            mem = Cl().Buffer(bytes);
        } else {
            // The extra float keeps the vector from being empty, so w.data is a real address even
            // for a world without pixels.
            host.assign(bytes / 4 + 1, 0.0f);
            w.data = reinterpret_cast<PF_PixelPtr>(host.data());
        }
    }
    ~HostWorld()
    {
        if (mem) Cl().ReleaseMemObject(mem);
    }
    // A copy would release the same device buffer a second time, and its w.data would still point
    // into the first world's vector.
    HostWorld(const HostWorld&) = delete;
    HostWorld& operator=(const HostWorld&) = delete;

    // Not clamped as in the constructor: a negative pitch would wrap to a huge size, so call this,
    // and the functions that use it, only for worlds whose pitch and height are not negative.
    size_t Bytes() const { return size_t(w.rowbytes) * size_t(w.height); }
    std::vector<float> Device() const
    {
        std::vector<float> all(Bytes() / 4);
        EXPECT_TRUE(Cl().Read(mem, Bytes(), all.data()));
        return all;
    }
    // Needs exactly Bytes() / 4 floats, padding included, because Bytes() bytes are read from the
    // vector.
    void Fill(const std::vector<float>& all) { ASSERT_TRUE(Cl().Write(mem, Bytes(), all.data())); }

    // Packed straight BGRA float, from either kind.
    std::vector<float> Pixels() const
    {
        const std::vector<float> all = mem ? Device() : host;
        std::vector<float> px(size_t(w.width) * w.height * 4);
        for (int y = 0; y < w.height; ++y)
            for (int x = 0; x < w.width; ++x) {
                // The offset is worked out in bytes and then turned into floats, so the pitch need
                // not be whole pixels, only whole floats. With rows of 84 bytes, pixel 2 of row 1
                // starts at (84 + 32) / 4 = float 29.
                const float* p = &all[(size_t(y) * size_t(w.rowbytes) + size_t(x) * 16) / 4];
                float* q = &px[(size_t(y) * w.width + x) * 4];
                if (mem) std::copy(p, p + 4, q);
                else q[0] = p[3], q[1] = p[2], q[2] = p[1], q[3] = p[0];  // ARGB to BGRA
            }
        return px;
    }
    // Stores packed straight BGRA float pixels.
    void SetPixels(const std::vector<float>& px)
    {
        // On the GPU the whole buffer is written again, so the padding behind each row becomes
        // zero. On the CPU the present contents are the starting point and just the pixels change.
        std::vector<float> all = mem ? std::vector<float>(Bytes() / 4, 0.0f) : host;
        for (int y = 0; y < w.height; ++y)
            for (int x = 0; x < w.width; ++x) {
                float* p = &all[(size_t(y) * size_t(w.rowbytes) + size_t(x) * 16) / 4];
                const float* q = &px[(size_t(y) * w.width + x) * 4];
                if (mem) std::copy(q, q + 4, p);
                else p[0] = q[3], p[1] = q[2], p[2] = q[1], p[3] = q[0];
            }
        if (mem) Fill(all);
        else host = all;
    }
};

// What the fake host does wrong, for one test.
struct Faults {
    // Every switch is off by default, so a fresh Faults is a faultless host. The PF_Err members
    // hold the code the matching callback returns, with none meaning success, while a missing
    // queue, context or memory is reported as null together with success.
    bool no_basic_suite = false;
    bool no_device_suite = false;
    PF_Err device_info = PF_Err_NONE;
    bool no_queue = false;
    bool no_context = false;
    bool refuse_mip_memory = false;
    bool input_without_memory = false;
    bool output_without_memory = false;
    PF_Err output_world_data = PF_Err_NONE;
    PF_Err input_world_data = PF_Err_NONE;
};

// Plays the host for the plug-in. The suite callbacks are static and reach the running test
// through current_, answer from input_, output_ and faults_, and record what the plug-in does. A
// test changes faults_, calls SetUpDevice or Render, and then looks at the records.
class GpuHost : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(Cl().Ready()) << Cl().Error(); }

    GpuHost()
    {
        current_ = this;
        device_suite_ = PF_GPUDeviceSuite1{GetDeviceInfo, GetGPUWorldData, AllocateDeviceMemory, FreeDeviceMemory};
        world_suite_ = PF_WorldSuite2{GetPixelFormat};
        suites_.Offer(kPFGPUDeviceSuite, kPFGPUDeviceSuiteVersion1, &device_suite_);
        suites_.Offer(kPFWorldSuite, kPFWorldSuiteVersion2, &world_suite_);
        in_.effect_ref = reinterpret_cast<PF_ProgPtr>(this);
        in_.pica_basicP = suites_.Basic();
        // A lambda without captures, since it has to convert to a plain function pointer; it
        // therefore reads the flag through current_.
        in_.inter.abort = [](PF_ProgPtr) -> PF_Err { return current_->aborts_ ? 1 : 0; };
        smart_cb_ = PF_SmartRenderCallbacks{CheckoutPixels, CheckinPixels, CheckoutOutput};
    }
    ~GpuHost() override
    {
        // The device goes first, while the suites still exist and current_ still points here,
        // because the plug-in may call back into both.
        SetDown();
        current_ = nullptr;
    }

    void ApplyFaults()
    {
        // Runs before each set-up and each render, so a test can change faults_ between two calls,
        // and clearing a fault brings the suite back.
        in_.pica_basicP = faults_.no_basic_suite ? nullptr : suites_.Basic();
        suites_.Offer(kPFGPUDeviceSuite, kPFGPUDeviceSuiteVersion1, faults_.no_device_suite ? nullptr : &device_suite_,
                      faults_.no_device_suite ? 1 : 0);
    }

    // Success does not mean the device was taken: a declined one also returns no error, with null
    // device data. Call it only while gpu_data_ is null, as an earlier pointer would be
    // overwritten and never set down.
    PF_Err SetUpDevice(PF_GPU_Framework framework = PF_GPU_Framework_OPENCL)
    {
        ApplyFaults();
        PF_GPUDeviceSetupInput input{framework, 0};
        PF_GPUDeviceSetupOutput output{nullptr};
        PF_GPUDeviceSetupExtra extra{&input, &output};
        std::memset(&out_, 0, sizeof out_);
        out_.out_flags2 = PF_OutFlag2_SUPPORTS_SMART_RENDER;  // the host's own bit
        const PF_Err err = EffectMain(PF_Cmd_GPU_DEVICE_SETUP, &in_, &out_, nullptr, nullptr, &extra);
        gpu_data_ = output.gpu_data;
        return err;
    }
    void SetDown()
    {
        // Makes the call harmless after a declined set-up and when repeated, so the destructor can
        // make it in every test.
        if (!gpu_data_) return;
        PF_GPUDeviceSetdownInput input{gpu_data_, PF_GPU_Framework_OPENCL, 0};
        PF_GPUDeviceSetdownExtra extra{&input};
        EXPECT_EQ(EffectMain(PF_Cmd_GPU_DEVICE_SETDOWN, &in_, &out_, nullptr, nullptr, &extra), PF_Err_NONE);
        EXPECT_EQ(input.gpu_data, nullptr);
        gpu_data_ = nullptr;
    }
    GpuDevice* Device() const { return static_cast<GpuDevice*>(gpu_data_); }

    // The plan pre-render makes for the agreement layer with these controls.
    static RenderPlan PlanFor(const ParamValues& values)
    {
        RenderPlan plan;
        plan.values = values;
        const PF_LRect layer{0, 0, test::kAgreementW, test::kAgreementH};
        plan.in_rect = plan.src_rect = layer;
        // The output can be larger than the layer, depending on the controls, so tests with such
        // controls size their output world from the plan and not from the layer.
        plan.out_max_rect = plan.out_rect = ExpandOutputRect(values, layer);
        plan.checkout_id = kCheckoutLayer;
        return plan;
    }

    PF_Err Render(const RenderPlan& plan, HostWorld* input, HostWorld* output, bool gpu)
    {
        ApplyFaults();
        // Either world may be null: the checkout callbacks then hand the plug-in a null world and
        // still report success.
        input_ = input, output_ = output;
        smart_input_ = PF_SmartRenderInput{};
        // The host's structure takes a pointer that is not const, hence the cast. The plan belongs
        // to the test and has to live until the call returns.
        smart_input_.pre_render_data = const_cast<RenderPlan*>(&plan);
        smart_input_.gpu_data = gpu ? gpu_data_ : nullptr;
        smart_input_.what_gpu = gpu ? PF_GPU_Framework_OPENCL : PF_GPU_Framework_NONE;
        PF_SmartRenderExtra extra{&smart_input_, &smart_cb_};
        return EffectMain(gpu ? PF_Cmd_SMART_RENDER_GPU : PF_Cmd_SMART_RENDER, &in_, nullptr, nullptr, nullptr,
                          &extra);
    }

    static PF_Err GetDeviceInfo(PF_ProgPtr, A_u_long index, PF_GPUDeviceInfo* info)
    {
        GpuHost& h = *current_;
        EXPECT_EQ(index, 0u);
        // Returns before anything is written, so the plug-in gets the error with its structure
        // untouched.
        if (h.faults_.device_info != PF_Err_NONE) return h.faults_.device_info;
        info->device_framework = PF_GPU_Framework_OPENCL;
        info->devicePV = Cl().device;
        info->contextPV = h.faults_.no_context ? nullptr : Cl().context;
        info->command_queuePV = h.faults_.no_queue ? nullptr : Cl().queue;
        return PF_Err_NONE;
    }
    static PF_Err GetGPUWorldData(PF_ProgPtr, PF_EffectWorld* world, void** pix)
    {
        GpuHost& h = *current_;
        *pix = nullptr;
        // Worlds are told apart by address, so the plug-in has to pass on the very pointers it was
        // handed at checkout. The memory pointer is already null here, and the two faults without
        // memory simply leave it so.
        if (h.output_ && world == &h.output_->w) {
            if (h.faults_.output_world_data) return h.faults_.output_world_data;
            if (!h.faults_.output_without_memory) *pix = h.output_->mem;
        } else if (h.input_ && world == &h.input_->w) {
            if (h.faults_.input_world_data) return h.faults_.input_world_data;
            if (!h.faults_.input_without_memory) *pix = h.input_->mem;
        } else {
            ADD_FAILURE() << "a world the host did not hand out";
        }
        return PF_Err_NONE;
    }
    static PF_Err AllocateDeviceMemory(PF_ProgPtr, A_u_long, size_t size, void** memory)
    {
        GpuHost& h = *current_;
        *memory = nullptr;
        // Recorded before the refusal, so mip_sizes_ counts requests whereas mip_held_ counts
        // buffers given out and not yet returned. Three refused frames thus leave three sizes and
        // nothing held.
        h.mip_sizes_.push_back(size);
        if (h.faults_.refuse_mip_memory) return PF_Err_OUT_OF_MEMORY;
        *memory = Cl().Buffer(size);
        ++h.mip_held_;
        return PF_Err_NONE;
    }
    static PF_Err FreeDeviceMemory(PF_ProgPtr, A_u_long, void* memory)
    {
        --current_->mip_held_;
        Cl().ReleaseMemObject(static_cast<cl_mem>(memory));
        return PF_Err_NONE;
    }
    // Every world is reported as ARGB float, device worlds included, even though their memory is
    // laid out as BGRA.
    static PF_Err GetPixelFormat(const PF_EffectWorld*, PF_PixelFormat* format)
    {
        *format = PF_PixelFormat_ARGB128;
        return PF_Err_NONE;
    }
    static PF_Err CheckoutPixels(PF_ProgPtr, A_long, PF_EffectWorld** pixels)
    {
        *pixels = current_->input_ ? &current_->input_->w : nullptr;
        return PF_Err_NONE;
    }
    static PF_Err CheckinPixels(PF_ProgPtr, A_long id)
    {
        current_->checkins_.push_back(id);
        return PF_Err_NONE;
    }
    static PF_Err CheckoutOutput(PF_ProgPtr, PF_EffectWorld** output)
    {
        *output = current_->output_ ? &current_->output_->w : nullptr;
        return PF_Err_NONE;
    }

    // One test runs at a time, so a single pointer is enough. The constructor sets it and the
    // destructor clears it.
    static inline GpuHost* current_ = nullptr;
    test::ScopedLogFolder log_;
    test::FakeSuites suites_;
    PF_GPUDeviceSuite1 device_suite_{};
    PF_WorldSuite2 world_suite_{};
    PF_InData in_;
    PF_OutData out_{};
    PF_SmartRenderInput smart_input_{};
    PF_SmartRenderCallbacks smart_cb_{};
    Faults faults_;
    bool aborts_ = false;
    void* gpu_data_ = nullptr;
    HostWorld* input_ = nullptr;
    HostWorld* output_ = nullptr;
    std::vector<A_long> checkins_;
    std::vector<size_t> mip_sizes_;
    int mip_held_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Device set-up and set-down

// The word set before the call (the host's own bit) is replaced by the one flag.
TEST_F(GpuHost, SetUpAcceptsAnOpenClDeviceAndSetsExactlyTheGpuFlag)
{
    ASSERT_EQ(SetUpDevice(), PF_Err_NONE);
    // Checked separately because a declined device also returns no error.
    ASSERT_NE(Device(), nullptr);
    EXPECT_EQ(Device()->framework, kGpuFrameworkOpenCl);
    EXPECT_EQ(out_.out_flags2, PF_OutFlag2_SUPPORTS_GPU_RENDER_F32);
    EXPECT_EQ(log_.Messages(), std::vector<std::string>{"GPU device 0 ready (OpenCL)"});
    // Equal counts alone would also hold if the suite had never been asked for; together with the
    // next line they show one acquisition and one release.
    EXPECT_EQ(suites_.Released(), suites_.Acquired());
    EXPECT_EQ(suites_.Acquired(), 1);
}

TEST_F(GpuHost, SetUpDeclinesWithAReasonOrSilently)
{
    struct Case {
        const char* name;
        PF_GPU_Framework framework;
        Faults faults;
        const char* log;  // null: nothing logged
    };
    Faults no_basic, no_suite, no_info, no_context;
    no_basic.no_basic_suite = true;
    no_suite.no_device_suite = true;
    // At set-up a host error just means that the GPU is not used, so this code must not come back.
    // During a render the same fault is expected to be returned.
    no_info.device_info = 77;
    no_context.no_context = true;
    const Case cases[] = {
        {"Metal", PF_GPU_Framework_METAL, {}, "GPU framework 2: not supported, the CPU renders"},
        {"framework 4", 4, {}, "GPU framework 4: not supported, the CPU renders"},
        {"no basic suite", PF_GPU_Framework_OPENCL, no_basic, nullptr},
        {"no device suite", PF_GPU_Framework_OPENCL, no_suite, nullptr},
        {"no device information", PF_GPU_Framework_OPENCL, no_info, nullptr},
        {"no context", PF_GPU_Framework_OPENCL, no_context, "GPU device 0 (framework 1) not used: no OpenCL context/device"},
    };
    for (const Case& c : cases) {
        // Hides the log folder of the fixture, so each case reads its own messages only.
        test::ScopedLogFolder log;
        faults_ = c.faults;
        EXPECT_EQ(SetUpDevice(c.framework), PF_Err_NONE) << c.name;
        EXPECT_EQ(gpu_data_, nullptr) << c.name;
        // For a declined device the host's word stays as it was, unlike on success, where it is
        // replaced.
        EXPECT_EQ(out_.out_flags2, PF_OutFlag2_SUPPORTS_SMART_RENDER) << c.name;
        EXPECT_EQ(log.Messages(), c.log ? std::vector<std::string>{c.log} : std::vector<std::string>{}) << c.name;
        EXPECT_EQ(suites_.Released(), suites_.Acquired()) << c.name;
    }
}

TEST_F(GpuHost, SetDownOfADeclinedDeviceDoesNothing)
{
    PF_GPUDeviceSetdownInput input{nullptr, PF_GPU_Framework_OPENCL, 0};
    PF_GPUDeviceSetdownExtra extra{&input};
    EXPECT_EQ(EffectMain(PF_Cmd_GPU_DEVICE_SETDOWN, &in_, &out_, nullptr, nullptr, &extra), PF_Err_NONE);
    EXPECT_EQ(input.gpu_data, nullptr);
    EXPECT_TRUE(log_.Messages().empty());
}

TEST_F(GpuHost, TheGpuIsOfferedOnlyForAReadyDeviceOfTheEffect)
{
    ASSERT_EQ(SetUpDevice(), PF_Err_NONE);
    PF_PreRenderInput input{};
    input.what_gpu = PF_GPU_Framework_OPENCL;
    input.gpu_data = gpu_data_;
    EXPECT_TRUE(OfferGpu(input));
    input.what_gpu = PF_GPU_Framework_NONE;
    EXPECT_FALSE(OfferGpu(input)) << "no framework named";
    input.what_gpu = PF_GPU_Framework_OPENCL;
    input.gpu_data = nullptr;
    EXPECT_FALSE(OfferGpu(input)) << "a declined device";
    input.gpu_data = gpu_data_;
    // Two failures in a row start the back-off. The clock is then moved on by the whole period, so
    // the offer comes back without any waiting.
    NoteGpuResult(Device(), false);
    NoteGpuResult(Device(), false);
    EXPECT_FALSE(OfferGpu(input)) << "in the back-off";
    AdvanceMonotonicClock(kGpuBackoffNs);
    EXPECT_TRUE(OfferGpu(input));
}

// ---------------------------------------------------------------------------------------------
// GPU smart render

constexpr int kW = test::kAgreementW, kH = test::kAgreementH;

class GpuRender : public GpuHost {
protected:
    void SetUp() override
    {
        ASSERT_EQ(SetUpDevice(), PF_Err_NONE);
        ASSERT_NE(Device(), nullptr);
        // Set-up has already logged its ready line. NewLog skips that many messages, so the tests
        // compare only what their own renders wrote.
        log_messages_at_start_ = log_.Messages().size();
    }
    std::vector<std::string> NewLog() const
    {
        std::vector<std::string> all = log_.Messages();
        return {all.begin() + std::ptrdiff_t(log_messages_at_start_), all.end()};
    }
    // The CPU smart render of the plan, as packed BGRA.
    std::vector<float> CpuPixels(const RenderPlan& plan)
    {
        // Rows are packed at 16 bytes a pixel, four floats. The render goes through the same host
        // with the present faults_, so get the expected pixels before switching any fault on.
        HostWorld input(kW, kH, kW * 16, false), output(PlanW(plan), PlanH(plan), PlanW(plan) * 16, false);
        input.SetPixels(test::AgreementPicture());
        EXPECT_EQ(Render(plan, &input, &output, false), PF_Err_NONE);
        return output.Pixels();
    }
    static int PlanW(const RenderPlan& p) { return p.out_rect.right - p.out_rect.left; }
    static int PlanH(const RenderPlan& p) { return p.out_rect.bottom - p.out_rect.top; }

    size_t log_messages_at_start_ = 0;
};

TEST_F(GpuRender, WithoutGpuDataOrDeviceSuiteTheCallIsRefused)
{
    const RenderPlan plan = PlanFor(test::LayerValues(kW, kH));
    HostWorld input(kW, kH, kW * 16, true), output(kW, kH, kW * 16, true);
    // The device is hidden for one call and then put back, as the set-down at the end of the test
    // needs the pointer.
    void* device = gpu_data_;
    gpu_data_ = nullptr;
    EXPECT_EQ(Render(plan, &input, &output, true), PF_Err_BAD_CALLBACK_PARAM);
    gpu_data_ = device;
    faults_.no_device_suite = true;
    EXPECT_EQ(Render(plan, &input, &output, true), PF_Err_BAD_CALLBACK_PARAM);
    faults_ = {};
    faults_.no_basic_suite = true;
    EXPECT_EQ(Render(plan, &input, &output, true), PF_Err_BAD_CALLBACK_PARAM);
    // All three refusals come before a layer is checked out, so there is nothing to hand back.
    EXPECT_TRUE(checkins_.empty());
    EXPECT_EQ(suites_.Released(), suites_.Acquired());
}

TEST_F(GpuRender, OutputWithoutDeviceMemoryIsRefusedAndHostErrorsPassThrough)
{
    const RenderPlan plan = PlanFor(test::LayerValues(kW, kH));
    HostWorld input(kW, kH, kW * 16, true), output(kW, kH, kW * 16, true);
    faults_.output_without_memory = true;
    EXPECT_EQ(Render(plan, &input, &output, true), PF_Err_BAD_CALLBACK_PARAM);
    faults_ = {};
    // Each fault in this test has its own code, so the result shows which callback's error was
    // passed on.
    faults_.output_world_data = 91;
    EXPECT_EQ(Render(plan, &input, &output, true), 91);
    // The input's lookup failing is the host's error too, not a frame to clear.
    faults_ = {};
    output.Fill(std::vector<float>(output.Bytes() / 4, 0.75f));
    faults_.input_world_data = 93;
    EXPECT_EQ(Render(plan, &input, &output, true), 93);
    EXPECT_EQ(output.Device()[0], 0.75f) << "the output is left as it was";
    faults_ = {};
    faults_.device_info = 92;
    EXPECT_EQ(Render(plan, &input, &output, true), 92);
    // The failing device information is still switched on here, yet the result is success: a
    // missing output world has to be noticed before the device is asked about.
    EXPECT_EQ(Render(plan, &input, nullptr, true), PF_Err_NONE) << "no output world: nothing to do";
    EXPECT_EQ(suites_.Released(), suites_.Acquired());
}

TEST_F(GpuRender, NothingToRenderClearsTheOutputMemory)
{
    const RenderPlan plan = PlanFor(test::LayerValues(kW, kH));
    // The 48 extra bytes are three pixels of padding per row, filled with the same marker as the
    // rest, so that a clear which runs past the picture shows.
    HostWorld input(kW, kH, kW * 16, true), output(kW, kH, kW * 16 + 48, true);
    const std::vector<float> junk(output.Bytes() / 4, 0.75f);

    // An input without device memory, and no input at all.
    for (bool with_input : {true, false}) {
        output.Fill(junk);
        faults_.input_without_memory = with_input;
        checkins_.clear();
        EXPECT_EQ(Render(plan, with_input ? &input : nullptr, &output, true), PF_Err_NONE);
        const std::vector<float> px = output.Pixels();
        EXPECT_TRUE(std::all_of(px.begin(), px.end(), [](float v) { return v == 0.0f; }));
        // The bytes past each row's pixels are the host's.
        const std::vector<float> all = output.Device();
        // The first float behind the pixels of row 0. The last float of the buffer, checked next,
        // lies in the padding of the bottom row.
        EXPECT_EQ(all[size_t(kW) * 4], 0.75f);
        EXPECT_EQ(all.back(), 0.75f);
        EXPECT_EQ(checkins_, with_input ? std::vector<A_long>{kCheckoutLayer} : std::vector<A_long>{});
    }
    // An empty tile source.
    faults_ = {};
    RenderPlan empty = plan;
    empty.src_rect = PF_LRect{};
    output.Fill(junk);
    EXPECT_EQ(Render(empty, &input, &output, true), PF_Err_NONE);
    EXPECT_EQ(output.Device()[5], 0.0f);

    // A clear of zero bytes is done, not failed; pixels in rows too short to hold them are not
    // cleared, and the render says so.
    HostWorld nothing(0, 0, 0, true);
    EXPECT_EQ(Render(plan, &input, &nothing, true), PF_Err_NONE);
    faults_.input_without_memory = true;
    // No pitch, a negative one and one that is a single pixel short. Each must be refused before
    // clearing, since rows of kW pixels do not fit.
    for (A_long rowbytes : {A_long(0), A_long(-16 * kW), A_long(16 * kW - 16)}) {
        HostWorld bad(kW, kH, rowbytes, true);
        EXPECT_EQ(Render(plan, &input, &bad, true), PF_Err_BAD_CALLBACK_PARAM) << "row bytes " << rowbytes;
    }
    faults_ = {};

    // A clear the device refuses: the queue is missing.
    faults_.no_queue = true;
    // The input without memory leads to the clear, and the missing queue then makes that clear
    // fail, which comes back as an internal error and not as a finished frame.
    faults_.input_without_memory = true;
    EXPECT_EQ(Render(plan, &input, &output, true), PF_Err_INTERNAL_STRUCT_DAMAGED);
    EXPECT_TRUE(NewLog().empty());
}

TEST_F(GpuRender, RefusedMipMemoryFallsBackUncountedAndIsLoggedOncePerPeriod)
{
    ParamValues v = test::LayerValues(kW, kH);
    v.tile_scale = 20;  // shrunk: mip levels
    const RenderPlan plan = PlanFor(v);
    // Rendered before the fault is switched on and compared exactly, so the fallback has to match
    // the plain CPU render to the last bit.
    const std::vector<float> want = CpuPixels(plan);
    HostWorld input(kW, kH, kW * 16, true), output(PlanW(plan), PlanH(plan), PlanW(plan) * 16, true);
    input.SetPixels(test::AgreementPicture());
    faults_.refuse_mip_memory = true;
    const std::string line = "GPU render failed (out of GPU memory for the mip levels); rendering this frame on the CPU";

    NoteGpuResult(Device(), false);  // one failure already: a counted second one would start the back-off
    for (int frame = 0; frame < 3; ++frame) {
        EXPECT_EQ(Render(plan, &input, &output, true), PF_Err_NONE);
        EXPECT_EQ(output.Pixels(), want) << "the CPU fallback's pixels, frame " << frame;
    }
    EXPECT_EQ(Device()->failures, 1) << "refused memory is not the device failing";
    EXPECT_TRUE(GpuDeviceReady(Device()));
    EXPECT_EQ(NewLog(), std::vector<std::string>{line});
    // One request per frame: the GPU is tried again each time, and a frame stops asking at its
    // first refusal. The log still gets one line for the three frames, and a second one only after
    // the period has passed.
    EXPECT_EQ(mip_sizes_.size(), 3u);
    AdvanceMonotonicClock(kGpuBackoffNs);
    EXPECT_EQ(Render(plan, &input, &output, true), PF_Err_NONE);
    EXPECT_EQ(NewLog(), (std::vector<std::string>{line, line}));
}

TEST_F(GpuRender, TwoFailedFramesInARowStartTheBackOff)
{
    const RenderPlan plan = PlanFor(test::LayerValues(kW, kH));
    HostWorld input(kW, kH, kW * 16, true), output(kW, kH, kW * 16, true);
    // Without the host's queue every launch fails, and so does the fallback's download.
    faults_.no_queue = true;
    EXPECT_EQ(Render(plan, &input, &output, true), PF_Err_INTERNAL_STRUCT_DAMAGED);
    // One failure leaves the device in use; the second in a row does not. Both frames log the same
    // line, unlike refused mip memory, which is logged once per period.
    EXPECT_TRUE(GpuDeviceReady(Device()));
    EXPECT_EQ(Render(plan, &input, &output, true), PF_Err_INTERNAL_STRUCT_DAMAGED);
    EXPECT_FALSE(GpuDeviceReady(Device()));
    const std::string line = "GPU render failed (mz_render launch -36); rendering this frame on the CPU";
    EXPECT_EQ(NewLog(), (std::vector<std::string>{line, line}));
    // The layer is handed back after each frame, even though both the GPU and the fallback failed.
    EXPECT_EQ(checkins_, (std::vector<A_long>{kCheckoutLayer, kCheckoutLayer}));
    EXPECT_EQ(mip_held_, 0);
}

TEST_F(GpuRender, AnAbortIsNeitherCountedNorRenderedAgain)
{
    ParamValues v = test::LayerValues(kW, kH);
    // A scale that needs mip levels, so the render has device memory to give back when it is
    // cancelled.
    v.tile_scale = 20;
    const RenderPlan plan = PlanFor(v);
    HostWorld input(kW, kH, kW * 16, true), output(PlanW(plan), PlanH(plan), PlanW(plan) * 16, true);
    // With one failure noted beforehand, the count of 1 expected below rules out two mistakes:
    // counting the abort would make it 2, and taking it for a success would clear it.
    NoteGpuResult(Device(), false);
    aborts_ = true;
    EXPECT_EQ(Render(plan, &input, &output, true), PF_Interrupt_CANCEL);
    EXPECT_EQ(Device()->failures, 1);
    EXPECT_TRUE(NewLog().empty());
    EXPECT_EQ(mip_held_, 0) << "the mip memory is given back";
    EXPECT_EQ(checkins_, std::vector<A_long>{kCheckoutLayer});
}

// The host's layout, not the device's fault: neither frame counts towards the back-off.
TEST_F(GpuRender, RowsThatAreNotWholePixelsFallBackUncountedWithAReason)
{
    const RenderPlan plan = PlanFor(test::LayerValues(kW, kH));
    NoteGpuResult(Device(), false);  // one failure already: a counted second one would start the back-off
    const std::vector<float> want = CpuPixels(plan);
    const std::string line = "GPU render failed (GPU world rows are not whole pixels); rendering this frame on the CPU";
    // A pitch of whole floats but not whole pixels: the CPU reads it by bytes and renders.
    {
        HostWorld input(kW, kH, kW * 16 + 4, true), output(kW, kH, kW * 16, true);
        input.SetPixels(test::AgreementPicture());
        EXPECT_EQ(Render(plan, &input, &output, true), PF_Err_NONE);
        EXPECT_EQ(output.Pixels(), want);
    }
    // Rows shorter than the width hold no frame at all.
    {
        HostWorld input(kW, kH, kW * 16, true), output(kW, kH, (kW - 1) * 16, true);
        EXPECT_EQ(Render(plan, &input, &output, true), PF_Err_INTERNAL_STRUCT_DAMAGED);
    }
    // Both worlds are refused for the same reason and each writes its line. The failure count
    // below stays at the one noted at the start, even though the first frame ended well on the
    // CPU.
    EXPECT_EQ(NewLog(), (std::vector<std::string>{line, line}));
    EXPECT_EQ(Device()->failures, 1);
    EXPECT_TRUE(GpuDeviceReady(Device()));
}

// Every configuration of the agreement table through the GPU smart render and the CPU smart
// render, at packed and at odd row pitches: the same floats, bit for bit.
class GpuAgreement : public GpuRender, public ::testing::WithParamInterface<test::AgreementConfig> {
protected:
    static void TearDownTestSuite()
    {
        std::printf("largest GPU/CPU smart render difference over all configurations: %.3g\n", largest_);
    }
    // Static because GoogleTest makes a new fixture object for each configuration; the maximum
    // gathers over all of them and is printed once at the end.
    static inline double largest_ = 0.0;
};

TEST_P(GpuAgreement, GpuSmartRenderGivesTheCpuSmartRendersPixels)
{
    ParamValues v = test::LayerValues(kW, kH);
    GetParam().set(v);
    const RenderPlan plan = PlanFor(v);
    const std::vector<float> want = CpuPixels(plan);
    const int w = PlanW(plan), h = PlanH(plan);
    // Padding in pixels for input and output rows. The two differ in the later pairs, so using one
    // world's pitch for the other would shift the picture.
    for (const auto& [in_pad, out_pad] : {std::pair{0, 0}, std::pair{3, 5}, std::pair{7, 1}}) {
        HostWorld input(kW, kH, (kW + in_pad) * 16, true), output(w, h, (w + out_pad) * 16, true);
        input.SetPixels(test::AgreementPicture());
        // Written before the render, the marker serves twice: a pixel the kernel leaves out keeps
        // -7 and differs from the CPU's, and padding it writes to loses its -7.
        std::vector<float> sentinel(output.Bytes() / 4, -7.0f);
        output.Fill(sentinel);
        ASSERT_EQ(Render(plan, &input, &output, true), PF_Err_NONE);
        // A GPU failure logs its reason before the CPU takes over, so the empty log also tells
        // that these pixels are not simply the fallback's.
        EXPECT_TRUE(NewLog().empty()) << NewLog()[0];
        const std::vector<float> got = output.Pixels();
        // Used just for the printed maximum and the failure text; the test itself asks for exact
        // equality. The pixel index splits into column and row: with a width of 100, pixel 205 is
        // column 5 of row 2.
        const test::PixelDifference diff = test::LargestDifference(want, got);
        largest_ = std::max(largest_, diff.largest);
        EXPECT_EQ(got, want) << "pads " << in_pad << "/" << out_pad << ", largest difference " << diff.largest
                             << " at pixel " << diff.pixel % size_t(w) << "," << diff.pixel / size_t(w);
        // The padding of the output's rows is the host's: never written.
        const std::vector<float> all = output.Device();
        // Walks over the padding of each row, counted in floats. With w = 10 and out_pad = 5 a row
        // has 60 floats, and those from 40 to 59 must still hold the marker. Without padding the
        // loop does nothing.
        for (int y = 0; y < h; ++y)
            for (int x = w * 4; x < (w + out_pad) * 4; ++x)
                ASSERT_EQ(all[size_t(y) * size_t(w + out_pad) * 4 + size_t(x)], -7.0f) << "row " << y;
    }
    EXPECT_EQ(Device()->failures, 0);
}

INSTANTIATE_TEST_SUITE_P(EveryFeature, GpuAgreement, ::testing::ValuesIn(test::kAgreementConfigs),
                         [](const ::testing::TestParamInfo<test::AgreementConfig>& info) {
                             // The name becomes part of the test's name, so GoogleTest needs it to
                             // be unique in the table and made of letters, digits and underscores.
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace mz
