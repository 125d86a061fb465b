// Render orchestration: smart pre-render, smart render on the CPU, the older render command.
#include "host/Render.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "cpu/RenderCpu.h"
#include "host/Params.h"
#include "host/SmartRenderGpu.h"
#include "host/api/Rect.h"
#include "host/api/Suite.h"
#include "plan/FramePlan.h"
#include "plan/RenderPlan.h"

namespace mz {
namespace {

constexpr A_long kLongMax = std::numeric_limits<A_long>::max();

PF_Err HostErrorForRenderStatus(int render_status) {
    switch (render_status) {
    case kRenderDone:
        return PF_Err_NONE;
    case kRenderAborted:
        return PF_Interrupt_CANCEL;
    default:
        return PF_Err_OUT_OF_MEMORY;  // the mip buffer could not be allocated
    }
}

// The layer's size in render pixels along one axis: at least 1, rounded up with a small
// tolerance so that an exact product is not pushed to the next pixel. Kept small enough that
// the margin beyond it still fits a rectangle.
A_long RenderSize(A_long full, double ds) {
    const double d = std::clamp(ds, 1.0 / 1024.0, 4.0);
    const double n = std::ceil(double(full) * d - 0.000001);
    return A_long(std::clamp(n, 1.0, double(kLongMax - kInputMargin)));
}

int BytesPerPixel(int depth) { return depth == 8 ? 4 : depth == 16 ? 8 : 16; }

// The CPU renderer reads and writes width pixels per row: a world whose rows are shorter than
// that, or that has no pixels, cannot be handed to it.
bool HoldsRows(const PF_EffectWorld& w, int depth) {
    return w.data && w.width >= 0 && w.height >= 0 && w.rowbytes > 0 &&
           int64_t(w.rowbytes) >= int64_t(w.width) * BytesPerPixel(depth);
}

// Transparent black at every depth: all bytes of the pixels zero. The bytes beyond the pixels
// of a row belong to the host.
void ClearWorld(PF_EffectWorld& w, int depth) {
    if (!HoldsRows(w, depth)) return;
    const size_t bytes = size_t(w.width) * size_t(BytesPerPixel(depth));
    auto* row = reinterpret_cast<uint8_t*>(w.data);
    for (A_long y = 0; y < w.height; ++y, row += w.rowbytes) std::memset(row, 0, bytes);
}


int RenderFrame(const FramePlan& frame, const PF_EffectWorld& input, PF_EffectWorld& output, int depth,
                const PF_InData* in_data) {
    const CpuSrc src{reinterpret_cast<const uint8_t*>(input.data), uint64_t(input.rowbytes), uint32_t(depth)};
    const CpuDst dst{reinterpret_cast<uint8_t*>(output.data), uint64_t(output.rowbytes), uint32_t(depth)};
    return RenderCPU(frame, src, dst, HostAbort(in_data));
}

void DeleteRenderPlan(void* plan) { delete static_cast<RenderPlan*>(plan); }

}  // namespace

InputCheckout::~InputCheckout() {
    if (out_ && cb_.checkin_layer_pixels) cb_.checkin_layer_pixels(in_data_->effect_ref, id_);
}

PF_Err InputCheckout::Checkout(PF_EffectWorld** world) {
    const PF_Err err = cb_.checkout_layer_pixels(in_data_->effect_ref, id_, world);
    out_ = err == PF_Err_NONE && *world;
    return err;
}

AbortCheck HostAbort(const PF_InData* in_data) {
    if (!in_data || !in_data->inter.abort) return {};
    return [in_data] { return in_data->inter.abort(in_data->effect_ref) != PF_Err_NONE; };
}

PF_LRect WorldRect(const PF_EffectWorld& world, const PF_LRect& planned) {
    const bool placed = world.origin_x != 0 || world.origin_y != 0;
    const A_long left = placed ? world.origin_x : planned.left;
    const A_long top = placed ? world.origin_y : planned.top;
    return PF_LRect{left, top, ClampToLong(int64_t(left) + world.width), ClampToLong(int64_t(top) + world.height)};
}

int WorldDepth(const PF_InData* in_data, const PF_EffectWorld* world, PF_Err* error) {
    if (error) *error = PF_Err_NONE;
    if (!world) return -1;
    const int by_flag = (world->world_flags & PF_WorldFlag_DEEP) ? 16 : 8;
    if (!in_data) return by_flag;
    const AcquiredSuite<PF_WorldSuite2> suite(in_data->pica_basicP, kPFWorldSuite, kPFWorldSuiteVersion2);
    if (!suite || !suite->PF_GetPixelFormat) return by_flag;
    PF_PixelFormat format = PF_PixelFormat_INVALID;
    if (const PF_Err err = suite->PF_GetPixelFormat(world, &format); err != PF_Err_NONE) {
        // The host has the suite but cannot say: the flag cannot tell 8 or 16 bits from float,
        // so it stands only where the rows are too short for floats.
        const int64_t float_row = int64_t(world->width) * BytesPerPixel(32);
        if (world->width <= 0 || int64_t(world->rowbytes) < float_row) return by_flag;
        if (int64_t(world->rowbytes) == float_row) return 32;
        if (error) *error = err;
        return -1;
    }
    switch (format) {
    case PF_PixelFormat_ARGB128:
        return 32;
    case PF_PixelFormat_ARGB64:
        return 16;
    case PF_PixelFormat_ARGB32:
        return 8;
    default:
        return -1;
    }
}

PF_Err SmartPreRender(PF_InData* in_data, PF_PreRenderExtra* extra) {
    if (!in_data || !extra || !extra->input || !extra->output || !extra->cb || !extra->cb->checkout_layer ||
        !in_data->inter.checkout_param)
        return PF_Err_BAD_CALLBACK_PARAM;
    auto plan = std::make_unique<RenderPlan>();

    // Every control at the frame's time, each into its own zeroed definition.
    PF_ParamDef defs[kParamCount];
    std::memset(defs, 0, sizeof defs);
    const PF_ParamDef* ptrs[kParamCount] = {};
    PF_Err err = PF_Err_NONE;
    int checked_out_end = kParamTiling;
    for (int i = kParamTiling; i < kParamCount; ++i) {
        err = in_data->inter.checkout_param(in_data->effect_ref, i, in_data->current_time, in_data->time_step,
                                            in_data->time_scale, &defs[i]);
        if (err != PF_Err_NONE) break;
        ptrs[i] = &defs[i];
        checked_out_end = i + 1;
    }
    if (err == PF_Err_NONE) ReadParams(*in_data, ptrs, plan->values);
    if (in_data->inter.checkin_param)
        for (int i = kParamTiling; i < checked_out_end; ++i) in_data->inter.checkin_param(in_data->effect_ref, &defs[i]);
    if (err != PF_Err_NONE) return err;

    // The whole layer at the render's resolution.
    const A_long lw = RenderSize(in_data->width, plan->values.ds_x);
    const A_long lh = RenderSize(in_data->height, plan->values.ds_y);
    PF_RenderRequest request = extra->input->output_request;
    request.rect = PF_LRect{0, 0, lw, lh};
    request.field = PF_Field_FRAME;
    request.channel_mask = PF_ChannelMask_ARGB;
    request.preserve_rgb_of_zero_alpha = false;

    auto checkout = [&](A_long id, PF_CheckoutResult& result) {
        std::memset(static_cast<void*>(&result), 0, sizeof result);  // zero, not the members' defaults
        return extra->cb->checkout_layer(in_data->effect_ref, kParamInput, id, &request, in_data->current_time,
                                         in_data->time_step, in_data->time_scale, &result);
    };
    PF_CheckoutResult result;
    if ((err = checkout(kCheckoutLayer, result)) != PF_Err_NONE) return err;
    PF_LRect got = result.result_rect;

    // The largest useful input: what earlier effects can make of the layer, up to the margin.
    PF_LRect most = result.max_result_rect;
    most.left = std::max(most.left, -kInputMargin);
    most.top = std::max(most.top, -kInputMargin);
    most.right = std::min(most.right, lw + kInputMargin);
    most.bottom = std::min(most.bottom, lh + kInputMargin);
    if (!IsEmptyRect(most) && !ContainsRect(got, most)) {
        request.rect = most;
        if ((err = checkout(kCheckoutWide, result)) != PF_Err_NONE) return err;
        got = result.result_rect;
        plan->checkout_id = kCheckoutWide;
    }

    plan->in_rect = got;
    plan->src_rect = IntersectRect(most, got);
    plan->out_max_rect = ExpandOutputRect(plan->values, plan->src_rect);
    plan->out_rect = IntersectRect(extra->input->output_request.rect, plan->out_max_rect);

    PF_PreRenderOutput& out = *extra->output;
    out.result_rect = plan->out_rect;
    out.max_result_rect = plan->out_max_rect;
    out.solid = false;
    // The GPU only for a device the plug-in accepted and that is not in its back-off.
    out.flags = OfferGpu(*extra->input) ? PF_RenderOutputFlag_GPU_RENDER_POSSIBLE : 0;
    out.pre_render_data = plan.release();
    out.delete_pre_render_data_func = DeleteRenderPlan;
    return PF_Err_NONE;
}

PF_Err SmartRender(PF_InData* in_data, PF_SmartRenderExtra* extra, bool on_gpu) {
    if (!in_data || !extra || !extra->input || !extra->cb) return PF_Err_BAD_CALLBACK_PARAM;
    const auto* plan = static_cast<const RenderPlan*>(extra->input->pre_render_data);
    if (!plan) return PF_Err_BAD_CALLBACK_PARAM;
    return on_gpu ? SmartRenderGPU(in_data, extra, *plan) : SmartRenderCPU(in_data, extra, *plan);
}

PF_Err SmartRenderCPU(PF_InData* in_data, PF_SmartRenderExtra* extra, const RenderPlan& plan) {
    const PF_SmartRenderCallbacks& cb = *extra->cb;
    if (!cb.checkout_layer_pixels || !cb.checkout_output) return PF_Err_BAD_CALLBACK_PARAM;
    PF_EffectWorld* input = nullptr;
    PF_EffectWorld* output = nullptr;
    InputCheckout checkout(in_data, cb, plan.checkout_id);
    if (const PF_Err err = checkout.Checkout(&input); err != PF_Err_NONE) return err;
    if (const PF_Err err = cb.checkout_output(in_data->effect_ref, &output); err != PF_Err_NONE) return err;
    if (!output) return PF_Err_NONE;

    const PF_LRect out_rect = WorldRect(*output, plan.out_rect);
    PF_Err format_err = PF_Err_NONE;
    const int depth = WorldDepth(in_data, output, &format_err);
    // A world of unknown format is left alone: even its size in bytes is unknown.
    if (depth <= 0) return format_err != PF_Err_NONE ? format_err : PF_Err_BAD_CALLBACK_PARAM;
    FramePlan frame;
    const bool render = input && HoldsRows(*input, depth) && HoldsRows(*output, depth) &&
                        WorldDepth(in_data, input) == depth &&
                        BuildFramePlan(plan.values, plan.src_rect, WorldRect(*input, plan.in_rect), out_rect,
                                       plan.out_max_rect, frame);
    if (!render) {
        ClearWorld(*output, depth);
        return PF_Err_NONE;
    }
    return HostErrorForRenderStatus(RenderFrame(frame, *input, *output, depth, in_data));
}

PF_Err LegacyRender(PF_InData* in_data, PF_OutData*, PF_ParamDef* params[], PF_LayerDef* output) {
    if (!in_data || !params || !params[kParamInput] || !output) return PF_Err_BAD_CALLBACK_PARAM;
    ParamValues values;
    ReadParams(*in_data, params, values);
    values.expand_l = values.expand_r = values.expand_t = values.expand_b = 0;

    PF_EffectWorld& input = params[kParamInput]->u.ld;
    const int depth = WorldDepth(in_data, output);
    if (depth <= 0 || WorldDepth(in_data, &input) != depth || !HoldsRows(input, depth) ||
        !HoldsRows(*output, depth)) {
        if (!in_data->utils || !in_data->utils->copy) return PF_Err_BAD_CALLBACK_PARAM;
        return in_data->utils->copy(in_data->effect_ref, &input, output, nullptr, nullptr);
    }

    const int64_t ox = in_data->pre_effect_source_origin_x;
    const int64_t oy = in_data->pre_effect_source_origin_y;
    const PF_LRect in_rect{ClampToLong(-ox), ClampToLong(-oy), ClampToLong(input.width - ox),
                           ClampToLong(input.height - oy)};
    const PF_LRect out_rect{ClampToLong(-ox), ClampToLong(-oy), ClampToLong(output->width - ox),
                            ClampToLong(output->height - oy)};
    FramePlan frame;
    if (!BuildFramePlan(values, in_rect, in_rect, out_rect, out_rect, frame)) {
        ClearWorld(*output, depth);
        return PF_Err_NONE;
    }
    return HostErrorForRenderStatus(RenderFrame(frame, input, *output, depth, in_data));
}

}  // namespace mz
