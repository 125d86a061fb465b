// Render orchestration: from the host's render commands to a frame plan and the CPU renderer.
#pragma once

#include "cpu/WorkerPool.h"
#include "host/api/EffectApi.h"

namespace mz {

struct RenderPlan;

// Input checkout ids: the layer at the render's resolution, and the wider second checkout made
// when earlier effects enlarged the layer.
constexpr A_long kCheckoutLayer = 1;
constexpr A_long kCheckoutWide = 2;

// The input is never requested more than this many pixels beyond any side of the layer.
constexpr A_long kInputMargin = 8192;

// PF_Cmd_SMART_PRE_RENDER: reads the controls into a render plan, checks out the input layer,
// settles the rectangles and the output extent, and hands the plan to the host.
PF_Err SmartPreRender(PF_InData* in_data, PF_PreRenderExtra* extra);

// PF_Cmd_SMART_RENDER (on_gpu false) and PF_Cmd_SMART_RENDER_GPU (on_gpu true), with the plan
// of pre-render in the extra's input.
PF_Err SmartRender(PF_InData* in_data, PF_SmartRenderExtra* extra, bool on_gpu);

// The CPU path of SmartRender.
PF_Err SmartRenderCPU(PF_InData* in_data, PF_SmartRenderExtra* extra, const RenderPlan& plan);

// PF_Cmd_RENDER: the older one-step render, with the parameters and the output world handed
// over directly. It cannot grow the output, so the Expand controls count as 0.
PF_Err LegacyRender(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                    PF_LayerDef* output);

// The input layer's pixels of one smart render, checked back in however the render ends,
// exceptions included, once the host has handed them out.
class InputCheckout {
public:
    InputCheckout(const PF_InData* in_data, const PF_SmartRenderCallbacks& cb, A_long id)
        : in_data_(in_data), cb_(cb), id_(id) {}
    InputCheckout(const InputCheckout&) = delete;
    InputCheckout& operator=(const InputCheckout&) = delete;
    ~InputCheckout();
    // checkout_layer_pixels of the id.
    PF_Err Checkout(PF_EffectWorld** world);

private:
    const PF_InData* in_data_;
    const PF_SmartRenderCallbacks& cb_;
    A_long id_;
    bool out_ = false;
};

// Bits per channel of a host world: 8, 16 or 32, or -1 for a format the CPU renderer does not
// handle. Without the world suite, 16 for a deep world, else 8. When the suite's call fails,
// the flag's depth holds only for rows too short for floats, rows of exactly 16 bytes per pixel
// are float, and any other world is -1 with the call's error in `error`.
int WorldDepth(const PF_InData* in_data, const PF_EffectWorld* world, PF_Err* error = nullptr);

// Asks the host's inter.abort; true when the user wants the render stopped.
AbortCheck HostAbort(const PF_InData* in_data);

// Where a checked-out world lies in layer render coordinates: its origin, or the top-left of
// `planned` when the host left the origin at (0, 0); its size is the world's.
PF_LRect WorldRect(const PF_EffectWorld& world, const PF_LRect& planned);

}  // namespace mz
