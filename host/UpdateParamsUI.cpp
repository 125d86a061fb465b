// Greying out the controls that have no effect under the current settings.
#include "host/UpdateParamsUI.h"

#include <initializer_list>

#include "host/api/Suite.h"

namespace mz {

bool ControlDisabled(ParamIndex control, const UiDrivers& drivers) {
    switch (control) {
    case kParamTileScale:
        return drivers.uniform == 0;
    case kParamTileWidth:
    case kParamTileHeight:
        return drivers.uniform != 0;
    case kParamLoopDuration:
        return drivers.loop == 0;
    case kParamRepeat:
    case kParamSpacingX:
    case kParamSpacingY:
    case kParamBrickOffset:
    case kParamBrickDirection:
        return drivers.tiling == 1;  // "None": a single copy has no lattice to lay out
    default:
        return false;
    }
}

PF_Err UpdateParamsUI(PF_InData* in_data, PF_ParamDef* params[]) {
    if (!in_data || !in_data->pica_basicP || !params) return PF_Err_NONE;
    const AcquiredSuite<PF_ParamUtilsSuite3> utils(in_data->pica_basicP, kPFParamUtilsSuite,
                                                   kPFParamUtilsSuiteVersion3);
    if (!utils || !utils->PF_UpdateParamUI) return PF_Err_NONE;
    for (ParamIndex index : {kParamTiling, kParamUniformScaling, kParamLoop})
        if (!params[index]) return PF_Err_NONE;

    UiDrivers drivers;
    drivers.tiling = params[kParamTiling]->u.pd.value;
    drivers.uniform = params[kParamUniformScaling]->u.bd.value;
    drivers.loop = params[kParamLoop]->u.bd.value;

    for (ParamIndex index : kDrivenControls) {
        if (!params[index]) continue;
        PF_ParamDef copy = *params[index];
        const bool disabled = ControlDisabled(index, drivers);
        if (((copy.ui_flags & PF_PUI_DISABLED) != 0) == disabled) continue;
        copy.ui_flags = disabled ? (copy.ui_flags | PF_PUI_DISABLED) : (copy.ui_flags & ~PF_PUI_DISABLED);
        // A refusal leaves that control as it was; the others still follow.
        utils->PF_UpdateParamUI(in_data->effect_ref, index, &copy);
    }
    return PF_Err_NONE;
}

}  // namespace mz
