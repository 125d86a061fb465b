// A monotonic clock in nanoseconds, for back-off periods and render timings; tests can move it.
#pragma once

#include <cstdint>

namespace mz {

// Nanoseconds on a clock that never goes back, from an arbitrary start, plus whatever the tests
// moved it by. Windows: QueryPerformanceCounter. POSIX: clock_gettime(CLOCK_MONOTONIC).
int64_t MonotonicNanoseconds();

// Moves the clock forward by `nanoseconds` for the rest of the process, for tests of time-outs
// that cannot wait for real time to pass. Safe from any thread.
void AdvanceMonotonicClock(int64_t nanoseconds);

}  // namespace mz
