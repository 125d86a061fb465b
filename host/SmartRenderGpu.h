// The GPU side of smart rendering: the GPU offer at pre-render and the GPU smart render.
#pragma once

#include "host/api/EffectApi.h"

namespace mz {

struct RenderPlan;

// Whether pre-render may offer the GPU for the frame: the extra names a framework and carries
// GPU data of a device that is not in its back-off.
bool OfferGpu(const PF_PreRenderInput& input);

// PF_Cmd_SMART_RENDER_GPU with the plan of pre-render: renders the frame on the device in the
// host's device memory, or, when the GPU fails, logs why and renders the same frame on the CPU.
PF_Err SmartRenderGPU(PF_InData* in_data, PF_SmartRenderExtra* extra, const RenderPlan& plan);

}  // namespace mz
