// Runs the items of a loop on a few threads of their own: the codecs' parallel work.
#pragma once

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace mz::codec {

// Calls body(0) .. body(count - 1) on up to `threads` threads, this one included, in no
// particular order, and returns when all are done. The first exception an item throws is
// rethrown here once every thread has stopped.
template <class Body>
void RunParallel(int count, int threads, const Body& body)
{
    std::atomic<int> next{0};
    std::exception_ptr failure;
    std::atomic<bool> failed{false};
    auto work = [&] {
        for (int i; !failed.load() && (i = next.fetch_add(1)) < count;) {
            try {
                body(i);
            } catch (...) {
                if (!failed.exchange(true)) failure = std::current_exception();
            }
        }
    };
    std::vector<std::thread> pool;
    const int extra = std::min(threads, count) - 1;
    try {
        for (int t = 0; t < extra; ++t) pool.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads than asked for: the ones there are share the work.
    }
    work();
    for (std::thread& t : pool) t.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace mz::codec
