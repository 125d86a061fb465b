// The plug-in's two exported functions.
#pragma once

#include "host/api/EffectApi.h"

// The only symbols the library exports; everything else is hidden.
#if defined(_WIN32)
#define MZ_EXPORT __declspec(dllexport)
#else
#define MZ_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

// Tells the host the effect's names, entry point, kind and the maker's web address through the
// callback, and returns the callback's result.
MZ_EXPORT PF_Err PluginDataEntryFunction2(PF_PluginDataPtr inPtr, PF_PluginDataCB2 inPluginDataCallBackPtr,
                                          SPBasicSuite* inSPBasicSuitePtr, const char* inHostName,
                                          const char* inHostVersion);

// Every host command. No exception leaves it: an allocation failure is PF_Err_OUT_OF_MEMORY, a
// thrown PF_Err is returned as it is, anything else is PF_Err_INTERNAL_STRUCT_DAMAGED.
MZ_EXPORT PF_Err EffectMain(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                            PF_LayerDef* output, void* extra);
}
