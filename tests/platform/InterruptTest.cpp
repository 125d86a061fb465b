// Interrupts become a callback, except those the program was started ignoring.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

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
#endif

}  // namespace
