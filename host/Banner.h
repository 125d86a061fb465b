// The banner row at the top of the effect's controls.
#pragma once

#include "host/api/EffectApi.h"

namespace mz {

// The banner row's size in the effect's controls, in interface points.
constexpr A_short kBannerWidth = 262;
constexpr A_short kBannerHeight = 46;

// Registers the custom UI through which the banner receives its events. A refusal is logged
// and costs the banner its events; the parameter row stays. Always PF_Err_NONE.
PF_Err RegisterBannerUI(PF_InData* in_data);

}  // namespace mz
