// Writes the diagnostic log: one locked open-append-close per line, rotating a log that grew too large.
#include "log/Log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/LocalTime.h"
#include "platform/TempFolder.h"
#include "platform/WideFile.h"

namespace mz {
namespace {

constexpr long long kSizeLimit = 1048576;  // a log of exactly this size is still appended to
constexpr char kLogName[] = "Mozaro.log";
constexpr char kPreviousLogName[] = "Mozaro.old.log";

// Held across the whole call, so lines never interleave, never straddle a rotation, and only
// one thread rotates.
std::mutex& LogLock()
{
    static std::mutex lock;
    return lock;
}

void WriteLine(const char* format, std::va_list args)
{
    std::lock_guard<std::mutex> hold(LogLock());
    const std::string folder = TempFolder();
    if (folder.empty()) return;
    // Both paths up front: nothing below allocates while a file is open.
    const std::string path = folder + kLogName;
    const std::string previous_path = folder + kPreviousLogName;

    // A link or someone else's file in the log's place is skipped like any other failure.
    std::FILE* file = OpenPrivateAppendFileUtf8(path);
    if (!file) return;
    if (SeekToEnd(file) > kSizeLimit) {
        std::fclose(file);
        // Failures are ignored: when the rename fails the reopened file is the large log, the
        // line goes there, and the next call tries again. Removing and renaming act on a link
        // itself, never on what it points to.
        RemoveFileUtf8(previous_path);
        RenameFileUtf8(path, previous_path);
        file = OpenPrivateAppendFileUtf8(path);
        if (!file) return;
    }

    char stamp[32] = "";
    std::tm now{};
    if (!LocalTimeNow(now) || std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &now) == 0)
        stamp[0] = '\0';
    std::fprintf(file, "%s  ", stamp);
    std::vfprintf(file, format, args);
    std::fputc('\n', file);
    std::fclose(file);
}

}  // namespace

void Log(const char* format, ...) noexcept
{
    if (!format) return;
    std::va_list args;
    va_start(args, format);
    try {
        WriteLine(format, args);
    } catch (...) {
        // The line is lost (no memory for the path, the lock refused); the caller carries on.
    }
    va_end(args);
}

}  // namespace mz
