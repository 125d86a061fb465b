// `mozaro preview`: options, the session and the server, and a clean stop on Ctrl-C.
#include "standalone/preview/PreviewCommand.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/OpenUrl.h"
#include "platform/tool/Interrupt.h"
#include "standalone/preview/PreviewServer.h"

namespace mz {
namespace {

std::atomic<bool> g_stop{false};

void StopPreview() { g_stop = true; }

}  // namespace

CLI::App* AddPreviewCommand(CLI::App& app, PreviewOptions& options)
{
    CLI::App* preview = app.add_subcommand("preview", "show the effect's controls and picture live in a browser");
    preview->add_option("INPUT", options.input,
                        "image (PNG, JPEG, OpenEXR), numbered sequence of them (f_%04d.png) or video; none: the "
                        "built-in test picture")
        ->type_name("PATH");
    preview->add_option("--port", options.port, "port on 127.0.0.1 to serve the page on (default: any free one)")
        ->type_name("PORT");
    preview->add_flag("--open", options.open, "open the page in the default browser");
    preview->add_option("--fps", options.fps,
                        "frames per second of the time slider (default: the video's, else 30); a video input is "
                        "read at this rate")
        ->type_name("RATE");
    preview->add_option("--duration", options.duration, "seconds of the time slider (default: the video's, else 10)")
        ->type_name("SECONDS");
    preview->add_option("--gpu", options.gpu,
                        "GPU device to offer beside the CPU: opencl, cuda or off (default: every one the effect takes)")
        ->type_name("opencl|cuda|off");
    return preview;
}

int RunPreview(StandaloneHost& host, const std::string& plugin_path, const PreviewOptions& options)
{
    PreviewSession session(host, plugin_path, options);
    PreviewServer server;
    const int port = server.Bind(options.port);
    PreviewHandler handler(session, port);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    std::printf("mozaro preview: %s  (Ctrl-C stops)\n", url.c_str());
    std::fflush(stdout);

    // The interrupt only sets a flag; this thread stops the server outside the signal handler.
    g_stop = false;
    OnInterrupt(StopPreview);
    std::atomic<bool> served{false};
    std::thread watcher([&] {
        while (!g_stop && !served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        session.StopRendering();  // a frame in progress is asked to stop, not waited for
        server.Stop();
    });
    // The port listens from Bind on, so the browser's first request waits for Serve; OpenUrl
    // returns once the browser is started, however long it stays.
    if (options.open && !OpenUrl(url.c_str()))
        std::fprintf(stderr, "mozaro: could not open a browser; open %s yourself\n", url.c_str());
    try {
        server.Serve(handler);
    } catch (...) {
        served = true;
        watcher.join();
        throw;
    }
    served = true;
    watcher.join();
    return 0;
}

}  // namespace mz
