// Connected sockets for the preview server: POSIX poll, recv and send, and the Windows stand-in.
#include "platform/tool/Socket.h"

#include <stdexcept>

#if !defined(_WIN32)
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace mz {

#if defined(_WIN32)

// The preview server, the only user, is built for POSIX systems only.
SocketWaiter::SocketWaiter() { throw std::runtime_error("serving is supported on POSIX systems only"); }
SocketWaiter::~SocketWaiter() = default;
void SocketWaiter::Wait(const std::vector<SocketHandle>& sockets, int, std::vector<bool>& ready)
{
    // Keeps the promise of one flag per socket, none of them set.
    ready.assign(sockets.size(), false);
}
void SocketWaiter::Wake() {}
long ReceiveNow(SocketHandle, char*, size_t) { return kSocketFailed; }
long Receive(SocketHandle, char*, size_t, int) { return kSocketFailed; }
bool SendAll(SocketHandle, const char*, size_t, int) { return false; }
bool SocketAddress(SocketHandle, bool, std::string&, int&) { return false; }
void AllowQuickRebind(SocketHandle) {}
void CloseSocket(SocketHandle) {}

#else

namespace {

// SocketHandle is as wide as a pointer, while the POSIX calls take an int.
int Fd(SocketHandle s) { return static_cast<int>(s); }

// Waits for `events` on one socket: true when they came, false on a time-out or an error.
bool WaitFor(SocketHandle socket, short events, int timeout_ms)
{
    pollfd p{Fd(socket), events, 0};
    for (;;) {
        const int n = ::poll(&p, 1, timeout_ms);
        // 0 is a time-out. 1 also covers a hang-up or an error on the socket, so true means the
        // next recv or send has something to report, not that it will succeed.
        if (n >= 0) return n > 0;
        if (errno != EINTR) return false;
    }
}

}  // namespace

SocketWaiter::SocketWaiter()
{
    int fds[2];
    // O_NONBLOCK matters at both ends: Wake must not block on a full pipe, and the draining loop
    // in Wait ends when the empty pipe makes read fail.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("cannot make a pipe to wake the server");
    wake_read_ = fds[0];
    wake_write_ = fds[1];
}

SocketWaiter::~SocketWaiter()
{
    ::close(wake_read_);
    ::close(wake_write_);
}

void SocketWaiter::Wait(const std::vector<SocketHandle>& sockets, int timeout_ms, std::vector<bool>& ready)
{
    std::vector<pollfd> fds;
    fds.reserve(sockets.size() + 1);
    // The wake-up pipe takes index 0, so sockets[i] is at fds[i + 1].
    fds.push_back({wake_read_, POLLIN, 0});
    for (SocketHandle s : sockets) fds.push_back({Fd(s), POLLIN, 0});
    // Cleared before the poll, so the early return below leaves every flag false.
    ready.assign(sockets.size(), false);
    if (::poll(fds.data(), nfds_t(fds.size()), timeout_ms) <= 0) return;  // a time-out, or EINTR: the caller looks again
    if (fds[0].revents) {
        char drain[64];
        // Empties the pipe, so many Wake calls count as one; a byte left behind would end the next
        // Wait at once.
        while (::read(wake_read_, drain, sizeof drain) > 0) {
        }
    }
    // Non-zero rather than POLLIN alone, so a socket that hung up or failed is flagged too and the
    // caller finds out by reading it.
    for (size_t i = 0; i < sockets.size(); ++i) ready[i] = fds[i + 1].revents != 0;
}

// The byte stays in the pipe until a Wait drains it, so a Wake that comes between two Waits is not
// lost.
void SocketWaiter::Wake()
{
    const char one = 1;
    // A full pipe already holds a wake-up.
    [[maybe_unused]] const ssize_t n = ::write(wake_write_, &one, 1);
}

long ReceiveNow(SocketHandle socket, char* buffer, size_t size)
{
    for (;;) {
        const ssize_t n = ::recv(Fd(socket), buffer, size, MSG_DONTWAIT);
        // A return of 0 is kSocketClosed. `size` must not be 0, since recv then returns 0 on an
        // open connection as well.
        if (n >= 0) return long(n);
        if (errno == EINTR) continue;
        // Having nothing to read is an ordinary answer here; other errors mean the connection is
        // of no more use.
        return errno == EAGAIN || errno == EWOULDBLOCK ? kSocketEmpty : kSocketFailed;
    }
}

long Receive(SocketHandle socket, char* buffer, size_t size, int timeout_ms)
{
    // A failed poll is reported as kSocketEmpty too, the same as a time-out.
    if (!WaitFor(socket, POLLIN, timeout_ms)) return kSocketEmpty;
    return ReceiveNow(socket, buffer, size);
}

bool SendAll(SocketHandle socket, const char* data, size_t size, int timeout_ms)
{
    while (size > 0) {
        // Tries to send first and waits only when the socket's buffer is full. MSG_NOSIGNAL turns
        // a vanished peer into an EPIPE error instead of SIGPIPE.
        const ssize_t n = ::send(Fd(socket), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            size -= size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The time limit starts anew with each wait, so a large send may take longer than
            // `timeout_ms` in total as long as the peer keeps reading.
            if (!WaitFor(socket, POLLOUT, timeout_ms)) return false;
        } else {
            return false;
        }
    }
    return true;
}

bool SocketAddress(SocketHandle socket, bool peer, std::string& address, int& port)
{
    // Large enough for an address of either family; ss_family then tells which structure to read
    // it as.
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    auto* any = reinterpret_cast<sockaddr*>(&a);
    if ((peer ? ::getpeername(Fd(socket), any, &length) : ::getsockname(Fd(socket), any, &length)) != 0) return false;
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
        if (!::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) return false;
        // The port is stored high byte first: bytes 0x1F 0x90 are 8080 on any machine.
        port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
        if (!::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text)) return false;
        port = ntohs(v6->sin6_port);
    } else {
        // Other families, such as Unix sockets, have no port. On each false return `address` and
        // `port` keep what they had.
        return false;
    }
    address = text;
    return true;
}

void AllowQuickRebind(SocketHandle socket)
{
    // SO_REUSEADDR alone: SO_REUSEPORT would let a second server share the port.
    const int yes = 1;
    ::setsockopt(Fd(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// The shutdown ends the connection itself, even if another descriptor still refers to it; close
// alone would only give up this one. The handle must not be used afterwards, as its number may be
// given to a new connection.
void CloseSocket(SocketHandle socket)
{
    ::shutdown(Fd(socket), SHUT_RDWR);
    ::close(Fd(socket));
}

#endif

}  // namespace mz
