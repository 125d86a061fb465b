// The commands that need no handler of their own: about, global set-up and set-down, and the
// dynamic-flags query.
#pragma once

#include "host/api/EffectApi.h"

namespace mz {

// PF_Cmd_ABOUT: the about text into return_msg, cut to fit.
PF_Err About(PF_OutData* out_data);

// PF_Cmd_GLOBAL_SETUP: version and global flags; nothing is allocated.
PF_Err GlobalSetup(PF_OutData* out_data);

// PF_Cmd_GLOBAL_SETDOWN: stops the CPU worker threads; a later render starts them again.
PF_Err GlobalSetdown();

// PF_Cmd_QUERY_DYNAMIC_FLAGS: PF_OutFlag_NON_PARAM_VARY on exactly when the lattice scrolls.
PF_Err QueryDynamicFlags(PF_InData* in_data, PF_OutData* out_data);

}  // namespace mz
