// Command driver of the standalone host: in-data, callbacks, extras and the order of commands.
#include "standalone/HostDriver.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <vector>

#include "standalone/HostError.h"
#include "standalone/HostSuites.h"
#include "standalone/HostWorld.h"

namespace mz {
namespace {

// Drives an effect through its command sequence and records what it does along the way. A Command
// object holds the state of one command, or of one frame's pre-render and render; its address
// travels to the plug-in as the effect reference, and the static callbacks recover it from there.
// Run fills the in-data, calls the entry point and then checks that the effect gave back what it
// took. Global set-up has to succeed before parameter set-up, and both before a render, because
// the flags gathered there decide which renders are accepted. Faults arranged on the host can
// remove a callback or make it fail, and misuse by the effect goes into the trace as a problem.
constexpr A_long kApplId = 0x46585443;  // 'FXTC', the real host's application id
constexpr PF_SpecVersion kSpecVersion{13, 28};
// Worlds start out filled with this byte: white at 8 bits, out of range at 16 bits and NaN in
// float, so that a pixel the effect never wrote shows.
constexpr uint8_t kPoison = 0xFF;
// The output request that asks for all there is.
constexpr PF_LRect kEverything{-(1 << 30), -(1 << 30), 1 << 30, 1 << 30};

// Inverted rectangles count as empty too, so later code can subtract edges without meeting a
// negative size.
bool IsEmpty(const PF_LRect& r) { return r.right <= r.left || r.bottom <= r.top; }

// Rectangles that do not meet give the all-zero rectangle instead of an inverted one: (0, 0, 10,
// 10) with (20, 0, 30, 10) has left 20 and right 10, so the result is (0, 0, 0, 0).
PF_LRect Intersect(const PF_LRect& a, const PF_LRect& b)
{
    const PF_LRect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                     std::min(a.bottom, b.bottom)};
    return IsEmpty(r) ? PF_LRect{} : r;
}

// An empty inner rectangle is contained wherever it lies, so an effect that has nothing to draw is
// not reported for its coordinates.
bool Contains(const PF_LRect& outer, const PF_LRect& inner)
{
    return IsEmpty(inner) || (inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
                              inner.bottom <= outer.bottom);
}

std::string RectText(const PF_LRect& r)
{
    std::string text = "(";
    // Each number brings its own separator; the resize after the loop cuts the last two
    // characters, leaving for example (0, 0, 4, 3).
    for (A_long v : {r.left, r.top, r.right, r.bottom}) text.append(std::to_string(v)).append(", ");
    text.resize(text.size() - 2);
    return text.append(")");
}

// The sides are widened before they are multiplied: 100000 by 100000 is 10000000000, which does
// not fit 32 bits.
int64_t Area(const PF_LRect& r) { return IsEmpty(r) ? 0 : int64_t(r.right - r.left) * int64_t(r.bottom - r.top); }

// A world of the layer's pixels over `rect` (layer render coordinates).
std::unique_ptr<HostWorld> LayerWorld(const LayerAtResolution& layer, const PF_LRect& rect, int depth,
                                      bool zero_origin, int padding)
{
    auto world = std::make_unique<HostWorld>(rect.right - rect.left, rect.bottom - rect.top, depth,
                                             zero_origin ? 0 : rect.left, zero_origin ? 0 : rect.top, padding);
    // The pixels are all overwritten below; the fill matters for the row padding, which
    // CheckPadding later expects to hold this byte.
    world->Fill(kPoison);
    float rgba[4];
    for (int y = 0; y < world->Height(); ++y)
        for (int x = 0; x < world->Width(); ++x) {
            // Sampling uses layer coordinates and storing uses world coordinates: with rect.left
            // at -5, the layer's column -5 lands in column 0 of the world.
            layer.Sample(rect.left + x, rect.top + y, rgba);
            world->Store(x, y, rgba);
        }
    return world;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// FrameTime

FrameTime FrameTime::Frame(long frame, double fps)
{
    // The negated comparison also refuses NaN. The upper limit keeps the scale at 1000000000 or
    // less, which fits its 32-bit field.
    if (!(fps > 0.0) || !std::isfinite(fps) || fps > 1e6) throw HostError("frame rate must be positive");
    FrameTime t;
    // A frame lasts 1000 units and a second has fps times 1000 of them, so fractional rates stay
    // whole numbers: 29.97 fps gives a scale of 29970, and frame 3 starts at 3000.
    t.step = 1000;
    t.scale = A_u_long(std::llround(fps * 1000.0));
    const double value = double(frame) * 1000.0;
    // A rate below 0.0005 rounds to a scale of zero, which would make the time a division by zero.
    // Frame numbers beyond 2147483 either way would overflow the 32-bit value.
    if (t.scale == 0 || std::fabs(value) > 2147483647.0) throw HostError("frame " + std::to_string(frame) + " is out of range");
    t.value = A_long(value);
    return t;
}

FrameTime FrameTime::At(double seconds, double fps)
{
    // Frame 0 supplies the checked rate, step and scale; only the value is replaced. 1.5 seconds
    // at 24 fps becomes 36000 at a scale of 24000.
    FrameTime t = Frame(0, fps);
    const double value = std::round(seconds * double(t.scale));
    // NaN would pass the size comparison, so it is caught by the finite test before the conversion
    // to an integer.
    if (!std::isfinite(value) || std::fabs(value) > 2147483647.0) throw HostError("time out of range");
    t.value = A_long(value);
    return t;
}

// ---------------------------------------------------------------------------------------------
// One command (or one frame's pre-render and render): the effect reference the plug-in gets,
// and everything the callbacks of that command share.

struct StandaloneHost::Command final : SuiteProvider {
    // Only renders need the layer's pixels; the other commands see its size.
    Command(StandaloneHost& h, const RenderSettings& s, bool with_pixels)
        : host(h), settings(s), time(s.time), geometry(h.Geometry(s)),
          bounds(h.layer_.Bounds(s.downsample_x, s.downsample_y)),
          layer(with_pixels ? h.layer_.At(s.downsample_x, s.downsample_y) : nullptr)
    {
        // A removed copy callback shows as a null pointer, like the removed ones in MakeInData.
        utils.copy = h.faults_.Removed(HostCall::Copy) ? nullptr : &Copy;
    }

    StandaloneHost& host;
    RenderSettings settings;
    FrameTime time;
    // Declared ahead of bounds and layer because members are initialised in declaration order:
    // Geometry throws on a factor below 1 before the layer is asked for anything at that
    // resolution.
    ParamGeometry geometry;
    PF_LRect bounds;  // the layer at the render's resolution
    std::shared_ptr<const LayerAtResolution> layer;
    // Set by Run before the entry point is called; the callbacks test it to refuse calls that do
    // not belong to the current command.
    PF_Cmd cmd = -1;
    // Stay zero except in a legacy render, which sets them before Run so that MakeInData can pass
    // them on.
    A_long pre_effect_x = 0;
    A_long pre_effect_y = 0;
    PF_UtilCallbacks utils{};
    std::map<std::string, int, std::less<>> held;  // suites held during this command
    // Only a count: a check-in is matched against the number outstanding, not against the
    // particular parameter.
    int params_out = 0;
    // Atomic, so Abort can count without taking the trace lock; Run moves the total to the trace
    // afterwards.
    std::atomic<long> abort_checks{0};
    std::map<A_long, PF_CheckoutResult> checkouts;  // made at pre-render, by id
    // Worlds stay here after their check-in, so that late reads hit poison, not freed memory, and
    // the padding can be checked at the end of the frame.
    std::map<A_long, std::unique_ptr<HostWorld>> inputs;
    std::set<A_long> inputs_out;
    // Remains null when the effect reports an empty result rectangle, and CheckoutOutput then
    // hands out null with no error.
    std::unique_ptr<HostWorld> output;

    // The reference was made from a Command in MakeInData, which is what the downcast relies on. A
    // null provider stays null, and each callback tests for that first.
    static Command* From(PF_ProgPtr ref) { return static_cast<Command*>(ProviderOf(ref)); }
    // An input depth of 0 means the same depth as the output.
    int InputDepth() const { return settings.input_depth ? settings.input_depth : settings.depth; }
    bool Rendering() const
    {
        return cmd == PF_Cmd_RENDER || cmd == PF_Cmd_SMART_PRE_RENDER || cmd == PF_Cmd_SMART_RENDER;
    }
    std::string Where() const { return " (command " + std::to_string(cmd) + ")"; }

    // --- suites ---

    bool SuiteAvailable(std::string_view name, int32_t version) override
    {
        const bool ok = !host.faults_.SuiteWithdrawn(name, version);
        if (!ok) host.Record([](HostTrace& t) { ++t.suite_refusals; });
        return ok;
    }

    void SuiteCounted(std::string_view name, int delta) override
    {
        int& n = held[std::string(name)];
        // A release that would take the count below zero is reported and not applied, so the
        // counts never go negative.
        if (n + delta < 0) {
            host.Problem("\"" + std::string(name) + "\" released without being held" + Where());
            return;
        }
        n += delta;
        host.Record([&](HostTrace& t) {
            // This total runs on across commands, while the held map is cleared by CheckBalanced
            // after each one.
            t.suites_held[std::string(name)] += delta;
            if (delta > 0) ++t.suite_acquisitions;
        });
    }

    PF_Err UpdateParamUI(PF_ProgPtr, PF_ParamIndex index, const PF_ParamDef* def) override
    {
        // Counted before any test, so refused calls show in the trace as well.
        host.Record([](HostTrace& t) { ++t.update_param_ui_calls; });
        if (!def) return PF_Err_BAD_CALLBACK_PARAM;
        if (Rendering()) {
            host.Problem("PF_UpdateParamUI during a render" + Where());
            return PF_Err_BAD_CALLBACK_PARAM;
        }
        ParamStore& store = host.params_;
        // Index 0 is refused along with the invalid ones; it stands for the input layer, which has
        // no control to update.
        if (index <= 0 || !store.Valid(index)) return PF_Err_INVALID_INDEX;
        if (PF_Err e = host.faults_.Check(HostCall::UpdateParamUi, index)) return e;
        const PF_ParamDef& now = store.Def(index);
        // Only the type and, for the three kinds below, the value are compared. Differences in
        // other fields are not reported.
        bool same = def->param_type == now.param_type;
        if (same && now.param_type == PF_Param_POPUP) same = def->u.pd.value == now.u.pd.value;
        if (same && now.param_type == PF_Param_CHECKBOX) same = def->u.bd.value == now.u.bd.value;
        // The bytes are compared instead of the numbers, so a NaN equals the same NaN, while 0.0
        // and -0.0 count as different.
        if (same && now.param_type == PF_Param_FLOAT_SLIDER)
            same = std::memcmp(&def->u.fs_d.value, &now.u.fs_d.value, sizeof(double)) == 0;
        // A changed value is reported but not stored. The interface flags are still taken and the
        // call succeeds.
        if (!same) host.Problem("PF_UpdateParamUI would change the value of \"" + store.Name(index) + "\"");
        store.SetUiFlags(index, def->ui_flags);
        host.Record([&](HostTrace& t) { t.ui_updates.push_back({index, def->ui_flags}); });
        return PF_Err_NONE;
    }

    PF_Err GetPixelFormat(const PF_EffectWorld* world, PF_PixelFormat* format) override
    {
        if (PF_Err e = host.faults_.Check(HostCall::GetPixelFormat)) return e;
        if (!world || !format) return PF_Err_BAD_CALLBACK_PARAM;
        // The depth is looked up by the pixel pointer, not by the world's flags; a result of zero
        // means it could not be told, and the call fails.
        const int depth = DepthOfPixels(world->data);
        if (!depth) return PF_Err_BAD_CALLBACK_PARAM;
        *format = depth == 8 ? PF_PixelFormat_ARGB32 : depth == 16 ? PF_PixelFormat_ARGB64 : PF_PixelFormat_ARGB128;
        return PF_Err_NONE;
    }

    PF_Err AppGetColor(PF_App_ColorType, PF_App_Color* color) override
    {
        if (PF_Err e = host.faults_.Check(HostCall::AppGetColor)) return e;
        if (!color) return PF_Err_BAD_CALLBACK_PARAM;
        *color = {0x4040, 0x4040, 0x4040};  // one neutral panel grey for every colour asked
        return PF_Err_NONE;
    }

    // --- interact callbacks ---

    static PF_Err CheckoutParam(PF_ProgPtr ref, PF_ParamIndex index, A_long what_time, A_long time_step,
                                A_u_long time_scale, PF_ParamDef* param)
    {
        Command* c = From(ref);
        if (!c) return PF_Err_BAD_CALLBACK_PARAM;
        StandaloneHost& h = c->host;
        h.Record([](HostTrace& t) { ++t.checkout_param_calls; });
        if (!param) return PF_Err_BAD_CALLBACK_PARAM;
        if (!h.params_.Valid(index)) return PF_Err_INVALID_INDEX;
        if (PF_Err e = h.faults_.Check(HostCall::CheckoutParam, index)) return e;
        *param = h.params_.Checkout(index, c->geometry);
        // Counted only once the checkout has succeeded, so a refused one needs no check-in.
        ++c->params_out;
        // The time asked for is only recorded; the store is given the index and geometry, so the
        // value handed out does not depend on it.
        h.Record([&](HostTrace& t) { t.param_checkouts.push_back({index, what_time, time_step, time_scale}); });
        return PF_Err_NONE;
    }

    static PF_Err CheckinParam(PF_ProgPtr ref, PF_ParamDef* param)
    {
        Command* c = From(ref);
        if (!c) return PF_Err_BAD_CALLBACK_PARAM;
        StandaloneHost& h = c->host;
        h.Record([](HostTrace& t) { ++t.checkin_param_calls; });
        if (!param) return PF_Err_BAD_CALLBACK_PARAM;
        // An arranged failure returns before the count goes down, so the parameter is reported
        // after the command unless the effect checks it in again.
        if (PF_Err e = h.faults_.Check(HostCall::CheckinParam)) return e;
        if (c->params_out == 0) {
            h.Problem("checkin_param without a checkout" + c->Where());
            return PF_Err_BAD_CALLBACK_PARAM;
        }
        --c->params_out;
        return PF_Err_NONE;
    }

    static PF_Err AddParam(PF_ProgPtr ref, PF_ParamIndex index, PF_ParamDefPtr def)
    {
        Command* c = From(ref);
        if (!c) return PF_Err_BAD_CALLBACK_PARAM;
        StandaloneHost& h = c->host;
        h.Record([&](HostTrace& t) {
            ++t.add_param_calls;
            t.add_param_indices.push_back(index);
        });
        if (c->cmd != PF_Cmd_PARAMS_SETUP) {
            h.Problem("add_param outside parameter set-up" + c->Where());
            return PF_Err_BAD_CALLBACK_PARAM;
        }
        if (!def) return PF_Err_BAD_CALLBACK_PARAM;
        // The fault is looked up by how many parameters the store already has, not by the index
        // the effect passed.
        if (PF_Err e = h.faults_.Check(HostCall::AddParam, h.params_.Count())) return e;
        return h.params_.Add(index, *def);
    }

    static PF_Err Abort(PF_ProgPtr ref)
    {
        Command* c = From(ref);
        if (!c) return PF_Err_BAD_CALLBACK_PARAM;
        ++c->abort_checks;
        const bool fault = c->host.faults_.AbortCheck();
        // Either an arranged fault or a request made on the host cancels; the effect sees the same
        // code for both.
        return fault || c->host.abort_requested_ ? PF_Interrupt_CANCEL : PF_Err_NONE;
    }

    static PF_Err Progress(PF_ProgPtr ref, A_long, A_long)
    {
        Command* c = From(ref);
        if (!c) return PF_Err_BAD_CALLBACK_PARAM;
        return c->host.faults_.Check(HostCall::Progress);
    }

    static PF_Err RegisterUi(PF_ProgPtr ref, PF_CustomUIInfo* info)
    {
        Command* c = From(ref);
        if (!c) return PF_Err_BAD_CALLBACK_PARAM;
        StandaloneHost& h = c->host;
        h.Record([](HostTrace& t) { ++t.register_ui_calls; });
        if (!info) return PF_Err_BAD_CALLBACK_PARAM;
        if (PF_Err e = h.faults_.Check(HostCall::RegisterUi)) return e;
        // The structure is copied into the trace, so a later registration replaces an earlier one.
        h.Record([&](HostTrace& t) { t.ui_info = *info; });
        return PF_Err_NONE;
    }

    // --- utility callbacks ---

    static PF_Err Copy(PF_ProgPtr ref, PF_EffectWorld* src, PF_EffectWorld* dst, PF_Rect* src_r, PF_Rect* dst_r)
    {
        Command* c = From(ref);
        if (!c) return PF_Err_BAD_CALLBACK_PARAM;
        StandaloneHost& h = c->host;
        h.Record([](HostTrace& t) { ++t.copy_calls; });
        if (PF_Err e = h.faults_.Check(HostCall::Copy)) return e;
        if (!src || !dst) return PF_Err_BAD_CALLBACK_PARAM;
        // A null rectangle stands for the whole world, on either side.
        const PF_LRect sr = src_r ? *src_r : PF_LRect{0, 0, src->width, src->height};
        const PF_LRect dr = dst_r ? *dst_r : PF_LRect{0, 0, dst->width, dst->height};
        // An empty rectangle succeeds with nothing copied, even if it lies outside the world,
        // because this comes before the bounds test.
        if (IsEmpty(sr) || IsEmpty(dr)) return PF_Err_NONE;
        // A rectangle that reaches outside its world is refused, not clipped, so the loops below
        // never leave the worlds' stated sizes.
        if (!Contains({0, 0, src->width, src->height}, sr) || !Contains({0, 0, dst->width, dst->height}, dr) ||
            !src->data || !dst->data)
            return PF_Err_BAD_CALLBACK_PARAM;
        // When the pixel pointer gives no depth, the flag decides between 16 and 8 bits; it cannot
        // express 32.
        auto depth_of = [](const PF_EffectWorld* w) {
            const int d = DepthOfPixels(w->data);
            return d ? d : (w->world_flags & PF_WorldFlag_DEEP) ? 16 : 8;
        };
        const int sd = depth_of(src), dd = depth_of(dst);
        // Differing sizes are not scaled: only the common part from the top left corners is
        // copied, so 10 by 10 into 4 by 20 copies 4 by 10.
        const int w = std::min(sr.right - sr.left, dr.right - dr.left);
        const int ht = std::min(sr.bottom - sr.top, dr.bottom - dr.top);
        const auto* sbytes = reinterpret_cast<const uint8_t*>(src->data);
        auto* dbytes = reinterpret_cast<uint8_t*>(dst->data);
        float rgba[4];
        for (int y = 0; y < ht; ++y)
            for (int x = 0; x < w; ++x) {
                // Rows advance by rowbytes, which may include padding, and columns by the pixel
                // size. Going through float RGBA lets the two worlds differ in depth.
                PixelToRgba(sbytes + size_t(sr.top + y) * size_t(src->rowbytes) + size_t(sr.left + x) * PixelBytes(sd), sd, rgba);
                RgbaToPixel(rgba, dd, dbytes + size_t(dr.top + y) * size_t(dst->rowbytes) + size_t(dr.left + x) * PixelBytes(dd));
            }
        return PF_Err_NONE;
    }

    // --- smart rendering ---

    static PF_Err CheckoutLayer(PF_ProgPtr ref, PF_ParamIndex index, A_long checkout_id, const PF_RenderRequest* req,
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
        // Only the input layer, index 0, can be checked out.
        if (index != 0 || !req || !result) return PF_Err_BAD_CALLBACK_PARAM;
        // Ids must be unique within a frame, since CheckoutLayerPixels finds the rectangle by id
        // alone.
        if (c->checkouts.count(checkout_id)) {
            h.Problem("checkout id " + std::to_string(checkout_id) + " used twice");
            return PF_Err_BAD_CALLBACK_PARAM;
        }
        if (PF_Err e = h.faults_.Check(HostCall::CheckoutLayer, checkout_id)) return e;
        PF_CheckoutResult r{};
        // The request is clipped to the pixels the layer has: with an extent of (0, 0, 100, 50), a
        // request of (-10, 10, 40, 90) yields (0, 10, 40, 50).
        r.result_rect = Intersect(req->rect, c->layer->extent);
        r.max_result_rect = IsEmpty(c->layer->extent) ? PF_LRect{} : c->layer->extent;
        r.par = {1, 1};
        // The reference size comes from the layer's bounds at the render's resolution, not from
        // the extent, which earlier effects may have enlarged.
        r.ref_width = c->bounds.right;
        r.ref_height = c->bounds.bottom;
        *result = r;
        // Kept in the Command, which RenderSmart uses for both runs, so the rectangle is still
        // known at smart render.
        c->checkouts[checkout_id] = r;
        h.Record([&](HostTrace& t) {
            t.layer_checkouts.push_back({index, checkout_id, *req, what_time, time_step, time_scale, r});
        });
        return PF_Err_NONE;
    }

    static PF_Err CheckoutLayerPixels(PF_ProgPtr ref, A_long checkout_id, PF_EffectWorld** pixels)
    {
        Command* c = From(ref);
        if (!c) return PF_Err_BAD_CALLBACK_PARAM;
        StandaloneHost& h = c->host;
        if (c->cmd != PF_Cmd_SMART_RENDER || !pixels) return PF_Err_BAD_CALLBACK_PARAM;
        *pixels = nullptr;
        const auto it = c->checkouts.find(checkout_id);
        if (it == c->checkouts.end()) {
            h.Problem("checkout_layer_pixels of id " + std::to_string(checkout_id) + ", never checked out at pre-render");
            return PF_Err_BAD_CALLBACK_PARAM;
        }
        if (PF_Err e = h.faults_.Check(HostCall::CheckoutLayerPixels, checkout_id)) return e;
        const PF_LRect& rect = it->second.result_rect;
        // An empty rectangle succeeds with null pixels. The id is still marked as out, so checking
        // it in is accepted.
        if (!IsEmpty(rect)) {
            // A second checkout of an id that is still out gets the same world, with whatever the
            // effect has written to it.
            std::unique_ptr<HostWorld>& world = c->inputs[checkout_id];
            // A world checked in before was poisoned; it is laid out again.
            if (!world || !c->inputs_out.count(checkout_id)) {
                try {
                    world = LayerWorld(*c->layer, rect, c->InputDepth(), c->settings.zero_world_origins,
                                       c->settings.row_padding);
                } catch (const std::bad_alloc&) {
                    return PF_Err_OUT_OF_MEMORY;
                }
            }
            *pixels = world->World();
        }
        // Ids form a set, so one check-in is enough however often the same id was checked out.
        c->inputs_out.insert(checkout_id);
        h.Record([&](HostTrace& t) { t.pixel_checkouts.push_back(checkout_id); });
        return PF_Err_NONE;
    }

    static PF_Err CheckinLayerPixels(PF_ProgPtr ref, A_long checkout_id)
    {
        Command* c = From(ref);
        if (!c) return PF_Err_BAD_CALLBACK_PARAM;
        StandaloneHost& h = c->host;
        if (c->cmd != PF_Cmd_SMART_RENDER) return PF_Err_BAD_CALLBACK_PARAM;
        if (!c->inputs_out.count(checkout_id)) {
            h.Problem("checkin_layer_pixels of id " + std::to_string(checkout_id) + ", not checked out");
            return PF_Err_BAD_CALLBACK_PARAM;
        }
        // An arranged failure leaves the id checked out and its pixels intact, so the effect may
        // try again.
        if (PF_Err e = h.faults_.Check(HostCall::CheckinLayerPixels, checkout_id)) return e;
        c->inputs_out.erase(checkout_id);
        // Pixels read after their check-in show up as poison.
        if (auto w = c->inputs.find(checkout_id); w != c->inputs.end() && w->second) w->second->Fill(kPoison);
        h.Record([&](HostTrace& t) { t.pixel_checkins.push_back(checkout_id); });
        return PF_Err_NONE;
    }

    static PF_Err CheckoutOutput(PF_ProgPtr ref, PF_EffectWorld** output)
    {
        Command* c = From(ref);
        if (!c) return PF_Err_BAD_CALLBACK_PARAM;
        StandaloneHost& h = c->host;
        if (c->cmd != PF_Cmd_SMART_RENDER || !output) return PF_Err_BAD_CALLBACK_PARAM;
        *output = nullptr;
        if (PF_Err e = h.faults_.Check(HostCall::CheckoutOutput)) return e;
        *output = c->output ? c->output->World() : nullptr;
        h.Record([](HostTrace& t) { ++t.output_checkouts; });
        return PF_Err_NONE;
    }

    // After a command: whatever it left checked out or acquired is a fault of the effect.
    void CheckBalanced()
    {
        // The counters are cleared after reporting because a smart render runs two commands on one
        // Command; otherwise the second would be blamed for the first.
        if (params_out > 0) host.Problem(std::to_string(params_out) + " parameters not checked back in" + Where());
        params_out = 0;
        for (const auto& [name, n] : held)
            if (n > 0) host.Problem("\"" + name + "\" still held after the command" + Where());
        held.clear();
    }

    // Row padding must hold the poison it was filled with.
    void CheckPadding(const HostWorld* world, const char* what)
    {
        if (world && settings.row_padding > 0 && !world->PaddingHolds(kPoison))
            host.Problem(std::string("the effect wrote past the row ends of the ") + what + Where());
    }
};

// ---------------------------------------------------------------------------------------------
// StandaloneHost

StandaloneHost::StandaloneHost(const std::string& plugin_path) : plugin_(plugin_path) {}

StandaloneHost::~StandaloneHost()
{
    // Set-down is sent only if global set-up succeeded and no set-down has been sent since.
    if (!set_up_) return;
    // An exception leaving a destructor would end the program, so whatever set-down throws is
    // dropped.
    try {
        GlobalSetdown();
    } catch (...) {
    }
}

// Returns a copy made under the lock, so the caller can read it while callbacks go on recording.
HostTrace StandaloneHost::Trace() const
{
    std::lock_guard guard(trace_lock_);
    return trace_;
}

void StandaloneHost::ClearTrace()
{
    std::lock_guard guard(trace_lock_);
    trace_ = HostTrace();
}

PF_OutData StandaloneHost::LastOutData() const
{
    std::lock_guard guard(trace_lock_);
    return last_out_;
}

// Takes the trace lock itself, so the callers here do not hold it when they report.
void StandaloneHost::Problem(std::string text)
{
    std::lock_guard guard(trace_lock_);
    trace_.problems.push_back(std::move(text));
}

ParamGeometry StandaloneHost::Geometry(const RenderSettings& s) const
{
    // Tested before the divisions below; a factor of 2 then gives a scale of 0.5.
    if (s.downsample_x < 1 || s.downsample_y < 1) throw HostError("downsampling factors start at 1");
    return {layer_.Width(), layer_.Height(), 1.0 / s.downsample_x, 1.0 / s.downsample_y};
}

PF_InData StandaloneHost::MakeInData(Command& c)
{
    // Everything starts null or zero, so a callback that the faults remove is simply left unset.
    PF_InData in{};
    const HostFaults& f = faults_;
    if (!f.Removed(HostCall::CheckoutParam)) in.inter.checkout_param = &Command::CheckoutParam;
    if (!f.Removed(HostCall::CheckinParam)) in.inter.checkin_param = &Command::CheckinParam;
    if (!f.Removed(HostCall::AddParam)) in.inter.add_param = &Command::AddParam;
    in.inter.abort = &Command::Abort;
    if (!f.Removed(HostCall::Progress)) in.inter.progress = &Command::Progress;
    if (!f.Removed(HostCall::RegisterUi)) in.inter.register_ui = &Command::RegisterUi;
    in.utils = &c.utils;
    // The callbacks find this Command through the reference, so it must stay alive and in place
    // until the entry point returns.
    in.effect_ref = EffectRefOf(&c);
    in.version = kSpecVersion;
    in.appl_id = kApplId;
    in.num_params = params_.Count();
    in.current_time = c.time.value;
    in.time_step = c.time.step;
    in.local_time_step = c.time.step;
    in.time_scale = c.time.scale;
    in.field = PF_Field_FRAME;
    // Width and height are the layer's full size whatever the downsampling, while extent_hint is
    // at the render's resolution.
    in.width = layer_.Width();
    in.height = layer_.Height();
    in.extent_hint = c.bounds;
    // The factor is passed as a fraction, so a factor of 2 becomes 1/2.
    in.downsample_x = {1, A_u_long(c.settings.downsample_x)};
    in.downsample_y = {1, A_u_long(c.settings.downsample_y)};
    in.pixel_aspect_ratio = {1, 1};
    in.pica_basicP = f.BasicSuiteWithdrawn() ? nullptr : HostBasicSuite();
    in.pre_effect_source_origin_x = c.pre_effect_x;
    in.pre_effect_source_origin_y = c.pre_effect_y;
    return in;
}

PF_Err StandaloneHost::Run(Command& c, PF_Cmd cmd, PF_OutData& out, PF_ParamDef** params, PF_LayerDef* output,
                           void* extra)
{
    // Set before the call because the callbacks made during it decide by this value what they
    // allow.
    c.cmd = cmd;
    PF_InData in = MakeInData(c);
    Record([&](HostTrace& t) { t.commands.push_back(cmd); });
    PF_Err err = PF_Err_NONE;
    {
        // The inner block ends this scope before the balance is checked.
        SuiteScope scope(&c);
        try {
            // The callbacks re-enter the Command from inside this call.
            err = plugin_.Entry()(cmd, &in, &out, params, output, extra);
        } catch (...) {
            Problem("an exception left the entry point" + c.Where());
            err = PF_Err_INTERNAL_STRUCT_DAMAGED;
        }
    }
    c.CheckBalanced();
    // Reading and zeroing in one step keeps the second command of a smart render from adding the
    // first one's checks again.
    const long aborts = c.abort_checks.exchange(0);
    Record([&](HostTrace& t) { t.abort_checks += aborts; });
    return err;
}

PF_Err StandaloneHost::SendCommand(PF_Cmd cmd, PF_OutData& out, void* extra)
{
    // Uses default settings and no pixels; the params and output arguments go to the effect as
    // null.
    Command c(*this, RenderSettings{}, false);
    const PF_Err err = Run(c, cmd, out, nullptr, nullptr, extra);
    std::lock_guard guard(trace_lock_);
    last_out_ = out;
    return err;
}

PF_Err StandaloneHost::GlobalSetup()
{
    PF_OutData out{};
    const PF_Err err = SendCommand(PF_Cmd_GLOBAL_SETUP, out);
    // Version and flags are taken over only on success. A failed set-up leaves set_up_ as it was,
    // so on a new host ParamsSetup still throws.
    if (err == PF_Err_NONE) {
        my_version_ = out.my_version;
        out_flags_ = out.out_flags;
        out_flags2_ = out.out_flags2;
        set_up_ = true;
    }
    return err;
}

PF_Err StandaloneHost::ParamsSetup()
{
    if (!set_up_) throw HostError("parameter set-up before global set-up");
    // Emptied first so that set-up can be run again without the earlier parameters remaining.
    params_.Reset();
    params_set_up_ = false;
    PF_OutData out{};
    const PF_Err err = SendCommand(PF_Cmd_PARAMS_SETUP, out);
    reported_num_params_ = out.num_params;
    if (err == PF_Err_NONE) {
        // A wrong count is recorded as a problem but does not fail the set-up.
        if (out.num_params != params_.Count())
            Problem("num_params is " + std::to_string(out.num_params) + " for " + std::to_string(params_.Count()) +
                    " parameters");
        params_set_up_ = true;
    }
    return err;
}

namespace {

// Parameter definitions as the host hands them over in `params`, with the pointer array.
struct ParamArray {
    std::vector<PF_ParamDef> defs;
    std::vector<PF_ParamDef*> pointers;

    ParamArray(const ParamStore& store, const ParamGeometry& g)
    {
        // All definitions are added before any address is taken, because a growing vector moves
        // its elements and would leave the pointers dangling.
        for (int i = 0; i < store.Count(); ++i) defs.push_back(store.Checkout(i, g));
        for (PF_ParamDef& d : defs) pointers.push_back(&d);
    }
};

}  // namespace

PF_Err StandaloneHost::UpdateParamsUI()
{
    if (!params_set_up_) throw HostError("parameter UI update before parameter set-up");
    Command c(*this, RenderSettings{}, false);
    // The effect gets copies, so edits to this array do not reach the store; changed interface
    // flags arrive through UpdateParamUI.
    ParamArray params(params_, c.geometry);
    PF_OutData out{};
    const PF_Err err = Run(c, PF_Cmd_UPDATE_PARAMS_UI, out, params.pointers.data(), nullptr, nullptr);
    std::lock_guard guard(trace_lock_);
    last_out_ = out;
    return err;
}

PF_Err StandaloneHost::QueryDynamicFlags(const RenderSettings& settings)
{
    if (!params_set_up_) throw HostError("dynamic-flags query before parameter set-up");
    Command c(*this, settings, false);
    ParamArray params(params_, c.geometry);
    PF_OutData out{};
    // Starts from the current flags, so an effect that leaves them alone keeps them.
    out.out_flags = out_flags_;
    out.out_flags2 = out_flags2_;
    const PF_Err err = Run(c, PF_Cmd_QUERY_DYNAMIC_FLAGS, out, params.pointers.data(), nullptr, nullptr);
    // Only the first set of flags is taken over, and it stays in force for later renders and
    // queries.
    if (err == PF_Err_NONE) out_flags_ = out.out_flags;
    return err;
}

PF_Err StandaloneHost::About(std::string& text)
{
    PF_OutData out{};
    const PF_Err err = SendCommand(PF_Cmd_ABOUT, out);
    // The message may fill its buffer without a terminator, so its length is bounded by the buffer
    // size.
    text.assign(out.return_msg, strnlen(out.return_msg, sizeof out.return_msg));
    return err;
}

PF_Err StandaloneHost::GlobalSetdown()
{
    PF_OutData out{};
    const PF_Err err = SendCommand(PF_Cmd_GLOBAL_SETDOWN, out);
    // Cleared even when the effect returns an error, so the destructor does not send set-down a
    // second time.
    set_up_ = false;
    return err;
}

PF_Err StandaloneHost::Start()
{
    PF_Err err = GlobalSetup();
    if (err == PF_Err_NONE) err = ParamsSetup();
    // The parameter UI update is sent only to effects that asked for it in their global flags.
    if (err == PF_Err_NONE && (out_flags_ & PF_OutFlag_SEND_UPDATE_PARAMS_UI)) err = UpdateParamsUI();
    return err;
}

RenderResult StandaloneHost::Render(const RenderSettings& s)
{
    if (!set_up_ || !params_set_up_) throw HostError("render before global and parameter set-up");
    // Output and input depth are checked separately, as they may differ. 8 bits needs no flag; 16
    // and 32 each need the effect's consent.
    for (int d : {s.depth, s.input_depth ? s.input_depth : s.depth}) {
        if (!IsWorldDepth(d)) throw HostError("no worlds of " + std::to_string(d) + " bits per channel");
        if (d == 16 && !(out_flags_ & PF_OutFlag_DEEP_COLOR_AWARE))
            throw HostError("the effect does not take 16-bit worlds");
        if (d == 32 && !(out_flags2_ & PF_OutFlag2_FLOAT_COLOR_AWARE))
            throw HostError("the effect does not take 32-bit float worlds");
    }
    if (!s.legacy && !(out_flags2_ & PF_OutFlag2_SUPPORTS_SMART_RENDER))
        throw HostError("the effect does not support smart rendering");
    RenderResult result;
    if (out_flags2_ & PF_OutFlag2_SUPPORTS_QUERY_DYNAMIC_FLAGS) {
        result.err = QueryDynamicFlags(s);
        if (result.err != PF_Err_NONE) return result;
    }
    // Read after the query, which may have changed this flag for the current settings.
    result.varies_over_time = (out_flags_ & PF_OutFlag_NON_PARAM_VARY) != 0;
    Command c(*this, s, true);
    if (s.legacy)
        RenderLegacy(c, s, result);
    else
        RenderSmart(c, s, result);
    return result;
}

void StandaloneHost::RenderSmart(Command& c, const RenderSettings& s, RenderResult& result)
{
    PF_PreRenderInput pre_in{};
    // Without a request the effect is asked for everything, and the layer checkouts are clipped to
    // what exists.
    pre_in.output_request.rect = s.request.value_or(kEverything);
    pre_in.output_request.field = PF_Field_FRAME;
    pre_in.output_request.channel_mask = PF_ChannelMask_ARGB;
    pre_in.bitdepth = A_short(s.depth);
    pre_in.what_gpu = PF_GPU_Framework_NONE;
    PF_PreRenderOutput pre_out{};
    PF_PreRenderCallbacks pre_cb{};
    if (!faults_.Removed(HostCall::CheckoutLayer)) pre_cb.checkout_layer = &Command::CheckoutLayer;
    PF_PreRenderExtra pre_extra{&pre_in, &pre_out, &pre_cb};
    PF_OutData out{};
    result.err = Run(c, PF_Cmd_SMART_PRE_RENDER, out, nullptr, nullptr, &pre_extra);
    if (result.err != PF_Err_NONE) return;

    // The host owns the pre-render data from here and frees it when the frame is done.
    struct FreePreRenderData {
        // This guard is created right after a successful pre-render, so the data is freed on every
        // way out below, and only after smart render has used it.
        StandaloneHost& host;
        PF_PreRenderOutput& out;
        ~FreePreRenderData()
        {
            if (!out.pre_render_data) return;
            if (!out.delete_pre_render_data_func) {
                host.Problem("pre-render data without a delete function");
                return;
            }
            out.delete_pre_render_data_func(out.pre_render_data);
            host.Record([](HostTrace& t) { ++t.pre_render_data_freed; });
        }
    } free_data{*this, pre_out};

    const PF_LRect& r = pre_out.result_rect;
    result.result_rect = r;
    result.max_result_rect = pre_out.max_result_rect;
    // A rectangle outside its limits is reported, but the frame is still rendered with it.
    if (!Contains(pre_out.max_result_rect, r))
        Problem("result_rect " + RectText(r) + " outside max_result_rect " + RectText(pre_out.max_result_rect));
    if (!Contains(pre_in.output_request.rect, r)) Problem("result_rect " + RectText(r) + " outside the request");
    // Tested before allocating, so an absurd rectangle becomes an error code instead of a huge
    // allocation.
    if (Area(r) > kMaxImagePixels) {
        Problem("output of " + RectText(r) + " is too large");
        result.err = PF_Err_OUT_OF_MEMORY;
        return;
    }
    try {
        // An empty result gets no output world, yet smart render is still sent to the effect.
        if (!IsEmpty(r)) {
            c.output = std::make_unique<HostWorld>(r.right - r.left, r.bottom - r.top, s.depth,
                                                   s.zero_world_origins ? 0 : r.left,
                                                   s.zero_world_origins ? 0 : r.top, s.row_padding);
            c.output->Fill(kPoison);
        }
    } catch (const std::bad_alloc&) {
        result.err = PF_Err_OUT_OF_MEMORY;
        return;
    }

    PF_SmartRenderInput in{};
    in.output_request = pre_in.output_request;
    in.bitdepth = pre_in.bitdepth;
    // Hands the effect its own pre-render data back; the host does not look inside.
    in.pre_render_data = pre_out.pre_render_data;
    in.what_gpu = PF_GPU_Framework_NONE;
    PF_SmartRenderCallbacks cb{};
    if (!faults_.Removed(HostCall::CheckoutLayerPixels)) cb.checkout_layer_pixels = &Command::CheckoutLayerPixels;
    if (!faults_.Removed(HostCall::CheckinLayerPixels)) cb.checkin_layer_pixels = &Command::CheckinLayerPixels;
    if (!faults_.Removed(HostCall::CheckoutOutput)) cb.checkout_output = &Command::CheckoutOutput;
    PF_SmartRenderExtra extra{&in, &cb};
    PF_OutData render_out{};
    // Runs on the same Command as the pre-render, which is how the checkouts made there are found
    // by id.
    result.err = Run(c, PF_Cmd_SMART_RENDER, render_out, nullptr, nullptr, &extra);

    // Whatever is still checked out is checked in by the host as the frame ends.
    c.inputs_out.clear();
    for (const auto& [id, world] : c.inputs) c.CheckPadding(world.get(), "input");
    c.CheckPadding(c.output.get(), "output");
    // The image is taken even when the effect returned an error, so pixels it never wrote can be
    // seen as poison.
    if (c.output) result.image = c.output->ToImage();
    result.origin_x = r.left;
    result.origin_y = r.top;
}

void StandaloneHost::RenderLegacy(Command& c, const RenderSettings& s, RenderResult& result)
{
    // The whole input, enlarged by earlier effects as it may be, in one buffer; its pixel
    // (0, 0) lies at the extent's corner, which the in-data tells as the source origin.
    const PF_LRect extent = c.layer->extent;
    std::unique_ptr<HostWorld> input, output;
    try {
        // Origins are always zero here, whatever the settings say; the offset is told through the
        // in-data instead.
        input = LayerWorld(*c.layer, extent, c.InputDepth(), true, s.row_padding);
        output = std::make_unique<HostWorld>(input->Width(), input->Height(), s.depth, 0, 0, s.row_padding);
        output->Fill(kPoison);
    } catch (const std::bad_alloc&) {
        result.err = PF_Err_OUT_OF_MEMORY;
        return;
    }
    // An extent starting at -20 gives a source origin of 20, the place of the layer's own corner
    // inside the buffer.
    c.pre_effect_x = -extent.left;
    c.pre_effect_y = -extent.top;
    ParamArray params(params_, c.geometry);
    // Parameter 0 carries the input world. Only the description is copied, so the input must
    // outlive the run.
    params.defs[0].u.ld = *input->World();
    PF_OutData out{};
    result.err = Run(c, PF_Cmd_RENDER, out, params.pointers.data(), output->World(), nullptr);
    c.CheckPadding(input.get(), "input");
    c.CheckPadding(output.get(), "output");
    result.image = output->ToImage();
    result.origin_x = extent.left;
    result.origin_y = extent.top;
    // A legacy effect reports no rectangles, so the whole extent serves as both.
    result.result_rect = result.max_result_rect = extent;
}

}  // namespace mz
