// The standalone host's app suite: the colours of its interface.
#include "standalone/host/HostCommand.h"

namespace mz {

PF_Err StandaloneHost::Command::AppGetColor(PF_App_ColorType, PF_App_Color* color)
{
    if (PF_Err e = host.faults_.Check(HostCall::AppGetColor)) return e;
    if (!color) return PF_Err_BAD_CALLBACK_PARAM;
    *color = {0x4040, 0x4040, 0x4040};  // one neutral panel grey for every colour asked
    return PF_Err_NONE;
}

}  // namespace mz
