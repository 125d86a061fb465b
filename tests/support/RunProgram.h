// Test helper: runs a program from an argument list and collects what it printed and its status.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "platform/tool/ChildProcess.h"

namespace mz::test {

struct ProgramOutcome {
    int status = -1;
    std::string output;  // standard output
    std::string errors;  // standard error
};

inline ProgramOutcome RunProgram(const std::vector<std::string>& argv)
{
    ProgramOutcome o;
    ChildProcess p(argv, ChildProcess::Pipe::FromChild, ChildProcess::Errors::Capture);
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p.Stream())) > 0) o.output.append(buffer, n);
    o.status = p.Finish();
    o.errors = p.CapturedErrors();
    return o;
}

}  // namespace mz::test
