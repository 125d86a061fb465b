// The commands that need no handler of their own: about, global set-up and set-down, and the
// dynamic-flags query.
#include "host/GlobalCommands.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "cpu/ScratchPool.h"
#include "cpu/SimdWidth.h"
#include "cpu/WorkerPool.h"
#include "host/About.h"
#include "host/Params.h"
#include "host/PluginInfo.h"
#include "log/Log.h"
#include "plan/RenderPlan.h"

namespace mz {

// Answers host commands by writing straight into the host's out_data, after refusing a null
// pointer. Set-up publishes the version and both flag words. The scroll query later changes a
// single bit of out_flags, judged from the two scroll speeds at the current time. Set-down takes
// no arguments and undoes the renderer's threads and scratch memory.
PF_Err About(PF_OutData* out_data) {
    if (!out_data) return PF_Err_BAD_CALLBACK_PARAM;
    std::snprintf(out_data->return_msg, sizeof out_data->return_msg, "%s", AboutText);
    return PF_Err_NONE;
}

PF_Err GlobalSetup(PF_OutData* out_data) {
    if (!out_data) return PF_Err_BAD_CALLBACK_PARAM;
    out_data->my_version = kMyVersion;
    out_data->out_flags = kOutFlags;
    out_data->out_flags2 = kOutFlags2;
    // A MOZARO_SIMD that cannot be obeyed is said once per load, not silently ignored.
    if (const std::string warning = SimdWidthSettingWarning(); !warning.empty()) Log("%s", warning.c_str());
    return PF_Err_NONE;
}

PF_Err GlobalSetdown() {
    // The workers stop first, so none of them is running when the scratch memory is released.
    ShutdownWorkerPool();
    cpu::ReleaseScratch();
    return PF_Err_NONE;
}

PF_Err QueryDynamicFlags(PF_InData* in_data, PF_OutData* out_data) {
    if (!in_data || !out_data || !in_data->inter.checkout_param) return PF_Err_BAD_CALLBACK_PARAM;
    PF_ParamDef speed_x, speed_y;
    std::memset(&speed_x, 0, sizeof speed_x);
    std::memset(&speed_y, 0, sizeof speed_y);
    auto checkout = [in_data](PF_ParamIndex index, PF_ParamDef& def) {
        return in_data->inter.checkout_param(in_data->effect_ref, index, in_data->current_time, in_data->time_step,
                                             in_data->time_scale, &def);
    };
    auto checkin = [in_data](PF_ParamDef& def) {
        if (in_data->inter.checkin_param) in_data->inter.checkin_param(in_data->effect_ref, &def);
    };
    if (const PF_Err err = checkout(kParamScrollX, speed_x); err != PF_Err_NONE) return err;
    // The first parameter is already checked out here, so this failure path has to check it in
    // before returning.
    if (const PF_Err err = checkout(kParamScrollY, speed_y); err != PF_Err_NONE) {
        checkin(speed_x);
        return err;
    }

    ParamValues values;
    values.scroll_x = speed_x.u.fs_d.value;
    values.scroll_y = speed_y.u.fs_d.value;
    // Only this one bit is set or cleared; the other bits of out_flags stay as the host passed
    // them.
    if (PlanScrolls(values))
        out_data->out_flags |= PF_OutFlag_NON_PARAM_VARY;
    else
        out_data->out_flags &= ~PF_OutFlag_NON_PARAM_VARY;

    // Both values were copied into doubles above, so the definitions can go back to the host now.
    checkin(speed_x);
    checkin(speed_y);
    return PF_Err_NONE;
}

}  // namespace mz
