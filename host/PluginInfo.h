// The effect's identity as the host registers it: names, kind, version and global flags.
#pragma once

#include "host/api/EffectApi.h"

namespace mz {

inline constexpr char kEffectName[] = "Mozaro";
inline constexpr char kMatchName[] = "MZRO Mozaro";
inline constexpr char kCategory[] = "Stylize";
inline constexpr char kEntryPointName[] = "EffectMain";

// 'eFKT', an effect, as the 32-bit number a four-character code is.
constexpr A_long kEffectKind = 0x65464B54;

// The host API version the effect is built for.
constexpr A_long kApiVersionMajor = 13;
constexpr A_long kApiVersionMinor = 28;

constexpr A_long kReservedInfo = 8;

// Version 1.0.0, release stage, build 1.
constexpr A_u_long kMyVersion = PF_VERSION(1, 0, 0, PF_Stage_RELEASE, 1);
inline constexpr char kVersionText[] = "1.0.0";

// PF_OutFlag_NON_PARAM_VARY is declared here and then switched per instance by the
// dynamic-flags query.
constexpr PF_OutFlags kOutFlags = PF_OutFlag_NON_PARAM_VARY | PF_OutFlag_I_EXPAND_BUFFER |
                                  PF_OutFlag_CUSTOM_UI | PF_OutFlag_DEEP_COLOR_AWARE |
                                  PF_OutFlag_SEND_UPDATE_PARAMS_UI;

constexpr PF_OutFlags2 kOutFlags2 =
    PF_OutFlag2_SUPPORTS_QUERY_DYNAMIC_FLAGS | PF_OutFlag2_PARAM_GROUP_START_COLLAPSED_FLAG |
    PF_OutFlag2_SUPPORTS_SMART_RENDER | PF_OutFlag2_FLOAT_COLOR_AWARE |
    PF_OutFlag2_SUPPORTS_GPU_RENDER_F32 | PF_OutFlag2_SUPPORTS_THREADED_RENDERING;

}  // namespace mz
