// Greying out the controls that have no effect under the current settings.
#pragma once

#include "host/api/EffectApi.h"
#include "host/Params.h"

namespace mz {

// The values that decide which controls matter.
struct UiDrivers {
    A_long tiling = 3;   // "Tiling" popup item; 1 is "None"
    A_long uniform = 1;  // "Uniform Scaling" checkbox
    A_long loop = 0;     // "Loop" checkbox
};

// The controls whose enabled state follows the drivers, in the order they are updated.
inline constexpr ParamIndex kDrivenControls[] = {
    kParamTileScale, kParamTileWidth,   kParamTileHeight,  kParamLoopDuration,  kParamRepeat,
    kParamSpacingX,  kParamSpacingY,    kParamBrickOffset, kParamBrickDirection,
};

// Whether `control` (one of kDrivenControls) is shown disabled under `drivers`.
bool ControlDisabled(ParamIndex control, const UiDrivers& drivers);

// PF_Cmd_UPDATE_PARAMS_UI: switches only the PF_PUI_DISABLED bit of the driven controls, with
// one PF_UpdateParamUI call per control whose state changes. Always PF_Err_NONE.
PF_Err UpdateParamsUI(PF_InData* in_data, PF_ParamDef* params[]);

}  // namespace mz
