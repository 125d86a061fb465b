// Custom UI events of the standalone host: drawing a parameter's control into a window of its
// own, pointing at it and clicking it.
#include <cstring>
#include <vector>

#include "standalone/host/HostCommand.h"
#include "standalone/host/HostError.h"

namespace mz {

// Sends one custom UI event to the effect and gathers what came of it: the drawn window, the
// cursor, the message and any misuse. The entry points differ only in event type, point and click
// count, and SendEvent does the work. It checks the request, gives a Command a drawing session,
// fills in the event record, runs the command, and reads the results from that same record and
// session. Parameters must have been set up first.
ControlEvent StandaloneHost::DrawControl(const ControlView& view)
{
    return SendEvent(view, PF_Event_DRAW, {0, 0}, 0);
}

ControlEvent StandaloneHost::ClickControl(const ControlView& view, int x, int y, int clicks)
{
    return SendEvent(view, PF_Event_DO_CLICK, {x, y}, clicks);
}

ControlEvent StandaloneHost::PointAtControl(const ControlView& view, int x, int y)
{
    return SendEvent(view, PF_Event_ADJUST_CURSOR, {x, y}, 0);
}

// A bad request throws HostError before any command is made; the error the effect's command gives
// is returned in the result instead.
ControlEvent StandaloneHost::SendEvent(const ControlView& view, PF_EventType type, PF_Point local, int clicks)
{
    if (!params_set_up_) throw HostError("custom UI event before parameter set-up");
    if (!params_.Valid(view.index)) throw HostError("no parameter " + std::to_string(view.index));
    const PF_ParamDef& def = params_.Def(view.index);
    if (!(def.ui_flags & PF_PUI_CONTROL) || def.ui_width <= 0 || def.ui_height <= 0)
        throw HostError("parameter " + std::to_string(view.index) + " has no custom control");
    // Written as a negated comparison so that NaN is refused too.
    if (!(view.screen_scale > 0.0f) || view.screen_scale > 8.0f) throw HostError("screen scale must be in (0, 8]");
    // Without a frame the control sits at the window's top left corner in its own size.
    const PF_LRect frame = view.frame.value_or(PF_LRect{0, 0, def.ui_width, def.ui_height});
    if (frame.left < 0 || frame.top < 0 || frame.right <= frame.left || frame.bottom <= frame.top ||
        frame.right > 16384 || frame.bottom > 16384)
        throw HostError("the control's frame must be a non-empty rectangle inside a window of at most 16384 pixels");

    Command c(*this, RenderSettings{}, false);
    c.drawing = std::make_unique<DrawingSession>(frame.right, frame.bottom, view.screen_scale, view.prefers_bgra);

    PF_EventExtra extra;
    std::memset(&extra, 0, sizeof extra);
    // The effect gets the session as an opaque handle; `c` owns it, so it lives until this method
    // returns.
    extra.contextH = reinterpret_cast<PF_ContextH>(c.drawing.get());
    extra.e_type = type;
    extra.effect_win.index = view.index;
    extra.effect_win.area = view.area;
    extra.effect_win.current_frame = {frame.left, frame.top, frame.right, frame.bottom};
    extra.effect_win.param_title_frame = {0, frame.top, frame.left, frame.bottom};
    // Points come in relative to the control and go out relative to the window: with a frame at
    // (100, 20), the point (5, 3) becomes (105, 23).
    const PF_Point screen{frame.left + local.h, frame.top + local.v};
    switch (type) {
    case PF_Event_DO_CLICK:
        extra.u.do_click.screen_point = screen;
        extra.u.do_click.num_clicks = clicks;
        extra.u.do_click.last_time = 1;
        break;
    case PF_Event_ADJUST_CURSOR:
        extra.u.adjust_cursor.screen_point = screen;
        extra.u.adjust_cursor.set_cursor = PF_Cursor_NONE;
        break;
    case PF_Event_DRAW:
        extra.u.draw.update_rect = extra.effect_win.current_frame;
        extra.u.draw.depth = 32;
        break;
    default:
        break;
    }

    std::vector<PF_ParamDef> defs;
    std::vector<PF_ParamDef*> pointers;
    for (int i = 0; i < params_.Count(); ++i) defs.push_back(params_.Checkout(i, c.geometry));
    // Pointers are taken in a second loop because `defs` may move its elements while it grows.
    for (PF_ParamDef& d : defs) pointers.push_back(&d);

    PF_OutData out{};
    ControlEvent result;
    result.err = Run(c, PF_Cmd_EVENT, out, pointers.data(), nullptr, &extra);
    {
        std::lock_guard guard(trace_lock_);
        last_out_ = out;
    }
    result.handled = (extra.evt_out_flags & PF_EO_HANDLED_EVENT) != 0;
    result.cursor = type == PF_Event_ADJUST_CURSOR ? extra.u.adjust_cursor.set_cursor : PF_Cursor_NONE;
    // The length is bounded because an effect may fill the whole buffer and leave no terminator.
    result.message.assign(out.return_msg, strnlen(out.return_msg, sizeof out.return_msg));

    DrawingSession& d = *c.drawing;
    for (std::string& p : d.problems) Problem(std::move(p) + c.Where());
    if (d.canvas.StackDepth() > 0)
        Problem(std::to_string(d.canvas.StackDepth()) + " drawing states pushed and not popped" + c.Where());
    if (!d.images.empty()) Problem(std::to_string(d.images.size()) + " drawing images not released" + c.Where());
    // Copied out here, since the canvas goes away with the command.
    result.window = d.canvas.Pixels();
    result.images_drawn = d.images_drawn;
    result.layout = d.last_layout;
    return result;
}

}  // namespace mz
