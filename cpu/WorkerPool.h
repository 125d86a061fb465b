// Process-wide pool of worker threads that runs the items of one parallel loop.
#pragma once

#include <functional>

namespace mz {

// Returns true when the host asks to stop. Empty means never.
using AbortCheck = std::function<bool()>;

// Runs body(0) .. body(count - 1) on the pool and the calling thread, in no particular order.
// Returns false when the abort check fired (items claimed after that are skipped). An item that
// throws, on any thread, stops the loop the same way, and its exception (the first, if several
// throw) is rethrown here. Never returns or throws while an item of this loop is still running.
bool ParallelFor(int count, const std::function<void(int)>& body, const AbortCheck& abort);

// Alive while one frame's loops are run, one after another: idle workers watch for the next
// loop longer before they sleep than they do between frames.
class FrameInProgress {
public:
    FrameInProgress();
    ~FrameInProgress();
    FrameInProgress(const FrameInProgress&) = delete;
    FrameInProgress& operator=(const FrameInProgress&) = delete;
};

// The threads a loop runs on: the pool's workers (started if they were not) and the caller.
int ParallelThreadCount();

// Stops and joins every worker thread and empties the queue; the next loop starts them again.
void ShutdownWorkerPool();

// How many worker threads a machine with `processors` logical processors gets.
int WorkerCountFor(int processors);

}  // namespace mz
