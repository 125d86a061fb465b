// Running another program with one of its standard streams connected to a pipe.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace mz {

// A program started from an argument list, never through a shell, so no argument is ever
// interpreted as shell syntax. Its standard error goes where ours goes unless piped.
class ChildProcess {
public:
    // FromChildWithErrors: standard error comes through the pipe too, interleaved as written.
    enum class Pipe { ToChild, FromChild, FromChildWithErrors };

    // Capture: the program's standard error is collected (its last kCapturedErrorBytes) instead
    // of reaching ours, to be shown only if it fails.
    enum class Errors { Inherit, Capture };
    static constexpr size_t kCapturedErrorBytes = 16384;

    // NoHugePages: the program runs without transparent huge pages (where the system has them),
    // for a program that asks for them for buffers it fills anew, whose zeroing 2 MiB at a time
    // then costs more than the pages save (x264 in a long encode).
    enum class Memory { Default, NoHugePages };

    // Starts argv[0], found on the search path. Throws std::runtime_error when it cannot start.
    // The program gets no other descriptor of ours and the default action for a broken pipe.
    ChildProcess(const std::vector<std::string>& argv, Pipe pipe, Errors errors = Errors::Inherit,
                 Memory memory = Memory::Default);
    // Closes the pipe and waits for the program to end.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Our end of the pipe: written to with Pipe::ToChild, read from with Pipe::FromChild.
    std::FILE* Stream() const { return stream_; }

    // Closes our end of the pipe (the program sees end of file) and waits for the program.
    // Returns its exit status, or -1 when it did not exit normally.
    int Finish();

    // With Errors::Capture, the end of what the program wrote to its standard error; complete
    // once Finish has returned.
    std::string CapturedErrors() const;

    // Whether a program of this name can be found on the search path.
    static bool Exists(const std::string& program);

private:
    struct ErrorReader;

    std::FILE* stream_ = nullptr;
    long pid_ = -1;
    int status_ = -1;
    std::unique_ptr<ErrorReader> errors_;
};

// Writing into a pipe whose reader has gone must fail with an error, not end the process.
void IgnoreBrokenPipes();

}  // namespace mz
