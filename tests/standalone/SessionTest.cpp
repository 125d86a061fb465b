// The command line's control names, value parsing, frame ranges and numbered output names.
#include <gtest/gtest.h>

#include <cstring>

#include "standalone/session/Controls.h"
#include "standalone/host/HostError.h"
#include "standalone/session/Sequence.h"
#include "standalone/session/Suggest.h"

namespace {

// Checks how text becomes control values, frame ranges and file names, without loading a plugin or
// rendering. The fixture fills a ParamStore with hand-made PF_ParamDef records and describes them
// as controls; texts are then applied through a control and read back from the store at that
// control's index. The other tests are mostly tables of an input and its wanted result, with
// refusals checked by the type of the error thrown.
TEST(OptionName, LowerCaseHyphensAndNoPunctuation)
{
    struct Case { const char* name; const char* option; };
    // A run of spaces gives one hyphen, while spaces at the ends and punctuation give none.
    const Case cases[] = {
        {"Shift Center To", "shift-center-to"},  {"Loop Duration (sec)", "loop-duration-sec"},
        {"Seam Feather", "seam-feather"},        {"Blend With Original", "blend-with-original"},
        {"  Odd   Spacing! ", "odd-spacing"},    {"Tile Scale", "tile-scale"},
    };
    for (const Case& c : cases) EXPECT_EQ(mz::OptionName(c.name), c.option) << c.name;
}

// A store with one control of each kind, declared the way an effect declares them.
class ControlValues : public ::testing::Test {
protected:
    // Each test gets a fresh fixture, so values set by one test do not reach the next.
    void SetUp() override
    {
        PF_ParamDef popup{};
        popup.param_type = PF_Param_POPUP;
        std::strcpy(popup.name, "Tiling");
        // Popup values count from 1 and the separator takes a number too: "None" is 1, "(-" is 2,
        // "Repeat" is 3 and "Mirror Horizontal" is 4.
        popup.u.pd.value = popup.u.pd.dephault = 3;
        popup.u.pd.num_choices = 4;
        popup.u.pd.u.namesptr = "None|(-|Repeat|Mirror Horizontal";
        // Value and default stay zero from the braces, which the summary test reads as "default
        // off".
        PF_ParamDef box{};
        box.param_type = PF_Param_CHECKBOX;
        std::strcpy(box.name, "Loop");
        box.u.bd.u.nameptr = "Seamless loop";
        PF_ParamDef slider{};
        slider.param_type = PF_Param_FLOAT_SLIDER;
        std::strcpy(slider.name, "Tile Scale");
        // The valid range decides what is accepted; the slider range is narrower and only
        // described. That is why 10000 is taken below although the slider ends at 400.
        slider.u.fs_d.valid_min = 1;
        slider.u.fs_d.valid_max = 10000;
        slider.u.fs_d.slider_min = 5;
        slider.u.fs_d.slider_max = 400;
        slider.u.fs_d.value = slider.u.fs_d.dephault = 100;
        slider.u.fs_d.precision = 1;
        PF_ParamDef point{};
        point.param_type = PF_Param_POINT;
        std::strcpy(point.name, "Shift Center To");
        // Point coordinates are 16.16 fixed point, so 50 is stored as 50 * 65536 = 3276800.
        point.u.td.x_value = point.u.td.y_value = point.u.td.x_dephault = point.u.td.y_dephault = 50 << 16;
        // The order of this list gives the numbers used with C(): 0 popup, 1 checkbox, 2 slider, 3
        // point.
        for (const PF_ParamDef* d : {&popup, &box, &slider, &point}) ASSERT_EQ(store.Add(-1, *d), PF_Err_NONE);
        controls = mz::DescribeControls(store);
        ASSERT_EQ(controls.size(), 4u);
    }
    // The argument is a place in the list of controls; to reach the store, use the control's own
    // index.
    const mz::Control& C(int i) const { return controls[size_t(i)]; }

    mz::ParamStore store;
    std::vector<mz::Control> controls;
};

TEST_F(ControlValues, AcceptedTextsSetTheValue)
{
    struct Case { int control; const char* text; double want; };
    // A popup takes an item's text in any case or its number, and spaces around a number are
    // ignored.
    const Case cases[] = {
        {0, "mirror HORIZONTAL", 4}, {0, "None", 1}, {0, "3", 3},   {1, "on", 1},
        {1, "off", 0},               {2, "12.5", 12.5}, {2, "1", 1}, {2, " 10000 ", 10000},
    };
    for (const Case& c : cases) {
        mz::ApplyControlValue(C(c.control), c.text, store);
        const PF_ParamDef& d = store.Def(C(c.control).index);
        // The value sits in a union, so the member read has to fit the control's kind.
        const double got = c.control == 0 ? d.u.pd.value : c.control == 1 ? d.u.bd.value : d.u.fs_d.value;
        EXPECT_EQ(got, c.want) << c.text;
    }
    // Points may lie outside the picture, hence the negative y. Both numbers fit 16.16 fixed point
    // exactly, so they can be compared without a tolerance.
    mz::ApplyControlValue(C(3), "960.5,-20", store);
    double x = 0, y = 0;
    store.PointValue(C(3).index, mz::ParamGeometry{1920, 1080, 1, 1}, x, y);
    EXPECT_EQ(x, 960.5);
    EXPECT_EQ(y, -20);
}

TEST_F(ControlValues, RejectedTextsSayWhatWasExpectedAndChangeNothing)
{
    struct Case { int control; const char* text; const char* says; };
    const Case cases[] = {
        {0, "Spiral", "one of \"None\" (1), \"Repeat\" (3)"},  // separators are not offered
        {0, "2", "one of"},                                    // a separator's number
        {0, "5", "one of"},        {0, "", "one of"},
        {1, "maybe", "on or off"}, {2, "0.5", "from 1.0 to 10000.0"},
        {2, "12px", "a number"},   {2, "nan", "a number"},
        {3, "10", "X,Y"},          {3, "1,2,3", "X,Y"},
        {3, "40000,0", "between -32767 and 32767"},
    };
    for (const Case& c : cases) {
        // This is a copy, because Def is read again after the attempt to see whether the stored
        // value moved.
        const PF_ParamDef before = store.Def(C(c.control).index);
        try {
            mz::ApplyControlValue(C(c.control), c.text, store);
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const mz::ControlError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
            // The message must also name the option, so that a user who typed several knows which
            // one is wrong.
            EXPECT_NE(std::string(e.what()).find("--" + C(c.control).option), std::string::npos) << e.what();
        }
        // Comparing the whole union also catches a write to a member other than the current value,
        // such as a default or a limit.
        EXPECT_EQ(std::memcmp(&before.u, &store.Def(C(c.control).index).u, sizeof before.u), 0) << c.text;
    }
}

TEST_F(ControlValues, SummariesGiveKindRangeDefaultAndItems)
{
    // The numbers go from 1 to 3 because the separator is left out but keeps its number; those
    // shown are the ones that can be typed.
    EXPECT_EQ(mz::ControlSummary(C(0)), "choice: \"None\" (1), \"Repeat\" (3), \"Mirror Horizontal\" (4); default \"Repeat\"");
    EXPECT_EQ(mz::ControlSummary(C(1)), "on/off \"Seamless loop\", default off");
    EXPECT_EQ(mz::ControlSummary(C(2)), "number 1.0 to 10000.0 (slider 5.0 to 400.0), default 100.0");
    EXPECT_EQ(mz::ControlKind(C(2)), std::string("NUMBER"));
    EXPECT_EQ(mz::ControlKind(C(3)), std::string("X,Y"));
}

TEST_F(ControlValues, AMistypedItemGetsTheNearestOne)
{
    try {
        // One letter is missing, and the case differs from the item's as well.
        mz::ApplyControlValue(C(0), "mirror horizontl", store);
        ADD_FAILURE() << "accepted";
    } catch (const mz::ControlError& e) {
        EXPECT_NE(std::string(e.what()).find("did you mean \"Mirror Horizontal\"?"), std::string::npos) << e.what();
    }
}

TEST(NearestName, TyposFindTheirNameAndFarTextsFindNone)
{
    const std::vector<std::string> names = {"tile-scale", "tile-width", "tile-height", "tiling",
                                            "seam-feather", "outer-feather", "loop"};
    struct Case { const char* given; const char* want; };  // "" for no suggestion
    // "scale" is five edits from "tile-scale" but is found as a part of that name alone. An exact
    // match gets no suggestion, though "TILE-SCALE" does.
    const Case cases[] = {
        {"tile-scal", "tile-scale"},   {"tilescale", "tile-scale"},  {"TILE-SCALE", "tile-scale"},
        {"tile-sacle", "tile-scale"},  {"tilng", "tiling"},          {"seam-fether", "seam-feather"},
        {"scale", "tile-scale"},       {"feather", ""},  // in two names: neither is the likely one
        {"lop", "loop"},               {"zoom", ""},     {"", ""},   {"tile-scale", ""},
        {"x", ""},
    };
    for (const Case& c : cases) {
        const auto got = mz::NearestName(c.given, names);
        EXPECT_EQ(got.value_or(""), c.want) << c.given;
    }
    // Two swapped neighbours count as one edit, where plain insertions, deletions and
    // substitutions would need two.
    EXPECT_EQ(mz::EditDistance("abcd", "abdc"), 1);
    // Two letters replaced (k by s, e by i) and a g added.
    EXPECT_EQ(mz::EditDistance("kitten", "sitting"), 3);
    EXPECT_EQ(mz::EditDistance("", "abc"), 3);
}

TEST(FrameRanges, ParseAndReject)
{
    // Both ends belong to the range: 47 - 0 + 1 = 48. A single number is a range of one frame.
    EXPECT_EQ(mz::ParseFrameRange("0-47").Count(), 48);
    EXPECT_EQ(mz::ParseFrameRange("12").first, 12);
    EXPECT_EQ(mz::ParseFrameRange("12").last, 12);
    // Ranges are read strictly: even a leading space is refused, unlike in a control's number.
    for (const char* bad : {"", "-3", "5-2", "a-b", "1-", "1-2-3", "1.5-3", " 1-2"})
        EXPECT_THROW(mz::ParseFrameRange(bad), mz::SequenceError) << bad;
}

TEST(FrameNames, FieldsAreReplacedAndNothingIsAFormat)
{
    struct Case { const char* pattern; long frame; const char* want; };
    // The width is a minimum, so frame 1234 with "%02d" keeps all four digits. "%%" gives one
    // percent sign, and a name without a field comes back unchanged.
    const Case cases[] = {
        {"out_%04d.png", 7, "out_0007.png"}, {"out_%d.png", 123, "out_123.png"},
        {"%02d", 1234, "1234"},              {"100%%_%03d.exr", 5, "100%_005.exr"},
        {"plain.png", 3, "plain.png"},
    };
    for (const Case& c : cases) EXPECT_EQ(mz::FramePath(c.pattern, c.frame), c.want) << c.pattern;
    EXPECT_TRUE(mz::HasFrameField("a_%04d.png"));
    // "%%" is a literal percent sign, not a place for the frame number.
    EXPECT_FALSE(mz::HasFrameField("a_100%%.png"));
    // Anything a printf format would interpret is refused, never passed on.
    for (const char* bad : {"a_%s.png", "a_%n.png", "a_%x.png", "%d_%d.png", "a_%.png", "a_%4d.png"})
        EXPECT_THROW(mz::FramePath(bad, 1), mz::SequenceError) << bad;
}

}  // namespace
