// Waiting on, reading and writing connected sockets that a server library accepted, for a
// server that reads each request in full before a worker thread takes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mz {

// A connected socket as the operating system numbers it.
using SocketHandle = std::intptr_t;

// Waits on many sockets at once from one thread; another thread may wake it early.
class SocketWaiter {
public:
    SocketWaiter();  // throws std::runtime_error when the wake-up channel cannot be made
    ~SocketWaiter();
    SocketWaiter(const SocketWaiter&) = delete;
    SocketWaiter& operator=(const SocketWaiter&) = delete;

    // Waits until one of `sockets` has input (or its peer closed it), Wake is called, or
    // `timeout_ms` passes (-1: no limit). `ready` gets one flag per socket.
    void Wait(const std::vector<SocketHandle>& sockets, int timeout_ms, std::vector<bool>& ready);
    // Ends the current or next Wait at once; safe from any thread.
    void Wake();

private:
    int wake_read_ = -1, wake_write_ = -1;
};

// What arrived on a socket, without waiting: the byte count, kSocketClosed when the peer closed
// it, kSocketEmpty when nothing has arrived yet, kSocketFailed on an error.
constexpr long kSocketClosed = 0;
constexpr long kSocketEmpty = -1;
constexpr long kSocketFailed = -2;
long ReceiveNow(SocketHandle socket, char* buffer, size_t size);

// Waits up to `timeout_ms` for input, then reads what arrived: the byte count, kSocketClosed,
// or kSocketEmpty when nothing came in time, kSocketFailed on an error.
long Receive(SocketHandle socket, char* buffer, size_t size, int timeout_ms);

// Sends all of `data`, waiting at most `timeout_ms` for each part to go out; false when the
// peer is gone or too slow. A peer that went away never raises a signal.
bool SendAll(SocketHandle socket, const char* data, size_t size, int timeout_ms);

// The peer's (or with `peer` false, our own) address as text ("127.0.0.1", "::1") and port;
// false when the socket has none.
bool SocketAddress(SocketHandle socket, bool peer, std::string& address, int& port);

// For a listening socket before it binds: a port left in TIME_WAIT by an earlier server can be
// taken again at once, but a port another server still listens on cannot.
void AllowQuickRebind(SocketHandle socket);

// Ends both directions of the connection and closes the socket.
void CloseSocket(SocketHandle socket);

}  // namespace mz
