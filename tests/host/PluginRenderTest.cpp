// Tests of render orchestration: pre-render's requests and rectangles, smart render and the
// older render command on the CPU, and the pixel depth of host worlds.
#include "host/Entry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <optional>
#include <string>
#include <ostream>
#include <vector>

#include "cpu/SimdWidth.h"
#include "gpu/GpuDevice.h"
#include "host/Render.h"
#include "plan/RenderPlan.h"
#include "tests/support/AllocationFaults.h"
#include "tests/support/PluginFakes.h"
#include "plan/ParamIndex.h"
#include "platform/tool/Environment.h"

// Rectangles in failure messages; found by lookup in the rectangle's own (global) namespace.
[[maybe_unused]] static std::ostream& operator<<(std::ostream& os, const PF_LRect& r) {
    return os << "(" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << ")";
}

namespace mz {
namespace {

// ---------------------------------------------------------------------------------------------
// WorldDepth, through the world suite

struct FormatSuite {
    static inline PF_PixelFormat format = PF_PixelFormat_INVALID;
    static inline PF_Err error = PF_Err_NONE;
    static inline bool leave_unset = false;
    static PF_Err Get(const PF_EffectWorld*, PF_PixelFormat* out) {
        if (!leave_unset) *out = format;
        return error;
    }
};

TEST(PluginWorldDepthTest, PixelFormatDecidesAndTheDeepFlagStandsInWithoutTheSuite) {
    enum Host { kNoBasic, kNoSuite, kCallFails, kAnswers, kAnswersNothing };
    const struct {
        Host host;
        PF_PixelFormat format;
        bool deep;
        int depth;
        A_long width = 0, rowbytes = 0;
        PF_Err error = PF_Err_NONE;  // what WorldDepth reports beside the depth
    } cases[] = {
        {kNoBasic, 0, false, 8},
        {kNoBasic, 0, true, 16},
        {kNoSuite, 0, true, 16},
        {kCallFails, PF_PixelFormat_ARGB128, false, 8},
        {kCallFails, PF_PixelFormat_ARGB128, true, 16},
        // A failed call: the flag holds only where the rows are too short for floats.
        {kCallFails, PF_PixelFormat_ARGB128, false, 8, 10, 40 + 64},
        {kCallFails, PF_PixelFormat_ARGB128, true, 16, 10, 80},
        {kCallFails, PF_PixelFormat_ARGB128, true, 16, 10, 159},
        {kCallFails, PF_PixelFormat_ARGB128, true, 32, 10, 160},   // 16 bytes a pixel: only float
        {kCallFails, PF_PixelFormat_ARGB128, false, 32, 10, 160},
        {kCallFails, PF_PixelFormat_ARGB128, true, -1, 10, 192, 3},  // float or padded: unknown
        {kAnswers, PF_PixelFormat_ARGB128, false, 32},
        {kAnswers, PF_PixelFormat_ARGB64, false, 16},
        {kAnswers, PF_PixelFormat_ARGB32, true, 8},  // the format wins over the flag
        {kAnswers, PF_PixelFormat_GPU_BGRA128, false, -1},
        {kAnswers, 12345, false, -1},
        {kAnswersNothing, 0, true, -1},  // the format stays at its preset, invalid
    };
    for (const auto& c : cases) {
        test::FakeSuites suites;
        PF_WorldSuite2 world_suite{FormatSuite::Get};
        if (c.host != kNoSuite) suites.Offer(kPFWorldSuite, 2, &world_suite);
        FormatSuite::format = c.format;
        FormatSuite::error = c.host == kCallFails ? 3 : PF_Err_NONE;
        FormatSuite::leave_unset = c.host == kAnswersNothing;
        PF_InData in;
        in.pica_basicP = c.host == kNoBasic ? nullptr : suites.Basic();
        PF_EffectWorld world;
        std::memset(&world, 0, sizeof world);
        world.world_flags = c.deep ? PF_WorldFlag_DEEP : 0;
        world.width = c.width;
        world.rowbytes = c.rowbytes;
        PF_Err error = -7;
        EXPECT_EQ(WorldDepth(&in, &world, &error), c.depth) << "case " << &c - cases;
        EXPECT_EQ(error, c.error) << "case " << &c - cases;
        EXPECT_EQ(suites.Released(), suites.Acquired());
    }
}

// ---------------------------------------------------------------------------------------------
// A host for the render commands: parameters, the input layer and the output, all recorded.

// An 8-bit (or, with deep set, 16-bit) ARGB world of its own pixels.
struct World {
    std::vector<uint8_t> bytes;
    PF_EffectWorld w;
    World(A_long width, A_long height, bool deep = false) {
        const A_long bpp = deep ? 8 : 4;
        bytes.assign(size_t(width) * size_t(height) * size_t(bpp) + 1, 0);
        std::memset(&w, 0, sizeof w);
        w.world_flags = deep ? PF_WorldFlag_DEEP : 0;
        w.data = reinterpret_cast<PF_PixelPtr>(bytes.data());
        w.rowbytes = width * bpp;
        w.width = width;
        w.height = height;
    }
    uint8_t* Pixel(int x, int y) { return bytes.data() + size_t(y) * size_t(w.rowbytes) + size_t(x) * 4; }
    void Fill(uint8_t v) { std::fill(bytes.begin(), bytes.end() - 1, v); }
    bool AllZero() const { return std::all_of(bytes.begin(), bytes.end() - 1, [](uint8_t b) { return b == 0; }); }
};

// Opaque, with a different colour at every pixel.
void Paint(World& world) {
    for (int y = 0; y < world.w.height; ++y)
        for (int x = 0; x < world.w.width; ++x) {
            uint8_t* p = world.Pixel(x, y);
            p[0] = 255, p[1] = uint8_t(x * 37 + 11), p[2] = uint8_t(y * 91 + 5), p[3] = uint8_t(x * y + 3);
        }
}

class RenderHost : public ::testing::Test {
protected:
    RenderHost() {
        for (auto& def : defs) def = test::ZeroDef();
        CaptureDefaults();
        in.effect_ref = reinterpret_cast<PF_ProgPtr>(this);
        in.inter.checkout_param = CheckoutParam;
        in.inter.checkin_param = CheckinParam;
        in.inter.abort = Abort;
        in.utils = &utils;
        in.current_time = 100, in.time_step = 4, in.time_scale = 25;
        SetLayer(40, 30);

        pre_input.output_request.rect = PF_LRect{-100000, -100000, 100000, 100000};
        pre_cb.checkout_layer = CheckoutLayer;
        pre_extra = PF_PreRenderExtra{&pre_input, &pre_output, &pre_cb};

        smart_cb = PF_SmartRenderCallbacks{CheckoutPixels, CheckinPixels, CheckoutOutput};
        smart_extra = PF_SmartRenderExtra{&smart_input, &smart_cb};
    }
    ~RenderHost() override {
        if (pre_output.pre_render_data) pre_output.delete_pre_render_data_func(pre_output.pre_render_data);
    }

    // The definitions the effect declares, as the host would hand back an untouched instance.
    void CaptureDefaults() {
        PF_InData setup;
        setup.effect_ref = reinterpret_cast<PF_ProgPtr>(this);
        setup.inter.add_param = [](PF_ProgPtr ref, PF_ParamIndex, PF_ParamDefPtr def) -> PF_Err {
            RenderHost& h = Of(ref);
            h.defs[size_t(++h.added)] = *def;
            return PF_Err_NONE;
        };
        PF_OutData out;
        std::memset(&out, 0, sizeof out);
        ASSERT_EQ(EffectMain(PF_Cmd_PARAMS_SETUP, &setup, &out, nullptr, nullptr, nullptr), PF_Err_NONE);
    }
    // A layer of this size, with "Shift Center To" on its centre as the host reports it.
    void SetLayer(A_long width, A_long height) {
        in.width = width, in.height = height;
        defs[mz::kParamShiftCenter].u.td.x_value = width << 15;
        defs[mz::kParamShiftCenter].u.td.y_value = height << 15;
        layer_rect = PF_LRect{0, 0, width, height};
        max_rect = layer_rect;
    }

    static RenderHost& Of(PF_ProgPtr ref) { return *reinterpret_cast<RenderHost*>(ref); }
    static PF_Err CheckoutParam(PF_ProgPtr ref, PF_ParamIndex index, A_long t, A_long step, A_u_long scale,
                                PF_ParamDef* def) {
        RenderHost& h = Of(ref);
        EXPECT_EQ(t, 100);
        EXPECT_EQ(step, 4);
        EXPECT_EQ(scale, 25u);
        if (index == h.fail_param) return 321;
        h.params_out.push_back(index);
        *def = h.defs[size_t(index)];
        def->uu.id = index;  // lets the check-in say which definition came back
        return PF_Err_NONE;
    }
    static PF_Err CheckinParam(PF_ProgPtr ref, PF_ParamDef* def) {
        Of(ref).params_in.push_back(def->uu.id);
        return PF_Err_NONE;
    }
    static PF_Err Abort(PF_ProgPtr ref) { return Of(ref).abort ? 1 : 0; }
    static PF_Err CheckoutLayer(PF_ProgPtr ref, PF_ParamIndex index, A_long id, const PF_RenderRequest* req,
                                A_long t, A_long step, A_u_long scale, PF_CheckoutResult* result) {
        RenderHost& h = Of(ref);
        EXPECT_EQ(index, 0);
        EXPECT_EQ(t, 100);
        EXPECT_EQ(step, 4);
        EXPECT_EQ(scale, 25u);
        h.layer_ids.push_back(id);
        h.requests.push_back(*req);
        if (id == h.fail_layer_id) return 654;
        // The host delivers what was asked for, within what the layer has.
        result->result_rect = IntersectRect(req->rect, h.max_rect);
        if (id == 1 && h.first_result) result->result_rect = *h.first_result;
        result->max_result_rect = h.max_rect;
        return PF_Err_NONE;
    }
    static PF_Err CheckoutPixels(PF_ProgPtr ref, A_long id, PF_EffectWorld** pixels) {
        RenderHost& h = Of(ref);
        h.pixel_ids.push_back(id);
        *pixels = h.input ? &h.input->w : nullptr;
        return PF_Err_NONE;
    }
    static PF_Err CheckinPixels(PF_ProgPtr ref, A_long id) {
        Of(ref).checkin_ids.push_back(id);
        return PF_Err_NONE;
    }
    static PF_Err CheckoutOutput(PF_ProgPtr ref, PF_EffectWorld** out) {
        RenderHost& h = Of(ref);
        *out = h.output ? &h.output->w : nullptr;
        return PF_Err_NONE;
    }

    PF_Err PreRender() {
        return EffectMain(PF_Cmd_SMART_PRE_RENDER, &in, nullptr, nullptr, nullptr, &pre_extra);
    }
    const RenderPlan& Plan() const { return *static_cast<const RenderPlan*>(pre_output.pre_render_data); }
    PF_Err SmartRender() {
        smart_input.pre_render_data = pre_output.pre_render_data;
        return EffectMain(PF_Cmd_SMART_RENDER, &in, nullptr, nullptr, nullptr, &smart_extra);
    }

    PF_ParamDef defs[36];
    int added = 0;
    PF_InData in;
    PF_UtilCallbacks utils{};
    PF_LRect layer_rect{}, max_rect{};
    std::optional<PF_LRect> first_result;
    PF_ParamIndex fail_param = -1;
    A_long fail_layer_id = -1;
    bool abort = false;
    std::vector<PF_ParamIndex> params_out, params_in;
    std::vector<A_long> layer_ids, pixel_ids, checkin_ids;
    std::vector<PF_RenderRequest> requests;

    PF_PreRenderInput pre_input{};
    PF_PreRenderOutput pre_output{};
    PF_PreRenderCallbacks pre_cb{};
    PF_PreRenderExtra pre_extra{};
    PF_SmartRenderInput smart_input{};
    PF_SmartRenderCallbacks smart_cb{};
    PF_SmartRenderExtra smart_extra{};
    World* input = nullptr;
    World* output = nullptr;
};

bool Same(const PF_LRect& a, const PF_LRect& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
#define EXPECT_RECT(actual, ...) EXPECT_PRED2(Same, actual, (PF_LRect{__VA_ARGS__}))

// ---------------------------------------------------------------------------------------------
// Smart pre-render

using PreRenderTest = RenderHost;

TEST_F(PreRenderTest, ReadsEveryControlAtTheFramesTimeAndHandsEachBack) {
    ASSERT_EQ(PreRender(), PF_Err_NONE);
    std::vector<PF_ParamIndex> all;
    for (int i = mz::kParamTiling; i < mz::kParamCount; ++i) all.push_back(i);
    EXPECT_EQ(params_out, all);
    EXPECT_EQ(params_in, all);
    EXPECT_EQ(Plan().values.mode, 1);  // "Repeat", the declared default
    EXPECT_EQ(Plan().values.tile_scale, 100);
    EXPECT_EQ(Plan().values.time, 4.0);
}

TEST_F(PreRenderTest, RequestsTheWholeLayerAtTheRendersResolution) {
    const struct {
        A_long width;
        PF_RationalScale ds;
        A_long requested;
    } cases[] = {
        {1001, {1, 2}, 501},   // ceil(500.5 - 0.000001)
        {1000, {1, 2}, 500},   // an exact product is not pushed to the next pixel
        {1001, {0, 1}, 1001},  // a factor reported as 0 counts as 1
        {1001, {1, 0}, 1001},
        {1001, {-1, 2}, 1001},
        {1000, {1, 4096}, 1},  // the factor is held at 1/1024 at least: ceil(0.977)
        {100, {8, 1}, 400},    // and at 4 at most
        {0, {1, 1}, 1},        // never less than one pixel
    };
    for (const auto& c : cases) {
        requests.clear();
        if (pre_output.pre_render_data) pre_output.delete_pre_render_data_func(pre_output.pre_render_data);
        pre_output.pre_render_data = nullptr;
        in.width = c.width, in.height = 60;
        in.downsample_x = c.ds;
        in.downsample_y = PF_RationalScale{1, 3};
        max_rect = PF_LRect{0, 0, 100000, 100000};
        pre_input.output_request.field = PF_Field_UPPER;
        pre_input.output_request.channel_mask = PF_ChannelMask_RED;
        pre_input.output_request.preserve_rgb_of_zero_alpha = true;
        pre_input.output_request.reserved[2] = 77;
        ASSERT_EQ(PreRender(), PF_Err_NONE);
        ASSERT_GE(requests.size(), 1u);
        const PF_RenderRequest& r = requests[0];
        EXPECT_RECT(r.rect, 0, 0, c.requested, 20) << "width " << c.width << " at " << c.ds.num << "/" << c.ds.den;
        EXPECT_EQ(r.field, PF_Field_FRAME);
        EXPECT_EQ(r.channel_mask, PF_ChannelMask_ARGB);
        EXPECT_EQ(r.preserve_rgb_of_zero_alpha, 0);
        EXPECT_EQ(r.reserved[2], 77);  // the rest is the host's output request
    }
}

TEST_F(PreRenderTest, InputEnlargedByEarlierEffectsIsCheckedOutAgainUpToTheMargin) {
    max_rect = PF_LRect{-20000, -10, 40, 30};  // reaches 20,000 pixels left of the layer
    ASSERT_EQ(PreRender(), PF_Err_NONE);
    EXPECT_EQ(layer_ids, (std::vector<A_long>{1, 2}));
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_RECT(requests[1].rect, -8192, -10, 40, 30);
    EXPECT_EQ(Plan().checkout_id, 2);
    EXPECT_RECT(Plan().in_rect, -8192, -10, 40, 30);
    EXPECT_RECT(Plan().src_rect, -8192, -10, 40, 30);

    World in_world(40 + 8192, 40), out_world(10, 10);
    input = &in_world, output = &out_world;
    ASSERT_EQ(SmartRender(), PF_Err_NONE);
    EXPECT_EQ(pixel_ids, std::vector<A_long>{2});
    EXPECT_EQ(checkin_ids, std::vector<A_long>{2});
}

TEST_F(PreRenderTest, InputThatAlreadyCoversItsExtentIsCheckedOutOnce) {
    const struct {
        PF_LRect max, first;
    } cases[] = {
        {{0, 0, 40, 30}, {0, 0, 40, 30}},
        // The extent is clamped to the margin first; the first result already covers that.
        {{-50000, -50000, 50000, 50000}, {-8192, -8192, 40 + 8192, 30 + 8192}},
        {{-50000, -50000, 50000, 50000}, {-9000, -9000, 9000, 9000}},
    };
    for (const auto& c : cases) {
        layer_ids.clear();
        if (pre_output.pre_render_data) pre_output.delete_pre_render_data_func(pre_output.pre_render_data);
        pre_output.pre_render_data = nullptr;
        max_rect = c.max;
        first_result = c.first;
        ASSERT_EQ(PreRender(), PF_Err_NONE);
        EXPECT_EQ(layer_ids, std::vector<A_long>{1});
        EXPECT_EQ(Plan().checkout_id, 1);
    }
}

TEST_F(PreRenderTest, ExpandRightGrowsTheWholeOutputAndTheResultIsTheRequestCutToIt) {
    defs[mz::kParamExpandRight].u.fs_d.value = 100;
    pre_input.output_request.rect = PF_LRect{-10, 5, 120, 90};
    ASSERT_EQ(PreRender(), PF_Err_NONE);
    EXPECT_RECT(pre_output.max_result_rect, 0, 0, 140, 30);
    EXPECT_RECT(pre_output.result_rect, 0, 5, 120, 30);
    EXPECT_EQ(pre_output.solid, 0);
    EXPECT_EQ(pre_output.flags, 0);
}

TEST_F(PreRenderTest, GpuIsOfferedOnlyForAReadyDeviceOfTheEffect) {
    GpuDevice device;  // a record as device set-up makes it, kernels aside
    const struct {
        const char* name;
        PF_GPU_Framework what_gpu;
        const void* gpu_data;
        int failures;  // failed frames noted before
        bool offered;
    } cases[] = {
        {"ready", PF_GPU_Framework_OPENCL, &device, 0, true},
        {"one failure", PF_GPU_Framework_OPENCL, &device, 1, true},
        {"in the back-off", PF_GPU_Framework_OPENCL, &device, 2, false},
        {"no framework", PF_GPU_Framework_NONE, &device, 0, false},
        {"declined device", PF_GPU_Framework_OPENCL, nullptr, 0, false},
    };
    for (const auto& c : cases) {
        device.failures = 0;
        device.retry_after = 0;
        for (int i = 0; i < c.failures; ++i) NoteGpuResult(&device, false);
        pre_input.what_gpu = c.what_gpu;
        pre_input.gpu_data = c.gpu_data;
        ASSERT_EQ(PreRender(), PF_Err_NONE) << c.name;
        EXPECT_EQ((pre_output.flags & PF_RenderOutputFlag_GPU_RENDER_POSSIBLE) != 0, c.offered) << c.name;
        pre_output.delete_pre_render_data_func(pre_output.pre_render_data);
        pre_output = PF_PreRenderOutput{};
    }
}

TEST_F(PreRenderTest, FailedParameterCheckoutHandsBackTheOthersAndReturnsTheError) {
    fail_param = 10;
    EXPECT_EQ(PreRender(), 321);
    EXPECT_EQ(params_in, (std::vector<PF_ParamIndex>{2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_TRUE(layer_ids.empty());
    EXPECT_EQ(pre_output.pre_render_data, nullptr);
}

TEST_F(PreRenderTest, FailedLayerCheckoutReturnsTheErrorWithoutAPlan) {
    for (A_long id : {1, 2}) {
        layer_ids.clear();
        fail_layer_id = id;
        max_rect = PF_LRect{-100, 0, 40, 30};
        EXPECT_EQ(PreRender(), 654);
        EXPECT_EQ(layer_ids.size(), size_t(id));
        EXPECT_EQ(pre_output.pre_render_data, nullptr);  // a leaked plan shows under the sanitizer
    }
}

// ---------------------------------------------------------------------------------------------
// Smart render on the CPU

using SmartRenderTest = RenderHost;

// The CPU path runs at the widest width the processor runs, or at the narrower one MOZARO_SIMD
// names. The render tests run a second time under MOZARO_SIMD=sse2, the path a processor
// without AVX2 takes; this test makes sure that run is on it.
TEST(PluginCpuWidthTest, IsTheWidestOrTheCapTheEnvironmentSets) {
    const std::optional<std::string> setting = GetEnvironmentUtf8("MOZARO_SIMD");
    const std::optional<SimdWidth> cap = setting ? ParseSimdWidth(*setting) : std::nullopt;
    EXPECT_EQ(ActiveSimdWidth(), cap ? std::min(*cap, WidestSimdWidth()) : WidestSimdWidth())
        << "MOZARO_SIMD=" << setting.value_or("(unset)");
}

TEST_F(SmartRenderTest, WithoutPreRenderDataTheCallIsRefused) {
    smart_input.pre_render_data = nullptr;
    EXPECT_EQ(EffectMain(PF_Cmd_SMART_RENDER, &in, nullptr, nullptr, nullptr, &smart_extra),
              PF_Err_BAD_CALLBACK_PARAM);
    EXPECT_EQ(EffectMain(PF_Cmd_SMART_RENDER_GPU, &in, nullptr, nullptr, nullptr, &smart_extra),
              PF_Err_BAD_CALLBACK_PARAM);
    EXPECT_TRUE(pixel_ids.empty());
}

TEST_F(SmartRenderTest, RepeatsTheLayerAcrossTheExpandedOutput) {
    // Whole-pixel tiles of an opaque layer repeat it exactly: output column x shows layer
    // column x modulo the width. The output world does not say where it lies, so its left
    // edge is the planned one, 3 pixels left of the layer.
    SetLayer(7, 5);
    defs[mz::kParamExpandLeft].u.fs_d.value = 3;  // "Expand Left"
    defs[mz::kParamExpandRight].u.fs_d.value = 4;  // "Expand Right"
    defs[mz::kParamExpandUp].u.fs_d.value = 2;  // "Expand Up"
    ASSERT_EQ(PreRender(), PF_Err_NONE);
    EXPECT_RECT(Plan().out_rect, -3, -2, 11, 5);
    World layer(7, 5), out(14, 7);
    Paint(layer);
    out.Fill(0xCD);
    input = &layer, output = &out;
    ASSERT_EQ(SmartRender(), PF_Err_NONE);
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 14; ++x) {
            const int lx = ((x - 3) % 7 + 7) % 7, ly = ((y - 2) % 5 + 5) % 5;
            ASSERT_EQ(std::memcmp(out.Pixel(x, y), layer.Pixel(lx, ly), 4), 0) << x << ", " << y;
        }
    EXPECT_EQ(pixel_ids, std::vector<A_long>{1});
    EXPECT_EQ(checkin_ids, std::vector<A_long>{1});
}

TEST_F(SmartRenderTest, WorldOriginPlacesTheOutput) {
    SetLayer(7, 5);
    ASSERT_EQ(PreRender(), PF_Err_NONE);
    World layer(7, 5), out(4, 2);
    Paint(layer);
    out.w.origin_x = 2, out.w.origin_y = 3;  // a piece of the layer, not at the plan's corner
    input = &layer, output = &out;
    ASSERT_EQ(SmartRender(), PF_Err_NONE);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            ASSERT_EQ(std::memcmp(out.Pixel(x, y), layer.Pixel(x + 2, y + 3), 4), 0) << x << ", " << y;
}

TEST_F(SmartRenderTest, NothingToRenderClearsTheOutputToTransparentBlack) {
    const struct {
        const char* what;
        bool has_input, input_pixels, deep_output;
    } cases[] = {
        {"no input", false, false, false},
        {"input without pixels", true, false, false},
        {"8-bit input, 16-bit output", true, true, true},
    };
    ASSERT_EQ(PreRender(), PF_Err_NONE);
    for (const auto& c : cases) {
        pixel_ids.clear(), checkin_ids.clear();
        World layer(40, 30), out(40, 30, c.deep_output);
        Paint(layer);
        if (!c.input_pixels) layer.w.data = nullptr;
        out.Fill(0xCD);
        input = c.has_input ? &layer : nullptr;
        output = &out;
        EXPECT_EQ(SmartRender(), PF_Err_NONE) << c.what;
        EXPECT_TRUE(out.AllZero()) << c.what;
        EXPECT_EQ(checkin_ids, std::vector<A_long>(c.has_input ? 1 : 0, 1)) << c.what;
    }
}

TEST_F(SmartRenderTest, NoOutputWorldIsNoErrorAndTheInputGoesBack) {
    ASSERT_EQ(PreRender(), PF_Err_NONE);
    World layer(40, 30);
    input = &layer, output = nullptr;
    EXPECT_EQ(SmartRender(), PF_Err_NONE);
    EXPECT_EQ(checkin_ids, std::vector<A_long>{1});
}

// Every allocation the plug-in makes in pre-render and smart render fails in turn, until a
// render needs no more: each failure is reported as out of memory (or, where the plug-in can do
// without, the render still succeeds), and every parameter and the input always go back.
TEST_F(SmartRenderTest, EachAllocationFailingInTurnLeavesNothingCheckedOut) {
    defs[mz::kParamTileScale].u.fs_d.value = 25;  // mip levels: one more allocation
    World layer(40, 30), out(40, 30);
    Paint(layer);
    input = &layer, output = &out;
    ASSERT_EQ(PreRender(), PF_Err_NONE);  // the worker pool's threads start outside the count
    ASSERT_EQ(SmartRender(), PF_Err_NONE);
    int failures = 0;
    for (long n = 0; n < 1000; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        pre_output.delete_pre_render_data_func(pre_output.pre_render_data);
        pre_output.pre_render_data = nullptr;
        params_out.clear(), params_in.clear(), pixel_ids.clear(), checkin_ids.clear();
        test::FailAllocation(n);
        const PF_Err pre = PreRender();
        const PF_Err render = pre == PF_Err_NONE ? SmartRender() : pre;
        const bool failed = test::AllocationFailed();
        test::FailAllocation(-1);
        EXPECT_EQ(params_in, params_out);
        EXPECT_EQ(checkin_ids, pixel_ids);
        if (!failed) {
            EXPECT_EQ(render, PF_Err_NONE);
            break;
        }
        ++failures;
        EXPECT_TRUE(render == PF_Err_OUT_OF_MEMORY || render == PF_Err_NONE) << render;
    }
    EXPECT_GE(failures, 3);
}

TEST_F(SmartRenderTest, UserAbortCancelsTheRender) {
    ASSERT_EQ(PreRender(), PF_Err_NONE);
    World layer(40, 30), out(40, 30);
    Paint(layer);
    input = &layer, output = &out;
    abort = true;
    EXPECT_EQ(SmartRender(), PF_Interrupt_CANCEL);
    EXPECT_EQ(checkin_ids, std::vector<A_long>{1});
}

// ---------------------------------------------------------------------------------------------
// The older render command

class LegacyRenderTest : public RenderHost {
protected:
    PF_Err Render(World& layer, World& out) {
        std::vector<PF_ParamDef> params_copy(defs, defs + 36);
        params_copy[0].u.ld = layer.w;
        std::vector<PF_ParamDef*> params;
        for (PF_ParamDef& d : params_copy) params.push_back(&d);
        PF_OutData out_data;
        std::memset(&out_data, 0, sizeof out_data);
        return EffectMain(PF_Cmd_RENDER, &in, &out_data, params.data(), &out.w, nullptr);
    }
    static PF_Err Copy(PF_ProgPtr ref, PF_EffectWorld* src, PF_EffectWorld* dst, PF_Rect* src_r, PF_Rect* dst_r) {
        RenderHost& h = Of(ref);
        EXPECT_EQ(src_r, nullptr);
        EXPECT_EQ(dst_r, nullptr);
        static_cast<LegacyRenderTest&>(h).copies.push_back({src->data, dst->data});
        return 33;
    }
    std::vector<std::pair<void*, void*>> copies;
};

TEST_F(LegacyRenderTest, ExpansionAndOuterFeatherHaveNoEffect) {
    SetLayer(9, 6);
    World layer(9, 6), plain(9, 6), expanded(9, 6);
    Paint(layer);
    ASSERT_EQ(Render(layer, plain), PF_Err_NONE);
    defs[mz::kParamExpandLeft].u.fs_d.value = 50;   // "Expand Left"
    defs[mz::kParamExpandRight].u.fs_d.value = 20;   // "Expand Right"
    defs[mz::kParamOuterFeather].u.fs_d.value = 10;  // "Outer Feather"
    ASSERT_EQ(Render(layer, expanded), PF_Err_NONE);
    EXPECT_EQ(plain.bytes, expanded.bytes);
    EXPECT_EQ(plain.bytes, layer.bytes);  // a whole tile on the layer: the layer itself
}

TEST_F(LegacyRenderTest, FormatsTheRendererCannotUseAreCopied) {
    utils.copy = Copy;
    World layer(9, 6), out(9, 6, true), no_pixels(9, 6);
    no_pixels.w.data = nullptr;
    EXPECT_EQ(Render(layer, out), 33);  // 8-bit input, 16-bit output
    EXPECT_EQ(Render(no_pixels, out), 33);
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[0].first, layer.w.data);
    EXPECT_EQ(copies[0].second, out.w.data);
}

TEST_F(LegacyRenderTest, UserAbortCancelsTheRender) {
    SetLayer(9, 6);
    World layer(9, 6), out(9, 6);
    Paint(layer);
    abort = true;
    EXPECT_EQ(Render(layer, out), PF_Interrupt_CANCEL);
}

}  // namespace
}  // namespace mz
