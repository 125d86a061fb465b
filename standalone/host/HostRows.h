// Spreads the row loops of the host's own conversions of large worlds over its workers.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <utility>

#include "standalone/host/HostPool.h"
#include "standalone/host/HostWorld.h"

namespace mz {

// Calls rows(y0, y1) for bands of kStopCheckRows rows covering 0 .. height, on the host's
// workers and this thread; a band of one world's rows touches no other band.
// Before every band but the first, `stop` (when given) is polled; once it is true no further band
// starts and the result is false. `rows` must not throw.
template <class Rows>
bool ForRowBands(int height, const std::atomic<bool>* stop, const Rows& rows)
{
    const int bands = height > 0 ? (height + kStopCheckRows - 1) / kStopCheckRows : 0;
    std::atomic<bool> stopped{false};
    const std::function<void(int)> band = [&](int b) {
        if (stopped.load(std::memory_order_relaxed)) return;
        if (stop && b > 0 && stop->load(std::memory_order_relaxed)) {
            stopped.store(true, std::memory_order_relaxed);
            return;
        }
        const int y0 = b * kStopCheckRows;
        rows(y0, std::min(y0 + kStopCheckRows, height));
    };
    RunOnHostWorkers(bands, band);
    return !stopped.load();
}

// A picture of width x height packed at `bits` (8, or 16 for any other value), in `storage`'s
// memory where it is large enough: pack_row(y, out) writes row y's bytes, in row bands as
// ForRowBands runs them. Empty once `stop` is seen.
template <class PackRow>
PackedPicture PackInRowBands(int width, int height, int bits, PackedPicture storage,
                             const std::atomic<bool>* stop, const PackRow& pack_row)
{
    PackedPicture packed = std::move(storage);
    packed.width = width;
    packed.height = height;
    packed.bits = bits == 8 ? 8 : 16;
    const size_t row = size_t(width) * size_t(packed.bits / 2);
    packed.bytes.reserve(row * size_t(height) + PackedPicture::kReadSlack);
    packed.bytes.resize(row * size_t(height));
    const bool whole = ForRowBands(height, stop, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) pack_row(y, packed.bytes.data() + row * size_t(y));
    });
    if (!whole) return PackedPicture();
    return packed;
}

}  // namespace mz
