// The gate in front of cpp-httplib's request handling: connections wait on one thread until a
// request is complete; a fixed set of workers hands complete requests to the library.
#include "standalone/preview/GatedServer.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace mz {
namespace {

using Clock = std::chrono::steady_clock;

// Runs each accepted socket's task on the accepting thread, where it only hands the socket on.
class InlineTasks : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

const char* StatusText(int status)
{
    switch (status) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    default: return "Service Unavailable";
    }
}

int Milliseconds(Clock::duration d)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return int(std::clamp<long long>(ms, 0, 1 << 30));
}

}  // namespace

struct GatedServer::Connection {
    SocketHandle socket;
    std::string buffer;       // received and not yet served
    Clock::time_point since;  // when the wait began: for the request's first byte, or for the rest
    bool started = false;     // a byte of the next request is in
    bool fresh = true;        // bytes came in or it came back since the last scan
    bool peer_closed = false;
    size_t served = 0;
    size_t request_size = 0;  // of the complete request at the buffer's start
};

// The connection to the library: its buffered bytes first, then the socket, each read or write
// within the worker's time; a streamed body no longer than the request's time.
class GatedServer::BufferedStream : public httplib::Stream {
public:
    BufferedStream(Connection& c, std::chrono::milliseconds io, Clock::time_point deadline)
        : c_(c), io_(io), deadline_(deadline)
    {
    }
    size_t Consumed() const { return consumed_; }

    bool is_readable() const override { return true; }
    bool is_writable() const override { return true; }
    ssize_t read(char* ptr, size_t size) override
    {
        if (consumed_ < c_.buffer.size()) {
            const size_t n = std::min(size, c_.buffer.size() - consumed_);
            std::copy_n(c_.buffer.data() + consumed_, n, ptr);
            consumed_ += n;
            return ssize_t(n);
        }
        const int wait = std::min(Milliseconds(io_), Milliseconds(deadline_ - Clock::now()));
        const long n = Receive(c_.socket, ptr, size, wait);
        return n >= 0 ? ssize_t(n) : -1;
    }
    ssize_t write(const char* ptr, size_t size) override
    {
        return SendAll(c_.socket, ptr, size, Milliseconds(io_)) ? ssize_t(size) : -1;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { SocketAddress(c_.socket, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { SocketAddress(c_.socket, false, ip, port); }
    socket_t socket() const override { return socket_t(c_.socket); }

private:
    Connection& c_;
    std::chrono::milliseconds io_;
    Clock::time_point deadline_;
    size_t consumed_ = 0;
};

GatedServer::GatedServer(GateSettings settings) : settings_(std::move(settings))
{
    new_task_queue = [] { return new InlineTasks; };
    set_payload_max_length(settings_.limits.body_bytes);
    // The library's own answers (a malformed request line, an unknown method, a bad multipart
    // body) carry the same headers as the handlers' answers.
    set_post_routing_handler([this](const httplib::Request&, httplib::Response& res) {
        for (const auto& [name, value] : settings_.headers)
            if (!res.has_header(name)) res.set_header(name, value);
    });
    waiting_ = std::thread([this] { Wait(); });
    for (int i = 0; i < std::max(1, settings_.workers); ++i) workers_.emplace_back([this] { Work(); });
}

GatedServer::~GatedServer() { Finish(); }

void GatedServer::Finish()
{
    StopServing();
    if (waiting_.joinable()) waiting_.join();
    for (std::thread& t : workers_)
        if (t.joinable()) t.join();
}

void GatedServer::StopServing()
{
    {
        std::lock_guard hold(lock_);
        stopping_ = true;
    }
    waiter_.Wake();
    work_ready_.notify_all();
    stop();
}

bool GatedServer::process_and_close_socket(socket_t sock)
{
    auto c = std::make_unique<Connection>();
    c->socket = SocketHandle(sock);
    c->since = Clock::now();
    {
        std::lock_guard hold(lock_);
        if (!stopping_ && open_ < settings_.connections) {
            ++open_;
            arriving_.push_back(std::move(c));
        }
    }
    if (c) {
        Refuse(*c, 503, "the preview has too many connections open");
        return false;
    }
    waiter_.Wake();
    return true;
}

void GatedServer::Refuse(Connection& c, int status, const std::string& reason)
{
    const std::string body = nlohmann::json{{"error", reason}}.dump();
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) +
                         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n";
    for (const auto& [name, value] : settings_.headers) answer += name + ": " + value + "\r\n";
    answer += "\r\n" + body;
    // Never waits: this thread serves every other connection's wait.
    SendAll(c.socket, answer.data(), answer.size(), 0);
    CloseSocket(c.socket);
}

bool GatedServer::TakeInput(Connection& c)
{
    // Enough to tell a complete request from one over the limits (a head too long is told
    // before its body is read); the rest waits in the socket.
    const RequestLimits& limits = settings_.limits;
    char chunk[16384];
    for (;;) {
        const bool head_in = c.buffer.find("\r\n\r\n") != std::string::npos;
        const size_t enough = limits.head_bytes + (head_in ? limits.body_bytes : 0) + 1;
        if (c.buffer.size() >= enough) break;
        const long n = ReceiveNow(c.socket, chunk, std::min(sizeof chunk, enough - c.buffer.size()));
        if (n == kSocketEmpty) break;
        if (n <= 0) {
            c.peer_closed = true;
            break;
        }
        if (!c.started) {
            c.started = true;
            c.since = Clock::now();
        }
        c.buffer.append(chunk, size_t(n));
        c.fresh = true;
    }
    return !c.peer_closed || !c.buffer.empty();
}

bool GatedServer::Complete(Connection& c, bool& refused)
{
    refused = false;
    if (!c.fresh || c.buffer.empty()) return false;
    c.fresh = false;
    const RequestScan scan = ScanRequest(c.buffer, settings_.limits);
    if (scan.state == RequestScan::State::Refused) {
        Refuse(c, scan.status, scan.reason);
        refused = true;
        return false;
    }
    c.request_size = scan.size;
    return scan.state == RequestScan::State::Ready;
}

void GatedServer::Wait()
{
    std::vector<ConnectionPtr> waiting;
    std::vector<SocketHandle> sockets;
    std::vector<bool> ready;
    for (;;) {
        {
            std::lock_guard hold(lock_);
            if (stopping_) break;
            for (ConnectionPtr& c : arriving_) waiting.push_back(std::move(c));
            arriving_.clear();
        }
        Clock::time_point now = Clock::now();
        Clock::time_point next = now + settings_.idle_time;
        sockets.clear();
        for (const ConnectionPtr& c : waiting) {
            sockets.push_back(c->socket);
            next = std::min(next, c->since + (c->started ? settings_.request_time : settings_.idle_time));
        }
        // A connection that came back with bytes of its next request is looked at at once.
        const bool any_fresh = std::any_of(waiting.begin(), waiting.end(), [](const ConnectionPtr& c) { return c->fresh; });
        waiter_.Wait(sockets, any_fresh ? 0 : Milliseconds(next - now) + 1, ready);
        now = Clock::now();
        size_t done = 0;
        for (size_t i = 0; i < waiting.size(); ++i) {
            Connection& c = *waiting[i];
            bool keep = !ready[i] || TakeInput(c);
            bool refused = false;
            if (keep && Complete(c, refused)) {
                {
                    std::lock_guard hold(lock_);
                    ready_.push_back(std::move(waiting[i]));
                }
                work_ready_.notify_one();
                ++done;
                continue;
            }
            if (refused) {
                keep = false;
            } else if (keep && (c.peer_closed || now >= c.since + (c.started ? settings_.request_time : settings_.idle_time))) {
                // A quiet connection ends quietly; one in the middle of a request is told why.
                if (c.started && !c.peer_closed) {
                    Refuse(c, 408, "the request did not arrive in time");
                } else {
                    CloseSocket(c.socket);
                }
                keep = false;
            } else if (!keep) {
                CloseSocket(c.socket);
            }
            if (!keep) {
                waiting[i].reset();
                ++done;
                std::lock_guard hold(lock_);
                --open_;
            }
        }
        if (done) waiting.erase(std::remove(waiting.begin(), waiting.end(), nullptr), waiting.end());
    }
    for (ConnectionPtr& c : waiting) CloseSocket(c->socket);
    std::lock_guard hold(lock_);
    for (ConnectionPtr& c : arriving_) CloseSocket(c->socket);
    arriving_.clear();
}

void GatedServer::Work()
{
    for (;;) {
        ConnectionPtr c;
        {
            std::unique_lock hold(lock_);
            work_ready_.wait(hold, [&] { return stopping_ || !ready_.empty(); });
            if (ready_.empty()) return;
            c = std::move(ready_.front());
            ready_.pop_front();
        }
        Serve(std::move(c));
    }
}

void GatedServer::Serve(ConnectionPtr c)
{
    bool last = c->peer_closed || ++c->served >= settings_.requests_per_connection;
    {
        std::lock_guard hold(lock_);
        last = last || stopping_;
    }
    BufferedStream stream(*c, settings_.io_time, c->since + settings_.request_time);
    bool closed = false;
    const bool ok = process_request(stream, last, closed, nullptr);
    // A request the library refused before reading it all (a bad request line) ends the
    // connection: what follows cannot be told apart from the rest of it.
    const bool whole = stream.Consumed() >= c->request_size;
    c->buffer.erase(0, stream.Consumed());
    bool keep = ok && !closed && !last && whole;
    if (keep) {
        c->since = Clock::now();
        c->started = !c->buffer.empty();
        c->fresh = true;
        std::lock_guard hold(lock_);
        keep = !stopping_;
        if (keep) arriving_.push_back(std::move(c));
    }
    if (keep) {
        waiter_.Wake();
        return;
    }
    CloseSocket(c->socket);
    std::lock_guard hold(lock_);
    --open_;
}

}  // namespace mz
