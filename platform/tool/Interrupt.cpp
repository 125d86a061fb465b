// Interrupt handling: SetConsoleCtrlHandler on Windows, sigaction for SIGINT and SIGTERM on POSIX.
#include "platform/tool/Interrupt.h"

#include <atomic>

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#endif

namespace mz {
namespace {

std::atomic<void (*)()> g_callback{nullptr};

}  // namespace

#if defined(_WIN32)

namespace {
BOOL WINAPI ConsoleHandler(DWORD type)
{
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
    if (auto* f = g_callback.load()) f();
    return TRUE;
}
}  // namespace

void OnInterrupt(void (*callback)())
{
    g_callback = callback;
    SetConsoleCtrlHandler(ConsoleHandler, TRUE);
}

#else

namespace {
void SignalHandler(int)
{
    if (auto* f = g_callback.load()) f();
}
}  // namespace

void OnInterrupt(void (*callback)())
{
    g_callback = callback;
    struct sigaction action = {};
    action.sa_handler = SignalHandler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

#endif

}  // namespace mz
