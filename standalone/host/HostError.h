// The standalone host's own failures (a plug-in that cannot be loaded, a misused host call).
#pragma once

#include <stdexcept>

namespace mz {

// Thrown by the standalone host for failures of its own; the message is ready to show.
// Errors returned by the plug-in travel as PF_Err values instead.
class HostError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace mz
