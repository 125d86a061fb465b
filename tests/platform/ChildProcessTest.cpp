// Programs run through pipes: their standard error kept back, and an early close that stays quiet.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/tool/ChildProcess.h"

namespace {

bool HaveShellTools()
{
    return mz::ChildProcess::Exists("sh") && mz::ChildProcess::Exists("yes") && mz::ChildProcess::Exists("cat");
}

std::string ReadAll(std::FILE* in)
{
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, n);
    return text;
}

TEST(ChildProcessTest, CapturedErrorsKeepTheEndAndStayApartFromTheOutput)
{
    if (!HaveShellTools()) GTEST_SKIP() << "no POSIX shell tools";
    // Far more than a pipe holds: the program must never block on its standard error.
    mz::ChildProcess p({"sh", "-c", "i=0; while [ $i -lt 3000 ]; do echo \"line $i\" >&2; i=$((i+1)); done; "
                                    "echo out; echo last words >&2; exit 3"},
                       mz::ChildProcess::Pipe::FromChild, mz::ChildProcess::Errors::Capture);
    EXPECT_EQ(ReadAll(p.Stream()), "out\n");
    EXPECT_EQ(p.Finish(), 3);
    const std::string errors = p.CapturedErrors();
    EXPECT_LE(errors.size(), mz::ChildProcess::kCapturedErrorBytes);
    EXPECT_GT(errors.size(), mz::ChildProcess::kCapturedErrorBytes / 2);
    EXPECT_EQ(errors.substr(errors.size() - 11), "last words\n");
    EXPECT_EQ(errors.find("line 0\n"), std::string::npos);
}

TEST(ChildProcessTest, ClosingAReadEarlyEndsTheWriterWithoutAWord)
{
    if (!HaveShellTools()) GTEST_SKIP() << "no POSIX shell tools";
    mz::IgnoreBrokenPipes();  // as the command does: the writer must not inherit it
    // A second program alive meanwhile must not hold the first one's pipe open.
    mz::ChildProcess bystander({"cat"}, mz::ChildProcess::Pipe::ToChild);
    mz::ChildProcess writer({"yes"}, mz::ChildProcess::Pipe::FromChild, mz::ChildProcess::Errors::Capture);
    char buffer[64];
    ASSERT_EQ(std::fread(buffer, 1, sizeof buffer, writer.Stream()), sizeof buffer);
    EXPECT_NE(writer.Finish(), 0);  // ended by the broken pipe
    EXPECT_EQ(writer.CapturedErrors(), "");
    EXPECT_EQ(bystander.Finish(), 0);
}

}  // namespace
