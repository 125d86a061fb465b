// The standalone host's smart-render callbacks: layer checkouts, their pixels and the output.
#include "standalone/host/HostCommand.h"

#include <chrono>
#include <new>
#include "host/api/Rect.h"

namespace mz {

// Serves the effect's smart-render calls back into the host: pre-render fixes which rectangle of
// the layer each checkout id stands for, and smart render lays that rectangle out as a world and
// lends it. The checkouts map links the two phases, so an id has to pass through CheckoutLayer
// before its pixels can be asked for. Worlds stay under their id in inputs or gpu_inputs, while
// inputs_out holds just the ids on loan. Each call resolves its command from the effect reference,
// refuses misuse, and consults the injected faults before it records a success.
PF_Err StandaloneHost::Command::CheckoutLayer(PF_ProgPtr ref, PF_ParamIndex index, A_long checkout_id, const PF_RenderRequest* req,
                            A_long what_time, A_long time_step, A_u_long time_scale, PF_CheckoutResult* result)
{
    Command* c = From(ref);
    if (!c) return PF_Err_BAD_CALLBACK_PARAM;
    StandaloneHost& h = c->host;
    h.Record([](HostTrace& t) { ++t.checkout_layer_calls; });
    if (c->cmd != PF_Cmd_SMART_PRE_RENDER) {
        h.Problem("checkout_layer outside smart pre-render" + c->Where());
        return PF_Err_BAD_CALLBACK_PARAM;
    }
    if (index != 0 || !req || !result) return PF_Err_BAD_CALLBACK_PARAM;
    // The id is the key of the rectangle and of the world made from it, so a second use would
    // replace a result the effect already holds.
    if (c->checkouts.count(checkout_id)) {
        h.Problem("checkout id " + std::to_string(checkout_id) + " used twice");
        return PF_Err_BAD_CALLBACK_PARAM;
    }
    // Checked before the id is stored, so a call failed by an injected fault leaves the id free
    // for another try.
    if (PF_Err e = h.faults_.Check(HostCall::CheckoutLayer, checkout_id)) return e;
    PF_CheckoutResult r{};
    // The request is cut to the layer: one from x = -10 to 50 on a layer spanning 0 to 100 gets 0
    // to 50.
    r.result_rect = IntersectRect(req->rect, c->layer->extent);
    // Independent of the request; an empty extent is reported as all zeros whatever its edges
    // were.
    r.max_result_rect = IsEmptyRect(c->layer->extent) ? PF_LRect{} : c->layer->extent;
    r.par = {1, 1};
    r.ref_width = c->bounds.right;
    r.ref_height = c->bounds.bottom;
    *result = r;
    // Empty rectangles are stored too, so that their pixel checkout is accepted later and gives
    // null pixels.
    c->checkouts[checkout_id] = r;
    h.Record([&](HostTrace& t) {
        t.layer_checkouts.push_back({index, checkout_id, *req, what_time, time_step, time_scale, r});
    });
    return PF_Err_NONE;
}

// An id with an empty rectangle succeeds with null pixels and still counts as on loan, so its
// check-in is accepted. Asking again for an id on loan returns the same world without laying it
// out anew.
PF_Err StandaloneHost::Command::CheckoutLayerPixels(PF_ProgPtr ref, A_long checkout_id, PF_EffectWorld** pixels)
{
    // Adds the time of laying the layer out to the command's: the host's work inside the render.
    struct LayerTimer {
        Command& c;
        const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
        // Being a destructor, this also counts layouts that fail or are cancelled, whichever
        // return is taken.
        ~LayerTimer()
        {
            c.layer_nanoseconds +=
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
        }
    };
    Command* c = From(ref);
    if (!c) return PF_Err_BAD_CALLBACK_PARAM;
    StandaloneHost& h = c->host;
    if (!c->SmartRendering() || !pixels) return PF_Err_BAD_CALLBACK_PARAM;
    *pixels = nullptr;
    const auto it = c->checkouts.find(checkout_id);
    if (it == c->checkouts.end()) {
        h.Problem("checkout_layer_pixels of id " + std::to_string(checkout_id) + ", never checked out at pre-render");
        return PF_Err_BAD_CALLBACK_PARAM;
    }
    if (PF_Err e = h.faults_.Check(HostCall::CheckoutLayerPixels, checkout_id)) return e;
    const PF_LRect& rect = it->second.result_rect;
    if (!IsEmptyRect(rect) && c->on_gpu) {
        const LayerTimer timer{*c};
        // The first checkout creates a null slot here, and a failed layout leaves it null, which
        // makes the next attempt lay the world out again.
        std::unique_ptr<GpuWorld>& world = c->gpu_inputs[checkout_id];
        if (!world || !c->inputs_out.count(checkout_id)) {
            PF_Err err = PF_Err_NONE;
            world = c->LayerGpuWorld(rect, err);
            if (!world) return err;
        }
        *pixels = world->World();
    } else if (!IsEmptyRect(rect)) {
        const LayerTimer timer{*c};
        std::shared_ptr<HostWorld>& world = c->inputs[checkout_id];
        // A world checked in before was poisoned; it is laid out again.
        if (!world || !c->inputs_out.count(checkout_id)) {
            // Stays true without a frame cache, because LayerWorld has no way to report otherwise;
            // the cache may clear it, and then the trace counts no conversion.
            bool converted = true;
            try {
                if (h.frame_cache_)
                    world = h.frame_cache_->Input(*c->layer, rect, c->InputDepth(), c->settings.zero_world_origins,
                                                  c->settings.row_padding, &h.abort_requested_, converted);
                else
                    world = LayerWorld(*c->layer, rect, c->InputDepth(), c->settings.zero_world_origins,
                                       c->settings.row_padding, &h.abort_requested_);
            } catch (const std::bad_alloc&) {
                // The exception becomes an error code here, and the id is not yet on loan, so a
                // later checkout starts over.
                return PF_Err_OUT_OF_MEMORY;
            }
            if (!world) return PF_Interrupt_CANCEL;  // the user stopped the conversion
            if (converted) h.Record([](HostTrace& t) { ++t.layer_conversions; });
        }
        *pixels = world->World();
    }
    // Reached on success alone; an id that failed above cannot be checked in.
    c->inputs_out.insert(checkout_id);
    h.Record([&](HostTrace& t) { t.pixel_checkouts.push_back(checkout_id); });
    return PF_Err_NONE;
}

// Ends the loan but keeps the world, so a pointer the effect held on to leads to poison and not to
// freed memory. A world over a picture's rows keeps its pixels, since Fill leaves those alone.
PF_Err StandaloneHost::Command::CheckinLayerPixels(PF_ProgPtr ref, A_long checkout_id)
{
    Command* c = From(ref);
    if (!c) return PF_Err_BAD_CALLBACK_PARAM;
    StandaloneHost& h = c->host;
    if (!c->SmartRendering()) return PF_Err_BAD_CALLBACK_PARAM;
    if (!c->inputs_out.count(checkout_id)) {
        h.Problem("checkin_layer_pixels of id " + std::to_string(checkout_id) + ", not checked out");
        return PF_Err_BAD_CALLBACK_PARAM;
    }
    if (PF_Err e = h.faults_.Check(HostCall::CheckinLayerPixels, checkout_id)) return e;
    // Makes a second check-in of the same id fail and the next checkout lay the layer out again.
    c->inputs_out.erase(checkout_id);
    // Pixels read after their check-in show up as poison; the frame cache keeps them for the
    // next frame instead.
    if (auto w = c->inputs.find(checkout_id); w != c->inputs.end() && w->second && !h.frame_cache_)
        w->second->Fill(kPoison);
    if (auto w = c->gpu_inputs.find(checkout_id); w != c->gpu_inputs.end() && w->second) w->second->Fill(kPoison);
    h.Record([&](HostTrace& t) { t.pixel_checkins.push_back(checkout_id); });
    return PF_Err_NONE;
}

// Lends the command's output world, on the GPU or in memory. No loan is tracked, so repeated calls
// give the same world, and a command without an output world succeeds with null.
PF_Err StandaloneHost::Command::CheckoutOutput(PF_ProgPtr ref, PF_EffectWorld** output)
{
    Command* c = From(ref);
    if (!c) return PF_Err_BAD_CALLBACK_PARAM;
    StandaloneHost& h = c->host;
    if (!c->SmartRendering() || !output) return PF_Err_BAD_CALLBACK_PARAM;
    *output = nullptr;
    if (PF_Err e = h.faults_.Check(HostCall::CheckoutOutput)) return e;
    if (c->on_gpu)
        *output = c->gpu_output ? c->gpu_output->World() : nullptr;
    else
        *output = c->output ? c->output->World() : nullptr;
    h.Record([](HostTrace& t) { ++t.output_checkouts; });
    return PF_Err_NONE;
}

}  // namespace mz
