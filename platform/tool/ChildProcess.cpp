// Running another program through a pipe: POSIX posix_spawnp, and the Windows stand-in.
#include "platform/tool/ChildProcess.h"

#include <mutex>
#include <stdexcept>
#include <thread>

#if !defined(_WIN32)
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace mz {

// Drains the program's standard error on a thread of its own, so that a program writing a lot
// there never blocks, keeping only the end.
struct ChildProcess::ErrorReader {
    int fd = -1;
    std::thread thread;
    mutable std::mutex lock;
    std::string text;

    void Run();
    void Join()
    {
        if (thread.joinable()) thread.join();
    }
};

std::string ChildProcess::CapturedErrors() const
{
    if (!errors_) return {};
    std::lock_guard<std::mutex> hold(errors_->lock);
    return errors_->text;
}

#if defined(_WIN32)

void ChildProcess::ErrorReader::Run() {}

// The standalone command's video support uses ffmpeg through pipes on POSIX systems only.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, Pipe, Errors, Memory)
{
    throw std::runtime_error("cannot run " + (argv.empty() ? std::string("a program") : argv[0]) +
                             ": running other programs is supported on POSIX systems only");
}
ChildProcess::~ChildProcess() = default;
int ChildProcess::Finish() { return status_; }
bool ChildProcess::Exists(const std::string&) { return false; }
void IgnoreBrokenPipes() {}

#else

namespace {

constexpr int kPipeBytes = 1 << 20;

// A pipe whose ends no program we start inherits unless it is given one as a standard stream
// (dup2 clears the flag on the copy). An inherited read end would keep a writer from ever
// seeing that its reader has gone.
bool MakePipe(int fds[2])
{
    if (::pipe(fds) != 0) return false;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    return true;
}

}  // namespace

void ChildProcess::ErrorReader::Run()
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard<std::mutex> hold(lock);
        text.append(buffer, size_t(n));
        if (text.size() > 2 * kCapturedErrorBytes) text.erase(0, text.size() - kCapturedErrorBytes);
    }
    ::close(fd);
    std::lock_guard<std::mutex> hold(lock);
    if (text.size() > kCapturedErrorBytes) text.erase(0, text.size() - kCapturedErrorBytes);
}

namespace {

// Starts the program, without transparent huge pages when asked. The setting is the spawning
// process's and carries through exec, so it is ours for the moment of the spawn, one spawn at a
// time; a setting we were started with stays.
int Spawn(pid_t* pid, const char* program, const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attributes,
          char* const* args, bool no_huge_pages)
{
#if defined(__linux__) && defined(PR_SET_THP_DISABLE)
    static std::mutex spawning;
    std::lock_guard<std::mutex> one_at_a_time(spawning);
    const bool turn_off = no_huge_pages && ::prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) == 0;
    if (turn_off) ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
    const int err = posix_spawnp(pid, program, actions, attributes, args, environ);
    if (turn_off) ::prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0);
    return err;
#else
    (void)no_huge_pages;
    return posix_spawnp(pid, program, actions, attributes, args, environ);
#endif
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, Pipe pipe, Errors errors, Memory memory)
{
    if (argv.empty()) throw std::runtime_error("no program to run");
    int fds[2];
    if (!MakePipe(fds)) throw std::runtime_error("cannot run " + argv[0] + ": no pipe");
    int error_fds[2] = {-1, -1};
    const bool capture = errors == Errors::Capture && pipe != Pipe::FromChildWithErrors;
    if (capture && !MakePipe(error_fds)) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::runtime_error("cannot run " + argv[0] + ": no pipe");
    }
    const bool to_child = pipe == Pipe::ToChild;
    const int child_end = to_child ? fds[0] : fds[1];
    const int our_end = to_child ? fds[1] : fds[0];

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, child_end, to_child ? 0 : 1);
    if (pipe == Pipe::FromChildWithErrors) posix_spawn_file_actions_adddup2(&actions, child_end, 2);
    if (capture) posix_spawn_file_actions_adddup2(&actions, error_fds[1], 2);
    // We ignore broken pipes; the program should not inherit that.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int err = Spawn(&pid, argv[0].c_str(), &actions, &attributes, args.data(), memory == Memory::NoHugePages);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(child_end);
    if (capture) ::close(error_fds[1]);
    if (err != 0) {
        ::close(our_end);
        if (capture) ::close(error_fds[0]);
        throw std::runtime_error("cannot run " + argv[0] + ": is it installed?");
    }
    pid_ = pid;
    if (capture) {
        errors_ = std::make_unique<ErrorReader>();
        errors_->fd = error_fds[0];
        try {
            errors_->thread = std::thread([reader = errors_.get()] { reader->Run(); });
        } catch (...) {
            ::close(error_fds[0]);
            errors_.reset();
            ::close(our_end);
            Finish();
            throw std::runtime_error("cannot run " + argv[0] + ": no thread to read its messages");
        }
    }
    stream_ = ::fdopen(our_end, to_child ? "wb" : "rb");
    if (!stream_) {
        ::close(our_end);
        Finish();
        throw std::runtime_error("cannot run " + argv[0] + ": no stream on its pipe");
    }
    // Video frames are megabytes each: a larger pipe and buffer move them in fewer system calls
    // and switches between the two programs. Where either is refused the defaults serve.
#if defined(F_SETPIPE_SZ)
    ::fcntl(our_end, F_SETPIPE_SZ, kPipeBytes);
#endif
    std::setvbuf(stream_, nullptr, _IOFBF, kPipeBytes);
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
    if (errors_) errors_->Join();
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
