// The preview server on a loopback port under hostile inputs and neighbours: a damaged or killed
// video decoder, slow and flooding connections, a slow browser opener, a port already served.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/tool/ChildProcess.h"
#include "platform/tool/Environment.h"
#include "standalone/media/Video.h"
#include "standalone/preview/PlayheadCache.h"
#include "standalone/preview/PreviewServer.h"
#include "standalone/preview/PreviewSession.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A folder of its own for the test's files, removed afterwards.
class ScratchFolder {
public:
    ScratchFolder() : path_(fs::temp_directory_path() / ("mozaro-server-" + std::to_string(std::random_device{}())))
    {
        fs::create_directories(path_);
    }
    ~ScratchFolder() { fs::remove_all(path_); }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

void RunFfmpeg(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    mz::ChildProcess ffmpeg(argv, mz::ChildProcess::Pipe::FromChild, mz::ChildProcess::Errors::Capture);
    ASSERT_EQ(ffmpeg.Finish(), 0) << ffmpeg.CapturedErrors();
}

// 30 frames of 320 x 240 at 10 per second, each a PNG in a QuickTime file: large enough that
// the decoder waits on its full pipe while the reader is behind.
fs::path MakeClip(const fs::path& folder)
{
    const fs::path clip = folder / "clip.mov";
    RunFfmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=3", "-c:v", "png", "file:" + clip.string()});
    return clip;
}

// The same clip with every frame after the fifth given a broken PNG header: the container is
// whole, so the file still opens, but decoding fails from the sixth frame on.
fs::path DamageFramesAfterTheFifth(const fs::path& clip)
{
    std::ifstream in(clip, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string signature = "\x89PNG\r\n\x1a\n";
    int seen = 0;
    for (size_t at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 1))
        if (++seen > 5) bytes.replace(at + 12, 4, "XXXX");  // the IHDR chunk's type
    EXPECT_EQ(seen, 30);
    const fs::path damaged = clip.parent_path() / "damaged.mov";
    std::ofstream(damaged, std::ios::binary) << bytes;
    return damaged;
}

// The ffmpeg processes this test process started on `input` and that still run (those of an
// earlier case's clip may still be ending).
std::vector<pid_t> RunningDecoders(const fs::path& input)
{
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string pid, comm, state;
        long parent = 0;
        if (!(stat >> pid >> comm >> state >> parent)) continue;
        if (parent != long(getpid()) || comm != "(ffmpeg)" || state == "Z") continue;
        std::ifstream cmdline(entry.path() / "cmdline");
        const std::string words((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        if (words.find(input.string()) != std::string::npos) found.push_back(pid_t(std::stol(pid)));
    }
    return found;
}

// The plug-in behind the real server on a free loopback port, as `mozaro preview` runs it.
class LiveServer {
public:
    // `clip_frames_bytes`: what the clip's frames around the play head may take; `piped`: the
    // clip read through ffmpeg's command, not decoded in the program.
    explicit LiveServer(const std::string& input = "", size_t clip_frames_bytes = mz::kPlayheadBudget,
                        bool piped = false)
    {
        EXPECT_EQ(panel_.Start(), PF_Err_NONE);
        mz::PreviewOptions options;
        options.input = input;
        options.gpu = "off";
        options.clip_frames_bytes = clip_frames_bytes;
        options.decode_in_process = !piped;
        session_ = std::make_unique<mz::PreviewSession>(panel_, MZ_PLUGIN_PATH, options);
        port_ = server_.Bind(0);
        handler_ = std::make_unique<mz::PreviewHandler>(*session_, port_);
        serving_ = std::thread([this] { server_.Serve(*handler_); });
    }
    ~LiveServer()
    {
        server_.Stop();
        serving_.join();
    }

    int Port() const { return port_; }
    mz::PreviewSession& Session() { return *session_; }

    std::unique_ptr<httplib::Client> Client() const
    {
        auto client = std::make_unique<httplib::Client>("127.0.0.1", port_);
        client->set_read_timeout(60, 0);
        return client;
    }
    // The status of a frame request; 0 when the server did not answer.
    int FrameStatus(long frame) const
    {
        const auto r = Client()->Post("/api/frame", json{{"frame", frame}}.dump(), "application/json");
        return r ? r->status : 0;
    }

private:
    mz::StandaloneHost panel_{MZ_PLUGIN_PATH};
    std::unique_ptr<mz::PreviewSession> session_;
    // Before the server: its worker threads, joined when it is destroyed, use the handler.
    std::unique_ptr<mz::PreviewHandler> handler_;
    mz::PreviewServer server_;
    int port_ = 0;
    std::thread serving_;
};

// A decoder that fails is an error for the frame that needed it; the server lives on and opens
// the video again for the next request (damaged frames fail the decoder in the program first,
// then ffmpeg's command, which says why). A killed ffmpeg fails the frame it was to read next and
// no later one.
TEST(PreviewServerUnderFaults, AFailedOrKilledDecoderFailsThatFrameAndTheNextIsServed)
{
    if (!mz::VideoToolsAvailable()) GTEST_SKIP() << "no ffmpeg on this machine";
    ScratchFolder folder;
    const fs::path clip = MakeClip(folder.Path());
    const fs::path damaged = DamageFramesAfterTheFifth(clip);
    struct Case {
        const char* what;
        fs::path input;
        std::function<void()> before;  // done between the first good frame and the attacked one
        long attacked;
        std::vector<int> attacked_status;          // what the attacked frame may get
        std::vector<std::pair<long, int>> after;  // then these frames and their statuses
        bool piped = false;  // read through ffmpeg's command from the start
    };
    const Case cases[] = {
        {"frames after the fifth damaged", damaged, [] {}, 10, {500}, {{11, 500}, {2, 200}, {12, 500}, {3, 200}}},
        // The reader ahead of the play head has read up to frame 2 and waits; the one behind it
        // may have read frame 0 (had the head moved before the first read), and then it may be
        // the one that fails on its way to frame 8, which the other reads again.
        {"the decoders killed", clip,
         [clip] {
             const std::vector<pid_t> decoders = RunningDecoders(clip);
             ASSERT_FALSE(decoders.empty()) << "the preview reads the clip through ffmpeg";
             for (const pid_t decoder : decoders) ::kill(decoder, SIGKILL);
         },
         8, {200, 500}, {{9, 200}, {29, 200}, {1, 200}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fewest frames held around the play head, one ahead and one behind, and both readers
        // done with them, so that what the attack meets is known.
        LiveServer live(c.input.string(), 1, c.piped);
        ASSERT_EQ(live.FrameStatus(1), 200);
        live.Session().Clip()->WaitSettled();
        c.before();
        const int attacked = live.FrameStatus(c.attacked);
        EXPECT_NE(std::find(c.attacked_status.begin(), c.attacked_status.end(), attacked), c.attacked_status.end())
            << "frame " << c.attacked << ": " << attacked;
        for (const auto& [frame, status] : c.after) EXPECT_EQ(live.FrameStatus(frame), status) << "frame " << frame;
        const auto panel = live.Client()->Get("/api/panel");
        ASSERT_TRUE(panel);
        EXPECT_EQ(panel->status, 200);
    }
}

// ------------------------------------------------------------------------------- neighbours

// A raw connection to the server, for clients no HTTP library would be.
class RawConnection {
public:
    explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawConnection()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    bool Connected() const { return connected_; }
    bool Send(const std::string& bytes) const
    {
        return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // Everything the server sends until it closes the connection.
    std::string Answer() const
    {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;) text.append(buffer, size_t(n));
        return text;
    }
    // Whether the server still holds the connection open (nothing arrived, no end of file).
    bool StillOpen() const
    {
        char byte;
        const ssize_t n = ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

private:
    int fd_;
    bool connected_ = false;
};

long ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * long(sysconf(_SC_PAGESIZE));
}

int StatusOf(const std::string& answer)
{
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

bool HasSecurityHeaders(const std::string& answer)
{
    const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
    for (const auto& [name, value] : mz::SecurityHeaders())
        if (head.find("\r\n" + name + ": " + value + "\r\n") == std::string::npos) return false;
    return true;
}

// Clients that hold connections without finishing a request. A normal client is answered while
// every one of them is still connected and still going: they hold no worker of the server.
TEST(PreviewServerUnderLoad, SlowClientsHoldNoWorkerFromANormalOne)
{
    LiveServer live;
    struct Case {
        const char* what;
        std::function<void(const RawConnection&, const std::atomic<bool>& stop)> behave;
    };
    using namespace std::chrono_literals;
    const std::string start = "GET /api/panel HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(live.Port()) + "\r\n";
    const Case cases[] = {
        {"a header byte every 200 ms",
         [&](const RawConnection& c, const std::atomic<bool>& stop) {
             c.Send(start);
             for (int i = 0; !stop && i < 100; ++i) {
                 c.Send("X");
                 std::this_thread::sleep_for(200ms);
             }
         }},
        {"half a request, then silence",
         [&](const RawConnection& c, const std::atomic<bool>& stop) {
             c.Send(start + "X-Wait: ");
             for (int i = 0; !stop && i < 200; ++i) std::this_thread::sleep_for(100ms);
         }},
    };
    constexpr int kSlowClients = 24;  // more than any worker pool the server may have
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<RawConnection>> slow;
        std::vector<std::thread> running;
        std::atomic<bool> stop{false};
        std::atomic<int> finished{0};
        for (int i = 0; i < kSlowClients; ++i) {
            slow.push_back(std::make_unique<RawConnection>(live.Port()));
            ASSERT_TRUE(slow.back()->Connected());
            running.emplace_back([&, connection = slow.back().get()] {
                c.behave(*connection, stop);
                ++finished;
            });
        }
        std::this_thread::sleep_for(300ms);  // the slow clients are in before the normal one
        const auto panel = live.Client()->Get("/api/panel");
        const int done_before = finished;
        int open = 0;
        for (const auto& s : slow) open += s->StillOpen();
        stop = true;
        for (std::thread& t : running) t.join();
        ASSERT_TRUE(panel);
        EXPECT_EQ(panel->status, 200);
        EXPECT_EQ(done_before, 0) << "the normal client waited for the slow ones to give up";
        EXPECT_EQ(open, kSlowClients);
    }
}

// Requests over the limits are refused with a status that says why and the preview's headers;
// a flood of headers takes no memory to speak of.
TEST(PreviewServerUnderLoad, OversizedRequestsAreRefusedAndTakeNoMemory)
{
    LiveServer live;
    // Each connection closes after its answer.
    const std::string host = "Host: 127.0.0.1:" + std::to_string(live.Port()) + "\r\nConnection: close\r\n";
    std::string many_headers;
    for (int i = 0; i < 200; ++i) many_headers += "X-Many-" + std::to_string(i) + ": 1\r\n";
    struct Case {
        const char* what;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"200 headers", "GET /api/panel HTTP/1.1\r\n" + host + many_headers + "\r\n", 431},
        {"one header of 70 KiB", "GET /api/panel HTTP/1.1\r\n" + host + "X-Long: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431},
        {"a body of 2 MiB declared",
         "POST /api/frame HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: 2097152\r\n\r\n{", 413},
        {"a malformed body length", "POST /api/frame HTTP/1.1\r\n" + host + "Content-Length: 12x\r\n\r\n", 400},
        // The library's own refusals.
        {"a malformed request line", "BREW\r\n" + host + "\r\n", 400},
        {"a broken multipart body",
         "PUT /api/frame HTTP/1.1\r\n" + host + "Content-Type: multipart/form-data; boundary=zz\r\nContent-Length: 5\r\n\r\nhello", 400},
        {"a PATCH", "PATCH /api/frame HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", 405},
    };
    for (const Case& c : cases) {
        RawConnection connection(live.Port());
        ASSERT_TRUE(connection.Send(c.request)) << c.what;
        const std::string answer = connection.Answer();
        EXPECT_EQ(StatusOf(answer), c.status) << c.what << ":\n" << answer.substr(0, 300);
        EXPECT_TRUE(HasSecurityHeaders(answer)) << c.what << ":\n" << answer.substr(0, 600);
    }

    // 100 MB of header lines as fast as the server takes them: it stops taking them early on.
    const long before = ResidentBytes();
    RawConnection flood(live.Port());
    ASSERT_TRUE(flood.Send("GET /api/panel HTTP/1.1\r\n" + host));
    const std::string lines = [] {
        std::string text;
        while (text.size() < 1 << 20) text += "X-Flood: " + std::string(990, 'f') + "\r\n";
        return text;
    }();
    long sent = 0;
    while (sent < 100l << 20 && flood.Send(lines)) sent += long(lines.size());
    EXPECT_LT(sent, 100l << 20) << "the server took 100 MB of headers";
    EXPECT_LT(ResidentBytes() - before, 32l << 20);
    const auto panel = live.Client()->Get("/api/panel");
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->status, 200);
}

// A second server on a port already served is refused; once the first has stopped, the port
// can be served again at once.
TEST(PreviewServerUnderLoad, APortInUseIsRefusedAndFreedOnStop)
{
    int port = 0;
    {
        LiveServer live;
        port = live.Port();
        ASSERT_TRUE(live.Client()->Get("/"));
        mz::PreviewServer second;
        try {
            second.Bind(port);
            ADD_FAILURE() << "a second server took port " << port;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("port " + std::to_string(port) + " on 127.0.0.1 is in use"),
                      std::string::npos)
                << e.what();
        }
    }
    mz::PreviewServer again;
    EXPECT_EQ(again.Bind(port), port);
}

// ------------------------------------------------------------------------------- the opener

// A stand-in for xdg-open first on the search path. It runs `action` with the address as $1,
// then stays, as a browser kept in the foreground does, until the test creates the release
// file (at most 20 s), and writes "released" or "gave up" to the record when it leaves.
class SlowOpener {
public:
    explicit SlowOpener(const std::string& action = "")
        : path_("PATH", folder_.Path().string() + ":" + mz::GetEnvironmentUtf8("PATH").value_or("/usr/bin:/bin"))
    {
        const fs::path script = folder_.Path() / "xdg-open";
        const std::string release = (folder_.Path() / "release").string();
        // Its output goes nowhere, so that a reader of its parent's output sees that end.
        std::ofstream(script) << "#!/bin/sh\nexec >/dev/null 2>&1\n"
                              << action << "\n"
                              << "i=0; while [ ! -e '" << release << "' ] && [ $i -lt 400 ]; do i=$((i+1)); sleep 0.05; done\n"
                              << "if [ -e '" << release << "' ]; then echo released; else echo 'gave up'; fi > '"
                              << Record().string() << ".part'\n"
                              << "mv '" << Record().string() << ".part' '" << Record().string() << "'\n";
        fs::permissions(script, fs::perms::owner_all);
    }
    ~SlowOpener() { Release(); }
    const fs::path& Folder() const { return folder_.Path(); }
    fs::path Record() const { return folder_.Path() / "record"; }
    void Release() const { std::ofstream(folder_.Path() / "release").close(); }
    // How the opener left, once it has.
    std::string Outcome() const
    {
        for (int i = 0; i < 3000 && !fs::exists(Record()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(Record());
        std::string line;
        std::getline(in, line);
        return line;
    }

private:
    // Sets PATH for this process and the programs it starts, and puts it back afterwards.
    class ScopedPath {
    public:
        ScopedPath(const char* name, const std::string& value) : name_(name), old_(mz::GetEnvironmentUtf8(name))
        {
            mz::SetEnvironmentUtf8(name_, value);
        }
        ~ScopedPath() { mz::SetEnvironmentUtf8(name_, old_); }

    private:
        std::string name_;
        std::optional<std::string> old_;
    };
    ScratchFolder folder_;
    ScopedPath path_;
};

// The banner's link opens the maker's page; a control change right after is answered while the
// browser the opener started is still in the foreground, and so is the click itself.
TEST(PreviewOpener, ABannerClickWaitsForNoOpenerAndHoldsUpNoControlChange)
{
    SlowOpener opener;
    LiveServer live;
    const auto client = live.Client();
    const auto click = client->Post("/api/banner/event", R"({"type": "click", "x": 30, "y": 20})", "application/json");
    ASSERT_TRUE(click);
    EXPECT_EQ(click->status, 200) << click->body;
    const auto change = client->Post("/api/controls", R"({"values": {}})", "application/json");
    ASSERT_TRUE(change);
    EXPECT_EQ(change->status, 200) << change->body;
    opener.Release();
    EXPECT_EQ(opener.Outcome(), "released") << "the preview waited for the opener";
}

// `mozaro preview --open` serves the page to the browser it opens while that browser runs: the
// opener fetches the page, then stops the preview with Ctrl-C, as a user would.
TEST(PreviewOpener, OpenServesThePageToTheOpenedBrowser)
{
    const std::string fetch =
        "/usr/bin/python3 -c 'import sys, urllib.request; "
        "open(sys.argv[2], \"wb\").write(urllib.request.urlopen(sys.argv[1], timeout=20).read())' \"$1\" \"$MZ_PAGE\"\n"
        "kill -INT $PPID";
    SlowOpener opener(fetch);
    const fs::path page = opener.Folder() / "page.html";
    mz::SetEnvironmentUtf8("MZ_PAGE", page.string());
    mz::ChildProcess preview({MZ_MOZARO_PATH, "preview", "--open", "--gpu", "off"}, mz::ChildProcess::Pipe::FromChild,
                             mz::ChildProcess::Errors::Capture);
    std::string printed;
    char buffer[256];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, preview.Stream())) > 0;) printed.append(buffer, n);
    EXPECT_EQ(preview.Finish(), 0) << preview.CapturedErrors();
    EXPECT_NE(printed.find("mozaro preview: http://127.0.0.1:"), std::string::npos) << printed;
    std::ifstream in(page);
    const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(html.find("<html"), std::string::npos) << "the opened browser got no page";
    mz::SetEnvironmentUtf8("MZ_PAGE", std::nullopt);
}

// Stopping the preview asks the frame in progress to stop: frames asked for afterwards end at
// once as stopped renders instead of running to their end.
TEST(PreviewStop, StopRenderingCancelsTheFramesThatFollow)
{
    LiveServer live;
    ASSERT_EQ(live.FrameStatus(0), 200);
    live.Session().StopRendering();
    const auto r = live.Session().Frame(R"({"frame": 1})");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 500);
    EXPECT_NE(r->message.find("error " + std::to_string(PF_Interrupt_CANCEL)), std::string::npos) << r->message;
}

}  // namespace

