// Looks up the user's temporary folder, Windows and POSIX forms.
#include "platform/TempFolder.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <cstdlib>
#endif

namespace mz {

#if defined(_WIN32)

std::string TempFolder()
{
    constexpr DWORD kCapacity = 260;
    wchar_t wide[kCapacity];
    // 0 is a failure; a result above the capacity is the size the folder would need.
    const DWORD length = GetTempPathW(kCapacity, wide);
    if (length == 0 || length > kCapacity) return {};
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, int(length), nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return {};
    std::string folder(size_t(bytes), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, wide, int(length), folder.data(), bytes, nullptr, nullptr) != bytes)
        return {};
    return folder;  // already ends in a backslash
}

#else

std::string TempFolder()
{
    // A relative TMPDIR would move with the working directory, so it is not trusted.
    const char* env = std::getenv("TMPDIR");
    std::string folder = env && env[0] == '/' ? env : "/tmp";
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    folder += '/';
    return folder;
}

#endif

}  // namespace mz
