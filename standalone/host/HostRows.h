// Spreads the row loops of the host's own conversions of large worlds over a few threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "standalone/host/HostWorld.h"

namespace mz {

// Calls rows(y0, y1) for bands of kStopCheckRows rows covering 0 .. height, on up to the
// machine's processors, this thread included; a band of one world's rows touches no other band.
// Before every band but the first, `stop` (when given) is polled; once it is true no further band
// starts and the result is false. `rows` must not throw.
template <class Rows>
bool ForRowBands(int height, const std::atomic<bool>* stop, const Rows& rows)
{
    const int bands = height > 0 ? (height + kStopCheckRows - 1) / kStopCheckRows : 0;
    std::atomic<int> next{0};
    std::atomic<bool> stopped{false};
    auto work = [&] {
        for (int band; !stopped.load(std::memory_order_relaxed) && (band = next.fetch_add(1)) < bands;) {
            if (stop && band > 0 && stop->load(std::memory_order_relaxed)) {
                stopped.store(true, std::memory_order_relaxed);
                break;
            }
            const int y0 = band * kStopCheckRows;
            rows(y0, std::min(y0 + kStopCheckRows, height));
        }
    };
    const int threads = std::min<int>(bands, std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    try {
        for (int t = 1; t < threads; ++t) pool.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads than asked for: the ones there are share the bands.
    }
    work();
    for (std::thread& t : pool) t.join();
    return !stopped.load();
}

}  // namespace mz
