// The standalone host's long-lived worker threads, shared by its conversions of large worlds.
#pragma once

#include <functional>

namespace mz {

// Calls body(0) .. body(count - 1) on the process's host workers (one fewer than the processors
// this process may run on, started on first use and kept) and on this thread, in no particular order, and
// returns when all are done. Several threads may run work at once; work run from inside a body
// is done too (the calling thread takes its own items). `body` must not throw.
void RunOnHostWorkers(int count, const std::function<void(int)>& body);

}  // namespace mz
