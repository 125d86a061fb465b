// The parameter set: every definition the effect declares, and the command that adds them.
#include "host/Params.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "host/About.h"
#include "host/Banner.h"
#include "log/Log.h"

namespace mz {
namespace {

// The banner row's size in the controls, the size the banner is drawn at.

struct Slider {
    float valid_min, valid_max, slider_min, slider_max, dephault;
    A_short precision;
    bool percent;
};

constexpr Slider kExpand{0, 30000, 0, 2000, 0, 0, false};
constexpr Slider kSeamFeather{0, 10000, 0, 400, 0, 1, false};
constexpr Slider kRoughness{0, 100, 0, 100, 0, 1, true};
constexpr Slider kRoughnessSize{1, 10000, 4, 400, 60, 1, false};
constexpr Slider kTileSize{1, 10000, 5, 400, 100, 1, true};
constexpr Slider kSpacing{-10000, 10000, -200, 500, 0, 1, false};
constexpr Slider kBrickOffset{-100, 100, -100, 100, 0, 1, true};
constexpr Slider kRandomSeed{0, 100000, 0, 1000, 1, 0, false};
constexpr Slider kScrollSpeed{-1000000, 1000000, -1000, 1000, 0, 1, false};
constexpr Slider kLoopDuration{0.01f, 1000000, 0.1f, 60, 5, 2, false};
constexpr Slider kOuterFeather{0, 10000, 0, 500, 0, 1, false};
constexpr Slider kBlend{0, 100, 0, 100, 0, 1, true};

// One control as declared. Only the members of its type are used.
struct ParamRow {
    PF_ParamType type;
    A_long id;
    const char* name;
    PF_ParamFlags flags;
    Slider slider;          // PF_Param_FLOAT_SLIDER
    A_short choices;        // PF_Param_POPUP: item count, separators included
    A_short dephault;       // PF_Param_POPUP: 1-based item; PF_Param_CHECKBOX: 1 on, 0 off
    const char* text;       // PF_Param_POPUP: items joined by '|'; PF_Param_CHECKBOX: label
};

constexpr ParamRow FloatSlider(A_long id, const char* name, const Slider& s, PF_ParamFlags flags = 0) {
    return {PF_Param_FLOAT_SLIDER, id, name, flags, s, 0, 0, nullptr};
}
constexpr ParamRow Popup(A_long id, const char* name, A_short choices, A_short dephault, const char* items) {
    return {PF_Param_POPUP, id, name, 0, {}, choices, dephault, items};
}
constexpr ParamRow Checkbox(A_long id, const char* name, const char* label, bool on, PF_ParamFlags flags = 0) {
    return {PF_Param_CHECKBOX, id, name, flags, {}, 0, A_short(on ? 1 : 0), label};
}
constexpr ParamRow Point(A_long id, const char* name) { return {PF_Param_POINT, id, name, 0, {}, 0, 0, nullptr}; }
constexpr ParamRow GroupStart(A_long id, const char* name, PF_ParamFlags flags) {
    return {PF_Param_GROUP_START, id, name, flags, {}, 0, 0, nullptr};
}
constexpr ParamRow GroupEnd(A_long id) { return {PF_Param_GROUP_END, id, "", 0, {}, 0, 0, nullptr}; }

// Parameters 2 to 35, in the order they are added. The ids are stored with projects and never
// change: 1 to 11 the top level, 20 to 31 "Tile Layout", 40 to 45 "Motion", 50 to 55 "Output".
constexpr ParamRow kControls[] = {
    Popup(2, "Tiling", 14, 3,
          "None|(-|Repeat|Mirror Horizontal|Mirror Vertical|Unfold|(-|Checker Rotate 180|"
          "Checker Rotate 90 CW|Checker Rotate 90 CCW|Rosette|(-|Random Flip|Random Rotate"),
    Point(3, "Shift Center To"),
    FloatSlider(4, "Expand Right", kExpand),
    FloatSlider(5, "Expand Left", kExpand),
    FloatSlider(6, "Expand Down", kExpand),
    FloatSlider(7, "Expand Up", kExpand),
    FloatSlider(8, "Seam Feather", kSeamFeather),
    Popup(9, "Feather Style", 3, 1, "Cross-Fade (Overlap)|Mirror Blend|Fade Out"),
    FloatSlider(10, "Seam Roughness", kRoughness),
    FloatSlider(11, "Roughness Size", kRoughnessSize),
    GroupStart(20, "Tile Layout", PF_ParamFlag_START_COLLAPSED),
    Popup(21, "Repeat", 3, 1, "Both Directions|Horizontal Only|Vertical Only"),
    Checkbox(22, "Uniform Scaling", "On", true),
    FloatSlider(23, "Tile Scale", kTileSize),
    FloatSlider(24, "Tile Width", kTileSize),
    FloatSlider(25, "Tile Height", kTileSize),
    FloatSlider(26, "Horizontal Spacing", kSpacing),
    FloatSlider(27, "Vertical Spacing", kSpacing),
    FloatSlider(28, "Brick Offset", kBrickOffset),
    Popup(29, "Brick Direction", 2, 1, "Rows|Columns"),
    FloatSlider(30, "Random Seed", kRandomSeed),
    GroupEnd(31),
    GroupStart(40, "Motion", 0),
    FloatSlider(41, "Scroll Speed X", kScrollSpeed, PF_ParamFlag_CANNOT_TIME_VARY),
    FloatSlider(42, "Scroll Speed Y", kScrollSpeed, PF_ParamFlag_CANNOT_TIME_VARY),
    Checkbox(43, "Loop", "Seamless loop", false, PF_ParamFlag_CANNOT_TIME_VARY),
    FloatSlider(44, "Loop Duration (sec)", kLoopDuration, PF_ParamFlag_CANNOT_TIME_VARY),
    GroupEnd(45),
    GroupStart(50, "Output", PF_ParamFlag_START_COLLAPSED),
    FloatSlider(51, "Outer Feather", kOuterFeather),
    FloatSlider(52, "Blend With Original", kBlend),
    Popup(53, "Sampling", 3, 1, "Bicubic|Bilinear|Nearest"),
    Checkbox(54, "Show Tile Borders", "On", false),
    GroupEnd(55),
};
static_assert(sizeof(kControls) / sizeof(kControls[0]) == kParamOutputEnd - kParamTiling + 1);

constexpr bool NamesFit() {
    for (const ParamRow& s : kControls)
        if (std::string_view(s.name).size() > size_t(PF_MAX_EFFECT_PARAM_NAME_LEN)) return false;
    return std::string_view(MakerName).size() <= size_t(PF_MAX_EFFECT_PARAM_NAME_LEN);
}
static_assert(NamesFit(), "every parameter name must fit the host's name field");

// A definition starts as all zero bytes: the host reads members of the value union that this
// type does not set, and value-initialising a union clears only its first member.
PF_ParamDef Blank(PF_ParamType type, A_long id, const char* name) {
    PF_ParamDef def;
    std::memset(&def, 0, sizeof def);
    def.param_type = type;
    def.uu.id = id;
    const std::string_view text(name);
    std::memcpy(def.name, text.data(), std::min(text.size(), sizeof def.name - 1));
    return def;
}

PF_ParamDef Define(const ParamRow& s) {
    PF_ParamDef def = Blank(s.type, s.id, s.name);
    def.flags = s.flags;
    switch (s.type) {
    case PF_Param_FLOAT_SLIDER: {
        PF_FloatSliderDef& f = def.u.fs_d;
        f.value = s.slider.dephault;
        f.dephault = s.slider.dephault;
        f.valid_min = s.slider.valid_min;
        f.valid_max = s.slider.valid_max;
        f.slider_min = s.slider.slider_min;
        f.slider_max = s.slider.slider_max;
        f.precision = s.slider.precision;
        f.display_flags = s.slider.percent ? PF_ValueDisplayFlag_PERCENT : PF_ValueDisplayFlag_NONE;
        break;
    }
    case PF_Param_POPUP:
        def.u.pd.value = s.dephault;
        def.u.pd.dephault = s.dephault;
        def.u.pd.num_choices = s.choices;
        def.u.pd.u.namesptr = s.text;
        break;
    case PF_Param_CHECKBOX:
        def.u.bd.value = s.dephault;
        def.u.bd.dephault = PF_Boolean(s.dephault);
        def.u.bd.u.nameptr = s.text;
        break;
    case PF_Param_POINT: {
        // The layer's centre, in percent of the layer.
        constexpr PF_Fixed kCentre = 50 << 16;
        def.u.td.x_value = def.u.td.y_value = kCentre;
        def.u.td.x_dephault = def.u.td.y_dephault = kCentre;
        break;
    }
    default:
        break;
    }
    return def;
}

PF_ParamDef BannerRow() {
    PF_ParamDef def = Blank(PF_Param_NO_DATA, 1, MakerName);
    def.ui_flags = PF_PUI_CONTROL;
    def.ui_width = kBannerWidth;
    def.ui_height = kBannerHeight;
    return def;
}

// Keeps index 1, so every later index is the same whether or not the banner row was accepted.
PF_ParamDef BannerStandIn() {
    PF_ParamDef def = Blank(PF_Param_CHECKBOX, 1, MakerName);
    def.flags = PF_ParamFlag_CANNOT_TIME_VARY;
    def.u.bd.u.nameptr = MakerDomain;
    return def;
}

}  // namespace

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data) {
    if (!in_data || !out_data || !in_data->inter.add_param) return PF_Err_BAD_CALLBACK_PARAM;
    auto add = [in_data](PF_ParamDef def) { return in_data->inter.add_param(in_data->effect_ref, -1, &def); };

    if (const PF_Err refused = add(BannerRow()); refused != PF_Err_NONE) {
        Log("banner param refused (%d), using a stand-in", int(refused));
        if (const PF_Err err = add(BannerStandIn()); err != PF_Err_NONE) return err;
    }
    for (const ParamRow& s : kControls)
        if (const PF_Err err = add(Define(s)); err != PF_Err_NONE) return err;

    out_data->num_params = kParamCount;
    RegisterBannerUI(in_data);
    return PF_Err_NONE;
}

}  // namespace mz
