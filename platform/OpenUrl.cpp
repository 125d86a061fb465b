// Opening a web address with the default handler, Windows and POSIX forms.
#include "platform/OpenUrl.h"

#include <atomic>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#else
#include <cerrno>
#include <spawn.h>
#include <system_error>
#include <thread>
#include <sys/types.h>
#include <sys/wait.h>
extern char** environ;
#endif

namespace mz {

#if defined(_WIN32)

namespace {

intptr_t SystemShellExecute(void* owner, const wchar_t* verb, const wchar_t* file, const wchar_t* parameters,
                            const wchar_t* folder, int show)
{
    const HINSTANCE result =
        ShellExecuteW(static_cast<HWND>(owner), verb, file, parameters, folder, show);
    return reinterpret_cast<INT_PTR>(result);
}

std::atomic<ShellExecuteFunc> g_shell_execute{SystemShellExecute};

}  // namespace

ShellExecuteFunc ReplaceShellExecute(ShellExecuteFunc f)
{
    return g_shell_execute.exchange(f ? f : SystemShellExecute);
}

bool OpenUrl(const char* url)
{
    if (!url || url[0] == '\0') return false;
    // The whole string with its terminator, so the count includes it.
    const int length = MultiByteToWideChar(CP_UTF8, 0, url, -1, nullptr, 0);
    if (length <= 0) return false;
    std::wstring wide(size_t(length), L'\0');
    if (MultiByteToWideChar(CP_UTF8, 0, url, -1, wide.data(), length) != length) return false;
    const intptr_t result = g_shell_execute.load()(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    // Values up to 32 are error codes.
    return result > 32;
}

#else

namespace {

int SystemRunProgram(char* const argv[])
{
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) return -1;
    // The handler may stay for as long as the browser it started, so nobody waits for it: a
    // thread of its own reaps it whenever it ends. Without a thread it stays a zombie until
    // the process ends, which beats blocking the caller.
    try {
        std::thread([pid] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
    }
    return 0;
}

std::atomic<RunProgramFunc> g_run_program{SystemRunProgram};

}  // namespace

RunProgramFunc ReplaceRunProgram(RunProgramFunc f)
{
    return g_run_program.exchange(f ? f : SystemRunProgram);
}

bool OpenUrl(const char* url)
{
    if (!url || url[0] == '\0') return false;
    std::string program = "xdg-open";
    std::string address = url;
    char* argv[] = {program.data(), address.data(), nullptr};
    return g_run_program.load()(argv) == 0;
}

#endif

}  // namespace mz
