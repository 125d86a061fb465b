// Rectangle helpers for the host's PF_LRect (left, top, right, bottom; right and bottom exclusive).
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "host/api/EffectApi.h"

namespace mz {

// A 64-bit value clamped into the host's 32-bit coordinate range.
inline A_long ClampToLong(int64_t v)
{
    return A_long(std::clamp<int64_t>(v, std::numeric_limits<A_long>::min(), std::numeric_limits<A_long>::max()));
}

// Whether a rectangle covers no pixel.
inline bool IsEmptyRect(const PF_LRect& r) { return r.right <= r.left || r.bottom <= r.top; }

// Width and height in 64 bits, so that rectangles spanning the whole coordinate range do not
// overflow; 0 for an empty rectangle.
inline int64_t RectWidth(const PF_LRect& r) { return IsEmptyRect(r) ? 0 : int64_t(r.right) - int64_t(r.left); }
inline int64_t RectHeight(const PF_LRect& r) { return IsEmptyRect(r) ? 0 : int64_t(r.bottom) - int64_t(r.top); }
inline int64_t RectArea(const PF_LRect& r) { return RectWidth(r) * RectHeight(r); }

// Intersection of two rectangles; all zero when empty, the one form an empty rectangle takes.
inline PF_LRect IntersectRect(const PF_LRect& a, const PF_LRect& b)
{
    const PF_LRect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                     std::min(a.bottom, b.bottom)};
    return IsEmptyRect(r) ? PF_LRect{} : r;
}

// Whether every pixel of `inner` lies in `outer`. An empty rectangle has no pixel, so it lies in
// every rectangle.
inline bool ContainsRect(const PF_LRect& outer, const PF_LRect& inner)
{
    return IsEmptyRect(inner) || (inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
                                  inner.bottom <= outer.bottom);
}

}  // namespace mz
