// The parameter set-up command that declares the effect's parameters.
#pragma once

#include "host/api/EffectApi.h"
#include "plan/ParamIndex.h"

namespace mz {


// PF_Cmd_PARAMS_SETUP: adds parameters 1 to 35 with inter.add_param, writes num_params and
// registers the banner's custom UI. Returns the first refusal other than the banner row's.
PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data);

}  // namespace mz
