// Registration of the banner's custom UI with the host.
#include "host/Banner.h"

#include "log/Log.h"

namespace mz {

PF_Err RegisterBannerUI(PF_InData* in_data) {
    if (!in_data || !in_data->inter.register_ui) return PF_Err_NONE;
    PF_CustomUIInfo info{};
    info.events = PF_CustomEFlag_EFFECT;
    const PF_Err err = in_data->inter.register_ui(in_data->effect_ref, &info);
    if (err != PF_Err_NONE) Log("register_ui failed (%d): banner disabled", int(err));
    return PF_Err_NONE;
}

}  // namespace mz
