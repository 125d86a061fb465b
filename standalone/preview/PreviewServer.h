// The preview's web server: the page, its API, and the checks that keep other pages out.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "standalone/preview/PreviewSession.h"
#include "standalone/preview/RequestGuard.h"

namespace mz {

// One request as the handler needs it.
struct PreviewRequest {
    std::string method;
    std::string path;
    std::string remote_addr;
    std::string host;          // the Host header
    std::string origin;        // the Origin header
    std::string fetch_site;    // the Sec-Fetch-Site header
    std::string content_type;  // the Content-Type header
    std::string body;
};

struct PreviewReply {
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    // Instead of `body`: bytes shared with whoever made them (a frame's samples), sent as they
    // are, without a copy.
    std::shared_ptr<const std::vector<unsigned char>> shared_body;
    std::vector<std::pair<std::string, std::string>> headers;

    std::string_view Body() const
    {
        return shared_body ? std::string_view(reinterpret_cast<const char*>(shared_body->data()), shared_body->size())
                           : std::string_view(body);
    }
};

// The headers every answer of the preview carries, the server's own refusals included.
const std::vector<std::pair<std::string, std::string>>& SecurityHeaders();

// Routes, independent of the server library:
//   GET  /  /preview.css  /preview.js   the page
//   GET  /api/panel                     PreviewSession::PanelJson
//   POST /api/controls                  UpdateControls
//   POST /api/frame                     Frame: a PNG, or its RGBA samples for "format": "rgba",
//                                       with X-Render-Ms, X-Origin-X, X-Origin-Y, X-Frame-Width,
//                                       X-Frame-Height, X-Rendered-On (cpu or gpu); 409 when a
//                                       newer request replaced it
//   POST /api/command                   CommandLine, as {"command": "..."}
//   POST /api/banner                    BannerPng
//   POST /api/banner/event              BannerEvent
// POSTs take JSON only (415 otherwise), which a page of another origin cannot send without
// the browser asking first; every error is JSON {"error": "..."} with its status.
class PreviewHandler {
public:
    PreviewHandler(PreviewSession& session, int port) : session_(session), port_(port) {}
    PreviewReply Handle(const PreviewRequest& request);

private:
    PreviewReply Route(const PreviewRequest& request);

    PreviewSession& session_;
    int port_;
};

// Serves `handler` on 127.0.0.1 until Stop. Bind throws std::runtime_error when the port is taken.
// A request reaches the handler only once it has fully arrived, within 10 s of its first byte,
// with at most 100 headers in 64 KiB and a body of 1 MiB at most (else 408, 431, 413); waiting
// and idle connections hold no worker thread.
class PreviewServer {
public:
    PreviewServer();
    ~PreviewServer();
    PreviewServer(const PreviewServer&) = delete;
    PreviewServer& operator=(const PreviewServer&) = delete;

    // Binds to 127.0.0.1:`port`, any free port for 0; returns the port.
    int Bind(int port);
    // Serves until Stop is called from another thread; returns once the requests in progress
    // have ended, so `handler` may go then.
    void Serve(PreviewHandler& handler);
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace mz
