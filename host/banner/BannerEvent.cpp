// Banner events: hot zones, clicks, the pointer, and drawing through the host's drawing suites.
#include "host/banner/BannerEvent.h"

#include <cstdint>
#include <cstdio>
#include <memory>

#include "host/About.h"
#include "host/api/Suite.h"
#include "host/banner/BannerColors.h"
#include "host/banner/BannerImage.h"
#include "host/banner/BannerLayout.h"
#include "platform/OpenUrl.h"

namespace mz {
namespace {

// The zone under a point of the host's window, in the banner's logical pixels.
BannerZone ZoneOf(const PF_EventExtra& e, const PF_Point& point) {
    const int64_t x = int64_t(point.h) - e.effect_win.current_frame.left;
    const int64_t y = int64_t(point.v) - e.effect_win.current_frame.top;
    if (x < INT32_MIN || x > INT32_MAX || y < INT32_MIN || y > INT32_MAX) return BannerZone::kNone;
    return BannerZoneAt(int(x), int(y));
}

void Click(PF_OutData* out_data, PF_EventExtra& e) {
    e.evt_out_flags = PF_EO_HANDLED_EVENT;
    if (e.u.do_click.num_clicks > 1) return;  // a double click does nothing
    switch (ZoneOf(e, e.u.do_click.screen_point)) {
    case BannerZone::kLogo:
    case BannerZone::kDomain:
        OpenUrl(MakerUrl);  // a failure to open is not the host's business
        break;
    case BannerZone::kAbout:
        if (out_data) std::snprintf(out_data->return_msg, sizeof out_data->return_msg, "%s", AboutText);
        break;
    case BannerZone::kNone:
        break;
    }
}

void AdjustCursor(PF_EventExtra& e) {
    const bool link = ZoneOf(e, e.u.adjust_cursor.screen_point) != BannerZone::kNone;
    e.u.adjust_cursor.set_cursor = link ? PF_Cursor_FINGER_POINTER : PF_Cursor_NONE;
    e.evt_out_flags = PF_EO_HANDLED_EVENT;
}

// The calls both versions of the surface suite share, and the scale only version 2 has.
struct Surface {
    DRAWBOT_SurfaceRef ref;
    SPErr (*push)(DRAWBOT_SurfaceRef);
    SPErr (*pop)(DRAWBOT_SurfaceRef);
    SPErr (*clip)(DRAWBOT_SurfaceRef, DRAWBOT_SupplierRef, const DRAWBOT_Rect32*);
    SPErr (*transform)(DRAWBOT_SurfaceRef, const DRAWBOT_MatrixF32*);
    SPErr (*draw_image)(DRAWBOT_SurfaceRef, DRAWBOT_ImageRef, const DRAWBOT_PointF32*, float);
    SPErr (*screen_scale)(DRAWBOT_SurfaceRef, float*);
};

template <typename S>
Surface SurfaceCalls(const S& s, DRAWBOT_SurfaceRef ref) {
    return {ref, s.PushStateStack, s.PopStateStack, s.Clip, s.Transform, s.DrawImage, nullptr};
}

// Pops the surface's state on the way out once it was pushed, exceptions included.
class PushedState {
public:
    explicit PushedState(const Surface& s) : s_(s) {}
    ~PushedState() { Pop(); }
    PushedState(const PushedState&) = delete;
    PushedState& operator=(const PushedState&) = delete;
    void Pop() {
        if (s_.pop && !popped_) s_.pop(s_.ref);
        popped_ = true;
    }

private:
    const Surface& s_;
    bool popped_ = false;
};

void Draw(PF_InData* in_data, PF_EventExtra& e) {
    const SPBasicSuite* basic = in_data ? in_data->pica_basicP : nullptr;
    if (!basic) return;
    // Acquired one after another whatever the others did; the guards give them back in the reverse
    // order (surface 1, surface 2, supplier, draw, custom UI) on every path out.
    const AcquiredSuite<PF_EffectCustomUISuite1> custom_ui(basic, kPFEffectCustomUISuite, kPFEffectCustomUISuiteVersion1);
    const AcquiredSuite<DRAWBOT_DrawbotSuite1> draw(basic, kDRAWBOT_DrawSuite, kDRAWBOT_DrawSuite_Version1);
    const AcquiredSuite<DRAWBOT_SupplierSuite1> supplier(basic, kDRAWBOT_SupplierSuite, kDRAWBOT_SupplierSuite_Version1);
    const AcquiredSuite<DRAWBOT_SurfaceSuite2> surface2(basic, kDRAWBOT_SurfaceSuite, kDRAWBOT_SurfaceSuite_Version2);
    const AcquiredSuite<DRAWBOT_SurfaceSuite1> surface1(basic, kDRAWBOT_SurfaceSuite, kDRAWBOT_SurfaceSuite_Version1);
    if (!custom_ui || !draw || !supplier || (!surface2 && !surface1)) return;
    if (!custom_ui->PF_GetDrawingReference || !draw->GetSupplier || !draw->GetSurface) return;

    DRAWBOT_DrawRef drawing = nullptr;
    if (custom_ui->PF_GetDrawingReference(e.contextH, &drawing) != PF_Err_NONE || !drawing) return;
    DRAWBOT_SupplierRef supplier_ref = nullptr;
    DRAWBOT_SurfaceRef surface_ref = nullptr;
    if (draw->GetSupplier(drawing, &supplier_ref) != 0 || draw->GetSurface(drawing, &surface_ref) != 0) return;
    if (!supplier_ref || !surface_ref) return;

    Surface surface = surface2 ? SurfaceCalls(*surface2.Get(), surface_ref) : SurfaceCalls(*surface1.Get(), surface_ref);
    if (surface2) surface.screen_scale = surface2->GetTransformToScreenScale;

    DRAWBOT_Boolean prefers_bgra = 1;
    bool bgra = true;
    if (supplier->PrefersPixelLayoutBGRA && supplier->PrefersPixelLayoutBGRA(supplier_ref, &prefers_bgra) == 0)
        bgra = prefers_bgra != 0;

    bool high_density = false;
    if (surface.screen_scale) {
        float scale = 1.0f;
        high_density = surface.screen_scale(surface_ref, &scale) == 0 && scale >= 1.5f;
    }

    BannerRgb text, link, background;
    GetBannerColors(basic, text, link, background);

    if (!surface.push || surface.push(surface_ref) != 0) return;
    PushedState pushed(surface);

    const PF_UnionableRect& frame = e.effect_win.current_frame;
    if (surface.clip) {
        const DRAWBOT_Rect32 area{frame.left, frame.top, int32_t(uint32_t(frame.right) - uint32_t(frame.left)),
                                  int32_t(uint32_t(frame.bottom) - uint32_t(frame.top))};
        surface.clip(surface_ref, supplier_ref, &area);
    }

    int s = 1;
    if (high_density && surface.transform) {
        // The image has two device pixels per logical pixel: halve it back to the surface's units.
        const DRAWBOT_MatrixF32 half{{{0.5f, 0.0f, 0.0f}, {0.0f, 0.5f, 0.0f}, {0.0f, 0.0f, 1.0f}}};
        if (surface.transform(surface_ref, &half) == 0) s = 2;
    }

    const std::shared_ptr<const BannerImage> image = GetBannerImage(s, bgra, text, link);
    DRAWBOT_ImageRef drawn = nullptr;
    if (supplier->NewImageFromBuffer &&
        supplier->NewImageFromBuffer(supplier_ref, image->width, image->height, image->width * 4,
                                     bgra ? kDRAWBOT_PixelLayout_32BGRA_Premul : kDRAWBOT_PixelLayout_32ARGB_Premul,
                                     image->pixels.data(), &drawn) == 0 &&
        drawn) {
        const DRAWBOT_PointF32 origin{float(s) * float(frame.left), float(s) * float(frame.top)};
        if (surface.draw_image) surface.draw_image(surface_ref, drawn, &origin, 1.0f);
        if (supplier->ReleaseObject) supplier->ReleaseObject(drawn);
    }
    pushed.Pop();
    e.evt_out_flags = PF_EO_HANDLED_EVENT;
}

}  // namespace

PF_Err HandleBannerEvent(PF_InData* in_data, PF_OutData* out_data, PF_EventExtra* extra) {
    if (!extra) return PF_Err_NONE;
    PF_EventExtra& e = *extra;
    if (e.e_type != PF_Event_DO_CLICK && e.e_type != PF_Event_ADJUST_CURSOR && e.e_type != PF_Event_DRAW)
        return PF_Err_NONE;
    if (e.effect_win.area != PF_EA_CONTROL || A_u_long(e.effect_win.index) > 1) return PF_Err_NONE;
    switch (e.e_type) {
    case PF_Event_DO_CLICK:
        Click(out_data, e);
        break;
    case PF_Event_ADJUST_CURSOR:
        AdjustCursor(e);
        break;
    default:
        // Composing an image can run out of memory: the banner then stays undrawn this time, the
        // state is popped and the suites are given back by their guards.
        try {
            Draw(in_data, e);
        } catch (...) {
        }
        break;
    }
    return PF_Err_NONE;
}

}  // namespace mz
