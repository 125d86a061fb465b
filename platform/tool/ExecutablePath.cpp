// The running executable's path: GetModuleFileNameW on Windows, /proc/self/exe on Linux.
#include "platform/tool/ExecutablePath.h"

#include <system_error>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace mz {

#if defined(_WIN32)

std::filesystem::path ExecutablePath()
{
    std::vector<wchar_t> buffer(260);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
        if (n == 0) return {};
        // A path that does not fit is cut off and `n` equals the buffer size, so only a smaller
        // `n` is a whole path. Otherwise the buffer doubles: 260, 520, 1040.
        if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
        buffer.resize(buffer.size() * 2);
    }
}

#else

std::filesystem::path ExecutablePath()
{
    std::error_code ec;
    // The error_code form reports a failure, such as /proc not being mounted, without throwing.
    const std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
}

#endif

}  // namespace mz
