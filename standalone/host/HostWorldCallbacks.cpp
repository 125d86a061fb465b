// The standalone host's world callbacks: pixel formats and copies between worlds.
#include "standalone/host/HostCommand.h"

#include <algorithm>
#include <cstddef>
#include "host/api/Rect.h"

namespace mz {

// Tells a plug-in the pixel format of a world and copies a rectangle from one world to another,
// whose depths may differ. Both callbacks can end early with an error from `faults_`, looked up
// before any world is examined. Copy is static in style: it recovers its Command, and through it
// the host, from `ref`, and counts the call even when it then fails.
PF_Err StandaloneHost::Command::GetPixelFormat(const PF_EffectWorld* world, PF_PixelFormat* format)
{
    if (PF_Err e = host.faults_.Check(HostCall::GetPixelFormat)) return e;
    if (!world || !format) return PF_Err_BAD_CALLBACK_PARAM;
    const int depth = DepthOfPixels(world->data);
    if (!depth) return PF_Err_BAD_CALLBACK_PARAM;
    *format = depth == 8 ? PF_PixelFormat_ARGB32 : depth == 16 ? PF_PixelFormat_ARGB64 : PF_PixelFormat_ARGB128;
    return PF_Err_NONE;
}

PF_Err StandaloneHost::Command::Copy(PF_ProgPtr ref, PF_EffectWorld* src, PF_EffectWorld* dst, PF_Rect* src_r, PF_Rect* dst_r)
{
    Command* c = From(ref);
    if (!c) return PF_Err_BAD_CALLBACK_PARAM;
    StandaloneHost& h = c->host;
    h.Record([](HostTrace& t) { ++t.copy_calls; });
    if (PF_Err e = h.faults_.Check(HostCall::Copy)) return e;
    if (!src || !dst) return PF_Err_BAD_CALLBACK_PARAM;
    // A null rectangle stands for the whole world.
    const PF_LRect sr = src_r ? *src_r : PF_LRect{0, 0, src->width, src->height};
    const PF_LRect dr = dst_r ? *dst_r : PF_LRect{0, 0, dst->width, dst->height};
    // An empty rectangle succeeds before bounds and data are checked, so it may lie outside its
    // world.
    if (IsEmptyRect(sr) || IsEmptyRect(dr)) return PF_Err_NONE;
    if (!ContainsRect({0, 0, src->width, src->height}, sr) || !ContainsRect({0, 0, dst->width, dst->height}, dr) ||
        !src->data || !dst->data)
        return PF_Err_BAD_CALLBACK_PARAM;
    // Where the pixels' depth is unknown, the flag decides, and it can only tell 16 from 8.
    auto depth_of = [](const PF_EffectWorld* w) {
        const int d = DepthOfPixels(w->data);
        return d ? d : (w->world_flags & PF_WorldFlag_DEEP) ? 16 : 8;
    };
    const int sd = depth_of(src), dd = depth_of(dst);
    // Nothing is scaled: 10x4 onto 6x8 copies 6x4 pixels, aligned at the top-left corners.
    const int w = std::min(sr.right - sr.left, dr.right - dr.left);
    const int ht = std::min(sr.bottom - sr.top, dr.bottom - dr.top);
    const auto* sbytes = reinterpret_cast<const uint8_t*>(src->data);
    auto* dbytes = reinterpret_cast<uint8_t*>(dst->data);
    float rgba[4];
    for (int y = 0; y < ht; ++y)
        for (int x = 0; x < w; ++x) {
            PixelToRgba(sbytes + size_t(sr.top + y) * size_t(src->rowbytes) + size_t(sr.left + x) * PixelBytes(sd), sd, rgba);
            RgbaToPixel(rgba, dd, dbytes + size_t(dr.top + y) * size_t(dst->rowbytes) + size_t(dr.left + x) * PixelBytes(dd));
        }
    return PF_Err_NONE;
}

}  // namespace mz
