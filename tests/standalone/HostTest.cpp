// Tests of the standalone host, driving the real plug-in library through its entry point.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <set>
#endif

#include "standalone/host/HostDriver.h"
#include "standalone/host/HostError.h"
#include "standalone/host/HostLayer.h"
#include "standalone/host/HostParams.h"
#include "standalone/host/HostPool.h"
#include "standalone/host/HostWorld.h"
#include "standalone/host/PipePacking.h"
#include "plan/ParamIndex.h"
#include "tests/support/ProjectVersion.h"
#include "tests/support/WorldLaidPicture.h"

namespace mz {
namespace {

// Checks a small host that loads an effect library, sends it commands and hands it worlds,
// parameters and suites. Fixture tests begin with a started host and a small picture whose pixels
// all differ; they set controls through the host's parameter store, render, and compare the result
// with pixels worked out from the picture. A second source of evidence is the host's trace, which
// counts callbacks, checkouts and held suites and is cleared where a test needs counts of its own.
// Injected faults make chosen callbacks fail. Later tests use the layer, world, packing and worker
// pieces without the effect.
constexpr int kNearest = 3;
// A value of the tests' own, so that a result equal to it shows the injected error was passed on
// unchanged and not replaced by one of the effect's.
constexpr PF_Err kInjected = 4242;

// Calls f row by row with a pointer to the pixel's four floats. The callback is relied on to write
// all four channels.
Image MakePicture(int w, int h, const std::function<void(int, int, float*)>& f)
{
    Image image;
    image.width = w;
    image.height = h;
    // The sizes are widened before they are multiplied, so the product is not formed in int.
    image.rgba.resize(size_t(w) * size_t(h) * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) f(x, y, image.Pixel(x, y));
    return image;
}

// Opaque, every pixel of a 12 x 6 block different, each channel a multiple of 1/255 so that
// 8 bits hold it exactly.
Image Distinct(int w, int h)
{
    // Red repeats after 12 columns and green after 6 rows, so those two alone tell the pixels of a
    // block apart; blue adds a mix of both coordinates. Pixel (3, 2) has red 10 + 60 = 70, green
    // 15 + 80 = 95 and blue (21 + 26) % 17 * 15 = 195, all over 255.
    return MakePicture(w, h, [](int x, int y, float* p) {
        p[0] = float(10 + 20 * (x % 12)) / 255.0f;
        p[1] = float(15 + 40 * (y % 6)) / 255.0f;
        p[2] = float((x * 7 + y * 13) % 17 * 15) / 255.0f;
        p[3] = 1.0f;
    });
}

// Storing a value in an integer world moves it by at most half a level, which is 1/510 at 8 bits
// and 1/65536 at 16 bits, where the top level is 32768. The 0.51 leaves a little room for float
// rounding; float worlds get only 1e-6.
float Tolerance(int depth) { return depth == 8 ? 0.51f / 255.0f : depth == 16 ? 0.51f / 32768.0f : 1e-6f; }

// Pixels of `got` against `want(x, y)`, all channels; reports the first few differences.
void ExpectPixels(const Image& got, int w, int h, const std::function<const float*(int, int)>& want, float tol)
{
    // A size mismatch ends this helper before any pixel is read, since the loops below run to w
    // and h and would leave a smaller image. The assertion returns from the helper only; the
    // calling test goes on.
    ASSERT_EQ(got.width, w);
    ASSERT_EQ(got.height, h);
    // Counts differing channels, not pixels, and messages stop after five. The comparison below is
    // a negated less-or-equal, so a NaN on either side counts as a difference.
    int reported = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float* g = got.Pixel(x, y);
            // Read completely before the next call of want, so a callback may return the same
            // buffer each time.
            const float* e = want(x, y);
            for (int ch = 0; ch < 4; ++ch)
                if (!(std::fabs(g[ch] - e[ch]) <= tol) && reported++ < 5)
                    ADD_FAILURE() << "pixel (" << x << ", " << y << ") channel " << ch << ": " << g[ch] << " want "
                                  << e[ch];
        }
}

// Call it after the work under test. It reports each problem the host noted and each suite whose
// held count is not back at zero, which catches a missing release as well as one too many.
void ExpectClean(const StandaloneHost& host)
{
    const HostTrace t = host.Trace();
    for (const std::string& p : t.problems) ADD_FAILURE() << "host noticed: " << p;
    for (const auto& [name, n] : t.suites_held) EXPECT_EQ(n, 0) << name;
}

// GoogleTest builds a new fixture for each test, so parameter values, faults and frame cache
// settings do not carry over from one test to another. Within a test they do persist, which is why
// loops over cases reset them.
class HostTest : public ::testing::Test {
protected:
    // Within the 12 x 6 block in which Distinct does not repeat, so a pixel taken from the wrong
    // place shows. Both sizes are even, so half resolution is exactly 4 x 2.
    static constexpr int kW = 8, kH = 4;

    // The order matters: the layer is given before the start, and the popup is set after it,
    // because the store has the effect's controls only once Start has collected them. A failed
    // start is fatal here, and GoogleTest then skips the test body.
    void SetUp() override
    {
        picture_ = Distinct(kW, kH);
        host_.SetLayer({picture_});
        ASSERT_EQ(host_.Start(), PF_Err_NONE);
        // With this sampling choice output pixels are copies of source pixels, so expected values
        // can be read straight from the picture.
        host_.Params().SetPopup(kParamSampling, kNearest);
        // Drops the calls made by Start, so the counts a test reads are those of its own commands.
        host_.ClearTrace();
    }

    // Points into picture_, the fixture's own copy, which stays the reference even when a test
    // gives the host another layer.
    const float* At(int x, int y) const { return picture_.Pixel(x, y); }

    // Constructing the host loads the library and throws HostError if that fails, before SetUp
    // runs.
    StandaloneHost host_{MZ_PLUGIN_PATH};
    Image picture_;
};

// ---------------------------------------------------------------------------------------------
// Loading and registration

TEST(HostLoad, RegistersTheEffectFromItsLibrary)
{
    // The registration can be read straight after construction; no command has been sent to the
    // effect yet.
    StandaloneHost host(MZ_PLUGIN_PATH);
    const PluginRegistration& r = host.Registration();
    EXPECT_EQ(r.name, "Mozaro");
    EXPECT_EQ(r.match_name, "MZRO Mozaro");
    EXPECT_EQ(r.category, "Stylize");
    EXPECT_EQ(r.entry_point, "EffectMain");
    EXPECT_EQ(r.kind, 0x65464B54);
    EXPECT_EQ(r.major_version, 13);
    EXPECT_EQ(r.minor_version, 28);
    EXPECT_EQ(r.reserved_info, 8);
    // Finding the text at position 0, with the search limited to that position, is a prefix test:
    // https passes as well.
    EXPECT_EQ(r.support_url.rfind("http", 0), 0u) << r.support_url;
}

TEST(HostLoad, RefusesWhatIsNotAnEffectPlugin)
{
    // One path names no file at all, the other comes from the build. Both have to end in the same
    // kind of exception.
    for (const char* path : {"/nonexistent/Mozaro.so", MZ_NOT_A_PLUGIN_PATH}) {
        try {
            StandaloneHost host(path);
            // Reached only when the constructor returned, so a load that should have been refused
            // cannot pass unnoticed.
            ADD_FAILURE() << path << " loaded";
        } catch (const HostError& e) {
            // The message has to contain the path, so that a user with several plug-ins can see
            // which one was refused.
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
    }
}

TEST(HostLoad, RenderBeforeSetUpIsTheCallersMistake)
{
    StandaloneHost host(MZ_PLUGIN_PATH);
    // The layer is given, so the set-up is the one step left out. Misuse by the caller is thrown
    // as HostError, while errors from the effect come back in the result's err.
    host.SetLayer({Distinct(4, 4)});
    EXPECT_THROW(host.Render({}), HostError);
}

// ---------------------------------------------------------------------------------------------
// Global commands

TEST_F(HostTest, GlobalSetUpTellsVersionAndCapabilities)
{
    EXPECT_EQ(host_.Version(), mz::test::kProjectHostVersion);
    // The test of the dynamic flags uses the same literal to check that the other bits stay put; a
    // change of the declared flags has to be made in both places.
    EXPECT_EQ(host_.OutFlags(), 0x06008204);
    EXPECT_EQ(host_.OutFlags2(), 0x0A001409);
}

TEST_F(HostTest, CommandsWithoutAHandlerLeaveTheOutDataAlone)
{
    // Together with the ranges below this makes 25 commands, among them -1 and 1000 as numbers at
    // the far ends. A command that is given a handler writing to the out-data must leave this
    // list.
    std::vector<PF_Cmd> commands = {2, 12, 13, 16, 17, 34, 35, 1000, -1};
    for (PF_Cmd c = 5; c <= 10; ++c) commands.push_back(c);
    for (PF_Cmd c = 19; c <= 22; ++c) commands.push_back(c);
    for (PF_Cmd c = 25; c <= 30; ++c) commands.push_back(c);
    for (PF_Cmd cmd : commands) {
        PF_OutData out, before;
        // The out-data is filled with a pattern other than zero, so that even a handler that
        // merely clears a field is caught by the byte comparison.
        std::memset(&out, 0xA5, sizeof out);
        before = out;
        EXPECT_EQ(host_.SendCommand(cmd, out), PF_Err_NONE) << cmd;
        EXPECT_EQ(std::memcmp(&out, &before, sizeof out), 0) << cmd;
    }
    ExpectClean(host_);
}

TEST_F(HostTest, AboutGivesATerminatedText)
{
    std::string text;
    ASSERT_EQ(host_.About(text), PF_Err_NONE);
    EXPECT_FALSE(text.empty());
    // At most 255 characters, which leaves room for the terminator in a message of 256 bytes.
    EXPECT_LT(text.size(), 256u);
    const PF_OutData out = host_.LastOutData();
    EXPECT_EQ(out.return_msg[text.size()], '\0');
}

TEST_F(HostTest, RendersAgainAfterGlobalSetDownAndSetUp)
{
    // The test sends only the global commands again, not the parameter set-up, so the render
    // depends on the parameters kept from the fixture's start.
    ASSERT_EQ(host_.GlobalSetdown(), PF_Err_NONE);
    ASSERT_EQ(host_.GlobalSetup(), PF_Err_NONE);
    const RenderResult r = host_.Render({});
    ASSERT_EQ(r.err, PF_Err_NONE);
    ExpectPixels(r.image, kW, kH, [&](int x, int y) { return At(x, y); }, Tolerance(32));
}

// ---------------------------------------------------------------------------------------------
// Parameter set-up: what the host collects, and refusals

TEST_F(HostTest, CollectsEveryDefinitionWithItsTexts)
{
    // This is the second set-up, after the one in Start. The store has to begin anew for it:
    // adding to the old definitions would give 71 parameters instead of 36.
    ASSERT_EQ(host_.ParamsSetup(), PF_Err_NONE);
    const HostTrace t = host_.Trace();
    const ParamStore& p = host_.Params();
    EXPECT_EQ(t.add_param_calls, 35);
    // An index of -1 asks for the next free place, so the order of the calls alone decides the
    // parameter indices.
    for (PF_ParamIndex i : t.add_param_indices) EXPECT_EQ(i, -1);
    // The 35 added parameters and the layer at index 0, which is there without being added.
    EXPECT_EQ(p.Count(), 36);
    EXPECT_EQ(host_.ReportedParamCount(), 36);
    EXPECT_EQ(p.Type(0), PF_Param_LAYER);
    EXPECT_EQ(p.Type(1), PF_Param_NO_DATA);
    EXPECT_EQ(p.Find("Tiling"), kParamTiling);
    EXPECT_EQ(p.Type(kParamShiftCenter), PF_Param_POINT);
    EXPECT_EQ(p.Find("Loop Duration (sec)"), kParamLoopDuration);
    EXPECT_EQ(p.Find(""), -1);  // group ends have no name
    const std::vector<std::string> items = p.PopupItems(kParamTiling);
    // Fatal, because the lines below index the list up to 13.
    ASSERT_EQ(items.size(), 14u);
    EXPECT_EQ(items[0], "None");
    EXPECT_EQ(items[2], "Repeat");
    EXPECT_EQ(items[13], "Random Rotate");
    // Popup values count from 1 while the item list counts from 0, so the default 3 is items[2],
    // Repeat.
    EXPECT_EQ(p.Def(kParamTiling).u.pd.value, 3);
    EXPECT_EQ(p.CheckboxLabel(kParamLoop), "Seamless loop");
    EXPECT_EQ(t.register_ui_calls, 1);
    EXPECT_EQ(t.ui_info.events, PF_CustomEFlag_EFFECT);
    ExpectClean(host_);
}

// The parameter at index 1 has a replacement: when it is refused, the effect adds a checkbox in
// its place and the set-up goes on. A refusal of the replacement, or of a later parameter such as
// Seam Feather, ends the set-up with the host's error.
TEST_F(HostTest, RefusedAddParamEndsOrDegradesTheSetUp)
{
    struct Case {
        const char* what;
        int index;  // the index the refused parameter would get
        int times;
        PF_Err result;
        // Refused calls count too. One refusal at index 1 gives 35 + 1 = 36 calls, two give 2
        // calls and the end, and a refusal at Seam Feather, the eighth parameter added, gives 8.
        int calls;
        PF_ParamType type_at_1;  // when the set-up succeeds
    };
    const Case cases[] = {
        {"banner row only", 1, 1, PF_Err_NONE, 36, PF_Param_CHECKBOX},
        {"banner row and its stand-in", 1, 2, kInjected, 2, 0},
        {"Seam Feather", kParamSeamFeather, 1, kInjected, 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Faults outlive the case that set them, so they are cleared before the next one is armed.
        host_.Faults().Clear();
        // The fault is keyed on the index the new parameter would get. A refused parameter takes
        // no index, so with times at 2 the replacement meets the same fault.
        host_.Faults().Fail(HostCall::AddParam, kInjected, c.index, c.times);
        host_.ClearTrace();
        EXPECT_EQ(host_.ParamsSetup(), c.result);
        EXPECT_EQ(host_.Trace().add_param_calls, c.calls);
        if (c.result == PF_Err_NONE) {
            EXPECT_EQ(host_.Params().Count(), 36);
            EXPECT_EQ(host_.Params().Type(1), c.type_at_1);
            EXPECT_EQ(host_.Params().Name(1), "Velloran");
        } else {
            EXPECT_EQ(host_.ReportedParamCount(), 0);  // the out-data's num_params was left alone
        }
        ExpectClean(host_);
    }
}

TEST_F(HostTest, RefusedUiRegistrationKeepsTheParameters)
{
    // Two ways for the registration to go wrong: the callback returns an error, or it is not there
    // to be called. Neither may fail the set-up or change the parameter at index 1.
    for (bool removed : {false, true}) {
        host_.Faults().Clear();
        if (removed)
            host_.Faults().Remove(HostCall::RegisterUi);
        else
            host_.Faults().Fail(HostCall::RegisterUi, kInjected);
        EXPECT_EQ(host_.ParamsSetup(), PF_Err_NONE) << removed;
        EXPECT_EQ(host_.Params().Count(), 36);
        EXPECT_EQ(host_.Params().Type(1), PF_Param_NO_DATA);
    }
}

// ---------------------------------------------------------------------------------------------
// Values by name and index

TEST_F(HostTest, SettersTakeNamesAndRejectWhatTheControlsRefuse)
{
    ParamStore& p = host_.Params();
    // Set by name and read back by index, so the name look-up is tested along with the value.
    p.SetFloat("Seam Feather", 20);
    EXPECT_EQ(p.Def(kParamSeamFeather).u.fs_d.value, 20.0);
    p.SetPopup("Tiling", 1);
    EXPECT_EQ(p.Def(kParamTiling).u.pd.value, 1);
    p.SetCheckbox("Loop", true);
    EXPECT_NE(p.Def(kParamLoop).u.bd.value, 0);

    // In order: above the range, below it, not a number; popup values on both sides of the valid 1
    // to 14; two setters used on a control of another type; an infinite coordinate; and a name no
    // control has. Each has to throw.
    const std::vector<std::function<void()>> refused = {
        [&] { p.SetFloat("Seam Feather", 10000.5); },
        [&] { p.SetFloat("Seam Feather", -1); },
        [&] { p.SetFloat("Seam Feather", NAN); },
        [&] { p.SetPopup("Tiling", 15); },
        [&] { p.SetPopup("Tiling", 0); },
        [&] { p.SetFloat("Tiling", 2); },
        [&] { p.SetCheckbox("Seam Feather", true); },
        [&] { p.SetPoint("Shift Center To", INFINITY, 0); },
        [&] { p.SetFloat("No Such Control", 1); },
    };
    for (size_t i = 0; i < refused.size(); ++i) EXPECT_THROW(refused[i](), HostError) << "case " << i;
    // Still the value set at the top, so the refused setters for this control wrote nothing before
    // they threw.
    EXPECT_EQ(p.Def(kParamSeamFeather).u.fs_d.value, 20.0);
    try {
        p.SetFloat(kParamSeamFeather, 20000);
    } catch (const HostError& e) {
        // The message states the control's range, which tells the user what would have been
        // accepted.
        EXPECT_NE(std::string(e.what()).find("0 to 10000"), std::string::npos) << e.what();
    }
}

TEST(HostParams, PointIsKeptInLayerPixelsAndHandedOutAtRenderResolution)
{
    // A store on its own, without host or effect. It already has the layer at index 0, so the
    // point added below becomes index 1.
    ParamStore store;
    PF_ParamDef def{};
    def.param_type = PF_Param_POINT;
    std::strcpy(def.name, "Point");
    // Coordinates are 16.16 fixed point, hence the shift. A definition gives them in percent of
    // the layer, whereas SetPoint and Checkout work in pixels.
    def.u.td.x_value = def.u.td.x_dephault = 50 << 16;  // percent of the layer
    def.u.td.y_value = def.u.td.y_dephault = 25 << 16;
    ASSERT_EQ(store.Add(-1, def), PF_Err_NONE);
    // The odd width shows when rounding happens: taking 500.5 to a whole layer pixel before
    // halving would give 250 or 250.5 and not 250.25.
    const ParamGeometry half{1001, 600, 0.5, 0.5};
    // 50 % of 1001 = 500.5 layer px, 250.25 at half resolution; 25 % of 600 = 150, 75.
    PF_ParamDef out = store.Checkout(1, half);
    EXPECT_EQ(out.u.td.x_value, 16400384);  // 250.25 * 65536
    EXPECT_EQ(out.u.td.y_value, 75 << 16);
    out = store.Checkout(1, {1001, 600, 1, 1});
    EXPECT_EQ(out.u.td.x_value, 32800768);  // 500.5 * 65536
    // Layer pixels, whatever the render resolution: at half resolution (10, -20) is handed out as
    // (5, -10).
    store.SetPoint(1, 10, -20);
    out = store.Checkout(1, half);
    EXPECT_EQ(out.u.td.x_value, 5 << 16);
    // The shift is done on the positive number and the result negated, since shifting a negative
    // value left was undefined before C++20.
    EXPECT_EQ(out.u.td.y_value, -(10 << 16));
}

TEST(HostParams, DefinitionsTheHostCannotShowAreRefused)
{
    // The definition keeps only the pointer to the items. The callers pass string literals, or
    // null for the case without items, so the pointer is good for the whole test.
    auto popup = [](const char* items, int count, int dflt) {
        PF_ParamDef d{};
        d.param_type = PF_Param_POPUP;
        std::strcpy(d.name, "Popup");
        d.u.pd.u.namesptr = items;
        d.u.pd.num_choices = A_short(count);
        d.u.pd.value = d.u.pd.dephault = A_short(dflt);
        return d;
    };
    // lo and hi bound the values the control accepts, slo and shi the part its slider shows. The
    // shown part has to lie within the accepted one.
    auto slider = [](float lo, float hi, float slo, float shi, double dflt) {
        PF_ParamDef d{};
        d.param_type = PF_Param_FLOAT_SLIDER;
        std::strcpy(d.name, "Slider");
        d.u.fs_d.valid_min = lo, d.u.fs_d.valid_max = hi;
        d.u.fs_d.slider_min = slo, d.u.fs_d.slider_max = shi;
        d.u.fs_d.value = dflt, d.u.fs_d.dephault = float(dflt);
        return d;
    };
    PF_ParamDef unterminated = slider(0, 1, 0, 1, 0);
    // Overwrites the whole array, including the terminator that strcpy put there, so a reader that
    // trusts the name to end would run past it.
    std::memset(unterminated.name, 'x', sizeof unterminated.name);
    struct Case {
        const char* what;
        PF_ParamDef def;
        PF_ParamIndex index;
        PF_Err want;
    };
    // In the first case the separator item counts towards the three choices like the others, and a
    // default of 3 is allowed because popup values start at 1.
    const Case cases[] = {
        {"popup as declared", popup("A|(-|B", 3, 3), -1, PF_Err_NONE},
        {"popup with fewer items than its count", popup("A|B", 3, 1), -1, PF_Err_BAD_CALLBACK_PARAM},
        {"popup default past its items", popup("A|B", 2, 3), -1, PF_Err_BAD_CALLBACK_PARAM},
        {"popup without items", popup(nullptr, 2, 1), -1, PF_Err_BAD_CALLBACK_PARAM},
        {"slider as declared", slider(0, 100, 0, 50, 10), -1, PF_Err_NONE},
        {"slider default outside its range", slider(0, 100, 0, 50, 101), -1, PF_Err_BAD_CALLBACK_PARAM},
        {"slider range wider than its valid range", slider(0, 100, -1, 50, 0), -1, PF_Err_BAD_CALLBACK_PARAM},
        {"name without terminator", unterminated, -1, PF_Err_BAD_CALLBACK_PARAM},
        {"index that is not the next", slider(0, 1, 0, 1, 0), 5, PF_Err_INVALID_INDEX},
    };
    for (const Case& c : cases) {
        // A new store for each case, so the next free index is 1 and an explicit index of 5 is out
        // of turn.
        ParamStore store;
        EXPECT_EQ(store.Add(c.index, c.def), c.want) << c.what;
        // A refused definition leaves just the layer; an accepted one makes two.
        EXPECT_EQ(store.Count(), c.want == PF_Err_NONE ? 2 : 1) << c.what;
    }
}

TEST(HostParams, PopupTextsAreTheHostsOwnCopies)
{
    ParamStore store;
    std::string items = "One|Two";
    PF_ParamDef d{};
    d.param_type = PF_Param_POPUP;
    std::strcpy(d.name, "Choice");
    d.u.pd.u.namesptr = items.c_str();
    d.u.pd.num_choices = 2;
    d.u.pd.value = d.u.pd.dephault = 1;
    ASSERT_EQ(store.Add(-1, d), PF_Err_NONE);
    // The definition was given a pointer into this string. A store that had kept the pointer
    // instead of the text would no longer read One and Two here.
    items.assign("Gone|Away");
    EXPECT_STREQ(store.Def(1).u.pd.u.namesptr, "One|Two");
    EXPECT_EQ(store.PopupItems(1), (std::vector<std::string>{"One", "Two"}));
}

// ---------------------------------------------------------------------------------------------
// Parameter UI updates

TEST_F(HostTest, UiUpdatesSwitchOnlyWhatChanged)
{
    // A reference to the host's own store, so it shows the flags as they are after each later
    // update.
    const ParamStore& p = host_.Params();
    // Start already sent the first update: Tile Width, Tile Height and Loop Duration greyed out.
    for (int i : {kParamTileWidth, kParamTileHeight, kParamLoopDuration}) EXPECT_TRUE(p.Def(i).ui_flags & PF_PUI_DISABLED) << i;
    EXPECT_FALSE(p.Def(kParamTileScale).ui_flags & PF_PUI_DISABLED);
    // Nothing has changed since the first update, so the effect has to compare with the present
    // flags and send no call.
    ASSERT_EQ(host_.UpdateParamsUI(), PF_Err_NONE);
    EXPECT_TRUE(host_.Trace().ui_updates.empty());

    struct Step {
        const char* what;
        std::function<void(ParamStore&)> change;
        std::vector<int> calls;  // indices, in order
    };
    // The steps build on each other: each starts from the flags the one before left. Turning
    // uniform scaling off swaps Tile Scale against the width and height, three changes. Tiling
    // None changes five controls, and the separator item after it changes the same five again.
    const Step steps[] = {
        {"uniform scaling off", [](ParamStore& s) { s.SetCheckbox(kParamUniformScaling, false); }, {kParamTileScale, kParamTileWidth, kParamTileHeight}},
        {"tiling None", [](ParamStore& s) { s.SetPopup(kParamTiling, 1); }, {kParamRepeat, kParamSpacingX, 19, 20, kParamBrickDirection}},
        {"a separator item", [](ParamStore& s) { s.SetPopup(kParamTiling, 7); }, {kParamRepeat, kParamSpacingX, 19, 20, kParamBrickDirection}},
        {"loop on", [](ParamStore& s) { s.SetCheckbox(kParamLoop, true); }, {kParamLoopDuration}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change(host_.Params());
        // Cleared for each step, so the list below holds the calls of a single update.
        host_.ClearTrace();
        ASSERT_EQ(host_.UpdateParamsUI(), PF_Err_NONE);
        std::vector<int> got;
        for (const UiUpdateRecord& u : host_.Trace().ui_updates) got.push_back(u.index);
        // Compares the whole sequence, so an extra call, a repeated one or another order fails as
        // well.
        EXPECT_EQ(got, step.calls);
    }
    EXPECT_FALSE(p.Def(kParamLoopDuration).ui_flags & PF_PUI_DISABLED);
    EXPECT_TRUE(p.Def(kParamTileScale).ui_flags & PF_PUI_DISABLED);
    ExpectClean(host_);
}

TEST_F(HostTest, RefusedUiUpdateLeavesThatControlAlone)
{
    host_.Params().SetCheckbox(kParamUniformScaling, false);
    // Only the call for Tile Width is refused, and only once. The update still has to succeed and
    // to go on to the controls after it.
    host_.Faults().Fail(HostCall::UpdateParamUi, kInjected, kParamTileWidth, 1);
    ASSERT_EQ(host_.UpdateParamsUI(), PF_Err_NONE);
    const ParamStore& p = host_.Params();
    EXPECT_TRUE(p.Def(kParamTileWidth).ui_flags & PF_PUI_DISABLED);  // still as before
    EXPECT_FALSE(p.Def(kParamTileHeight).ui_flags & PF_PUI_DISABLED);
    EXPECT_TRUE(p.Def(kParamTileScale).ui_flags & PF_PUI_DISABLED);
}

TEST_F(HostTest, WithoutTheParamUtilsSuiteNothingIsGreyedOut)
{
    for (bool whole_basic_suite : {false, true}) {
        host_.Faults().Clear();
        if (whole_basic_suite)
            host_.Faults().WithdrawBasicSuite();
        else
            host_.Faults().WithdrawSuite(kPFParamUtilsSuite);
        host_.Params().SetCheckbox(kParamUniformScaling, !host_.Params().Def(kParamUniformScaling).u.bd.value);
        host_.ClearTrace();
        EXPECT_EQ(host_.UpdateParamsUI(), PF_Err_NONE);
        const HostTrace t = host_.Trace();
        EXPECT_EQ(t.update_param_ui_calls, 0);
        // With one suite withdrawn the effect still asks for it, and the host notes one refusal.
        // With the whole basic suite gone there is nothing to ask through, so no refusal is
        // counted.
        EXPECT_EQ(t.suite_refusals, whole_basic_suite ? 0 : 1);
    }
    ExpectClean(host_);
}

// ---------------------------------------------------------------------------------------------
// Rendering: rectangles, resolution, checkouts

TEST_F(HostTest, DefaultControlsGiveTheLayerBackAtEveryDepth)
{
    // The two render commands are run over the three depths, six renders in all. With the default
    // controls the result has to be the layer itself, at its own origin, within what the depth can
    // hold.
    for (bool legacy : {false, true})
        for (int depth : {8, 16, 32}) {
            SCOPED_TRACE(testing::Message() << (legacy ? "legacy " : "smart ") << depth);
            RenderSettings s;
            s.depth = depth;
            s.legacy = legacy;
            const RenderResult r = host_.Render(s);
            ASSERT_EQ(r.err, PF_Err_NONE);
            EXPECT_EQ(r.origin_x, 0);
            EXPECT_EQ(r.origin_y, 0);
            ExpectPixels(r.image, kW, kH, [&](int x, int y) { return At(x, y); }, Tolerance(depth));
        }
    ExpectClean(host_);
}

TEST_F(HostTest, SmartRenderChecksOutOnceAtTheFramesTime)
{
    RenderSettings s;
    // Frame 12 at 24 frames a second is half a second: time 12000 on a scale of 24000, with 1000
    // units to a frame.
    s.time = FrameTime::Frame(12, 24);
    ASSERT_EQ(host_.Render(s).err, PF_Err_NONE);
    const HostTrace t = host_.Trace();
    const std::vector<PF_Cmd> order = {PF_Cmd_QUERY_DYNAMIC_FLAGS, PF_Cmd_SMART_PRE_RENDER, PF_Cmd_SMART_RENDER};
    // The whole list is compared, so a further command sent for an ordinary frame would fail the
    // test.
    EXPECT_EQ(t.commands, order);
    // Without a single checkout the loop below would pass without testing anything.
    ASSERT_FALSE(t.param_checkouts.empty());
    for (const ParamCheckoutRecord& c : t.param_checkouts) {
        EXPECT_EQ(c.time, 12000) << c.index;
        EXPECT_EQ(c.time_step, 1000);
        EXPECT_EQ(c.time_scale, 24000u);
    }
    // Each parameter checked out has to be given back within the same render.
    EXPECT_EQ(t.checkout_param_calls, t.checkin_param_calls);
    ASSERT_EQ(t.layer_checkouts.size(), 1u);
    const LayerCheckoutRecord& l = t.layer_checkouts[0];
    // The id is chosen in the pre-render command; the render command then names the same id to get
    // the pixels, as the pixel lists below show.
    EXPECT_EQ(l.checkout_id, 1);
    EXPECT_EQ(l.time, 12000);
    EXPECT_EQ(l.request.rect.right, kW);
    EXPECT_EQ(l.request.rect.bottom, kH);
    EXPECT_EQ(t.pixel_checkouts, std::vector<A_long>{1});
    EXPECT_EQ(t.pixel_checkins, std::vector<A_long>{1});
    EXPECT_EQ(t.pre_render_data_freed, 1);
    ExpectClean(host_);
}

TEST(HostRender, LayerIsRequestedAtTheRenderResolution)
{
    StandaloneHost host(MZ_PLUGIN_PATH);
    host.SetLayer({Distinct(1001, 7)});
    ASSERT_EQ(host.Start(), PF_Err_NONE);
    RenderSettings s;
    // A factor of 2 means half resolution. Both layer sizes are odd, so rounding down would lose
    // the last column and row.
    s.downsample_x = s.downsample_y = 2;
    s.depth = 8;
    const RenderResult r = host.Render(s);
    ASSERT_EQ(r.err, PF_Err_NONE);
    const HostTrace t = host.Trace();
    ASSERT_FALSE(t.layer_checkouts.empty());
    const PF_LRect want{0, 0, 501, 4};  // ceil(1001 / 2), ceil(7 / 2)
    const PF_LRect& got = t.layer_checkouts[0].request.rect;
    // The rectangles are plain structs without a comparison of their own, so their edges are
    // compared as vectors.
    EXPECT_EQ(std::vector<A_long>({got.left, got.top, got.right, got.bottom}),
              std::vector<A_long>({want.left, want.top, want.right, want.bottom}));
    EXPECT_EQ(r.image.width, 501);
    EXPECT_EQ(r.image.height, 4);
    ExpectClean(host);
}

// With the tile's centre moved, the lattice moves by the same amount in render pixels: the
// host must turn the layer pixels it keeps into render pixels.
TEST(HostRender, PointReachesTheEffectAtTheRenderResolution)
{
    constexpr int W = 16, H = 8;
    // Constant over 2 x 2 blocks, so that half resolution is the same pattern at half size.
    const Image full = MakePicture(W, H, [](int x, int y, float* p) {
        // The eight block columns give red 0 to 7 over 7 and the four block rows give green 0 to 3
        // over 3, so each block has its own colour.
        p[0] = float(x / 2) / 7.0f, p[1] = float(y / 2) / 3.0f, p[2] = 0.5f, p[3] = 1.0f;
    });
    StandaloneHost host(MZ_PLUGIN_PATH);
    host.SetLayer({full});
    ASSERT_EQ(host.Start(), PF_Err_NONE);
    host.Params().SetPopup(kParamSampling, kNearest);
    // The tile's centre 4 layer px left of the layer's centre (8, 4): the source column under
    // output column x is x + 4 at full resolution, x + 2 at half.
    host.Params().SetPoint("Shift Center To", 4, 4);
    for (int f : {1, 2}) {
        SCOPED_TRACE(f);
        RenderSettings s;
        s.downsample_x = s.downsample_y = f;
        const RenderResult r = host.Render(s);
        ASSERT_EQ(r.err, PF_Err_NONE);
        const int w = W / f, h = H / f;
        // Buffer for the expected pixel, refilled on each call; the comparison is done with it
        // before it asks for the next.
        float want[4];
        ExpectPixels(r.image, w, h, [&](int x, int y) {
            // The source column wraps at the width. At full resolution x = 14 reads (14 + 4) % 16
            // = 2. The same place at half resolution is x = 7, which reads (7 + 2) % 8 = 1, and
            // times 2 that is column 2 again.
            const float* p = full.Pixel(((x + 4 / f) % w) * f, y * f);
            std::copy(p, p + 4, want);
            return want;
        }, 1e-6f);
    }
    ExpectClean(host);
}

TEST_F(HostTest, ExpansionGrowsTheOutputWorldWithWrappedCopies)
{
    struct Case {
        int factor;
        double left, right;  // full-resolution px
        int grow_l, grow_r;  // render px
    };
    // Growth is rounded up to whole render pixels: at factor 2, 3 px on the left become 1.5 and so
    // 2, and 4 px on the right become 2.
    const Case cases[] = {{1, 0, 5, 0, 5}, {1, 3, 0, 3, 0}, {2, 3, 4, 2, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "factor " << c.factor << " left " << c.left << " right " << c.right);
        // Both sides are set in each case, so that no growth is left from the case before.
        host_.Params().SetFloat(kParamExpandLeft, c.left);
        host_.Params().SetFloat(kParamExpandRight, c.right);
        RenderSettings s;
        s.downsample_x = s.downsample_y = c.factor;
        const RenderResult r = host_.Render(s);
        ASSERT_EQ(r.err, PF_Err_NONE);
        const int lw = kW / c.factor, lh = kH / c.factor;
        EXPECT_EQ(r.origin_x, -c.grow_l);
        EXPECT_EQ(r.result_rect.left, -c.grow_l);
        EXPECT_EQ(r.result_rect.right, lw + c.grow_r);
        EXPECT_EQ(r.max_result_rect.right, lw + c.grow_r);
        if (c.factor != 1) continue;  // the pixels of the lattice at full resolution
        // The second addition of kW is needed because % keeps the sign in C++. With 3 columns
        // grown on the left, x = 0 gives -3 % 8 = -3, and -3 + 8 = 5, the wrapped source column.
        ExpectPixels(r.image, lw + c.grow_l + c.grow_r, lh, [&](int x, int y) {
            return At(((x - c.grow_l) % kW + kW) % kW, y);
        }, 1e-6f);
    }
    ExpectClean(host_);
}

TEST_F(HostTest, ResultIsTheRequestCutToTheOutput)
{
    host_.Params().SetFloat(kParamExpandRight, 4);
    RenderSettings s;
    // The output covers columns 0 to 12 and rows 0 to 4. The request lies inside it except at the
    // bottom, where 30 is cut to 4, which leaves 8 x 3 pixels.
    s.request = PF_LRect{2, 1, 10, 30};
    const RenderResult r = host_.Render(s);
    ASSERT_EQ(r.err, PF_Err_NONE);
    EXPECT_EQ(r.result_rect.left, 2);
    EXPECT_EQ(r.result_rect.top, 1);
    EXPECT_EQ(r.result_rect.right, 10);
    EXPECT_EQ(r.result_rect.bottom, kH);
    // The largest possible result does not depend on the request: the layer's 8 columns and the 4
    // added ones.
    EXPECT_EQ(r.max_result_rect.right, kW + 4);
    EXPECT_EQ(r.origin_x, 2);
    // The request starts at (2, 1), so image column 6 is output column 8, the first wrapped one,
    // and shows source column 0.
    ExpectPixels(r.image, 8, kH - 1, [&](int x, int y) { return At((x + 2) % kW, y + 1); }, 1e-6f);
    ExpectClean(host_);
}

TEST_F(HostTest, WorldsWithoutOriginsArePlacedByThePlan)
{
    host_.Params().SetFloat(kParamExpandLeft, 2);
    RenderSettings s;
    // The worlds say they start at 0, although the output starts at -2. The effect has to place
    // them by the rectangles from its pre-render. Image column 0 then still shows source column (0
    // + 8 - 2) % 8 = 6.
    s.zero_world_origins = true;
    const RenderResult r = host_.Render(s);
    ASSERT_EQ(r.err, PF_Err_NONE);
    EXPECT_EQ(r.origin_x, -2);
    ExpectPixels(r.image, kW + 2, kH, [&](int x, int y) { return At((x + kW - 2) % kW, y); }, 1e-6f);
}

// An earlier effect made the layer larger than itself: 20000 px more on the left.
TEST(HostRender, EnlargedInputIsCheckedOutAgainUpToTheMargin)
{
    constexpr int W = 8, H = 2, kMore = 20000;
    LayerInput in;
    // The picture is 20008 px wide and the layer 8. The origin of -20000 puts the surplus to the
    // left of the layer.
    in.picture = Distinct(W + kMore, H);
    in.width = W;
    in.height = H;
    in.origin_x = -kMore;
    StandaloneHost host(MZ_PLUGIN_PATH);
    host.SetLayer(in);
    ASSERT_EQ(host.Start(), PF_Err_NONE);
    host.Params().SetPopup(kParamSampling, kNearest);
    RenderSettings s;
    s.depth = 8;
    const RenderResult r = host.Render(s);
    ASSERT_EQ(r.err, PF_Err_NONE);
    const HostTrace t = host.Trace();
    ASSERT_EQ(t.layer_checkouts.size(), 2u);
    // The first checkout is how the effect learns that more pixels exist than the layer's own size
    // tells. It then checks the layer out a second time, under a new id, reaching no further left
    // than -8192.
    EXPECT_EQ(t.layer_checkouts[0].result.max_result_rect.left, -kMore);
    EXPECT_EQ(t.layer_checkouts[1].checkout_id, 2);
    EXPECT_EQ(t.layer_checkouts[1].request.rect.left, -8192);
    // Only the second checkout's pixels are fetched; those of the first are never asked for.
    EXPECT_EQ(t.pixel_checkouts, std::vector<A_long>{2});
    EXPECT_EQ(r.result_rect.left, -8192);
    EXPECT_EQ(r.result_rect.right, W);
    // Fatal before the pixel access below, which relies on the row having this width.
    ASSERT_EQ(r.image.width, 8192 + W);
    // The whole enlarged source is the tile: picture column kMore - 8192 + x.
    const float* got = r.image.Pixel(0, 1);
    const float* want = in.picture.Pixel(kMore - 8192, 1);
    for (int ch = 0; ch < 4; ++ch) EXPECT_NEAR(got[ch], want[ch], Tolerance(8));
    ExpectClean(host);
}

TEST(HostRender, LegacyRenderKeepsTheInputBufferAndItsOrigin)
{
    constexpr int W = 8, H = 3, kMore = 3;
    LayerInput in;
    in.picture = Distinct(W + kMore, H);
    in.width = W;
    in.height = H;
    in.origin_x = -kMore;
    StandaloneHost host(MZ_PLUGIN_PATH);
    host.SetLayer(in);
    ASSERT_EQ(host.Start(), PF_Err_NONE);
    host.Params().SetPopup(kParamSampling, kNearest);
    host.Params().SetFloat(kParamExpandRight, 10);  // cannot grow the older command's output
    RenderSettings s;
    s.legacy = true;
    const RenderResult r = host.Render(s);
    ASSERT_EQ(r.err, PF_Err_NONE);
    // The output has the place and size of the input buffer, with the 3 surplus columns on the
    // left and none of the 10 asked for on the right.
    EXPECT_EQ(r.origin_x, -kMore);
    ExpectPixels(r.image, W + kMore, H, [&](int x, int y) { return in.picture.Pixel(x, y); }, 1e-6f);
    ExpectClean(host);
}

TEST_F(HostTest, MixedDepthsClearTheSmartOutputAndCopyInTheOlderCommand)
{
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "smart");
        RenderSettings s;
        s.depth = 16;
        // The layer's world has 8 bits a channel and the output 16, which the effect does not
        // convert itself. The smart render leaves transparent black, while the older command has
        // the host's copy callback do the work, once.
        s.input_depth = 8;
        s.legacy = legacy;
        host_.ClearTrace();
        const RenderResult r = host_.Render(s);
        ASSERT_EQ(r.err, PF_Err_NONE);
        static const float kClear[4] = {0, 0, 0, 0};
        if (legacy) {
            EXPECT_EQ(host_.Trace().copy_calls, 1);
            // The picture's values are exact at 8 bits, so only the storing at 16 bits adds an
            // error, and the finer tolerance holds.
            ExpectPixels(r.image, kW, kH, [&](int x, int y) { return At(x, y); }, Tolerance(16));
        } else {
            // The tolerance is zero, because cleared pixels have to be exactly zero in all four
            // channels.
            ExpectPixels(r.image, kW, kH, [&](int, int) { return kClear; }, 0.0f);
        }
        ExpectClean(host_);  // the row padding of both worlds is untouched
    }
}

// Host calls failing during a render: the render reports the failure or, where the row bytes
// settle the pixel format, renders the right pixels (a float world read as integers gives NaN
// and zero alpha); nothing stays checked out.
TEST(HostRender, FailingHostCallsGiveAnErrorOrTheRightPixelsAndLeaveNothingCheckedOut)
{
    constexpr int W = 8, H = 4, kMore = 20;
    // The two cases at 32 bits differ only in their rows: 8 pixels of 16 bytes take 128 bytes,
    // which shows the format, but 32 bytes of padding make it 160, and then the failed format
    // query has to be reported.
    const struct {
        const char* what;
        HostCall call;
        // What the fault is matched against: for layer pixels the checkout id, where 2 exists only
        // for an enlarged layer.
        int key;
        int depth;
        int row_padding;
        bool enlarged;  // earlier effects made the layer wider: a second checkout
        PF_Err err;
    } cases[] = {
        {"pixel format at 32 bits, padded rows", HostCall::GetPixelFormat, kAnyKey, 32, 32, false, kInjected},
        {"pixel format at 32 bits, rows of 16 bytes a pixel", HostCall::GetPixelFormat, kAnyKey, 32, 0, false,
         PF_Err_NONE},
        {"pixel format at 16 bits", HostCall::GetPixelFormat, kAnyKey, 16, 32, false, PF_Err_NONE},
        {"pixel format at 8 bits", HostCall::GetPixelFormat, kAnyKey, 8, 32, false, PF_Err_NONE},
        {"output checkout", HostCall::CheckoutOutput, kAnyKey, 32, 32, false, kInjected},
        {"layer pixels", HostCall::CheckoutLayerPixels, 1, 8, 32, false, kInjected},
        {"layer pixels of the second layer", HostCall::CheckoutLayerPixels, 2, 8, 32, true, kInjected},
        {"output checkout, second layer", HostCall::CheckoutOutput, kAnyKey, 8, 32, true, kInjected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LayerInput in;
        in.picture = Distinct(c.enlarged ? W + kMore : W, H);
        in.width = W;
        // The surplus columns lie left of the layer, so that the layer itself still starts at 0.
        in.origin_x = c.enlarged ? -kMore : 0;
        StandaloneHost host(MZ_PLUGIN_PATH);
        host.SetLayer(in);
        ASSERT_EQ(host.Start(), PF_Err_NONE);
        host.Params().SetPopup(kParamSampling, kNearest);
        host.Faults().Fail(c.call, kInjected, c.key);
        RenderSettings s;
        s.depth = c.depth;
        s.row_padding = c.row_padding;
        const RenderResult r = host.Render(s);
        EXPECT_EQ(r.err, c.err);
        const HostTrace t = host.Trace();
        // Compares the ids in order, so whatever was checked out before the failure has to be
        // checked in again, also when the render ends with an error.
        EXPECT_EQ(t.pixel_checkins, t.pixel_checkouts);
        if (c.err == PF_Err_NONE) {
            const int ox = c.enlarged ? kMore : 0;
            ExpectPixels(r.image, W, H, [&](int x, int y) { return in.picture.Pixel(x + ox, y); }, Tolerance(c.depth));
        }
        ExpectClean(host);
    }
}

TEST(HostRender, LayerWithoutPixelsGivesAnEmptyOutput)
{
    StandaloneHost host(MZ_PLUGIN_PATH);
    LayerInput in;
    in.width = 6;
    in.height = 4;  // a layer with no picture at all
    // The layer has a size but no samples. Both commands have to treat this as an empty result and
    // not as an error.
    host.SetLayer(in);
    ASSERT_EQ(host.Start(), PF_Err_NONE);
    for (bool legacy : {false, true}) {
        RenderSettings s;
        s.legacy = legacy;
        const RenderResult r = host.Render(s);
        EXPECT_EQ(r.err, PF_Err_NONE) << legacy;
        // The product is zero if either side is, so the form the empty image takes is left open.
        EXPECT_EQ(r.image.width * r.image.height, 0) << legacy;
    }
    ExpectClean(host);
}

TEST_F(HostTest, WithoutTheWorldSuiteTheDeepFlagTellsTheDepth)
{
    host_.Faults().WithdrawSuite(kPFWorldSuite);
    // The flag has two states and can tell 8 from 16 bits only, so 32 is left out here.
    for (int depth : {8, 16}) {
        RenderSettings s;
        s.depth = depth;
        const RenderResult r = host_.Render(s);
        ASSERT_EQ(r.err, PF_Err_NONE);
        ExpectPixels(r.image, kW, kH, [&](int x, int y) { return At(x, y); }, Tolerance(depth));
    }
    // Shows that the effect did ask for the suite and was refused; otherwise the test would say
    // nothing about the fallback.
    EXPECT_GT(host_.Trace().suite_refusals, 0);
    ExpectClean(host_);
}

// ---------------------------------------------------------------------------------------------
// Rendering: failures

TEST_F(HostTest, FailingCallbacksEndTheRenderWithTheirError)
{
    struct Case {
        const char* what;
        HostCall call;
        // Matched by kind of call: the parameter's index for a parameter, the checkout id for a
        // layer, and any key for the output.
        int key;
    };
    const Case cases[] = {
        {"parameter checkout", HostCall::CheckoutParam, kParamTileScale},
        {"first layer checkout", HostCall::CheckoutLayer, 1},
        {"layer pixels", HostCall::CheckoutLayerPixels, 1},
        {"output", HostCall::CheckoutOutput, kAnyKey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host_.Faults().Clear();
        host_.Faults().Fail(c.call, kInjected, c.key);
        host_.ClearTrace();
        // The effect has to hand the host's own error on, not one of its making.
        EXPECT_EQ(host_.Render({}).err, kInjected);
        const HostTrace t = host_.Trace();
        // Parameters checked out on the way to the failure have to be given back, whichever
        // callback it was that failed.
        EXPECT_EQ(t.param_checkouts.size(), size_t(t.checkin_param_calls));
        ExpectClean(host_);
    }
}

TEST_F(HostTest, DynamicFlagsFollowTheScrollSpeed)
{
    struct Case {
        double x, y;
        bool varies;
    };
    // The last case repeats the first after two that vary, so the flag has to be taken back and
    // not only set. A speed of 0.001 is enough to set it, and a negative one on the other axis
    // too.
    const Case cases[] = {{0, 0, false}, {0.001, 0, true}, {0, -3, true}, {0, 0, false}};
    for (const Case& c : cases) {
        host_.Params().SetFloat(kParamScrollX, c.x);
        host_.Params().SetFloat(kParamScrollY, c.y);
        const RenderResult r = host_.Render({});
        ASSERT_EQ(r.err, PF_Err_NONE);
        EXPECT_EQ(r.varies_over_time, c.varies) << c.x << ", " << c.y;
        // The remaining flags have to stay as the global set-up declared them.
        EXPECT_EQ(host_.OutFlags() & ~PF_OutFlag_NON_PARAM_VARY, 0x06008204 & ~PF_OutFlag_NON_PARAM_VARY);
    }
    // SetFloat throws on a NaN, so the value is forced past its checks. A NaN compares unequal to
    // zero, so a plain test for not zero would set the flag here.
    host_.Params().ForceFloat(kParamScrollX, NAN);
    ASSERT_EQ(host_.QueryDynamicFlags({}), PF_Err_NONE);
    EXPECT_FALSE(host_.OutFlags() & PF_OutFlag_NON_PARAM_VARY);
}

TEST_F(HostTest, RefusedScrollSpeedYIsReportedAfterXWentBack)
{
    host_.Params().SetFloat(kParamScrollX, 5);
    // Sets the flag for a varying frame first, so that the later query would have something to
    // take back.
    ASSERT_EQ(host_.QueryDynamicFlags({}), PF_Err_NONE);
    const PF_OutFlags before = host_.OutFlags();
    host_.Faults().Fail(HostCall::CheckoutParam, kInjected, kParamScrollY);
    host_.Params().SetFloat(kParamScrollX, 0);
    host_.ClearTrace();
    EXPECT_EQ(host_.QueryDynamicFlags({}), kInjected);
    // The X speed is already 0 by now, but without Y the answer is not known, so the flags have to
    // stay as they were.
    EXPECT_EQ(host_.OutFlags(), before);
    // One check-in, for X. The refused Y was never handed out and must not be given back.
    EXPECT_EQ(host_.Trace().checkin_param_calls, 1);
    ExpectClean(host_);  // nothing left checked out
}

// The host's own conversion of a large world looks at the stop request every so many rows; a
// small world is converted whole.
TEST(HostWorldTest, ConversionStopsOnRequestBetweenRows)
{
    // The request stands before the conversion begins, so the result depends only on whether the
    // conversion comes to a check.
    std::atomic<bool> stop{true};
    for (int height : {kStopCheckRows, 3 * kStopCheckRows}) {
        HostWorld world(5, height, 8, 0, 0);
        world.Fill(0x80);
        const Image image = world.ToImage(&stop);
        // A world of kStopCheckRows rows is finished in spite of the request. One three times as
        // high is given up, and that shows as an image without samples, not as a partly filled
        // one.
        if (height <= kStopCheckRows) {
            EXPECT_EQ(image.height, height);
        } else {
            EXPECT_TRUE(image.rgba.empty()) << height;
        }
        // Without a stop flag to look at, the conversion runs to the end at either height.
        EXPECT_EQ(world.ToImage().height, height);
    }
}

TEST_F(HostTest, StopRequestCancelsTheRender)
{
    host_.RequestAbort(true);
    const RenderResult r = host_.Render({});
    EXPECT_EQ(r.err, PF_Interrupt_CANCEL);
    // The result could have come from the host alone; the count shows that the stop request was
    // asked for during the render.
    EXPECT_GT(host_.Trace().abort_checks, 0);
    // The request stays in force until it is withdrawn, and the next render would be cancelled
    // too.
    host_.RequestAbort(false);
    EXPECT_EQ(host_.Render({}).err, PF_Err_NONE);
    ExpectClean(host_);
}

TEST_F(HostTest, DepthsTheEffectDidNotDeclareAreNotSent)
{
    RenderSettings s;
    s.depth = 12;
    EXPECT_THROW(host_.Render(s), HostError);
    // Back to a declared depth, so that the factor of 0 is the only thing left to refuse.
    s.depth = 8;
    s.downsample_x = 0;
    EXPECT_THROW(host_.Render(s), HostError);
}

// Renders of one instance on several threads at once, as a host with threaded rendering does.
TEST_F(HostTest, ConcurrentRendersOnOneInstanceMatchSerialOnes)
{
    for (bool cache : {false, true}) {
    SCOPED_TRACE(cache ? "frame cache" : "fresh worlds");
    host_.SetFrameCache(cache);
    host_.Params().SetFloat(kParamExpandRight, 3);
    std::vector<RenderSettings> settings(4);
    for (size_t i = 0; i < settings.size(); ++i) {
        // The four settings pair both depths with both resolutions: 32 and 8 bits at full size,
        // then 32 and 8 bits at half. Renders running together therefore need worlds of different
        // sizes and formats.
        settings[i].depth = i % 2 ? 8 : 32;
        settings[i].downsample_x = settings[i].downsample_y = 1 + int(i / 2);
    }
    // The parallel results get their places up front. Each thread writes to its own element, and
    // the vector never grows while they run.
    std::vector<RenderResult> serial, parallel(settings.size());
    for (const RenderSettings& s : settings) serial.push_back(host_.Render(s));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < settings.size(); ++i)
        threads.emplace_back([&, i] { parallel[i] = host_.Render(settings[i]); });
    // The results are read only after all threads have ended. The controls were set before the
    // first one started and are not touched in between.
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < settings.size(); ++i) {
        ASSERT_EQ(parallel[i].err, PF_Err_NONE);
        // Exact equality, since the same settings have to give the same samples however the
        // renders interleave.
        EXPECT_EQ(parallel[i].image.rgba, serial[i].image.rgba) << i;
    }
    }
    ExpectClean(host_);
}

// Frames rendered with the worlds kept between them come out as with fresh worlds, and each
// picture the layer is given is converted once, however many frames render over it.
TEST_F(HostTest, TheFrameCacheGivesTheSamePixelsAndConvertsEachPictureOnce)
{
    host_.Params().SetFloat(kParamExpandRight, 3);
    const Image other = MakePicture(kW, kH, [](int x, int y, float* p) {
        p[0] = float(x) / kW, p[1] = float(y) / kH, p[2] = 0.5f, p[3] = float(x + y) / (kW + kH);
    });
    const Image small = Distinct(kW / 2, kH);
    // The layer for each frame; null: the one before stays.
    const std::vector<const Image*> layers = {&picture_, nullptr, nullptr, &other, nullptr, &picture_, &small, nullptr};
    for (int depth : {8, 16, 32}) {
        SCOPED_TRACE(depth);
        RenderSettings s;
        s.depth = depth;
        // Indexed by the cache setting: 0 for worlds made anew, 1 for kept ones.
        std::vector<PictureSamples> frames[2];
        int conversions[2] = {0, 0};
        for (bool cache : {false, true}) {
            host_.SetFrameCache(cache);
            host_.ClearTrace();
            for (size_t f = 0; f < layers.size(); ++f) {
                if (layers[f]) host_.SetLayer({*layers[f]});
                s.time = FrameTime::Frame(long(f), 30);
                const RenderResult r = host_.Render(s);
                ASSERT_EQ(r.err, PF_Err_NONE);
                frames[cache].push_back(r.image.rgba);
            }
            conversions[cache] = host_.Trace().layer_conversions;
            ExpectClean(host_);
        }
        for (size_t f = 0; f < layers.size(); ++f) EXPECT_EQ(frames[1][f], frames[0][f]) << "frame " << f;
        // Without the cache each of the eight frames converts its layer, even where the picture
        // stayed the same.
        EXPECT_EQ(conversions[0], int(layers.size()));
        // With it there is one conversion for each picture given, four here: a null entry converts
        // to false and is not counted.
        EXPECT_EQ(conversions[1], int(std::count_if(layers.begin(), layers.end(), [](const Image* l) { return l; })));
    }
    host_.SetFrameCache(false);
    host_.SetLayer({picture_});
}

// A layer picture laid out as the layer worlds hold pixels renders as the float picture of the
// same levels: at the layout's depth, where the picture's rows are the world, and at the others,
// downsampled, through the older render, with and without kept worlds; with kept worlds each
// picture is laid out once.
TEST_F(HostTest, ALayerInWorldLayoutRendersAsTheFloatPictureOfItsLevels)
{
    host_.Params().SetFloat(kParamExpandRight, 3);
    const Image translucent = MakePicture(kW, kH, [](int x, int y, float* p) {
        // The alpha runs from 1/12 to 11/12, so no pixel is fully transparent or fully opaque.
        p[0] = float(x) / kW, p[1] = float(y) / kH, p[2] = 0.3f, p[3] = float(x + y + 1) / (kW + kH);
    });
    for (int layout_depth : {8, 16}) {
        // The picture's levels at that depth, as float and laid out.
        Image floats;
        // Yields two things from one rounding: the bytes laid out for the world, and through the
        // last argument the same levels as floats. Comparing with the unrounded picture would show
        // differences that come from the rounding alone.
        const auto laid = std::make_shared<Image>(test::WorldLaidPicture(translucent, LayerWorldLayout(layout_depth), &floats));
        for (bool cache : {false, true}) {
            host_.SetFrameCache(cache);
            for (bool legacy : {false, true})
                for (int depth : {8, 16, 32})
                    for (int downsample : {1, 2}) {
                        SCOPED_TRACE(testing::Message() << layout_depth << "-bit layout, " << depth << "-bit worlds, 1/"
                                                        << downsample << (cache ? ", kept worlds" : "")
                                                        << (legacy ? ", older render" : ""));
                        RenderSettings s;
                        s.depth = depth;
                        s.legacy = legacy;
                        s.downsample_x = s.downsample_y = downsample;
                        std::vector<PictureSamples> want;
                        // The float picture is rendered first with the same settings, and its
                        // three frames are the reference for the laid-out one.
                        host_.SetLayer({floats});
                        for (int frame = 0; frame < 3; ++frame) {
                            s.time = FrameTime::Frame(frame, 30);
                            want.push_back(host_.Render(s).image.rgba);
                        }
                        LayerInput input;
                        input.shared_picture = laid;
                        host_.SetLayer(std::move(input));
                        // Cleared after the reference renders, so that the conversion count below
                        // covers only the laid-out picture.
                        host_.ClearTrace();
                        for (int frame = 0; frame < 3; ++frame) {
                            s.time = FrameTime::Frame(frame, 30);
                            const RenderResult got = host_.Render(s);
                            ASSERT_EQ(got.err, PF_Err_NONE);
                            // Two empty images would compare equal, so the result has to hold
                            // samples as well.
                            EXPECT_FALSE(got.image.rgba.empty());
                            EXPECT_EQ(got.image.rgba, want[size_t(frame)]) << "frame " << frame;
                        }
                        if (cache && !legacy) {
                            // One for three frames: with kept worlds the layout work is done for
                            // the first frame only.
                            EXPECT_EQ(host_.Trace().layer_conversions, 1);
                        }
                        ExpectClean(host_);
                    }
        }
        // What the layout says must match its bytes.
        Image short_rows = *laid;
        // One byte less than the layout calls for is enough for the host to refuse the picture
        // when it is set.
        short_rows.world_bytes.pop_back();
        EXPECT_THROW(host_.SetLayer({short_rows}), HostError);
    }
    host_.SetFrameCache(false);
    host_.SetLayer({picture_});
}

// A picture given back to be filled again, larger or smaller than the frame and holding other
// samples, comes out with every sample of the frame: none of its old samples shows through.
TEST_F(HostTest, RecycledOutputStorageOfAnySizeGivesTheFreshPixels)
{
    host_.Params().SetFloat(kParamExpandRight, 3);
    const Image small = Distinct(kW / 2, kH);
    for (int depth : {8, 16, 32}) {
        RenderSettings s;
        s.depth = depth;
        // The cast gives both list entries the same pointer type, which the braced list needs: the
        // fixture's picture is not const, the small one is.
        for (const Image* layer : {static_cast<const Image*>(&picture_), &small}) {
            host_.SetLayer({*layer});
            const RenderResult fresh = host_.Render(s);
            ASSERT_EQ(fresh.err, PF_Err_NONE);
            const size_t samples = fresh.image.rgba.size();
            // No storage, too little, the exact size and too much. For the 8 px picture the output
            // is 11 x 4 with 4 channels, 176 samples, so the sizes are 0, 88, 176 and 528.
            for (size_t given : {size_t(0), samples / 2, samples, samples * 3}) {
                SCOPED_TRACE(testing::Message() << depth << " bits, " << layer->width << " wide, storage of " << given);
                Image storage;
                // A NaN is unequal to everything, itself included, so one old sample left in the
                // result makes the comparison below fail.
                storage.rgba.assign(given, std::nanf(""));
                const RenderResult r = host_.Render(s, std::move(storage));
                ASSERT_EQ(r.err, PF_Err_NONE);
                EXPECT_EQ(r.image.width, fresh.image.width);
                EXPECT_EQ(r.image.height, fresh.image.height);
                EXPECT_EQ(r.image.rgba, fresh.image.rgba);
            }
        }
    }
    host_.SetLayer({picture_});
}

// An output packed for a pipe is the packed picture of the same render, at every depth, from
// kept and fresh worlds, and through the older render command.
TEST_F(HostTest, APackedOutputHasTheBytesOfThePictureItReplaces)
{
    host_.Params().SetFloat(kParamExpandRight, 3);
    for (bool cache : {false, true}) {
        host_.SetFrameCache(cache);
        for (bool legacy : {false, true}) {
            for (int depth : {8, 16, 32}) {
                for (int bits : {8, 16}) {
                    SCOPED_TRACE(std::to_string(depth) + "-bit worlds, " + std::to_string(bits) + "-bit samples" +
                                 (cache ? ", kept worlds" : "") + (legacy ? ", older render" : ""));
                    RenderSettings s;
                    s.depth = depth;
                    s.legacy = legacy;
                    const RenderResult picture = host_.Render(s);
                    // Set only after the float picture has been rendered; from here on the same
                    // settings give packed bytes instead, and the image stays empty.
                    s.packed_bits = bits;
                    const RenderResult packed = host_.Render(s);
                    ASSERT_EQ(packed.err, PF_Err_NONE);
                    EXPECT_TRUE(packed.image.rgba.empty());
                    ASSERT_GT(picture.image.width, 0);
                    // Packs the float picture in a separate step. The render that packs straight
                    // from its world has to arrive at the same bytes.
                    const PackedPicture expected = PackPicture(picture.image, bits);
                    EXPECT_EQ(packed.packed.width, picture.image.width);
                    EXPECT_EQ(packed.packed.height, picture.image.height);
                    EXPECT_EQ(packed.packed.bits, bits);
                    EXPECT_EQ(packed.packed.bytes, expected.bytes);
                }
            }
        }
        ExpectClean(host_);
    }
    host_.SetFrameCache(false);
    RenderSettings bad;
    // A sample size other than 8 or 16 is refused by the host with an exception.
    bad.packed_bits = 12;
    EXPECT_THROW(host_.Render(bad), HostError);
}

// An output world handed to the caller holds the frame's pixels, and no later frame renders into
// it while the caller holds it; frames after it is let go render as before.
TEST_F(HostTest, AnOutputWorldHandedOutIsTheFrameAndIsNotReusedWhileHeld)
{
    host_.Params().SetFloat(kParamExpandRight, 3);
    for (bool cache : {false, true}) {
        host_.SetFrameCache(cache);
        for (bool legacy : {false, true}) {
            for (int depth : {8, 16, 32}) {
                SCOPED_TRACE(std::to_string(depth) + "-bit worlds" + (cache ? ", kept worlds" : "") +
                             (legacy ? ", older render" : ""));
                RenderSettings s;
                s.depth = depth;
                s.legacy = legacy;
                host_.Params().SetFloat(kParamTileScale, 100);
                const RenderResult first = host_.Render(s);
                // A second scale gives a second picture, so a world that was overwritten by the
                // later frame can be told from one that was not.
                host_.Params().SetFloat(kParamTileScale, 40);
                const RenderResult second = host_.Render(s);
                ASSERT_EQ(second.err, PF_Err_NONE);
                ASSERT_NE(first.image.rgba, second.image.rgba);  // else reuse could not show

                s.output_world = true;
                host_.Params().SetFloat(kParamTileScale, 100);
                RenderResult held = host_.Render(s);
                ASSERT_EQ(held.err, PF_Err_NONE);
                ASSERT_TRUE(held.world);
                EXPECT_TRUE(held.image.rgba.empty());
                host_.Params().SetFloat(kParamTileScale, 40);
                RenderResult next = host_.Render(s);
                ASSERT_EQ(next.err, PF_Err_NONE);
                ASSERT_TRUE(next.world);
                // Both worlds are held at this point, so they must not share their pixels, also
                // when the cache is keeping worlds for reuse.
                EXPECT_NE(next.world->World().data, held.world->World().data);
                // Read only after the next frame has been rendered, which is when an overwritten
                // world would show.
                EXPECT_EQ(held.world->ToImage().rgba, first.image.rgba);
                EXPECT_EQ(next.world->ToImage().rgba, second.image.rgba);
                EXPECT_EQ(held.origin_x, first.origin_x);

                // Letting both go allows the host to take them back, and the render after it has
                // to come out right whether it reuses one or not.
                held.world.reset();
                next.world.reset();
                const RenderResult again = host_.Render(s);
                ASSERT_TRUE(again.world);
                EXPECT_EQ(again.world->ToImage().rgba, second.image.rgba);
            }
        }
        ExpectClean(host_);
    }
    host_.SetFrameCache(false);
    host_.Params().SetFloat(kParamTileScale, 100);
}

// ---------------------------------------------------------------------------------------------
// Host pieces on their own

TEST(HostLayer, DownsamplingAveragesCoverageAndIgnoresTransparentColour)
{
    LayerInput in;
    // Opaque red beside transparent blue, and a half-covered column at a negative origin.
    in.picture = MakePicture(3, 2, [](int x, int, float* p) {
        // One row of three columns, used for both rows. With the origin at -1 green lies at column
        // -1, red at 0 and the transparent blue at 1.
        const float px[3][4] = {{0, 1, 0, 1}, {1, 0, 0, 1}, {0, 0, 1, 0}};
        std::copy(px[x], px[x] + 4, p);
    });
    in.width = 2;
    in.height = 2;
    in.origin_x = -1;
    HostLayer layer;
    layer.Set(in);
    const auto half = layer.At(2, 2);
    // The bounds follow the layer's own size, 2 px halved. The extent follows the picture and so
    // reaches one column further to the left.
    EXPECT_EQ(half->bounds.right, 1);
    EXPECT_EQ(layer.Bounds(2, 2).right, 1);
    EXPECT_EQ(half->extent.left, -1);  // floor(-1 / 2)
    EXPECT_EQ(half->extent.right, 1);  // ceil(2 / 2)
    float p[4];
    half->Sample(-1, 0, p);  // the green column alone covers half of the box
    EXPECT_EQ(std::vector<float>(p, p + 4), (std::vector<float>{0, 1, 0, 0.5f}));
    // Colours are weighted by their alpha: red counts fully and the blue not at all, while the
    // coverage is (1 + 0) / 2. A plain average would give half red and half blue.
    half->Sample(0, 0, p);  // red and transparent blue: red, half covered
    EXPECT_EQ(std::vector<float>(p, p + 4), (std::vector<float>{1, 0, 0, 0.5f}));
    half->Sample(1, 0, p);  // outside the picture
    EXPECT_EQ(std::vector<float>(p, p + 4), (std::vector<float>{0, 0, 0, 0}));
}

TEST(HostWorld, PixelsAreStoredInTheHostsChannelOrderAndRange)
{
    const float rgba[4] = {0.2f, 0.4f, 0.6f, 1.0f};
    uint8_t p8[4];
    RgbaToPixel(rgba, 8, p8);
    // Alpha comes first in the world: 1.0 is 255, followed by 0.2, 0.4 and 0.6 of 255.
    EXPECT_EQ(std::vector<int>(p8, p8 + 4), (std::vector<int>{255, 51, 102, 153}));
    const float half[4] = {0.5f, 0.25f, 2.0f, -1.0f};
    PF_Pixel16 p16;
    RgbaToPixel(half, 16, reinterpret_cast<uint8_t*>(&p16));
    // Integer worlds clamp: the blue of 2.0 ends at the top level 32768 and the alpha of -1 at 0.
    // The float world below keeps both values as they are.
    EXPECT_EQ(std::vector<int>({p16.alpha, p16.red, p16.green, p16.blue}), (std::vector<int>{0, 16384, 8192, 32768}));
    PF_PixelFloat pf;
    RgbaToPixel(half, 32, reinterpret_cast<uint8_t*>(&pf));
    EXPECT_EQ(std::vector<float>({pf.alpha, pf.red, pf.green, pf.blue}), (std::vector<float>{-1.0f, 0.5f, 0.25f, 2.0f}));
}

// Levels are the nearest, halves up, as the image writers round: a value just below a half
// level goes down even where adding a half first would round the sum up.
TEST(HostWorld, ChannelsRoundToTheNearestLevelAsTheImageWritersDo)
{
    struct Case {
        float value;
        int level8, level16;
    };
    // Adding 0.5 to this in float rounds to 1.0, so rounding by adding a half and cutting off
    // would give level 1 where level 0 is nearest.
    const float just_below_half = 0.49999997f;  // the float below 0.5
    // The 16-bit levels follow from the same value: 0.5 / 255 * 32768 is 64.25 and gives 64, while
    // 200.5 / 255 * 32768 is about 25764.9 and gives 25765.
    const Case cases[] = {
        {just_below_half / 255.0f, 0, 64},
        {just_below_half / 32768.0f, 0, 0},
        {0.5f / 255.0f, 1, 64},
        {200.5f / 255.0f, 201, 25765},
        {1.0f, 255, 32768},
        {0.0f, 0, 0},
    };
    // One pixel at a time, and in a row long enough for the vectorised loops, at every place.
    std::vector<float> row;
    // Seven cases repeated 37 times make 259 pixels. As seven is odd, each case comes to stand at
    // each position of a block of 4, 8 or 16, and the 3 pixels beyond 256 go through the end of
    // the row.
    for (int i = 0; i < 37; ++i)
        for (const Case& c : cases) row.insert(row.end(), {c.value, 0, 0, 1});
    const int count = int(row.size() / 4);
    HostWorld world8(count, 1, 8, 0, 0), world16(count, 1, 16, 0, 0);
    world8.StoreRun(0, 0, count, row.data());
    world16.StoreRun(0, 0, count, row.data());
    const auto* run8 = reinterpret_cast<const uint8_t*>(world8.World()->data);
    const auto* run16 = reinterpret_cast<const uint8_t*>(world16.World()->data);
    for (int i = 0; i < count; ++i) {
        const Case& c = cases[size_t(i) % std::size(cases)];
        const float rgba[4] = {c.value, 0, 0, 1};
        uint8_t p8[4];
        RgbaToPixel(rgba, 8, p8);
        // Index 1 is red, as alpha is stored first.
        EXPECT_EQ(int(p8[1]), c.level8) << c.value;
        PF_Pixel16 p16;
        RgbaToPixel(rgba, 16, reinterpret_cast<uint8_t*>(&p16));
        EXPECT_EQ(int(p16.red), c.level16) << c.value;
        // The row store and the single conversion have to agree in all bytes, so a vectorised loop
        // cannot round differently from the plain one.
        EXPECT_EQ(std::vector<uint8_t>(run8 + 4 * i, run8 + 4 * i + 4), std::vector<uint8_t>(p8, p8 + 4)) << "row, " << c.value;
        PF_Pixel16 r16;
        std::memcpy(&r16, run16 + 8 * i, sizeof r16);
        EXPECT_EQ(std::vector<int>({r16.alpha, r16.red, r16.green, r16.blue}),
                  std::vector<int>({p16.alpha, p16.red, p16.green, p16.blue})) << "row, " << c.value;
    }
}

// Every 8-bit level over 255, stored in an 8-bit world, is that level again: a decoder's 8-bit
// samples can go into the world as they are, without the float between.
TEST(HostWorld, EveryEightBitLevelOver255StoresAsItself)
{
    std::vector<float> row;
    // Alpha runs against red, so the two never have the same level and cannot be mixed up. At
    // level 255 the alpha is 0, which shows that the colour is kept even under a transparent
    // pixel.
    for (int level = 0; level < 256; ++level) row.insert(row.end(), {float(level) / 255.0f, 0, 0, float(255 - level) / 255.0f});
    HostWorld world(256, 1, 8, 0, 0);
    world.StoreRun(0, 0, 256, row.data());
    const auto* argb = reinterpret_cast<const uint8_t*>(world.World()->data);
    for (int level = 0; level < 256; ++level) {
        EXPECT_EQ(int(argb[4 * level + 1]), level);
        EXPECT_EQ(int(argb[4 * level]), 255 - level);
    }
}

// A pipe sample is the nearest level, halves up, of the value clamped to 0 .. 1: the rule of
// the double sum it replaced, for the floats around every half level and a sweep of the rest.
TEST(PipePacking, SamplesAreTheNearestLevelOfTheClampedValue)
{
    const auto reference = [](float v, double top) {
        // Written so that a NaN becomes 0: its comparison with 0 is false and the second value is
        // taken.
        const float c = std::min(v > 0.0f ? v : 0.0f, 1.0f);
        // The product is formed in float and only the sum in double, where adding the half does
        // not round up a value just below it.
        return unsigned(double(c * float(top)) + 0.5);
    };
    const auto check = [&](float v) {
        ASSERT_EQ(unsigned(PipeSample8(v)), reference(v, 255.0)) << v;
        ASSERT_EQ(PipeSample16(v), reference(v, 65535.0)) << v;
    };
    for (float top : {255.0f, 65535.0f})
        for (int level = 0; level <= int(top); ++level) {
            // The float nearest to a half level. For the last level it lies just above 1, so the
            // clamp is tested there too.
            float v = (float(level) + 0.5f) / top;
            for (int i = 0; i < 4; ++i) v = std::nextafter(v, 0.0f);
            // Four steps back and nine checks cover the four floats below the half level, the
            // value itself and the four above it, where a rounding rule is most likely to go
            // wrong.
            for (int i = 0; i < 9; ++i, v = std::nextafter(v, 2.0f)) check(v);
        }
    // Walks the bit patterns of the floats from 0 up to 1.0. Positive floats are ordered like
    // their bits, so steps of 997 touch all magnitudes with about a million checks.
    for (uint32_t bits = 0; bits <= 0x3F800000u; bits += 997) {
        float v;
        std::memcpy(&v, &bits, sizeof v);
        check(v);
    }
    for (float v : {-0.0f, -1.0f, 1.0f, 1.5f, INFINITY, -INFINITY, NAN}) check(v);
}

// A world's pixels pack as their float values would: every level of the integer depths, and
// float pixels out of range, at both sample sizes.
TEST(PipePacking, AWorldPacksAsItsPixelsConvertedToFloat)
{
    for (int depth : {8, 16, 32}) {
        // All 65536 values of a 16-bit channel are used, including those above the top level of
        // 32768, so such pixels have to pack the same both ways too.
        const int levels = depth == 8 ? 256 : depth == 16 ? 65536 : 0;
        std::vector<float> values = {0.0f, -0.25f, 0.5f, 1.0f, 1.75f, 0.49999997f / 255.0f, NAN, INFINITY};
        const int count = depth == 32 ? int(values.size()) : levels;
        HostWorld world(count, 1, depth, 0, 0);
        auto* row = reinterpret_cast<uint8_t*>(world.World()->data);
        for (int i = 0; i < count; ++i) {
            // Each channel a different level or value, so that a channel put in the wrong place shows.
            if (depth == 8) {
                // The channels lie 61 levels apart and wrap at 256, so the four of a pixel are
                // different.
                for (int c = 0; c < 4; ++c) row[4 * i + c] = uint8_t((i + 61 * c) % levels);
            } else if (depth == 16) {
                const PF_Pixel16 p{uint16_t(i), uint16_t((i + 7) % levels), uint16_t((i + 99) % levels), uint16_t(levels - 1 - i)};
                std::memcpy(row + 8 * i, &p, sizeof p);
            } else {
                const size_t n = values.size();
                // The offsets 0, 1, 2 and 5 into the eight values bring each value, with the NaN
                // and the infinity, into each channel once.
                const PF_PixelFloat p{values[size_t(i)], values[(size_t(i) + 1) % n], values[(size_t(i) + 2) % n], values[(size_t(i) + 5) % n]};
                std::memcpy(row + 16 * i, &p, sizeof p);
            }
        }
        std::vector<float> floats(size_t(count) * 4);
        world.LoadRun(0, 0, count, floats.data());
        for (int bits : {8, 16}) {
            SCOPED_TRACE(std::to_string(depth) + "-bit world, " + std::to_string(bits) + "-bit samples");
            // A packed pixel has four samples, so it takes 4 bytes at 8 bits and 8 bytes at 16,
            // which is bits / 2.
            std::vector<unsigned char> fused(size_t(count) * size_t(bits / 2)), twice(fused.size());
            // Straight from the world's pixels; the next call goes by way of the floats that
            // LoadRun gave. The bytes have to be the same.
            PackWorldPixels(row, depth, count, bits, fused.data());
            PackFloatPixels(floats.data(), count, bits, twice.data());
            EXPECT_EQ(fused, twice);
        }
    }
}

TEST(HostWorld, WorldSuiteKnowsAWorldForItsLifetime)
{
    const void* data = nullptr;
    {
        HostWorld world(3, 2, 16, 0, 0, 8);
        // Kept past the life of the world, but only as a key for the look-up at the end; it is not
        // read through then.
        data = world.World()->data;
        EXPECT_EQ(DepthOfPixels(data), 16);
        // Three pixels of 8 bytes and the 8 bytes of padding asked for: 32 bytes a row.
        EXPECT_EQ(world.World()->rowbytes, 3 * 8 + 8);
        EXPECT_TRUE(world.World()->world_flags & PF_WorldFlag_DEEP);
        world.Fill(0xFF);
        const float c[4] = {0, 0, 0, 0};
        // The last pixel of the last row lies right against the padding, so a store that wrote too
        // far would change the fill value there.
        world.Store(2, 1, c);
        EXPECT_TRUE(world.PaddingHolds(0xFF));
    }
    // Zero stands for pixels that belong to no living world; the entry has to go when the world
    // does.
    EXPECT_EQ(DepthOfPixels(data), 0);
}

#if defined(__linux__)
// A process limited to one processor runs every item on the caller: workers counted from the
// machine's processors would crowd that one processor, and any they took shows as a second thread.
TEST(HostPool, StartsNoMoreWorkersThanTheProcessorsThisProcessMayRunOn)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, whose pool is not yet made
    // The child process ties itself to one processor, runs 64 items and exits with the number of
    // different threads that ran them, so 1 means the caller alone did. If the processor cannot be
    // set it exits with 3, which fails the test as well.
    EXPECT_EXIT(
        {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(sched_getcpu(), &one);
            if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(3);
            std::mutex lock;
            std::set<std::thread::id> threads;
            RunOnHostWorkers(64, [&](int) {
                // Makes the items long enough, about 128 ms on a single thread, for other workers
                // to wake and take some, so that they would be seen.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                // The set is shared by all threads that run items, so each insertion is made under
                // the lock.
                std::lock_guard guard(lock);
                threads.insert(std::this_thread::get_id());
            });
            _exit(int(threads.size()));
        },
        testing::ExitedWithCode(1), "");
}
#endif

}  // namespace
}  // namespace mz
