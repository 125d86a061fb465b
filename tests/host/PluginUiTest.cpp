// Tests of the parameter UI updates: which controls are greyed out, and how the host is told.
#include "host/Entry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "tests/support/PluginFakes.h"
#include "plan/ParamIndex.h"

namespace mz {
namespace {

// The host's parameter array and a param utils suite that records each update and applies it.
class UpdateParamsUiTest : public ::testing::Test {
protected:
    UpdateParamsUiTest() : defs(36, test::ZeroDef()) {
        for (PF_ParamDef& d : defs) params.push_back(&d);
        defs[mz::kParamTiling].u.pd.value = 3;   // "Tiling": Repeat
        defs[mz::kParamUniformScaling].u.bd.value = 1;  // "Uniform Scaling": on
        defs[mz::kParamLoop].u.bd.value = 0;  // "Loop": off
        suites.Offer(kPFParamUtilsSuite, 3, &utils);
        in.pica_basicP = suites.Basic();
        in.effect_ref = reinterpret_cast<PF_ProgPtr>(this);
        current = this;
    }
    ~UpdateParamsUiTest() override { current = nullptr; }

    static PF_Err Update(PF_ProgPtr ref, PF_ParamIndex index, const PF_ParamDef* def) {
        EXPECT_EQ(ref, reinterpret_cast<PF_ProgPtr>(current));
        current->calls.push_back({index, (def->ui_flags & PF_PUI_DISABLED) != 0});
        current->sent.push_back(*def);
        if (current->refuse) return 9;
        current->defs[size_t(index)].ui_flags = def->ui_flags;
        return PF_Err_NONE;
    }

    // The (index, disabled) of every call one update made.
    std::vector<std::pair<PF_ParamIndex, bool>> Run() {
        calls.clear(), sent.clear();
        EXPECT_EQ(EffectMain(PF_Cmd_UPDATE_PARAMS_UI, &in, nullptr, params.data(), nullptr, nullptr), PF_Err_NONE);
        return calls;
    }
    bool Disabled(int index) const { return (defs[size_t(index)].ui_flags & PF_PUI_DISABLED) != 0; }

    static inline UpdateParamsUiTest* current = nullptr;
    std::vector<PF_ParamDef> defs;
    std::vector<PF_ParamDef*> params;
    test::FakeSuites suites;
    PF_ParamUtilsSuite3 utils{Update};
    PF_InData in;
    bool refuse = false;
    std::vector<std::pair<PF_ParamIndex, bool>> calls;
    std::vector<PF_ParamDef> sent;
};

using Calls = std::vector<std::pair<PF_ParamIndex, bool>>;

TEST_F(UpdateParamsUiTest, FreshInstanceDisablesTheUnusedSizeAndLoopControlsOnce) {
    EXPECT_EQ(Run(), (Calls{{16, true}, {17, true}, {28, true}}));
    EXPECT_EQ(Run(), Calls{});
    EXPECT_EQ(suites.Acquired(), 2);
    EXPECT_EQ(suites.Released(), 2);
}

TEST_F(UpdateParamsUiTest, SwitchingUniformScalingSwapsTheSizeControlsInOrder) {
    Run();
    defs[mz::kParamUniformScaling].u.bd.value = 0;
    EXPECT_EQ(Run(), (Calls{{15, true}, {16, false}, {17, false}}));
    defs[mz::kParamUniformScaling].u.bd.value = 7;  // any non-zero value is on
    EXPECT_EQ(Run(), (Calls{{15, false}, {16, true}, {17, true}}));
    defs[mz::kParamLoop].u.bd.value = 1;
    EXPECT_EQ(Run(), (Calls{{28, false}}));
}

TEST_F(UpdateParamsUiTest, TilingNoneDisablesTheLayoutControlsAndEveryOtherItemEnablesThem) {
    Run();
    const Calls layout_off = {{13, true}, {18, true}, {19, true}, {20, true}, {21, true}};
    const Calls layout_on = {{13, false}, {18, false}, {19, false}, {20, false}, {21, false}};
    for (A_long item : {2, 3, 7, 12, 14, 0, 15, -1}) {
        defs[mz::kParamTiling].u.pd.value = 1;
        EXPECT_EQ(Run(), layout_off) << "switching to None from " << item;
        defs[mz::kParamTiling].u.pd.value = item;
        EXPECT_EQ(Run(), layout_on) << "item " << item;
    }
    // "Random Seed" and the other controls stay as they are for every tiling.
    for (int i : {3, 4, 8, 9, 10, 11, 22, 25, 31, 32, 33, 34}) EXPECT_FALSE(Disabled(i)) << i;
}

TEST_F(UpdateParamsUiTest, OnlyTheDisabledBitOfAnExactCopyChanges) {
    defs[mz::kParamTileWidth].ui_flags = PF_PUI_CONTROL | PF_PUI_INVISIBLE;
    defs[mz::kParamTileWidth].u.fs_d.value = 42.5;
    std::strcpy(defs[mz::kParamTileWidth].name, "Tile Width");
    defs[mz::kParamLoopDuration].ui_flags = PF_PUI_DISABLED | PF_PUI_TOPIC;  // already as wanted: no call
    Run();
    ASSERT_EQ(calls, (Calls{{16, true}, {17, true}}));
    PF_ParamDef expected = defs[mz::kParamTileWidth];
    expected.ui_flags = PF_PUI_CONTROL | PF_PUI_INVISIBLE | PF_PUI_DISABLED;
    EXPECT_EQ(std::memcmp(&sent[0], &expected, sizeof expected), 0);
    EXPECT_EQ(defs[mz::kParamLoopDuration].ui_flags, PF_PUI_DISABLED | PF_PUI_TOPIC);
}

TEST_F(UpdateParamsUiTest, RefusedUpdatesDoNotStopTheOthers) {
    refuse = true;
    EXPECT_EQ(Run(), (Calls{{16, true}, {17, true}, {28, true}}));
    EXPECT_EQ(Run(), (Calls{{16, true}, {17, true}, {28, true}}));  // still as they were
}

TEST_F(UpdateParamsUiTest, WithoutTheSuiteNothingChanges) {
    const struct {
        bool basic;
        SPErr acquire_error;
        bool null_suite;
        int released;
    } cases[] = {
        {false, 0, false, 0},  // no basic suite
        {true, 5, false, 0},   // acquisition fails
        {true, 0, true, 1},    // acquired, but null: still given back
    };
    for (const auto& c : cases) {
        test::FakeSuites own;
        own.Offer(kPFParamUtilsSuite, 3, c.null_suite ? nullptr : &utils, c.acquire_error);
        in.pica_basicP = c.basic ? own.Basic() : nullptr;
        EXPECT_EQ(Run(), Calls{});
        EXPECT_EQ(own.Released(), c.released);
    }
    // Another version of the suite is not the one asked for.
    test::FakeSuites other;
    other.Offer(kPFParamUtilsSuite, 2, &utils);
    in.pica_basicP = other.Basic();
    EXPECT_EQ(Run(), Calls{});
}

}  // namespace
}  // namespace mz
