// The plug-in's two exported functions: registration, and the entry point of every command.
#include "host/Entry.h"

#include <new>
#include <type_traits>

#include "host/About.h"
#include "host/GlobalCommands.h"
#include "host/GpuDevices.h"
#include "host/Params.h"
#include "host/PluginInfo.h"
#include "host/Render.h"
#include "host/UpdateParamsUI.h"
#include "host/banner/BannerEvent.h"

namespace mz {
namespace {

// Only the pointer's type changes and nothing is copied, so the result is valid just as long as
// the string passed in.
const A_u_char* Text(const char* s) { return reinterpret_cast<const A_u_char*>(s); }

// Each handler's code goes back to the host unchanged. What `extra` points to depends on the
// command, so the cast in a case must name the struct that belongs to that command; the compiler
// cannot check it.
PF_Err Dispatch(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_LayerDef* output,
                void* extra) {
    switch (cmd) {
    case PF_Cmd_ABOUT:
        return About(out_data);
    case PF_Cmd_GLOBAL_SETUP:
        return GlobalSetup(out_data);
    case PF_Cmd_GLOBAL_SETDOWN:
        return GlobalSetdown();
    case PF_Cmd_PARAMS_SETUP:
        return ParamsSetup(in_data, out_data);
    case PF_Cmd_RENDER:
        return LegacyRender(in_data, out_data, params, output);
    case PF_Cmd_SMART_PRE_RENDER:
        return SmartPreRender(in_data, static_cast<PF_PreRenderExtra*>(extra));
    case PF_Cmd_SMART_RENDER:
        return SmartRender(in_data, static_cast<PF_SmartRenderExtra*>(extra), false);
    // Shares SmartRender with the case above; the last argument alone tells the two commands
    // apart.
    case PF_Cmd_SMART_RENDER_GPU:
        return SmartRender(in_data, static_cast<PF_SmartRenderExtra*>(extra), true);
    case PF_Cmd_UPDATE_PARAMS_UI:
        return UpdateParamsUI(in_data, params);
    case PF_Cmd_QUERY_DYNAMIC_FLAGS:
        return QueryDynamicFlags(in_data, out_data);
    case PF_Cmd_EVENT:
        return HandleBannerEvent(in_data, out_data, static_cast<PF_EventExtra*>(extra));
    case PF_Cmd_GPU_DEVICE_SETUP:
        return GpuDeviceSetup(in_data, out_data, static_cast<PF_GPUDeviceSetupExtra*>(extra));
    case PF_Cmd_GPU_DEVICE_SETDOWN:
        return GpuDeviceSetdown(static_cast<PF_GPUDeviceSetdownExtra*>(extra));
    // A command without a case here is answered as a success, so it does not reach the host as an
    // error.
    default:
        return PF_Err_NONE;
    }
}

}  // namespace
}  // namespace mz

extern "C" PF_Err PluginDataEntryFunction2(PF_PluginDataPtr inPtr, PF_PluginDataCB2 inPluginDataCallBackPtr,
                                           SPBasicSuite*, const char*, const char*) {
    using namespace mz;
    if (!inPluginDataCallBackPtr) return PF_Err_BAD_CALLBACK_PARAM;
    // The texts all have the same type, so two swapped ones would still compile. The host finds
    // the entry point by the name given here, which must match the exported function.
    return inPluginDataCallBackPtr(inPtr, Text(kEffectName), Text(kMatchName), Text(kCategory),
                                   Text(kEntryPointName), kEffectKind, kApiVersionMajor, kApiVersionMinor,
                                   kReservedInfo, Text(MakerUrl));
}

// No exception leaves the plug-in: the host is not C++ and could not handle one. Suites held by
// the handler are released on the way out by their guards.
extern "C" PF_Err EffectMain(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                             PF_LayerDef* output, void* extra) {
    try {
        return mz::Dispatch(cmd, in_data, out_data, params, output, extra);
    } catch (const std::bad_alloc&) {
        return PF_Err_OUT_OF_MEMORY;
    } catch (const PF_Err& code) {
        // A handler can give up at any depth by throwing a code, which is returned as it is.
        // Catching applies no integer conversions: a code thrown as another integer type ends in
        // the last handler.
        return code;
    } catch (...) {
        return PF_Err_INTERNAL_STRUCT_DAMAGED;
    }
}

// extern "C" names carry no parameter types, so linking would not notice a signature that differs
// from the one the host calls through.
static_assert(std::is_same_v<decltype(&EffectMain), PF_EffectMainFunc>);
static_assert(std::is_same_v<decltype(&PluginDataEntryFunction2), PF_PluginDataEntryFunction2Func>);
