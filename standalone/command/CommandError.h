// Failures of the mozaro command itself, reported as "mozaro: <message>" with exit status 1.
#pragma once

#include <stdexcept>

namespace mz {

struct CommandError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace mz
