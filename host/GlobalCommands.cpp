// The commands that need no handler of their own: about, global set-up and set-down, and the
// dynamic-flags query.
#include "host/GlobalCommands.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "cpu/ScratchPool.h"
#include "cpu/SimdWidth.h"
#include "cpu/WorkerPool.h"
#include "host/About.h"
#include "host/Params.h"
#include "host/PluginInfo.h"
#include "log/Log.h"
#include "plan/RenderPlan.h"
#include "platform/VectorUnits.h"

namespace mz {
namespace {

// A MOZARO_SIMD that names no width, or one wider than the processor runs, cannot be obeyed:
// the log says so and which width the CPU renders at. The value is logged as printable text
// of at most 32 characters.
void LogVectorWidthSetting() {
    const std::string setting = VectorWidthCapSetting();
    if (setting.empty()) return;
    const std::optional<SimdWidth> cap = ParseSimdWidth(setting);
    const char* active = SimdWidthName(ActiveSimdWidth());
    if (!cap) {
        std::string shown = setting.substr(0, 32);
        for (char& c : shown)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
        Log("MOZARO_SIMD is \"%s\", not sse2, avx2 or avx512: ignored, the CPU renders at %s", shown.c_str(), active);
    } else if (*cap > WidestSimdWidth()) {
        Log("MOZARO_SIMD asks for %s, wider than this processor runs: the CPU renders at %s", SimdWidthName(*cap),
            active);
    }
}

}  // namespace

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
    LogVectorWidthSetting();
    return PF_Err_NONE;
}

PF_Err GlobalSetdown() {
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
    if (const PF_Err err = checkout(kParamScrollY, speed_y); err != PF_Err_NONE) {
        checkin(speed_x);
        return err;
    }

    ParamValues values;
    values.scroll_x = speed_x.u.fs_d.value;
    values.scroll_y = speed_y.u.fs_d.value;
    if (PlanScrolls(values))
        out_data->out_flags |= PF_OutFlag_NON_PARAM_VARY;
    else
        out_data->out_flags &= ~PF_OutFlag_NON_PARAM_VARY;

    checkin(speed_x);
    checkin(speed_y);
    return PF_Err_NONE;
}

}  // namespace mz
