// An HTTP server whose worker threads only ever serve requests that have fully arrived: one
// thread waits on every connection until its request is complete, within a time limit and the
// header and body limits, so that slow or flooding clients hold no worker and no memory.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/tool/Socket.h"
#include "standalone/preview/RequestHead.h"

namespace mz {

struct GateSettings {
    RequestLimits limits;
    // From a request's first byte until it has all arrived (a streamed body is read within the
    // same time by its worker).
    std::chrono::milliseconds request_time{10000};
    // An open connection between requests.
    std::chrono::milliseconds idle_time{5000};
    // Each read or write of a worker that serves a request.
    std::chrono::milliseconds io_time{5000};
    int workers = 8;
    size_t connections = 512;  // more at once are refused with 503
    size_t requests_per_connection = 1000;
    // Sent with the gate's own refusals (408, 413, 431, 503), as the handlers' answers carry them.
    std::vector<std::pair<std::string, std::string>> headers;
};

class GatedServer : public httplib::Server {
public:
    explicit GatedServer(GateSettings settings);
    ~GatedServer() override;

    // Closes the listening socket, the waiting connections and the idle ones; requests being
    // served finish first. Safe from any thread, and again.
    void StopServing();
    // StopServing, then waits for the requests being served to end and the threads with them:
    // after it no handler is called. Not from a handler; safe again.
    void Finish();

private:
    struct Connection;
    using ConnectionPtr = std::unique_ptr<Connection>;
    class BufferedStream;

    // Called for each accepted socket on the accepting thread: hands it to the waiting thread.
    bool process_and_close_socket(socket_t sock) override;

    void Wait();
    void Work();
    // Reads what arrived; false when the connection is done with (closed, refused, failed).
    bool TakeInput(Connection& c);
    // Whether a whole request is buffered; refuses a bad one. False: keep waiting.
    bool Complete(Connection& c, bool& refused);
    void Refuse(Connection& c, int status, const std::string& reason);
    void Serve(ConnectionPtr c);

    GateSettings settings_;
    SocketWaiter waiter_;

    std::mutex lock_;
    std::condition_variable work_ready_;
    bool stopping_ = false;
    std::vector<ConnectionPtr> arriving_;  // new and kept-alive connections for the waiting thread
    std::deque<ConnectionPtr> ready_;      // complete requests for the workers
    size_t open_ = 0;                      // connections not yet closed

    std::thread waiting_;
    std::vector<std::thread> workers_;
};

}  // namespace mz
