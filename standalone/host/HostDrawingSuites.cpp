// The standalone host's custom UI and drawing suites: every reference the effect gets leads to the
// drawing session of the event running on its thread.
#include "standalone/host/HostDrawingSuites.h"

#include <memory>
#include <string>

#include "standalone/host/HostCanvas.h"
#include "standalone/host/HostSuites.h"

namespace mz {
namespace {

// Drawing calls report success as 0; this is their failure for a bad argument.
constexpr SPErr kBadArgument = PF_Err_BAD_CALLBACK_PARAM;

// Looks the session up anew on each call rather than keeping it; null when the calling thread has
// no current suite provider or that provider has no drawing session.
DrawingSession* Session() {
    SuiteProvider* p = CurrentSuiteProvider();
    return p ? p->Drawing() : nullptr;
}

// The session a reference the effect passes back names, or null (and a problem noted) when it
// is not the running event's.
DrawingSession* SessionOf(const void* ref, const char* call) {
    // Without a running session there is nowhere to note a problem, so this case fails silently.
    DrawingSession* s = Session();
    if (!s) return nullptr;
    // The session's own address serves as the reference, so identity is the whole test. The
    // pointer is compared but not followed, which lets a stale or made-up one be reported.
    if (ref != s) {
        s->problems.push_back(std::string(call) + " with a reference that is not this event's");
        return nullptr;
    }
    return s;
}

// Yields the error the provider holds for this call, if there is one. Callers ask before they look
// up the session, so a faulted call changes no drawing state and notes no problem. Without a
// provider the call simply goes on.
PF_Err Fault(HostCall call) {
    SuiteProvider* p = CurrentSuiteProvider();
    return p ? p->Fault(call) : PF_Err_NONE;
}

// The context must be the session's address in disguise, and it goes back out unchanged under
// another type. The output is nulled before anything can fail, so an error never leaves an old
// reference there.
PF_Err GetDrawingReference(const PF_ContextH context, DRAWBOT_DrawRef* ref) {
    if (!ref) return PF_Err_BAD_CALLBACK_PARAM;
    *ref = nullptr;
    if (PF_Err e = Fault(HostCall::GetDrawingReference)) return e;
    DrawingSession* s = SessionOf(context, "PF_GetDrawingReference");
    if (!s) return PF_Err_BAD_CALLBACK_PARAM;
    *ref = reinterpret_cast<DRAWBOT_DrawRef>(s);
    return PF_Err_NONE;
}

// Supplier, surface and drawing reference are one and the same pointer under different types.
// SessionOf therefore cannot tell one kind from another, only this event's from a foreign one.
SPErr GetSupplier(DRAWBOT_DrawRef ref, DRAWBOT_SupplierRef* out) {
    if (!out) return kBadArgument;
    *out = nullptr;
    DrawingSession* s = SessionOf(ref, "GetSupplier");
    if (!s) return kBadArgument;
    *out = reinterpret_cast<DRAWBOT_SupplierRef>(s);
    return 0;
}

SPErr GetSurface(DRAWBOT_DrawRef ref, DRAWBOT_SurfaceRef* out) {
    if (!out) return kBadArgument;
    *out = nullptr;
    DrawingSession* s = SessionOf(ref, "GetSurface");
    if (!s) return kBadArgument;
    *out = reinterpret_cast<DRAWBOT_SurfaceRef>(s);
    return 0;
}

// On failure the caller's value stays as it was.
SPErr PrefersPixelLayoutBGRA(DRAWBOT_SupplierRef ref, DRAWBOT_Boolean* out) {
    DrawingSession* s = SessionOf(ref, "PrefersPixelLayoutBGRA");
    if (!s || !out) return kBadArgument;
    *out = s->prefers_bgra ? 1 : 0;
    return 0;
}

// The session owns the new image until ReleaseObject erases it; the effect holds only its address.
SPErr NewImageFromBuffer(DRAWBOT_SupplierRef ref, int width, int height, int row_bytes, DRAWBOT_PixelLayout layout,
                         const void* data, DRAWBOT_ImageRef* out) {
    if (!out) return kBadArgument;
    *out = nullptr;
    if (PF_Err e = Fault(HostCall::NewImageFromBuffer)) return e;
    DrawingSession* s = SessionOf(ref, "NewImageFromBuffer");
    if (!s) return kBadArgument;
    auto image = std::make_unique<CanvasImage>();
    if (!ReadCanvasImage(width, height, row_bytes, layout, data, *image)) {
        s->problems.push_back("NewImageFromBuffer with an image the host cannot take");
        return kBadArgument;
    }
    // Reached only once the buffer was read, so the layout and the count describe images that were
    // really made.
    s->last_layout = layout;
    ++s->images_made;
    *out = reinterpret_cast<DRAWBOT_ImageRef>(image.get());
    // The move is only a cast until the assignment runs, so image.get() still gives the address
    // for the key. That key is the reference the effect passes to DrawImage and ReleaseObject.
    s->images[image.get()] = std::move(image);
    return 0;
}

// No supplier comes with this call, so the running session is taken directly. Erasing the map
// entry destroys the image; a second release finds no entry and is noted as a problem.
SPErr ReleaseObject(DRAWBOT_ObjectRef obj) {
    DrawingSession* s = Session();
    if (!s) return kBadArgument;
    if (s->images.erase(obj) == 0) {
        s->problems.push_back("ReleaseObject of an object the host did not make or already released");
        return kBadArgument;
    }
    return 0;
}

SPErr PushStateStack(DRAWBOT_SurfaceRef ref) {
    if (PF_Err e = Fault(HostCall::PushStateStack)) return e;
    DrawingSession* s = SessionOf(ref, "PushStateStack");
    if (!s) return kBadArgument;
    s->canvas.Push();
    return 0;
}

SPErr PopStateStack(DRAWBOT_SurfaceRef ref) {
    DrawingSession* s = SessionOf(ref, "PopStateStack");
    if (!s) return kBadArgument;
    if (!s->canvas.Pop()) {
        s->problems.push_back("PopStateStack without a state pushed");
        return kBadArgument;
    }
    return 0;
}

// Both references must name the same session. The tests stop at the first failure, so a foreign
// surface is noted once and the supplier is then not looked at.
SPErr Clip(DRAWBOT_SurfaceRef ref, DRAWBOT_SupplierRef supplier, const DRAWBOT_Rect32* rect) {
    DrawingSession* s = SessionOf(ref, "Clip");
    if (!s || !rect || SessionOf(supplier, "Clip") != s) return kBadArgument;
    s->canvas.Clip(*rect);
    return 0;
}

SPErr Transform(DRAWBOT_SurfaceRef ref, const DRAWBOT_MatrixF32* matrix) {
    if (PF_Err e = Fault(HostCall::Transform)) return e;
    DrawingSession* s = SessionOf(ref, "Transform");
    if (!s || !matrix) return kBadArgument;
    s->canvas.Transform(*matrix);
    return 0;
}

SPErr DrawImage(DRAWBOT_SurfaceRef ref, DRAWBOT_ImageRef image, const DRAWBOT_PointF32* origin, float opacity) {
    DrawingSession* s = SessionOf(ref, "DrawImage");
    if (!s || !origin) return kBadArgument;
    // Looking the image up in the map, instead of casting the reference back, catches images
    // released before they are drawn.
    const auto it = s->images.find(image);
    if (it == s->images.end()) {
        s->problems.push_back("DrawImage of an image the host did not make or already released");
        return kBadArgument;
    }
    s->canvas.DrawImage(*it->second, *origin, opacity);
    ++s->images_drawn;
    return 0;
}

SPErr GetTransformToScreenScale(DRAWBOT_SurfaceRef ref, float* scale) {
    if (PF_Err e = Fault(HostCall::GetTransformToScreenScale)) return e;
    DrawingSession* s = SessionOf(ref, "GetTransformToScreenScale");
    if (!s || !scale) return kBadArgument;
    *scale = s->canvas.Scale();
    return 0;
}

}  // namespace

// These tables are filled by position: the functions must stand in the order of the suite structs'
// members.
const PF_EffectCustomUISuite1 kHostCustomUiSuite{GetDrawingReference};
const DRAWBOT_DrawbotSuite1 kHostDrawSuite{GetSupplier, GetSurface};
const DRAWBOT_SupplierSuite1 kHostSupplierSuite{PrefersPixelLayoutBGRA, NewImageFromBuffer, ReleaseObject};
const DRAWBOT_SurfaceSuite1 kHostSurfaceSuite1{PushStateStack, PopStateStack, Clip, Transform, DrawImage};
// Version 2 shares the functions of version 1 and appends the scale query, so a change to a shared
// one reaches effects using either.
const DRAWBOT_SurfaceSuite2 kHostSurfaceSuite2{PushStateStack, PopStateStack, Clip,
                                               Transform,      DrawImage,     GetTransformToScreenScale};

}  // namespace mz
