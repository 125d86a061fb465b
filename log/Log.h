// The plug-in's diagnostic log: rare events as time-stamped lines in the user's temporary folder.
#pragma once

// Lets gcc and clang check each call's arguments against its format string.
#if defined(__GNUC__) || defined(__clang__)
#define MZ_PRINTF_FORMAT(format_index, first_argument) \
    __attribute__((format(printf, format_index, first_argument)))
#else
#define MZ_PRINTF_FORMAT(format_index, first_argument)
#endif

namespace mz {

// Appends one line to "Mozaro.log" in the temporary folder: the local time as
// "%Y-%m-%d %H:%M:%S", two spaces, the printf-formatted message as it is, one line feed. A log
// larger than 1 MiB is first renamed to "Mozaro.old.log", replacing the older one. The file is
// opened and closed within the call, so the line is on disk when it returns. Safe from any
// thread; lines never interleave. Never fails: a line that cannot be written is lost.
void Log(const char* format, ...) noexcept MZ_PRINTF_FORMAT(1, 2);

}  // namespace mz
