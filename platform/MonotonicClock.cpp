// The monotonic clock, Windows and POSIX forms.
#include "platform/MonotonicClock.h"

#include <atomic>

#if defined(_WIN32)
#include <windows.h>
#else
#include <time.h>
#endif

namespace mz {
namespace {

std::atomic<int64_t> g_moved{0};

#if defined(_WIN32)

int64_t SystemNanoseconds()
{
    static const int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return int64_t(f.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    // Whole seconds and the remainder apart, so that the product cannot overflow.
    const int64_t ticks = int64_t(now.QuadPart);
    return ticks / frequency * 1000000000 + ticks % frequency * 1000000000 / frequency;
}

#else

int64_t SystemNanoseconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + int64_t(ts.tv_nsec);
}

#endif

}  // namespace

int64_t MonotonicNanoseconds() { return SystemNanoseconds() + g_moved.load(std::memory_order_relaxed); }

void AdvanceMonotonicClock(int64_t nanoseconds) { g_moved.fetch_add(nanoseconds, std::memory_order_relaxed); }

}  // namespace mz
