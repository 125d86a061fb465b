// The effect's identity as the host registers it: names, kind, version and global flags.
#pragma once

#include "MozaroVersion.h"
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

// The project's version, release stage, with its build number. The host's packed number has 13
// bits for the major version, 4 each for the minor and patch, 9 for the build.
static_assert(MZ_VERSION_MAJOR < (1 << 13) && MZ_VERSION_MINOR < 16 && MZ_VERSION_PATCH < 16 && MZ_VERSION_BUILD < 512,
              "the version does not fit the host's version number");
constexpr A_u_long kMyVersion =
    PF_VERSION(MZ_VERSION_MAJOR, MZ_VERSION_MINOR, MZ_VERSION_PATCH, PF_Stage_RELEASE, MZ_VERSION_BUILD);
inline constexpr char kVersionText[] = MZ_VERSION_TEXT;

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
