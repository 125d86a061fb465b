// The current date and time on the user's clock, for time stamps.
#pragma once

#include <ctime>

namespace mz {

// Fills `out` with the current local calendar time; false when the clock or the conversion to
// local time fails. Windows: _time64 and _localtime64_s. POSIX: time and localtime_r.
bool LocalTimeNow(std::tm& out);

}  // namespace mz
