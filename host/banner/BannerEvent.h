// The banner's custom UI events: drawing, the pointer's shape over its links, and clicks.
#pragma once

#include "host/api/EffectApi.h"

namespace mz {

// The handler of PF_Cmd_EVENT. Draws the banner (PF_Event_DRAW), sets the finger pointer over the
// logo and the two links (PF_Event_ADJUST_CURSOR), and opens the maker's page or shows the about
// text in `return_msg` on a single click (PF_Event_DO_CLICK). Events of other kinds or of other
// parts of the controls are left unhandled. Never fails: always PF_Err_NONE.
PF_Err HandleBannerEvent(PF_InData* in_data, PF_OutData* out_data, PF_EventExtra* extra);

}  // namespace mz
