// The parameter set: every definition the effect declares, and the command that adds them.
#include "host/Params.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "host/About.h"
#include "host/Banner.h"
#include "log/Log.h"
#include "plan/Controls.h"

namespace mz {
namespace {

constexpr bool NamesFit() {
    for (const Control& s : kControls)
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

PF_ParamType TypeOf(ControlKind kind) {
    switch (kind) {
    case ControlKind::kPopup: return PF_Param_POPUP;
    case ControlKind::kPoint: return PF_Param_POINT;
    case ControlKind::kSlider: return PF_Param_FLOAT_SLIDER;
    case ControlKind::kCheckbox: return PF_Param_CHECKBOX;
    case ControlKind::kGroupStart: return PF_Param_GROUP_START;
    case ControlKind::kGroupEnd: return PF_Param_GROUP_END;
    }
    return PF_Param_NO_DATA;  // not reached: every kind is listed
}

PF_ParamDef Define(const Control& s) {
    PF_ParamDef def = Blank(TypeOf(s.kind), s.id, s.name);
    def.flags = (s.start_collapsed ? PF_ParamFlag_START_COLLAPSED : 0) |
                (s.cannot_time_vary ? PF_ParamFlag_CANNOT_TIME_VARY : 0);
    switch (s.kind) {
    case ControlKind::kSlider: {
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
    case ControlKind::kPopup:
        def.u.pd.value = s.dephault;
        def.u.pd.dephault = s.dephault;
        def.u.pd.num_choices = s.choices;
        def.u.pd.u.namesptr = s.text;
        break;
    case ControlKind::kCheckbox:
        def.u.bd.value = s.dephault;
        def.u.bd.dephault = PF_Boolean(s.dephault);
        def.u.bd.u.nameptr = s.text;
        break;
    case ControlKind::kPoint: {
        // The layer's centre, in percent of the layer.
        constexpr PF_Fixed kCentre = 50 << 16;
        def.u.td.x_value = def.u.td.y_value = kCentre;
        def.u.td.x_dephault = def.u.td.y_dephault = kCentre;
        break;
    }
    case ControlKind::kGroupStart:
    case ControlKind::kGroupEnd:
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
    for (const Control& s : kControls)
        if (const PF_Err err = add(Define(s)); err != PF_Err_NONE) return err;

    out_data->num_params = kParamCount;
    RegisterBannerUI(in_data);
    return PF_Err_NONE;
}

}  // namespace mz
