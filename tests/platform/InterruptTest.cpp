// Interrupts become a callback, except those the program was started ignoring.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <utility>

#include "platform/tool/Interrupt.h"

namespace {

#if defined(SIGHUP)
std::atomic<int> g_calls{0};
void Count() { ++g_calls; }

TEST(InterruptTest, TerminationAndAClosedTerminalCallBackAndIgnoredSignalsStayIgnored)
{
    // As nohup starts a program: SIGHUP ignored.
    std::signal(SIGHUP, SIG_IGN);
    mz::OnInterrupt(Count);
    g_calls = 0;
    std::raise(SIGTERM);
    EXPECT_EQ(g_calls, 1);
    std::raise(SIGHUP);
    EXPECT_EQ(g_calls, 1);

    std::signal(SIGHUP, SIG_DFL);
    mz::OnInterrupt(Count);
    std::raise(SIGHUP);
    EXPECT_EQ(g_calls, 2);
}

// The exit status follows the last interrupt, as a shell reports a program its signal ended.
TEST(InterruptTest, TheExitStatusIsTheOneAShellGivesForTheSignal)
{
    mz::OnInterrupt(Count);
    const std::pair<int, int> cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}, {SIGINT, 130}};
    for (const auto& [signal, status] : cases) {
        std::raise(signal);
        EXPECT_EQ(mz::InterruptExitStatus(), status) << "signal " << signal;
    }
}
#endif

}  // namespace
