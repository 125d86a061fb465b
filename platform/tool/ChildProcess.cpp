// Running another program through a pipe: POSIX posix_spawnp, and the Windows stand-in.
#include "platform/tool/ChildProcess.h"

#include <stdexcept>

#if !defined(_WIN32)
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace mz {

#if defined(_WIN32)

// The standalone command's video support uses ffmpeg through pipes on POSIX systems only.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, Pipe)
{
    throw std::runtime_error("cannot run " + (argv.empty() ? std::string("a program") : argv[0]) +
                             ": running other programs is supported on POSIX systems only");
}
ChildProcess::~ChildProcess() = default;
int ChildProcess::Finish() { return status_; }
bool ChildProcess::Exists(const std::string&) { return false; }
void IgnoreBrokenPipes() {}

#else

ChildProcess::ChildProcess(const std::vector<std::string>& argv, Pipe pipe)
{
    if (argv.empty()) throw std::runtime_error("no program to run");
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("cannot run " + argv[0] + ": no pipe");
    const bool to_child = pipe == Pipe::ToChild;
    const int child_end = to_child ? fds[0] : fds[1];
    const int our_end = to_child ? fds[1] : fds[0];

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, child_end, to_child ? 0 : 1);
    if (pipe == Pipe::FromChildWithErrors) posix_spawn_file_actions_adddup2(&actions, child_end, 2);
    posix_spawn_file_actions_addclose(&actions, our_end);
    posix_spawn_file_actions_addclose(&actions, child_end);

    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int err = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(child_end);
    if (err != 0) {
        ::close(our_end);
        throw std::runtime_error("cannot run " + argv[0] + ": is it installed?");
    }
    pid_ = pid;
    stream_ = ::fdopen(our_end, to_child ? "wb" : "rb");
    if (!stream_) {
        ::close(our_end);
        Finish();
        throw std::runtime_error("cannot run " + argv[0] + ": no stream on its pipe");
    }
}

ChildProcess::~ChildProcess() { Finish(); }

int ChildProcess::Finish()
{
    if (stream_) {
        std::fclose(stream_);
        stream_ = nullptr;
    }
    if (pid_ > 0) {
        int status = 0;
        while (::waitpid(pid_t(pid_), &status, 0) < 0) {
            if (errno != EINTR) break;
        }
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
    }
    return status_;
}

bool ChildProcess::Exists(const std::string& program)
{
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string dirs(path);
    size_t start = 0;
    for (;;) {
        const size_t colon = dirs.find(':', start);
        const std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return true;
        if (colon == std::string::npos) return false;
        start = colon + 1;
    }
}

void IgnoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

#endif

}  // namespace mz
