// Spreads the row loops of the host's own conversions of large worlds over its workers.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>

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

}  // namespace mz
