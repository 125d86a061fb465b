// Number of logical processors the worker pool may use.
#pragma once

namespace mz {

// Logical processors this process may run on (all processor groups on Windows, the affinity
// mask elsewhere). Always at least 1.
int ActiveProcessorCount();

}  // namespace mz
