// The banner row at the top of the effect's controls.
#pragma once

#include "host/EffectApi.h"

namespace mz {

// Registers the custom UI through which the banner receives its events. A refusal is logged
// and costs the banner its events; the parameter row stays. Always PF_Err_NONE.
PF_Err RegisterBannerUI(PF_InData* in_data);

}  // namespace mz
