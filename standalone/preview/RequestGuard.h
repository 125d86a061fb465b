// Which requests the preview server serves: only those a page it served itself can make.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mz {

// What the guard looks at in a request.
struct RequestFacts {
    std::string_view method;       // "GET", "POST", ...
    std::string_view remote_addr;  // the peer's address as text
    std::string_view host;         // the Host header; empty when absent
    std::string_view origin;       // the Origin header; empty when absent
    std::string_view fetch_site;   // the Sec-Fetch-Site header; empty when absent
};

// Null when the request may be served by the server listening on `port`, else the reason for
// refusing it (403). Served are requests from a loopback address whose Host header names this
// server as 127.0.0.1:PORT or localhost:PORT, so that a foreign name resolving to this machine
// (DNS rebinding) gets nothing. A request carrying any origin but this server's own (another
// page's fetch or form POST; "null") or marked cross-site by the browser is refused as well, so
// that another web page cannot drive the effect. Requests without an origin come from programs
// or from the page's own navigation.
std::optional<std::string> RefuseRequest(const RequestFacts& request, int port);

}  // namespace mz
