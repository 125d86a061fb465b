// The host's effect API as this plug-in uses it: our own declarations, spelled the host's way.
//
// Every record the host hands over is zero-filled before any member is set, so the records
// that live inside parameter definitions are plain data. Numbers that the plug-in's behaviour
// depends on (commands, flags, error codes, event codes) are fixed; the layout of the records
// and the values of the remaining constants are ours, shared by the plug-in and the standalone
// host that drives it.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Basic types

using A_char = char;
using A_u_char = uint8_t;
using A_short = int16_t;
using A_u_short = uint16_t;
using A_long = int32_t;
using A_u_long = uint32_t;
using A_intptr_t = intptr_t;
using A_Boolean = uint8_t;
using PF_Boolean = uint8_t;

using PF_FpLong = double;
using PF_FpShort = float;

// 16.16 fixed point.
using PF_Fixed = A_long;

using PF_Err = A_long;
using PF_Cmd = A_long;
using PF_ParamIndex = A_long;
using PF_Handle = void**;

// Result of the basic suite's and the drawing suites' calls: 0 is success.
using SPErr = int32_t;

// The host's handle of one effect instance; passed back to every callback.
struct PF_ProgressInfo;
using PF_ProgPtr = PF_ProgressInfo*;

// Rectangle in layer coordinates; right and bottom are exclusive.
struct PF_LRect {
    A_long left = 0;
    A_long top = 0;
    A_long right = 0;
    A_long bottom = 0;
};
using PF_Rect = PF_LRect;

// The same rectangle as plain data, for records that sit inside parameter definitions.
struct PF_UnionableRect {
    A_long left;
    A_long top;
    A_long right;
    A_long bottom;
};

struct PF_Point {
    A_long h;
    A_long v;
};

struct PF_RationalScale {
    A_long num = 1;
    A_u_long den = 1;
};

struct PF_SpecVersion {
    A_short major;
    A_short minor;
};

// ---------------------------------------------------------------------------------------------
// Limits, versions

constexpr A_long PF_MAX_EFFECT_NAME_LEN = 31;
constexpr A_long PF_MAX_EFFECT_PARAM_NAME_LEN = 31;
constexpr A_long PF_MAX_EFFECT_MSG_LEN = 255;

enum : A_long {
    PF_Stage_DEVELOP = 0,
    PF_Stage_ALPHA = 1,
    PF_Stage_BETA = 2,
    PF_Stage_RELEASE = 3,
};

// Packs a plug-in version: 13 bits version, 4 subversion, 4 bug fix, 2 stage, 9 build.
constexpr A_u_long PF_VERSION(A_u_long vers, A_u_long subvers, A_u_long bugvers, A_u_long stage,
                              A_u_long build) {
    return ((vers & 0x1FFFu) << 19) | ((subvers & 0xFu) << 15) | ((bugvers & 0xFu) << 11) |
           ((stage & 0x3u) << 9) | (build & 0x1FFu);
}

// ---------------------------------------------------------------------------------------------
// Error codes

enum : PF_Err {
    PF_Err_NONE = 0,
    PF_Err_OUT_OF_MEMORY = 4,
    PF_Err_INTERNAL_STRUCT_DAMAGED = 512,
    PF_Err_INVALID_INDEX = 513,
    PF_Err_UNRECOGNIZED_PARAM_TYPE = 514,
    PF_Err_INVALID_CALLBACK = 515,
    PF_Err_BAD_CALLBACK_PARAM = 516,
    PF_Interrupt_CANCEL = 517,
};

// ---------------------------------------------------------------------------------------------
// Commands

enum : PF_Cmd {
    PF_Cmd_ABOUT = 0,
    PF_Cmd_GLOBAL_SETUP = 1,
    PF_Cmd_GLOBAL_SETDOWN = 3,
    PF_Cmd_PARAMS_SETUP = 4,
    PF_Cmd_RENDER = 11,
    PF_Cmd_UPDATE_PARAMS_UI = 14,
    PF_Cmd_EVENT = 15,
    PF_Cmd_QUERY_DYNAMIC_FLAGS = 18,
    PF_Cmd_SMART_PRE_RENDER = 23,
    PF_Cmd_SMART_RENDER = 24,
    PF_Cmd_SMART_RENDER_GPU = 31,
    PF_Cmd_GPU_DEVICE_SETUP = 32,
    PF_Cmd_GPU_DEVICE_SETDOWN = 33,
};

// ---------------------------------------------------------------------------------------------
// Global flags (out_flags, out_flags2)

using PF_OutFlags = A_long;
using PF_OutFlags2 = A_long;

enum : PF_OutFlags {
    PF_OutFlag_NONE = 0,
    PF_OutFlag_NON_PARAM_VARY = 1 << 2,
    PF_OutFlag_I_EXPAND_BUFFER = 1 << 9,
    PF_OutFlag_CUSTOM_UI = 1 << 15,
    PF_OutFlag_DEEP_COLOR_AWARE = 1 << 25,
    PF_OutFlag_SEND_UPDATE_PARAMS_UI = 1 << 26,
};

enum : PF_OutFlags2 {
    PF_OutFlag2_NONE = 0,
    PF_OutFlag2_SUPPORTS_QUERY_DYNAMIC_FLAGS = 1 << 0,
    PF_OutFlag2_PARAM_GROUP_START_COLLAPSED_FLAG = 1 << 3,
    PF_OutFlag2_SUPPORTS_SMART_RENDER = 1 << 10,
    PF_OutFlag2_FLOAT_COLOR_AWARE = 1 << 12,
    PF_OutFlag2_SUPPORTS_GPU_RENDER_F32 = 1 << 25,
    PF_OutFlag2_SUPPORTS_THREADED_RENDERING = 1 << 27,
};

// ---------------------------------------------------------------------------------------------
// Pixels and worlds

struct PF_Pixel {
    A_u_char alpha;
    A_u_char red;
    A_u_char green;
    A_u_char blue;
};
using PF_Pixel8 = PF_Pixel;

struct PF_Pixel16 {
    A_u_short alpha;
    A_u_short red;
    A_u_short green;
    A_u_short blue;
};

struct PF_PixelFloat {
    PF_FpShort alpha;
    PF_FpShort red;
    PF_FpShort green;
    PF_FpShort blue;
};
using PF_Pixel32 = PF_PixelFloat;

using PF_PixelPtr = PF_Pixel*;

using PF_WorldFlags = A_long;
enum : PF_WorldFlags {
    PF_WorldFlag_DEEP = 1 << 0,       // 16 bits per channel
    PF_WorldFlag_WRITEABLE = 1 << 1,
};

// A buffer of pixels. data points at pixel (0, 0); rows are rowbytes apart. origin_x and
// origin_y place that pixel in layer coordinates when the world does not start at (0, 0).
struct PF_LayerDef {
    void* reserved0;
    void* reserved1;
    PF_WorldFlags world_flags;
    PF_PixelPtr data;
    A_long rowbytes;
    A_long width;
    A_long height;
    PF_UnionableRect extent_hint;
    void* platform_ref;
    A_long origin_x;
    A_long origin_y;
    A_long dephault;
};
using PF_EffectWorld = PF_LayerDef;

using PF_PixelFormat = A_long;
enum : PF_PixelFormat {
    PF_PixelFormat_INVALID = 0,
    PF_PixelFormat_ARGB32 = 1,       // 8 bits per channel
    PF_PixelFormat_ARGB64 = 2,       // 16 bits per channel
    PF_PixelFormat_ARGB128 = 3,      // 32-bit float per channel
    PF_PixelFormat_GPU_BGRA128 = 4,  // 32-bit float, B G R A, in device memory
};

// ---------------------------------------------------------------------------------------------
// Parameter definitions

using PF_ParamType = A_long;
enum : PF_ParamType {
    PF_Param_LAYER = 0,
    PF_Param_SLIDER = 1,
    PF_Param_FIX_SLIDER = 2,
    PF_Param_ANGLE = 3,
    PF_Param_CHECKBOX = 4,
    PF_Param_COLOR = 5,
    PF_Param_POINT = 6,
    PF_Param_POPUP = 7,
    PF_Param_CUSTOM = 8,
    PF_Param_NO_DATA = 9,
    PF_Param_FLOAT_SLIDER = 10,
    PF_Param_ARBITRARY_DATA = 11,
    PF_Param_PATH = 12,
    PF_Param_GROUP_START = 13,
    PF_Param_GROUP_END = 14,
    PF_Param_BUTTON = 15,
};

using PF_ParamFlags = A_long;
enum : PF_ParamFlags {
    PF_ParamFlag_RESERVED1 = 1 << 0,
    PF_ParamFlag_CANNOT_TIME_VARY = 1 << 1,
    PF_ParamFlag_CANNOT_INTERP = 1 << 2,
    PF_ParamFlag_START_COLLAPSED = 1 << 4,
    PF_ParamFlag_SUPERVISE = 1 << 6,
};

using PF_ParamUIFlags = A_long;
enum : PF_ParamUIFlags {
    PF_PUI_NONE = 0,
    PF_PUI_TOPIC = 1 << 0,
    PF_PUI_CONTROL = 1 << 1,
    PF_PUI_STD_CONTROL_ONLY = 1 << 2,
    PF_PUI_NO_ECW_UI = 1 << 3,
    PF_PUI_ECW_SEPARATOR = 1 << 4,
    PF_PUI_DISABLED = 1 << 5,
    PF_PUI_INVISIBLE = 1 << 6,
};

using PF_ValueDisplayFlags = A_short;
enum : PF_ValueDisplayFlags {
    PF_ValueDisplayFlag_NONE = 0,
    PF_ValueDisplayFlag_PERCENT = 1 << 0,
    PF_ValueDisplayFlag_PIXEL = 1 << 1,
};

using PF_FSliderFlags = A_u_long;

struct PF_PopupDef {
    A_long value;       // 1-based item number
    A_short num_choices;
    A_short dephault;
    union {
        const A_char* namesptr;  // items separated by '|'; "(-" is a separator line
    } u;
};

struct PF_CheckBoxDef {
    A_long value;  // non-zero: on
    PF_Boolean dephault;
    PF_Boolean reserved;
    A_short reserved1;
    union {
        const A_char* nameptr;  // label shown beside the box
    } u;
};

struct PF_FloatSliderDef {
    PF_FpLong value;
    PF_FpLong phase;
    PF_FpShort valid_min;
    PF_FpShort valid_max;
    PF_FpShort slider_min;
    PF_FpShort slider_max;
    PF_FpShort dephault;
    A_short precision;  // decimals shown
    PF_ValueDisplayFlags display_flags;
    PF_FSliderFlags fs_flags;
    PF_FpShort curve_tolerance;
    PF_FpShort exponent;
};

struct PF_PointDef {
    PF_Fixed x_value;
    PF_Fixed y_value;
    PF_Boolean restrict_bounds;
    A_char reserved[3];
    PF_Fixed x_dephault;  // percent of the layer, 16.16
    PF_Fixed y_dephault;
};

union PF_ParamDefUnion {
    PF_LayerDef ld;  // PF_Param_LAYER: the layer's pixels
    PF_PopupDef pd;
    PF_CheckBoxDef bd;
    PF_FloatSliderDef fs_d;
    PF_PointDef td;
};

union PF_ParamDefUU {
    A_long id;            // fixed id of the parameter, stored with projects
    A_long change_flags;  // used by the host when it hands values back
};

struct PF_ParamDef {
    PF_ParamDefUU uu;
    PF_ParamUIFlags ui_flags;
    A_short ui_width;
    A_short ui_height;
    PF_ParamType param_type;
    A_char name[PF_MAX_EFFECT_PARAM_NAME_LEN + 1];
    PF_ParamFlags flags;
    A_long unused;
    PF_ParamDefUnion u;
};
using PF_ParamDefPtr = PF_ParamDef*;
using PF_ParamList = PF_ParamDef**;

// ---------------------------------------------------------------------------------------------
// Custom UI registration and events

using PF_CustomEventFlags = A_long;
enum : PF_CustomEventFlags {
    PF_CustomEFlag_NONE = 0,
    PF_CustomEFlag_COMP = 1 << 0,
    PF_CustomEFlag_LAYER = 1 << 1,
    PF_CustomEFlag_EFFECT = 1 << 2,
    PF_CustomEFlag_PREVIEW = 1 << 3,
};

struct PF_CustomUIInfo {
    PF_CustomEventFlags events;
    A_long comp_ui_width;
    A_long comp_ui_height;
    A_long comp_ui_alignment;
    A_long layer_ui_width;
    A_long layer_ui_height;
    A_long layer_ui_alignment;
    A_long preview_ui_width;
    A_long preview_ui_height;
    A_long preview_ui_alignment;
};

// The host's drawing context of one event.
struct PF_Context;
using PF_ContextH = PF_Context*;

using PF_EventType = A_long;
enum : PF_EventType {
    PF_Event_NEW_CONTEXT = 0,
    PF_Event_ACTIVATE = 1,
    PF_Event_DO_CLICK = 2,
    PF_Event_DRAG = 3,
    PF_Event_DRAW = 4,
    PF_Event_DEACTIVATE = 5,
    PF_Event_CLOSE_CONTEXT = 6,
    PF_Event_IDLE = 7,
    PF_Event_KEYDOWN = 8,
    PF_Event_ADJUST_CURSOR = 9,
};

using PF_EffectArea = A_long;
enum : PF_EffectArea {
    PF_EA_NONE = 0,
    PF_EA_PARAM_TITLE = 1,
    PF_EA_CONTROL = 2,
};

using PF_CursorType = A_long;
enum : PF_CursorType {
    PF_Cursor_NONE = 0,
    PF_Cursor_FINGER_POINTER = 23,
};

using PF_EventOutFlags = A_long;
enum : PF_EventOutFlags {
    PF_EO_NONE = 0,
    PF_EO_HANDLED_EVENT = 1 << 0,
};

using PF_Modifiers = A_long;

struct PF_DoClickEventInfo {
    A_u_long when;
    PF_Point screen_point;
    A_long num_clicks;
    PF_Modifiers modifiers;
    A_intptr_t continue_refcon[4];
    PF_Boolean send_drag;
    PF_Boolean last_time;
};

struct PF_DrawEventInfo {
    PF_UnionableRect update_rect;
    A_long depth;
};

struct PF_AdjustCursorEventInfo {
    PF_Point screen_point;
    PF_Modifiers modifiers;
    PF_CursorType set_cursor;
};

union PF_EventUnion {
    PF_DoClickEventInfo do_click;
    PF_DrawEventInfo draw;
    PF_AdjustCursorEventInfo adjust_cursor;
};

// Where an event of the effect's controls happened: the parameter index, the part of its row
// and the row's frame in the window.
struct PF_EffectWindowInfo {
    PF_ParamIndex index;
    PF_EffectArea area;
    PF_UnionableRect current_frame;
    PF_UnionableRect param_title_frame;
    A_long horiz_offset;
};

struct PF_EventExtra {
    PF_ContextH contextH;
    PF_EventType e_type;
    PF_EventUnion u;
    PF_EffectWindowInfo effect_win;
    PF_EventOutFlags evt_out_flags;
};

// ---------------------------------------------------------------------------------------------
// Callbacks of the in-data

struct PF_InteractCallbacks {
    // Reads a parameter's value at a time into `param`; give it back with checkin_param.
    PF_Err (*checkout_param)(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long what_time,
                             A_long time_step, A_u_long time_scale, PF_ParamDef* param);
    PF_Err (*checkin_param)(PF_ProgPtr effect_ref, PF_ParamDef* param);
    // Declares a parameter at parameter set-up; index -1 appends.
    PF_Err (*add_param)(PF_ProgPtr effect_ref, PF_ParamIndex index, PF_ParamDefPtr def);
    // Non-zero: the user asked to stop.
    PF_Err (*abort)(PF_ProgPtr effect_ref);
    PF_Err (*progress)(PF_ProgPtr effect_ref, A_long current, A_long total);
    PF_Err (*register_ui)(PF_ProgPtr effect_ref, PF_CustomUIInfo* cust_info);
};

struct PF_UtilCallbacks {
    // Copies src into dst; null rectangles mean the whole worlds.
    PF_Err (*copy)(PF_ProgPtr effect_ref, PF_EffectWorld* src, PF_EffectWorld* dst,
                   PF_Rect* src_r, PF_Rect* dst_r);
};

// ---------------------------------------------------------------------------------------------
// Suites

struct SPBasicSuite {
    SPErr (*AcquireSuite)(const char* name, int32_t version, const void** suite);
    SPErr (*ReleaseSuite)(const char* name, int32_t version);
};

inline constexpr char kPFParamUtilsSuite[] = "PF Param Utils Suite";
constexpr int32_t kPFParamUtilsSuiteVersion3 = 3;
struct PF_ParamUtilsSuite3 {
    // Changes how a control is shown (ui_flags, name); the value stays.
    PF_Err (*PF_UpdateParamUI)(PF_ProgPtr effect_ref, PF_ParamIndex param_index,
                               const PF_ParamDef* defP);
};

inline constexpr char kPFWorldSuite[] = "PF World Suite";
constexpr int32_t kPFWorldSuiteVersion2 = 2;
struct PF_WorldSuite2 {
    PF_Err (*PF_GetPixelFormat)(const PF_EffectWorld* worldP, PF_PixelFormat* pixel_formatP);
};

using PF_GPU_Framework = A_long;
enum : PF_GPU_Framework {
    PF_GPU_Framework_NONE = 0,
    PF_GPU_Framework_OPENCL = 1,
    PF_GPU_Framework_METAL = 2,
    PF_GPU_Framework_CUDA = 3,
};

struct PF_GPUDeviceInfo {
    PF_GPU_Framework device_framework;
    PF_Boolean compatibleB;
    void* platformPV;
    void* devicePV;
    void* contextPV;
    void* command_queuePV;  // OpenCL command queue or CUDA stream
    void* offscreen_opengl_contextPV;
    void* offscreen_opengl_devicePV;
};

inline constexpr char kPFGPUDeviceSuite[] = "PF GPU Device Suite";
constexpr int32_t kPFGPUDeviceSuiteVersion1 = 1;
struct PF_GPUDeviceSuite1 {
    PF_Err (*GetDeviceInfo)(PF_ProgPtr effect_ref, A_u_long device_index,
                            PF_GPUDeviceInfo* device_infoP);
    PF_Err (*GetGPUWorldData)(PF_ProgPtr effect_ref, PF_EffectWorld* worldP, void** pixPP);
    PF_Err (*AllocateDeviceMemory)(PF_ProgPtr effect_ref, A_u_long device_index, size_t size,
                                   void** memoryPP);
    PF_Err (*FreeDeviceMemory)(PF_ProgPtr effect_ref, A_u_long device_index, void* memoryP);
};

struct DRAWBOT_Draw;
struct DRAWBOT_Supplier;
struct DRAWBOT_Surface;
struct DRAWBOT_Object;
using DRAWBOT_DrawRef = DRAWBOT_Draw*;
using DRAWBOT_SupplierRef = DRAWBOT_Supplier*;
using DRAWBOT_SurfaceRef = DRAWBOT_Surface*;
using DRAWBOT_ObjectRef = DRAWBOT_Object*;
using DRAWBOT_ImageRef = DRAWBOT_ObjectRef;
using DRAWBOT_Boolean = uint8_t;

using DRAWBOT_PixelLayout = int32_t;
enum : DRAWBOT_PixelLayout {
    kDRAWBOT_PixelLayout_32ARGB_Premul = 5,
    kDRAWBOT_PixelLayout_32BGRA_Premul = 7,
};

struct DRAWBOT_PointF32 {
    float x;
    float y;
};

struct DRAWBOT_Rect32 {
    int32_t left;
    int32_t top;
    int32_t width;
    int32_t height;
};

struct DRAWBOT_MatrixF32 {
    float mat[3][3];
};

inline constexpr char kPFEffectCustomUISuite[] = "PF Effect Custom UI Suite";
constexpr int32_t kPFEffectCustomUISuiteVersion1 = 1;
struct PF_EffectCustomUISuite1 {
    PF_Err (*PF_GetDrawingReference)(const PF_ContextH effect_contextH,
                                     DRAWBOT_DrawRef* referenceP0);
};

inline constexpr char kDRAWBOT_DrawSuite[] = "DRAWBOT Draw Suite";
constexpr int32_t kDRAWBOT_DrawSuite_Version1 = 1;
struct DRAWBOT_DrawbotSuite1 {
    SPErr (*GetSupplier)(DRAWBOT_DrawRef in_drawbot_ref, DRAWBOT_SupplierRef* out_supplierP);
    SPErr (*GetSurface)(DRAWBOT_DrawRef in_drawbot_ref, DRAWBOT_SurfaceRef* out_surfaceP);
};

inline constexpr char kDRAWBOT_SupplierSuite[] = "DRAWBOT Supplier Suite";
constexpr int32_t kDRAWBOT_SupplierSuite_Version1 = 1;
struct DRAWBOT_SupplierSuite1 {
    SPErr (*PrefersPixelLayoutBGRA)(DRAWBOT_SupplierRef in_supplier_ref,
                                    DRAWBOT_Boolean* out_prefers_bgraP);
    // row_bytes apart rows of width premultiplied 32-bit pixels in the given layout.
    SPErr (*NewImageFromBuffer)(DRAWBOT_SupplierRef in_supplier_ref, int in_width, int in_height,
                                int in_row_bytes, DRAWBOT_PixelLayout in_pl, const void* in_dataP,
                                DRAWBOT_ImageRef* out_imageP);
    SPErr (*ReleaseObject)(DRAWBOT_ObjectRef in_obj_ref);
};

inline constexpr char kDRAWBOT_SurfaceSuite[] = "DRAWBOT Surface Suite";
constexpr int32_t kDRAWBOT_SurfaceSuite_Version1 = 1;
constexpr int32_t kDRAWBOT_SurfaceSuite_Version2 = 2;
struct DRAWBOT_SurfaceSuite1 {
    SPErr (*PushStateStack)(DRAWBOT_SurfaceRef in_surface_ref);
    SPErr (*PopStateStack)(DRAWBOT_SurfaceRef in_surface_ref);
    SPErr (*Clip)(DRAWBOT_SurfaceRef in_surface_ref, DRAWBOT_SupplierRef in_supplier_ref,
                  const DRAWBOT_Rect32* in_rectR);
    SPErr (*Transform)(DRAWBOT_SurfaceRef in_surface_ref, const DRAWBOT_MatrixF32* in_matrixP);
    SPErr (*DrawImage)(DRAWBOT_SurfaceRef in_surface_ref, DRAWBOT_ImageRef in_imageP,
                       const DRAWBOT_PointF32* in_originP, float in_alpha);
};
// Version 2 starts with the members of version 1, so either can be called through the first part.
struct DRAWBOT_SurfaceSuite2 {
    SPErr (*PushStateStack)(DRAWBOT_SurfaceRef in_surface_ref);
    SPErr (*PopStateStack)(DRAWBOT_SurfaceRef in_surface_ref);
    SPErr (*Clip)(DRAWBOT_SurfaceRef in_surface_ref, DRAWBOT_SupplierRef in_supplier_ref,
                  const DRAWBOT_Rect32* in_rectR);
    SPErr (*Transform)(DRAWBOT_SurfaceRef in_surface_ref, const DRAWBOT_MatrixF32* in_matrixP);
    SPErr (*DrawImage)(DRAWBOT_SurfaceRef in_surface_ref, DRAWBOT_ImageRef in_imageP,
                       const DRAWBOT_PointF32* in_originP, float in_alpha);
    // Device pixels per logical pixel of the surface.
    SPErr (*GetTransformToScreenScale)(DRAWBOT_SurfaceRef in_surface_ref, float* out_scale);
};

// A host interface colour, each channel 0 .. 65535.
struct PF_App_Color {
    A_u_short red;
    A_u_short green;
    A_u_short blue;
};
using PF_App_ColorType = A_long;

inline constexpr char kPFAppSuite[] = "PF AE App Suite";
constexpr int32_t kPFAppSuiteVersion1 = 1;
struct PFAppSuite1 {
    PF_Err (*PF_AppGetColor)(PF_App_ColorType color_type, PF_App_Color* app_colorP);
};

// ---------------------------------------------------------------------------------------------
// In-data and out-data

using PF_Quality = A_long;
using PF_Field = A_long;
enum : PF_Field {
    PF_Field_FRAME = 0,
    PF_Field_UPPER = 1,
    PF_Field_LOWER = 2,
};

using PF_InFlags = A_long;

// What the host tells the effect with every command.
struct PF_InData {
    PF_InteractCallbacks inter{};
    PF_UtilCallbacks* utils = nullptr;
    PF_ProgPtr effect_ref = nullptr;
    PF_Quality quality = 0;
    PF_SpecVersion version{};
    A_long serial_num = 0;
    A_long appl_id = 0;
    A_long num_params = 0;
    A_long what_cpu = 0;
    A_long what_fpu = 0;
    A_long current_time = 0;
    A_long time_step = 0;
    A_long total_time = 0;
    A_long local_time_step = 0;
    A_u_long time_scale = 0;
    PF_Field field = PF_Field_FRAME;
    PF_Fixed shutter_angle = 0;
    A_long width = 0;   // layer size at full resolution
    A_long height = 0;
    PF_Rect extent_hint;
    A_long output_origin_x = 0;
    A_long output_origin_y = 0;
    PF_RationalScale downsample_x;
    PF_RationalScale downsample_y;
    PF_RationalScale pixel_aspect_ratio;
    PF_InFlags in_flags = 0;
    PF_Handle global_data = nullptr;
    PF_Handle sequence_data = nullptr;
    PF_Handle frame_data = nullptr;
    SPBasicSuite* pica_basicP = nullptr;  // null: no suite is available
    A_long pre_effect_source_origin_x = 0;
    A_long pre_effect_source_origin_y = 0;
    PF_Fixed shutter_phase = 0;
};

// What the effect tells the host back.
struct PF_OutData {
    A_u_long my_version;
    A_char name[PF_MAX_EFFECT_NAME_LEN + 1];
    PF_Handle global_data;
    A_long num_params;
    PF_Handle sequence_data;
    A_long flat_sdata_size;
    PF_Handle frame_data;
    A_long width;
    A_long height;
    PF_Point origin;
    PF_OutFlags out_flags;
    A_char return_msg[PF_MAX_EFFECT_MSG_LEN + 1];  // text the host shows, zero-terminated
    PF_OutFlags2 out_flags2;
};

// ---------------------------------------------------------------------------------------------
// Smart rendering

using PF_ChannelMask = A_long;
enum : PF_ChannelMask {
    PF_ChannelMask_ALPHA = 1 << 0,
    PF_ChannelMask_RED = 1 << 1,
    PF_ChannelMask_GREEN = 1 << 2,
    PF_ChannelMask_BLUE = 1 << 3,
    PF_ChannelMask_ARGB = PF_ChannelMask_ALPHA | PF_ChannelMask_RED | PF_ChannelMask_GREEN |
                          PF_ChannelMask_BLUE,
};

// Which part of a layer or output is wanted.
struct PF_RenderRequest {
    PF_LRect rect;
    PF_Field field;
    PF_ChannelMask channel_mask;
    PF_Boolean preserve_rgb_of_zero_alpha;
    A_char unused[3];
    A_long reserved[4];
};

// What a layer checkout at pre-render will deliver.
struct PF_CheckoutResult {
    PF_LRect result_rect;      // the pixels the layer will have
    PF_LRect max_result_rect;  // the largest extent the layer could have at any request
    PF_RationalScale par;
    PF_Boolean solid;
    PF_Boolean reservedB[3];
    A_long ref_width;
    A_long ref_height;
    A_long reserved[6];
};

using PF_RenderOutputFlags = A_short;
enum : PF_RenderOutputFlags {
    PF_RenderOutputFlag_RETURNS_EXTRA_PIXELS = 1 << 0,
    PF_RenderOutputFlag_GPU_RENDER_POSSIBLE = 1 << 1,
};

using PF_DeletePreRenderDataFunc = void (*)(void* pre_render_data);

struct PF_PreRenderInput {
    PF_RenderRequest output_request;
    A_short bitdepth;
    const void* gpu_data;  // the GPU data the plug-in gave the device at device set-up
    PF_GPU_Framework what_gpu;
    A_u_long device_index;
};

struct PF_PreRenderOutput {
    PF_LRect result_rect;
    PF_LRect max_result_rect;
    PF_Boolean solid;
    PF_Boolean reserved;
    PF_RenderOutputFlags flags;
    void* pre_render_data;  // owned by the host from here; freed with the function below
    PF_DeletePreRenderDataFunc delete_pre_render_data_func;
};

struct PF_PreRenderCallbacks {
    PF_Err (*checkout_layer)(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long checkout_idL,
                             const PF_RenderRequest* req, A_long what_time, A_long time_step,
                             A_u_long time_scale, PF_CheckoutResult* checkout_result);
};

struct PF_PreRenderExtra {
    PF_PreRenderInput* input;
    PF_PreRenderOutput* output;
    PF_PreRenderCallbacks* cb;
};

struct PF_SmartRenderInput {
    PF_RenderRequest output_request;
    A_short bitdepth;
    void* pre_render_data;  // what pre-render stored; still owned by the host
    const void* gpu_data;
    PF_GPU_Framework what_gpu;
    A_u_long device_index;
};

struct PF_SmartRenderCallbacks {
    // The pixels of a checkout made at pre-render; null when the layer has none.
    PF_Err (*checkout_layer_pixels)(PF_ProgPtr effect_ref, A_long checkout_idL,
                                    PF_EffectWorld** pixels);
    PF_Err (*checkin_layer_pixels)(PF_ProgPtr effect_ref, A_long checkout_idL);
    PF_Err (*checkout_output)(PF_ProgPtr effect_ref, PF_EffectWorld** output);
};

struct PF_SmartRenderExtra {
    PF_SmartRenderInput* input;
    PF_SmartRenderCallbacks* cb;
};

// ---------------------------------------------------------------------------------------------
// GPU devices

struct PF_GPUDeviceSetupInput {
    PF_GPU_Framework what_gpu;
    A_u_long device_index;
};

struct PF_GPUDeviceSetupOutput {
    void* gpu_data;  // the plug-in's record for the device, held by the host until set-down
};

struct PF_GPUDeviceSetupExtra {
    PF_GPUDeviceSetupInput* input;
    PF_GPUDeviceSetupOutput* output;
};

struct PF_GPUDeviceSetdownInput {
    void* gpu_data;
    PF_GPU_Framework what_gpu;
    A_u_long device_index;
};

struct PF_GPUDeviceSetdownExtra {
    PF_GPUDeviceSetdownInput* input;
};

// ---------------------------------------------------------------------------------------------
// Entry points

// The host's record of the plug-in being registered; only passed back to the callback.
struct PF_PluginData;
using PF_PluginDataPtr = PF_PluginData*;

// Registration callback: the host learns the effect's names, entry point and kind.
using PF_PluginDataCB2 = PF_Err (*)(PF_PluginDataPtr inPtr, const A_u_char* inNameZ,
                                    const A_u_char* inMatchNameZ, const A_u_char* inCategoryZ,
                                    const A_u_char* inEntryPointNameZ, A_long inType,
                                    A_long inAEMajorVersion, A_long inAEMinorVersion,
                                    A_long inReservedInfo, const A_u_char* inSupportURLZ);

// The exported registration function.
using PF_PluginDataEntryFunction2Func = PF_Err (*)(PF_PluginDataPtr inPtr,
                                                   PF_PluginDataCB2 inPluginDataCallBackPtr,
                                                   SPBasicSuite* inSPBasicSuitePtr,
                                                   const char* inHostName,
                                                   const char* inHostVersion);

// The exported entry point of every command. `params` is indexed as the effect adds its
// parameters (0 the input layer); `output` is the output world of PF_Cmd_RENDER; `extra` the
// command's extra record.
using PF_EffectMainFunc = PF_Err (*)(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data,
                                     PF_ParamDef* params[], PF_LayerDef* output, void* extra);

inline constexpr char kPF_PluginDataEntryFunction2Name[] = "PluginDataEntryFunction2";
inline constexpr char kPF_EffectMainName[] = "EffectMain";
