// Interrupt handling: SetConsoleCtrlHandler on Windows, sigaction for SIGINT, SIGTERM and SIGHUP
// on POSIX.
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
std::atomic<int> g_exit_status{0};
static_assert(std::atomic<int>::is_always_lock_free, "stored from a signal handler");

}  // namespace

#if defined(_WIN32)

namespace {
BOOL WINAPI ConsoleHandler(DWORD type)
{
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
    g_exit_status = 128 + 2;  // as for SIGINT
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
void SignalHandler(int signal)
{
    g_exit_status = 128 + signal;
    if (auto* f = g_callback.load()) f();
}
}  // namespace

void OnInterrupt(void (*callback)())
{
    g_callback = callback;
    struct sigaction action = {};
    action.sa_handler = SignalHandler;
    sigemptyset(&action.sa_mask);
    // A closed terminal (SIGHUP) stops the work as Ctrl-C does. A signal the program was started
    // ignoring stays ignored: nohup, and background jobs of a shell without job control.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction before = {};
        if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        sigaction(signal, &action, nullptr);
    }
}

#endif

int InterruptExitStatus() { return g_exit_status; }

}  // namespace mz
