// How much of an HTTP request has arrived: whether its head is complete and within the limits,
// and how long its body is, so that a request reaches a worker only once it is all there.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mz {

struct RequestLimits {
    size_t head_bytes = 64 * 1024;  // the request line and every header line together
    int header_lines = 100;
    size_t body_bytes = 1 << 20;
};

struct RequestScan {
    enum class State {
        Partial,  // more bytes are needed
        Ready,    // `size` bytes hold the request; a streamed body (chunked, or one the client
                  // sends only after "100 Continue") follows the head of `size` bytes
        Refused,  // `status` and `reason` say why (431 too many or too long headers, 413 too
                  // long a body, 400 a malformed length)
    };
    State state = State::Partial;
    size_t size = 0;
    int status = 0;
    std::string reason;
};

// Scans the start of `bytes`, which hold what a connection sent since its last request ended.
RequestScan ScanRequest(std::string_view bytes, const RequestLimits& limits);

}  // namespace mz
