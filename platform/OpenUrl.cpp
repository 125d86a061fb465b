// Opening a web address with the default handler, Windows and POSIX forms.
#include "platform/OpenUrl.h"

#include <string>

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#else
#include <cerrno>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
extern char** environ;
#endif

namespace mz {

#if defined(_WIN32)

bool OpenUrl(const char* url)
{
    if (!url || url[0] == '\0') return false;
    // The whole string with its terminator, so the count includes it.
    const int length = MultiByteToWideChar(CP_UTF8, 0, url, -1, nullptr, 0);
    if (length <= 0) return false;
    std::wstring wide(size_t(length), L'\0');
    if (MultiByteToWideChar(CP_UTF8, 0, url, -1, wide.data(), length) != length) return false;
    const HINSTANCE result = ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    // Values up to 32 are error codes.
    return reinterpret_cast<INT_PTR>(result) > 32;
}

#else

bool OpenUrl(const char* url)
{
    if (!url || url[0] == '\0') return false;
    std::string program = "xdg-open";
    std::string address = url;
    char* argv[] = {program.data(), address.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) return false;
    // xdg-open hands the address to the desktop's handler and exits.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

#endif

}  // namespace mz
