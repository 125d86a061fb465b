// Reads the calendar clock as local time, Windows and POSIX forms.
#include "platform/LocalTime.h"

#include <time.h>

namespace mz {

#if defined(_WIN32)

bool LocalTimeNow(std::tm& out)
{
    const __time64_t now = _time64(nullptr);
    return now != -1 && _localtime64_s(&out, &now) == 0;
}

#else

bool LocalTimeNow(std::tm& out)
{
    const std::time_t now = std::time(nullptr);
    return now != std::time_t(-1) && localtime_r(&now, &out) != nullptr;
}

#endif

}  // namespace mz
