// Tests of the parameter set: every definition the effect declares and how refusals are handled.
#include "host/Entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "host/About.h"
#include "plan/ParamIndex.h"
#include "tests/support/PluginFakes.h"

namespace mz {
namespace {

// What the host is told about each parameter: id, name and type; a float slider's ranges,
// default, precision and display; a popup's items and default; a checkbox's label and default.
// Ids are stored with projects: they must never change.
constexpr struct {
    // Row i describes parameter index i + 1, and the tests compare row i with the i-th accepted
    // definition, so the row order is part of the expectation. Ids have gaps and are not indices:
    // "Repeat" has id 21 but sits in row 12, which makes it index 13.
    A_long id;
    const char* name;
    PF_ParamType type;
} kIdentities[] = {
    {1, "Velloran", PF_Param_NO_DATA},
    {2, "Tiling", PF_Param_POPUP},
    {3, "Shift Center To", PF_Param_POINT},
    {4, "Expand Right", PF_Param_FLOAT_SLIDER},
    {5, "Expand Left", PF_Param_FLOAT_SLIDER},
    {6, "Expand Down", PF_Param_FLOAT_SLIDER},
    {7, "Expand Up", PF_Param_FLOAT_SLIDER},
    {8, "Seam Feather", PF_Param_FLOAT_SLIDER},
    {9, "Feather Style", PF_Param_POPUP},
    {10, "Seam Roughness", PF_Param_FLOAT_SLIDER},
    {11, "Roughness Size", PF_Param_FLOAT_SLIDER},
    {20, "Tile Layout", PF_Param_GROUP_START},
    {21, "Repeat", PF_Param_POPUP},
    {22, "Uniform Scaling", PF_Param_CHECKBOX},
    {23, "Tile Scale", PF_Param_FLOAT_SLIDER},
    {24, "Tile Width", PF_Param_FLOAT_SLIDER},
    {25, "Tile Height", PF_Param_FLOAT_SLIDER},
    {26, "Horizontal Spacing", PF_Param_FLOAT_SLIDER},
    {27, "Vertical Spacing", PF_Param_FLOAT_SLIDER},
    {28, "Brick Offset", PF_Param_FLOAT_SLIDER},
    {29, "Brick Direction", PF_Param_POPUP},
    {30, "Random Seed", PF_Param_FLOAT_SLIDER},
    {31, "", PF_Param_GROUP_END},
    {40, "Motion", PF_Param_GROUP_START},
    {41, "Scroll Speed X", PF_Param_FLOAT_SLIDER},
    {42, "Scroll Speed Y", PF_Param_FLOAT_SLIDER},
    {43, "Loop", PF_Param_CHECKBOX},
    {44, "Loop Duration (sec)", PF_Param_FLOAT_SLIDER},
    {45, "", PF_Param_GROUP_END},
    {50, "Output", PF_Param_GROUP_START},
    {51, "Outer Feather", PF_Param_FLOAT_SLIDER},
    {52, "Blend With Original", PF_Param_FLOAT_SLIDER},
    {53, "Sampling", PF_Param_POPUP},
    {54, "Show Tile Borders", PF_Param_CHECKBOX},
    {55, "", PF_Param_GROUP_END},
};

// The parameter's index, not its id: 15 is "Tile Scale", whose id is 23. The popup and checkbox
// tables below count the same way.
constexpr struct {
    int index;
    // The valid pair bounds the values the parameter accepts; the slider pair is the narrower or
    // equal span the control covers. "Roughness Size" accepts 1 to 10000 while its slider runs
    // from 4 to 400. Each default lies inside both.
    float valid_min, valid_max, slider_min, slider_max, dephault;
    A_short precision;
    bool percent;
} kSliders[] = {
    {4, 0, 30000, 0, 2000, 0, 0, false},         {5, 0, 30000, 0, 2000, 0, 0, false},
    {6, 0, 30000, 0, 2000, 0, 0, false},         {7, 0, 30000, 0, 2000, 0, 0, false},
    {8, 0, 10000, 0, 400, 0, 1, false},          {10, 0, 100, 0, 100, 0, 1, true},
    {11, 1, 10000, 4, 400, 60, 1, false},        {15, 1, 10000, 5, 400, 100, 1, true},
    {16, 1, 10000, 5, 400, 100, 1, true},        {17, 1, 10000, 5, 400, 100, 1, true},
    {18, -10000, 10000, -200, 500, 0, 1, false}, {19, -10000, 10000, -200, 500, 0, 1, false},
    {20, -100, 100, -100, 100, 0, 1, true},      {22, 0, 100000, 0, 1000, 1, 0, false},
    {25, -1e6f, 1e6f, -1000, 1000, 0, 1, false}, {26, -1e6f, 1e6f, -1000, 1000, 0, 1, false},
    {28, 0.01f, 1e6f, 0.1f, 60, 5, 2, false},    {31, 0, 10000, 0, 500, 0, 1, false},
    {32, 0, 100, 0, 100, 0, 1, true},
};

constexpr struct {
    int index;
    // Separators, written "(-", take a choice number like any other item, and numbering starts at
    // 1. "Tiling" therefore has 14 choices, and its default 3 is "Repeat": "None" is 1 and the
    // first separator is 2. Adding or removing a separator would renumber the items behind it.
    A_short choices, dephault;
    const char* items;
} kPopups[] = {
    {2, 14, 3,
     "None|(-|Repeat|Mirror Horizontal|Mirror Vertical|Unfold|(-|Checker Rotate 180|Checker Rotate 90 CW|"
     "Checker Rotate 90 CCW|Rosette|(-|Random Flip|Random Rotate"},
    {9, 3, 1, "Cross-Fade (Overlap)|Mirror Blend|Fade Out"},
    {13, 3, 1, "Both Directions|Horizontal Only|Vertical Only"},
    {21, 2, 1, "Rows|Columns"},
    {33, 3, 1, "Bicubic|Bilinear|Nearest"},
};

constexpr struct {
    int index;
    A_long on;
    const char* label;
} kCheckboxes[] = {{14, 1, "On"}, {27, 0, "Seamless loop"}, {34, 0, "On"}};

// "Tile Layout" and "Output" start closed; the four controls of "Motion" cannot vary over time.
PF_ParamFlags ExpectedFlags(int index) {
    // Both branches test indices, not ids. The group rows themselves are told apart here: "Motion"
    // at index 24 falls through to 0 and so starts open.
    if (index == kParamTileLayoutStart || index == kParamOutputStart) return PF_ParamFlag_START_COLLAPSED;
    // The range test relies on the scroll speeds, "Loop" and "Loop Duration (sec)" having
    // consecutive indices; a parameter put between them would be expected to be constant over time
    // too.
    if (index >= kParamScrollX && index <= kParamLoopDuration) return PF_ParamFlag_CANNOT_TIME_VARY;
    return 0;
}

// Records every inter.add_param and register_ui call and refuses the calls a test names.
class ParamsSetupTest : public ::testing::Test {
protected:
    // The callbacks are static and have no object of their own, so the fixture's address travels
    // as effect_ref and comes back as their first argument.
    ParamsSetupTest() {
        in.effect_ref = reinterpret_cast<PF_ProgPtr>(this);
        in.inter.add_param = AddParam;
        in.inter.register_ui = RegisterUi;
        std::memset(&out, 0, sizeof out);
        // A marker no successful setup produces, so a test can tell an untouched count from one
        // the command wrote.
        out.num_params = 99;
    }
    // Valid only for a reference set by the constructor above; the cast is the exact reverse of
    // the one made there.
    static ParamsSetupTest& Of(PF_ProgPtr ref) { return *reinterpret_cast<ParamsSetupTest*>(ref); }
    // The index is recorded before the refusal check, so `indices` counts every attempt while
    // `added` holds accepted definitions only. With call 1 refused and 35 more accepted, their
    // sizes are 36 and 35.
    static PF_Err AddParam(PF_ProgPtr ref, PF_ParamIndex index, PF_ParamDefPtr def) {
        ParamsSetupTest& t = Of(ref);
        t.indices.push_back(index);
        const size_t call = t.indices.size();  // 1-based
        for (const auto& [n, err] : t.refusals)
            if (n == call) return err;
        // The structure is copied, but the text pointers inside it are not followed. Tests read
        // popup items and labels after the command has returned, so those texts must outlive it.
        t.added.push_back(*def);
        return PF_Err_NONE;
    }
    // Records the request even when it then answers with an error, so an entry in `ui_infos` means
    // the call was made, not that it was accepted.
    static PF_Err RegisterUi(PF_ProgPtr ref, PF_CustomUIInfo* info) {
        ParamsSetupTest& t = Of(ref);
        t.ui_infos.push_back(*info);
        return t.register_error;
    }
    // Goes through the effect's real entry point rather than calling the setup code directly. It
    // clears none of the records, so a test that runs it twice must empty them in between.
    PF_Err RunSetup() { return EffectMain(PF_Cmd_PARAMS_SETUP, &in, &out, nullptr, nullptr, nullptr); }
    // The definition the host accepted for parameter `index` (1 to 35) when all were accepted.
    const PF_ParamDef& Def(int index) const { return added.at(size_t(index - 1)); }

    test::ScopedLogFolder log;
    PF_InData in;
    PF_OutData out;
    // Calls are counted, not parameters. The two numbers agree until something is refused and
    // tried again: after a refused banner row, "Tiling" is index 2 but call 3.
    std::vector<std::pair<size_t, PF_Err>> refusals;  // call number, error
    PF_Err register_error = PF_Err_NONE;
    std::vector<PF_ParamIndex> indices;
    std::vector<PF_ParamDef> added;
    std::vector<PF_CustomUIInfo> ui_infos;
};

TEST_F(ParamsSetupTest, AcceptingHostGetsThirtyFiveAppendsAndThirtySixParameters) {
    ASSERT_EQ(RunSetup(), PF_Err_NONE);
    // An index of -1 asks the host to append, so the order of the calls alone decides each
    // parameter's index.
    EXPECT_EQ(indices, std::vector<PF_ParamIndex>(35, -1));
    // One more than the 35 appended, because the host supplies the input layer itself as parameter
    // 0.
    EXPECT_EQ(out.num_params, 36);
    ASSERT_EQ(ui_infos.size(), 1u);
    PF_CustomUIInfo expected;
    // The comparison below covers raw bytes, padding included, so the expected structure must
    // start from zero bytes as well.
    std::memset(&expected, 0, sizeof expected);
    expected.events = 4;  // PF_CustomEFlag_EFFECT; every size and alignment 0
    EXPECT_EQ(std::memcmp(&ui_infos[0], &expected, sizeof expected), 0);
    EXPECT_TRUE(log.Messages().empty());
}

TEST_F(ParamsSetupTest, EveryParameterHasItsIdNameAndType) {
    ASSERT_EQ(RunSetup(), PF_Err_NONE);
    // Stops the test here if the count differs, since the loop indexes `added` by the table's
    // size.
    ASSERT_EQ(added.size(), std::size(kIdentities));
    for (size_t i = 0; i < std::size(kIdentities); ++i) {
        const PF_ParamDef& d = added[i];
        EXPECT_EQ(d.uu.id, kIdentities[i].id) << "index " << i + 1;
        EXPECT_STREQ(d.name, kIdentities[i].name) << "index " << i + 1;
        EXPECT_EQ(d.param_type, kIdentities[i].type) << "index " << i + 1;
    }
}

TEST_F(ParamsSetupTest, BannerRowIsADrawnControlOfTheBannersSize) {
    ASSERT_EQ(RunSetup(), PF_Err_NONE);
    EXPECT_EQ(Def(1).ui_flags, PF_PUI_CONTROL);
    EXPECT_EQ(Def(1).ui_width, 262);
    EXPECT_EQ(Def(1).ui_height, 46);
    EXPECT_EQ(Def(1).flags, 0);
    // The remaining rows must leave the custom control fields at zero, so that only the banner row
    // asks to be drawn by the effect. kParamCount is an exclusive bound.
    for (int i = mz::kParamTiling; i < mz::kParamCount; ++i) {
        EXPECT_EQ(Def(i).ui_flags, 0) << i;
        EXPECT_EQ(Def(i).ui_width, 0) << i;
        EXPECT_EQ(Def(i).ui_height, 0) << i;
    }
}

TEST_F(ParamsSetupTest, FloatSlidersCarryTheirRangesDefaultsAndPrecision) {
    ASSERT_EQ(RunSetup(), PF_Err_NONE);
    int seen = 0;
    // Counts the declared sliders by adding 0 or 1 for each parameter. Comparing that with the
    // table's size makes a new slider without a row in kSliders fail instead of going unchecked.
    for (int i = mz::kParamTiling; i < mz::kParamCount; ++i) seen += Def(i).param_type == PF_Param_FLOAT_SLIDER;
    EXPECT_EQ(seen, int(std::size(kSliders)));
    for (const auto& s : kSliders) {
        const PF_FloatSliderDef& f = Def(s.index).u.fs_d;
        SCOPED_TRACE(Def(s.index).name);
        // The current value is a double while the default is a float, hence the widening. Exact
        // comparison works because no arithmetic is done on either side.
        EXPECT_EQ(f.value, double(s.dephault));
        EXPECT_EQ(f.dephault, s.dephault);
        EXPECT_EQ(f.valid_min, s.valid_min);
        EXPECT_EQ(f.valid_max, s.valid_max);
        EXPECT_EQ(f.slider_min, s.slider_min);
        EXPECT_EQ(f.slider_max, s.slider_max);
        EXPECT_EQ(f.precision, s.precision);
        EXPECT_EQ(f.display_flags, s.percent ? PF_ValueDisplayFlag_PERCENT : 0);
        EXPECT_EQ(f.phase, 0.0);
        EXPECT_EQ(f.fs_flags, 0u);
        EXPECT_EQ(f.curve_tolerance, 0.0f);
        EXPECT_EQ(f.exponent, 0.0f);
    }
}

TEST_F(ParamsSetupTest, PopupsListTheirItemsAndStartOnTheirDefault) {
    ASSERT_EQ(RunSetup(), PF_Err_NONE);
    for (const auto& p : kPopups) {
        const PF_PopupDef& d = Def(p.index).u.pd;
        SCOPED_TRACE(Def(p.index).name);
        EXPECT_EQ(d.value, p.dephault);
        EXPECT_EQ(d.dephault, p.dephault);
        EXPECT_EQ(d.num_choices, p.choices);
        // Must hold before the text comparison, which needs a real string; the assertion ends the
        // test at the first popup without one.
        ASSERT_NE(d.u.namesptr, nullptr);
        EXPECT_STREQ(d.u.namesptr, p.items);
        // The item count the host is told matches the items it is given.
        EXPECT_EQ(std::count(p.items, p.items + std::strlen(p.items), '|') + 1, p.choices);
    }
}

TEST_F(ParamsSetupTest, CheckboxesAndPointHaveTheirLabelsAndDefaults) {
    ASSERT_EQ(RunSetup(), PF_Err_NONE);
    for (const auto& b : kCheckboxes) {
        const PF_CheckBoxDef& d = Def(b.index).u.bd;
        SCOPED_TRACE(Def(b.index).name);
        EXPECT_EQ(d.value, b.on);
        EXPECT_EQ(d.dephault, b.on);
        ASSERT_NE(d.u.nameptr, nullptr);
        EXPECT_STREQ(d.u.nameptr, b.label);
    }
    const PF_PointDef& centre = Def(3).u.td;
    // The coordinates are 16.16 fixed point, so 50 * 65536 = 3276800 stands for 50.0. Point
    // defaults are percentages of the layer, which puts this one at its centre.
    EXPECT_EQ(centre.x_value, 50 * 65536);
    EXPECT_EQ(centre.y_value, 50 * 65536);
    EXPECT_EQ(centre.x_dephault, 50 * 65536);
    EXPECT_EQ(centre.y_dephault, 50 * 65536);
    EXPECT_EQ(centre.restrict_bounds, 0);
}

TEST_F(ParamsSetupTest, OnlyMotionStartsOpenAndOnlyItsControlsCannotVaryOverTime) {
    ASSERT_EQ(RunSetup(), PF_Err_NONE);
    for (int i = 1; i <= 35; ++i)
        EXPECT_EQ(Def(i).flags, ExpectedFlags(i)) << Def(i).name << " (index " << i << ")";
}

// Each definition is exactly the members above on zero bytes: nothing else of the value union,
// the padding or the name field after its terminator may differ from what hosts were given.
TEST_F(ParamsSetupTest, EveryDefinitionIsItsMembersOnZeroBytes) {
    ASSERT_EQ(RunSetup(), PF_Err_NONE);
    ASSERT_EQ(added.size(), std::size(kIdentities));
    std::vector<PF_ParamDef> expected(added.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        PF_ParamDef& e = expected[i];
        // The vector's elements already have zeroed members, but the byte comparison at the end
        // also sees padding, so every byte is cleared explicitly.
        std::memset(&e, 0, sizeof e);
        e.param_type = kIdentities[i].type;
        e.uu.id = kIdentities[i].id;
        // Writes the name and its terminator only, leaving the rest of the array zero. Leftover
        // bytes behind a declared name would therefore show up as a difference.
        std::strcpy(e.name, kIdentities[i].name);
        e.flags = ExpectedFlags(int(i) + 1);
    }
    PF_ParamDef& banner = expected[kParamBanner - 1];
    banner.ui_flags = PF_PUI_CONTROL;
    banner.ui_width = 262;
    banner.ui_height = 46;
    for (const auto& s : kSliders) {
        // Only the union member that matches the parameter's type is filled in. Group rows get
        // none, so their whole union is expected to be zero.
        PF_FloatSliderDef& f = expected[size_t(s.index - 1)].u.fs_d;
        f.value = s.dephault;
        f.dephault = s.dephault;
        f.valid_min = s.valid_min, f.valid_max = s.valid_max;
        f.slider_min = s.slider_min, f.slider_max = s.slider_max;
        f.precision = s.precision;
        f.display_flags = s.percent ? PF_ValueDisplayFlag_PERCENT : 0;
    }
    // The texts are compared by the tests above; here their pointers are taken as given.
    for (const auto& p : kPopups) {
        PF_PopupDef& d = expected[size_t(p.index - 1)].u.pd;
        d.value = d.dephault = p.dephault;
        d.num_choices = p.choices;
        // An address cannot be predicted from the table, so it is copied from the accepted
        // definition; otherwise the byte comparison would fail on equal texts stored in different
        // places.
        d.u.namesptr = Def(p.index).u.pd.u.namesptr;
    }
    for (const auto& b : kCheckboxes) {
        PF_CheckBoxDef& d = expected[size_t(b.index - 1)].u.bd;
        d.value = b.on;
        // The default is narrower than the current value, so the table's A_long is converted
        // explicitly.
        d.dephault = PF_Boolean(b.on);
        d.u.nameptr = Def(b.index).u.bd.u.nameptr;
    }
    PF_PointDef& centre = expected[kParamShiftCenter - 1].u.td;
    centre.x_value = centre.y_value = centre.x_dephault = centre.y_dephault = 50 * 65536;
    for (size_t i = 0; i < added.size(); ++i)
        EXPECT_EQ(std::memcmp(&added[i], &expected[i], sizeof(PF_ParamDef)), 0) << "index " << i + 1;
}

TEST_F(ParamsSetupTest, RefusedBannerRowIsReplacedByACheckboxAtTheSameIndex) {
    // Only the first call is refused; the second, which offers the replacement checkbox, is
    // accepted.
    refusals = {{1, 777}};
    ASSERT_EQ(RunSetup(), PF_Err_NONE);
    EXPECT_EQ(indices.size(), 36u);
    EXPECT_EQ(out.num_params, 36);
    ASSERT_EQ(added.size(), 35u);
    // The refused definition was never stored, so the first entry comes from the second call and
    // still takes index 1.
    const PF_ParamDef& stand_in = added[0];
    EXPECT_EQ(stand_in.param_type, PF_Param_CHECKBOX);
    // Keeping id and name the same means a project sees the same parameter whether or not the host
    // took the banner row.
    EXPECT_EQ(stand_in.uu.id, 1);
    EXPECT_STREQ(stand_in.name, "Velloran");
    EXPECT_EQ(stand_in.flags, PF_ParamFlag_CANNOT_TIME_VARY);
    EXPECT_EQ(stand_in.ui_flags, 0);
    EXPECT_EQ(stand_in.ui_width, 0);
    EXPECT_EQ(stand_in.ui_height, 0);
    EXPECT_EQ(stand_in.u.bd.value, 0);
    EXPECT_EQ(stand_in.u.bd.dephault, 0);
    ASSERT_NE(stand_in.u.bd.u.nameptr, nullptr);
    EXPECT_STREQ(stand_in.u.bd.u.nameptr, MakerDomain);
    EXPECT_EQ(added[1].uu.id, 2);  // every later parameter follows as before
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"banner param refused (777), using a stand-in"});
}

TEST_F(ParamsSetupTest, RefusalsEndTheCommandWithTheHostsErrorAndLeaveTheCount) {
    // Each case lists the calls to refuse, the error the command must return and the number of
    // add_param calls made by then.
    const struct {
        std::vector<std::pair<size_t, PF_Err>> refusals;
        PF_Err expected;
        size_t calls;
    } cases[] = {
        {{{1, 777}, {2, 778}}, 778, 2},  // the banner row and its stand-in
        {{{8, 555}}, 555, 8},            // "Seam Feather"
        {{{35, 556}}, 556, 35},          // the last group end
    };
    for (const auto& c : cases) {
        refusals = c.refusals;
        // The call number is derived from the size of `indices`, so without clearing it the next
        // case would start counting where the last one stopped and its refusals would hit the
        // wrong call.
        indices.clear(), added.clear(), ui_infos.clear();
        out.num_params = 99;
        EXPECT_EQ(RunSetup(), c.expected);
        // Equal to the number of the refused call, which shows that no further parameter is
        // offered after it.
        EXPECT_EQ(indices.size(), c.calls);
        EXPECT_EQ(out.num_params, 99);
        // Custom UI is requested only once every parameter has been accepted; even a refusal of
        // the very last one, call 35, prevents it.
        EXPECT_TRUE(ui_infos.empty());
    }
}

TEST_F(ParamsSetupTest, RefusedCustomUiIsLoggedAndTheCommandStillSucceeds) {
    // Custom UI is optional: parameters and count are complete without it, so the host's error
    // goes to the log and not to the caller.
    register_error = 42;
    EXPECT_EQ(RunSetup(), PF_Err_NONE);
    EXPECT_EQ(out.num_params, 36);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"register_ui failed (42): banner disabled"});

    // Here the callback itself is absent, so setup has to check the pointer before calling it.
    in.inter.register_ui = nullptr;  // a host without custom UI
    indices.clear(), added.clear();
    EXPECT_EQ(RunSetup(), PF_Err_NONE);
    EXPECT_EQ(out.num_params, 36);
    // The log still holds the message from the first run, so a size of 1 means the second run
    // added none: a host lacking the callback is passed over silently.
    EXPECT_EQ(log.Messages().size(), 1u);
}

}  // namespace
}  // namespace mz
