// The host's effect API as this plug-in uses it: our own declarations, spelled the host's way.
#pragma once

#include <cstdint>

using A_long = int32_t;
using A_u_long = uint32_t;
using PF_Boolean = uint8_t;

// 16.16 fixed point.
using PF_Fixed = A_long;

// Rectangle in layer coordinates; right and bottom are exclusive.
struct PF_LRect {
    A_long left = 0;
    A_long top = 0;
    A_long right = 0;
    A_long bottom = 0;
};

struct PF_RationalScale {
    A_long num = 1;
    A_u_long den = 1;
};

// Value members of the parameter kinds the effect declares. Plain data: a definition the
// host hands over is zero-filled before any member is set.
struct PF_PopupDef {
    A_long value;  // 1-based item number
};

struct PF_CheckBoxDef {
    PF_Boolean value;
};

struct PF_FloatSliderDef {
    double value;
};

struct PF_PointDef {
    PF_Fixed x_value;
    PF_Fixed y_value;
};

union PF_ParamDefUnion {
    PF_PopupDef pd;
    PF_CheckBoxDef bd;
    PF_FloatSliderDef fs_d;
    PF_PointDef td;
};

struct PF_ParamDef {
    PF_ParamDefUnion u;
};

struct PF_InData {
    A_long current_time = 0;
    A_long time_step = 0;
    A_u_long time_scale = 0;
    A_long width = 0;   // layer size at full resolution
    A_long height = 0;
    PF_RationalScale downsample_x;
    PF_RationalScale downsample_y;
    A_long pre_effect_source_origin_x = 0;
    A_long pre_effect_source_origin_y = 0;
};
