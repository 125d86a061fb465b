// The preview's routes, and the HTTP server (cpp-httplib) that serves them on the loopback address.
#include "standalone/preview/PreviewServer.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <stdexcept>

#include "platform/tool/Socket.h"
#include "standalone/host/HostError.h"
#include "standalone/preview/GatedServer.h"

namespace mz {

// The page, embedded at build time.
extern const char kPreviewHtml[];
// The embedded texts travel with their byte counts, so Asset copies exactly that many bytes and
// needs no terminating null.
extern const size_t kPreviewHtmlSize;
extern const char kPreviewCss[];
extern const size_t kPreviewCssSize;
extern const char kPreviewJs[];
extern const size_t kPreviewJsSize;

namespace {

PreviewReply Json(int status, const std::string& body)
{
    PreviewReply r;
    r.status = status;
    r.content_type = "application/json";
    r.body = body;
    return r;
}

// The message goes through the JSON library because it can hold quotes, backslashes or a path
// taken from the request, which must be escaped to keep the body valid.
PreviewReply Error(int status, const std::string& message)
{
    return Json(status, nlohmann::json{{"error", message}}.dump());
}

PreviewReply Asset(const char* text, size_t size, const char* type)
{
    PreviewReply r;
    r.content_type = type;
    r.body.assign(text, size);
    return r;
}

// Only what stands before the first semicolon counts: "application/json; charset=utf-8" passes,
// and with no semicolon substr takes the whole string. The comparison is exact, so other capitals,
// a space before the semicolon or an empty type fail.
bool IsJson(const std::string& content_type)
{
    const std::string type = content_type.substr(0, content_type.find(';'));
    return type == "application/json";
}

}  // namespace

// Shared by Handle, for the answers it builds, and by the gate's settings, for refusals that never
// reach a handler. The static list lives until the program ends, so the returned reference stays
// valid.
const std::vector<std::pair<std::string, std::string>>& SecurityHeaders()
{
    // The page and its answers are never cached, framed by another page or sniffed.
    static const std::vector<std::pair<std::string, std::string>> kHeaders = {
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Content-Security-Policy",
         "default-src 'self'; img-src 'self' blob: data:; connect-src 'self'; frame-ancestors 'none'"},
    };
    return kHeaders;
}

// The request is checked before Route, so a refused one never touches the session. Exceptions
// become JSON errors here, and the shared headers are added last, so that refusals and errors
// carry them too.
PreviewReply PreviewHandler::Handle(const PreviewRequest& request)
{
    PreviewReply reply;
    const RequestFacts facts{request.method, request.remote_addr, request.host, request.origin, request.fetch_site};
    if (const auto refusal = RefuseRequest(facts, port_)) {
        reply = Error(403, *refusal);
    } else {
        try {
            reply = Route(request);
        } catch (const PreviewError& e) {
            reply = Error(400, e.what());
        } catch (const std::exception& e) {
            reply = Error(500, e.what());
        }
    }
    for (const auto& header : SecurityHeaders()) reply.headers.push_back(header);
    return reply;
}

PreviewReply PreviewHandler::Route(const PreviewRequest& r)
{
    if (r.method == "GET" || r.method == "HEAD") {
        if (r.path == "/" || r.path == "/index.html") return Asset(kPreviewHtml, kPreviewHtmlSize, "text/html; charset=utf-8");
        if (r.path == "/preview.css") return Asset(kPreviewCss, kPreviewCssSize, "text/css; charset=utf-8");
        if (r.path == "/preview.js") return Asset(kPreviewJs, kPreviewJsSize, "text/javascript; charset=utf-8");
        if (r.path == "/api/panel") return Json(200, session_.PanelJson());
        // Any other /api/ path gets 405 here, even one that POST does not know either.
        if (r.path.rfind("/api/", 0) == 0) return Error(405, r.path + " takes POST");
        return Error(404, "no page " + r.path);
    }
    if (r.method != "POST") return Error(405, r.method + " is not served");
    // Unknown paths end here, before the content type is looked at. Whatever no branch below takes
    // is treated as /api/frame, so a new action needs both an entry in this list and its own
    // branch.
    if (r.path != "/api/controls" && r.path != "/api/frame" && r.path != "/api/command" && r.path != "/api/banner" &&
        r.path != "/api/banner/event")
        return Error(404, "no action " + r.path);
    // A browser sends this type to another origin only after a preflight OPTIONS request, which
    // the method check above answers with 405.
    if (!IsJson(r.content_type)) return Error(415, "the request must be sent as application/json");
    if (r.path == "/api/controls") return Json(200, session_.UpdateControls(r.body));
    if (r.path == "/api/command")
        return Json(200, nlohmann::json{{"command", session_.CommandLine(r.body)}}.dump());
    if (r.path == "/api/banner/event") return Json(200, session_.BannerEvent(r.body));
    if (r.path == "/api/banner") {
        PreviewReply reply;
        reply.content_type = "image/png";
        reply.body = session_.BannerPng(r.body);
        return reply;
    }

    std::optional<FrameResult> frame = session_.Frame(r.body);
    if (!frame) return Error(409, "a newer request replaced this one");
    if (frame->status != 200) return Error(frame->status, frame->message);
    PreviewReply reply;
    reply.content_type = frame->picture_type;
    reply.shared_body = std::move(frame->picture);
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.2f", frame->render_ms);
    // This assignment replaces the whole list, which works because Handle appends the shared
    // headers only after Route returns.
    reply.headers = {{"X-Render-Ms", ms},
                     {"X-Origin-X", std::to_string(frame->origin_x)},
                     {"X-Origin-Y", std::to_string(frame->origin_y)},
                     {"X-Frame-Width", std::to_string(frame->width)},
                     {"X-Frame-Height", std::to_string(frame->height)},
                     {"X-Rendered-On", frame->on_gpu ? "gpu" : "cpu"}};
    return reply;
}

struct PreviewServer::Impl {
    static GateSettings Settings()
    {
        GateSettings settings;
        settings.headers = SecurityHeaders();
        return settings;
    }
    GatedServer server{Settings()};
    int port = 0;
};

// The callback is set here because httplib runs it when it creates the socket, which happens in
// Bind.
PreviewServer::PreviewServer() : impl_(std::make_unique<Impl>())
{
    // A port another server listens on is refused, not shared.
    impl_->server.set_socket_options([](socket_t s) { AllowQuickRebind(SocketHandle(s)); });
}

// Defined where Impl is complete, as unique_ptr needs to delete it.
PreviewServer::~PreviewServer() = default;

// Must come before Serve. Returns the port really bound: for 0 the system picks one, and the
// caller needs that number for the page's address and for the handler's request check.
int PreviewServer::Bind(int port)
{
    if (port < 0 || port > 65535) throw std::runtime_error("--port: expected 0 (any free port) to 65535");
    constexpr const char* kLoopback = "127.0.0.1";
    if (port == 0) {
        port = impl_->server.bind_to_any_port(kLoopback);
        if (port <= 0) throw std::runtime_error("no free port on 127.0.0.1");
    } else if (!impl_->server.bind_to_port(kLoopback, port)) {
        throw std::runtime_error("port " + std::to_string(port) +
                                 " on 127.0.0.1 is in use by another program or not allowed; choose another "
                                 "--port, or 0 for any free one");
    }
    impl_->port = port;
    return port;
}

void PreviewServer::Serve(PreviewHandler& handler)
{
    // Runs on the server's worker threads, several at once, all using the one handler. A header
    // the request lacks is read as an empty string.
    auto serve = [&handler](const httplib::Request& req, httplib::Response& res) {
        PreviewRequest r;
        r.method = req.method;
        r.path = req.path;
        r.remote_addr = req.remote_addr;
        r.host = req.get_header_value("Host");
        r.origin = req.get_header_value("Origin");
        r.fetch_site = req.get_header_value("Sec-Fetch-Site");
        r.content_type = req.get_header_value("Content-Type");
        r.body = req.body;
        PreviewReply reply = handler.Handle(r);
        res.status = reply.status;
        for (const auto& [name, value] : reply.headers) res.set_header(name, value);
        // The lambda holds its own shared pointer because httplib calls it after this handler has
        // returned; the picture's bytes must live until the last piece, from offset on, is
        // written.
        if (const std::shared_ptr<const std::vector<unsigned char>> body = reply.shared_body) {
            res.set_content_provider(body->size(), reply.content_type,
                                     [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                         return sink.write(reinterpret_cast<const char*>(body->data()) + offset, length);
                                     });
        } else {
            res.set_content(std::move(reply.body), reply.content_type.c_str());
        }
    };
    GatedServer& s = impl_->server;
    // Every path goes to the one handler, so that Route decides on 404 and 405 and the answers
    // carry the shared headers. httplib sends HEAD through the Get routes.
    s.Get(".*", serve);
    s.Post(".*", serve);
    s.Put(".*", serve);
    s.Delete(".*", serve);
    s.Patch(".*", serve);
    s.Options(".*", serve);
    // Blocks here until another thread calls Stop.
    const bool listened = s.listen_after_bind();
    const bool failed = !listened && s.is_running();
    // The handler is the caller's until Serve returns: the requests in progress end first.
    s.Finish();
    if (failed) throw std::runtime_error("the preview server stopped");
}

// Makes Serve's listening call return but does not wait for requests in progress; Serve does that
// in Finish. RunPreview's watcher also calls this after Serve has already ended, so a repeated
// call must stay harmless.
void PreviewServer::Stop() { impl_->server.StopServing(); }

}  // namespace mz
