// The preview server's request handling: the guard against other pages, bad values, UI updates
// through the effect, frames and the newest-request-wins render queue.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <random>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/tool/ChildProcess.h"
#include "standalone/media/ImageCodecs.h"
#include "standalone/media/ImageFile.h"
#include "standalone/media/Video.h"
#include "standalone/host/PipePacking.h"
#include "standalone/preview/PreviewServer.h"
#include "standalone/preview/PreviewSession.h"
#include "standalone/preview/RenderQueue.h"
#include "standalone/preview/RequestGuard.h"

namespace {

using nlohmann::json;

// ------------------------------------------------------------------------------- render queue

// A job that blocks until the test lets it go, so that the order of events is the test's.
class Gate {
public:
    // Opens the gate for good: nothing sets `open_` back, so jobs that enter later pass without
    // waiting.
    void Open()
    {
        std::lock_guard g(lock_);
        open_ = true;
        cv_.notify_all();
    }
    // Runs inside the queue's work. The job is recorded before it waits, so a test can learn that
    // it has started while it is still held.
    void Enter(int job)
    {
        std::unique_lock g(lock_);
        started_.push_back(job);
        // One condition variable serves two kinds of waiter, for the gate and for the count of
        // started jobs. Waking all of them lets each test its own condition; waking one could pick
        // the wrong waiter.
        cv_.notify_all();
        cv_.wait(g, [&] { return open_; });
    }
    // `n` counts the jobs started since the gate was made, whether or not they have finished.
    void WaitStarted(size_t n)
    {
        std::unique_lock g(lock_);
        cv_.wait(g, [&] { return started_.size() >= n; });
    }
    // Returns a copy taken under the lock, so the caller can read it while jobs still enter.
    std::vector<int> Started()
    {
        std::lock_guard g(lock_);
        return started_;
    }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    bool open_ = false;
    std::vector<int> started_;
};

TEST(RenderQueue, AWaitingRequestIsReplacedByTheNewestAndTheRunningOneFinishes)
{
    Gate gate;
    mz::RenderQueue<int, int> queue([&](const int& job) {
        gate.Enter(job);
        return job * 10;
    });
    // Each outcome is written by the thread that submits its job, so it is read only after that
    // thread has been joined.
    mz::RenderQueue<int, int>::Outcome first, second, third;
    std::thread a([&] { first = queue.Submit(1); });
    gate.WaitStarted(1);  // job 1 runs and holds the worker
    // Job 2 has to be counted as submitted before job 3 is sent, or the two could arrive in the
    // other order and job 3 would be the one replaced. The loop below waits for that.
    std::thread b([&] { second = queue.Submit(2); });
    while (queue.Submitted() < 2) std::this_thread::yield();
    std::thread c([&] { third = queue.Submit(3); });
    b.join();  // job 2 returns while job 1 still runs: job 3 replaced it
    EXPECT_TRUE(second.superseded);
    // Job 3 is still waiting, because job 1 is held at the gate until it opens.
    EXPECT_TRUE(queue.HasPending());
    gate.Open();
    a.join();
    c.join();
    EXPECT_FALSE(first.superseded);
    EXPECT_EQ(first.result, 10);
    EXPECT_FALSE(third.superseded);
    EXPECT_EQ(third.result, 30);
    // Job 2 never reached the work: it was dropped while it waited, not rendered and then
    // discarded.
    EXPECT_EQ(gate.Started(), std::vector<int>({1, 3}));
}

TEST(RenderQueue, ManyRequestsInARowRenderAtMostTheRunningAndTheNewest)
{
    Gate gate;
    // Guards both counters: `rendered` grows in the queue's work, `superseded` in the submitting
    // threads.
    std::mutex lock;
    int rendered = 0;
    mz::RenderQueue<int, int> queue([&](const int& job) {
        // The gate comes before the lock. The other way round the held job would keep the mutex, a
        // replaced submitter could not count itself, and the join in the loop below would never
        // return.
        gate.Enter(job);
        std::lock_guard g(lock);
        ++rendered;
        return job;
    });
    std::thread first([&] { queue.Submit(0); });
    gate.WaitStarted(1);
    constexpr int kBurst = 200;
    int superseded = 0;
    std::thread newest;
    for (int job = 1; job <= kBurst; ++job) {
        // `job` is captured by value, since the loop goes on to change it while the thread may
        // still be starting.
        std::thread t([&, job] {
            if (queue.Submit(job).superseded) {
                std::lock_guard g(lock);
                ++superseded;
            }
        });
        while (queue.Submitted() < job + 1) std::this_thread::yield();
        if (newest.joinable()) newest.join();  // replaced by `t`, so it has returned
        newest = std::move(t);
    }
    // Read without the lock: the threads of jobs 1 to 199 have been joined, and job 200 still
    // waits behind the held job 0, so nothing else writes the counter now. 200 - 1 gives 199
    // replaced.
    EXPECT_EQ(superseded, kBurst - 1);
    gate.Open();
    newest.join();
    first.join();
    // Of 201 submissions two were rendered: job 0, which held the work, and job 200, the newest.
    EXPECT_EQ(rendered, 2);
    EXPECT_EQ(gate.Started().back(), kBurst);
}

// The work throws for job -1, and Submit has to raise that exception in the thread that called it
// instead of returning an outcome.
TEST(RenderQueue, AnExceptionOfTheWorkReachesItsCaller)
{
    mz::RenderQueue<int, int> queue([](const int& job) -> int {
        if (job < 0) throw std::runtime_error("negative");
        return job;
    });
    EXPECT_THROW(queue.Submit(-1), std::runtime_error);
    EXPECT_EQ(queue.Submit(3).result, 3);  // the worker lives on
}

// ------------------------------------------------------------------------------- frame pixels

TEST(FramePixels, SamplesAreRoundedToTheNearestAndClampedAsThePngWriterDoes)
{
    struct Case {
        float value;
        int byte;
    };
    // Values are written as multiples of 1/255, so the rounding can be read off: 0.49 goes down to
    // 0, 0.5 up to 1, 127.5 up to 128 and 254.49 down to 254. Values outside 0 to 1 end at the
    // nearer limit, the infinities too, and NaN becomes 0.
    const Case cases[] = {{0.0f, 0},      {1.0f, 255},          {0.49f / 255, 0},    {0.5f / 255, 1},
                          {127.5f / 255, 128}, {254.49f / 255, 254}, {-0.25f, 0},         {1.5f, 255},
                          {std::nanf(""), 0},  {-std::numeric_limits<float>::infinity(), 0},
                          {std::numeric_limits<float>::infinity(), 255}};
    // One row with a pixel for each case, four samples to a pixel.
    mz::Image image = mz::MakeImage(int(std::size(cases)), 1);
    // Each value goes into its pixel's second sample, green, and is read back from the same place;
    // 4 * i + 1 puts case 2 at sample 9.
    for (size_t i = 0; i < std::size(cases); ++i) image.rgba[4 * i + 1] = cases[i].value;
    const std::vector<unsigned char> bytes = mz::PackPicture(image, 8).bytes;  // as the page gets them
    ASSERT_EQ(bytes.size(), image.rgba.size());
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ((unsigned char)bytes[4 * i + 1], cases[i].byte) << cases[i].value;
}

// ------------------------------------------------------------------------------- request guard

TEST(RequestGuard, ServesOnlyThisServersOwnNamesFromThisMachine)
{
    // A row is one request to a server on port 8123. `site` takes the values of the browser's
    // Sec-Fetch-Site header. To be served, a row needs a loopback peer, a Host that is one of this
    // server's names with its port, an Origin that is empty or that same address over http, and a
    // site that is empty or same-origin.
    struct Case {
        const char* method;
        const char* remote;
        const char* host;
        const char* origin;
        const char* site;
        bool served;
    };
    const Case cases[] = {
        {"GET", "127.0.0.1", "127.0.0.1:8123", "", "", true},
        {"GET", "127.0.0.1", "localhost:8123", "", "", true},
        {"GET", "127.0.0.1", "LocalHost:8123", "", "same-origin", true},
        {"POST", "127.0.0.1", "127.0.0.1:8123", "http://127.0.0.1:8123", "same-origin", true},
        {"POST", "127.0.0.1", "localhost:8123", "http://localhost:8123", "", true},
        {"POST", "::1", "localhost:8123", "", "", true},
        // DNS rebinding: a foreign name that resolves here.
        {"GET", "127.0.0.1", "evil.example:8123", "", "", false},
        {"GET", "127.0.0.1", "evil.example", "", "", false},
        {"GET", "127.0.0.1", "", "", "", false},
        {"GET", "127.0.0.1", "127.0.0.1:8124", "", "", false},
        {"GET", "127.0.0.1", "127.0.0.1", "", "", false},
        {"GET", "127.0.0.1", "localhost.evil.example:8123", "", "", false},
        {"GET", "127.0.0.1", "127.0.0.1:8123.evil", "", "", false},
        // Another page's requests.
        {"POST", "127.0.0.1", "127.0.0.1:8123", "http://evil.example", "cross-site", false},
        {"POST", "127.0.0.1", "127.0.0.1:8123", "https://127.0.0.1:8123", "", false},
        {"POST", "127.0.0.1", "127.0.0.1:8123", "http://127.0.0.1:9999", "same-site", false},
        {"POST", "127.0.0.1", "127.0.0.1:8123", "null", "", false},
        {"GET", "127.0.0.1", "127.0.0.1:8123", "http://evil.example", "", false},
        {"GET", "127.0.0.1", "127.0.0.1:8123", "", "cross-site", false},
        // Not this machine.
        {"GET", "192.168.1.20", "127.0.0.1:8123", "", "", false},
        {"GET", "", "127.0.0.1:8123", "", "", false},
    };
    for (const Case& c : cases) {
        // The fields are filled by position, so they have to stay in the order method, peer
        // address, Host, Origin, site. The result holds a reason when the request is refused and
        // nothing when it is served.
        const auto refusal = mz::RefuseRequest({c.method, c.remote, c.host, c.origin, c.site}, 8123);
        EXPECT_EQ(!refusal.has_value(), c.served) << c.method << " from " << c.remote << " Host " << c.host
                                                  << " Origin " << c.origin;
        if (refusal) {
            EXPECT_FALSE(refusal->empty());
        }
    }
}

// ------------------------------------------------------------------------------- handler

// The plug-in on the test picture, behind the handler, as `mozaro preview` serves it.
class PreviewHandling : public ::testing::Test {
protected:
    // No socket is opened on this port: it is the number the handler checks Host and Origin
    // against, and it has to agree with the 8123 written out in Get and Post.
    static constexpr int kPort = 8123;

    void SetUp() override
    {
        ASSERT_EQ(panel_.Start(), PF_Err_NONE);
        mz::PreviewOptions options;
        options.gpu = "off";  // the GPU device has tests of its own
        session_ = std::make_unique<mz::PreviewSession>(panel_, MZ_PLUGIN_PATH, options);
        handler_ = std::make_unique<mz::PreviewHandler>(*session_, kPort);
    }

    // `host` can be replaced to try the guard; the peer address is loopback throughout.
    mz::PreviewReply Get(const std::string& path, const std::string& host = "127.0.0.1:8123")
    {
        mz::PreviewRequest r;
        r.method = "GET";
        r.path = path;
        r.remote_addr = "127.0.0.1";
        r.host = host;
        return handler_->Handle(r);
    }
    mz::PreviewReply Post(const std::string& path, const std::string& body, const std::string& origin = "",
                          const std::string& type = "application/json")
    {
        mz::PreviewRequest r;
        r.method = "POST";
        r.path = path;
        r.remote_addr = "127.0.0.1";
        r.host = "localhost:8123";
        r.origin = origin;
        r.content_type = type;
        r.body = body;
        return handler_->Handle(r);
    }
    // Compares names exactly, upper and lower case included, and returns the first match. A
    // missing header and an empty one both give an empty text.
    static std::string Header(const mz::PreviewReply& r, const std::string& name)
    {
        for (const auto& [n, v] : r.headers)
            if (n == name) return v;
        return "";
    }
    // Keeps the order of the reply, so comparing the result with a list checks the order as well
    // as the members.
    std::vector<int> Disabled(const mz::PreviewReply& r) { return json::parse(r.body)["disabled"].get<std::vector<int>>(); }
    int Index(const char* name) { return panel_.Params().Index(name); }
    // Builds a request body from control names. The page's protocol keys the values by the
    // control's index written as text, and the values are texts too: {"Loop", "on"} becomes
    // {"values": {"<index of Loop>": "on"}}. A name given twice keeps its last value.
    std::string Values(std::initializer_list<std::pair<const char*, const char*>> values)
    {
        json v = json::object();
        for (const auto& [name, text] : values) v[std::to_string(Index(name))] = text;
        return json{{"values", v}}.dump();
    }

    // Declared in the order they build on each other: the session needs the host, the handler
    // needs the session. Members are destroyed in reverse, so neither loses what it was built on
    // while it still exists.
    mz::StandaloneHost panel_{MZ_PLUGIN_PATH};
    std::unique_ptr<mz::PreviewSession> session_;
    std::unique_ptr<mz::PreviewHandler> handler_;
};

TEST_F(PreviewHandling, ThePanelListsEveryDeclaredParameterInOrderWithItsGroupAndState)
{
    const mz::PreviewReply r = Get("/api/panel");
    ASSERT_EQ(r.status, 200) << r.body;
    const json panel = json::parse(r.body);
    const json& params = panel["params"];
    // The parameter at index 0, the input layer in After Effects' numbering, is not listed. The
    // control with index i therefore stands at position i - 1, which is why the lookups below
    // subtract one.
    ASSERT_EQ(int(params.size()), panel_.Params().Count() - 1);
    for (const json& p : params) EXPECT_EQ(p["name"], panel_.Params().Name(p["index"].get<int>()));
    const json& banner = params[0];
    EXPECT_EQ(banner["kind"], "custom");
    EXPECT_EQ(banner["drawn"], true);
    EXPECT_EQ(banner["width"], 262);
    const json& tiling = params[size_t(Index("Tiling") - 1)];
    EXPECT_EQ(tiling["kind"], "popup");
    EXPECT_EQ(tiling["value"], "3");
    // "(-" is the popup's separator. Popup values count from 1, so this second item is value 2,
    // which can't be chosen; BadValuesGetAClearError checks that it is refused.
    EXPECT_EQ(tiling["items"][1], "(-");
    const json& motion = params[size_t(Index("Motion") - 1)];
    EXPECT_EQ(motion["kind"], "group");
    EXPECT_EQ(motion["collapsed"], false);
    EXPECT_EQ(params[size_t(Index("Tile Layout") - 1)]["collapsed"], true);
    const json& scale = params[size_t(Index("Tile Scale") - 1)];
    EXPECT_EQ(scale["slider_max"], 400);
    // The slider's end and the accepted limit are separate: the slider stops at 400, but a value
    // up to 10000 is valid.
    EXPECT_EQ(scale["valid_max"], 10000);
    EXPECT_EQ(scale["percent"], true);
    EXPECT_EQ(params[size_t(Index("Shift Center To") - 1)]["value"], "320,180");  // the test picture's centre
    // The controls greyed out at the defaults, compared in order. Later tests change controls and
    // compare against this starting state.
    EXPECT_EQ(panel["disabled"], json({Index("Tile Width"), Index("Tile Height"), Index("Loop Duration (sec)")}));
}

TEST_F(PreviewHandling, ControlChangesGreyOutWhatTheEffectSays)
{
    mz::PreviewReply r = Post("/api/controls", Values({{"Tiling", "1"}, {"Uniform Scaling", "off"}}));
    ASSERT_EQ(r.status, 200) << r.body;
    // Listed in the order the reply gives them, since vectors are compared element by element.
    std::vector<int> want = {Index("Repeat"),          Index("Tile Scale"),   Index("Horizontal Spacing"),
                             Index("Vertical Spacing"), Index("Brick Offset"), Index("Brick Direction"),
                             Index("Loop Duration (sec)")};
    EXPECT_EQ(Disabled(r), want);
    // Values not sent are the defaults again.
    r = Post("/api/controls", Values({{"Loop", "on"}}));
    ASSERT_EQ(r.status, 200) << r.body;
    // Against the list at the defaults only Loop Duration is gone: turning Loop on frees it.
    EXPECT_EQ(Disabled(r), std::vector<int>({Index("Tile Width"), Index("Tile Height")}));
}

TEST_F(PreviewHandling, BadValuesGetAClearErrorAndLeaveTheEarlierValues)
{
    // Moves Tiling from its default 3 to 1 first, so that the end of the test can tell values that
    // were kept from values put back to the defaults.
    ASSERT_EQ(Post("/api/controls", Values({{"Tiling", "1"}})).status, 200);
    const std::string tiling = std::to_string(Index("Tiling"));
    struct Case {
        std::string body;
        const char* says;
    };
    // Each body comes with a piece of the message it has to cause. They go from values out of
    // range or not numbers (1e999 is too large for a double), through unknown indices and a number
    // sent where a text is due, to bodies of the wrong shape or no JSON at all.
    const Case cases[] = {
        {Values({{"Tile Scale", "0.5"}}), "\"Tile Scale\": \"0.5\" is not valid; expected a number from 1.0 to 10000.0"},
        {Values({{"Tile Scale", "12px"}}), "\"Tile Scale\""},
        {Values({{"Tile Scale", "nan"}}), "\"Tile Scale\""},
        {Values({{"Tile Scale", "1e999"}}), "\"Tile Scale\""},
        {Values({{"Tiling", "2"}}), "\"Tiling\""},  // a separator
        {Values({{"Tiling", "15"}}), "\"Tiling\""},
        {Values({{"Loop", "maybe"}}), "expected on or off"},
        {Values({{"Shift Center To", "12"}}), "\"Shift Center To\""},
        {Values({{"Shift Center To", "1,99999"}}), "between -32767 and 32767"},
        {R"({"values": {"999": "1"}})", "no control has the index \"999\""},
        {R"({"values": {"x": "1"}})", "no control has the index \"x\""},
        {R"({"values": {")" + tiling + R"(": 3}})", "must be a text"},
        {R"({"values": []})", "\"values\" must map"},
        {R"({"values": )", "not valid JSON"},
        {"[1, 2]", "must be a JSON object"},
        {"", "not valid JSON"},
    };
    for (const Case& c : cases) {
        const mz::PreviewReply r = Post("/api/controls", c.body);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(r.content_type, "application/json");
        // A reply without "error" gives an empty text here, which contains none of the expected
        // pieces and so fails the check below.
        const std::string error = json::parse(r.body).value("error", "");
        EXPECT_NE(error.find(c.says), std::string::npos) << c.body << " -> " << error;
    }
    const json panel = json::parse(Get("/api/panel").body);
    // Tiling still has the 1 of the first request and Tile Scale its default of 100, though
    // several of the refused bodies named them.
    EXPECT_EQ(panel["params"][size_t(Index("Tiling") - 1)]["value"], "1");
    EXPECT_EQ(panel["params"][size_t(Index("Tile Scale") - 1)]["value"], "100");
    // Looks past the reply at the host's own parameter, so a refused value that reached the effect
    // but not the panel would show.
    EXPECT_EQ(panel_.Params().Def(Index("Tiling")).u.pd.value, 1);
}

TEST_F(PreviewHandling, FramesComeAsPngOrTheSameSamplesBareWithTheirGeometry)
{
    mz::PreviewReply r = Post("/api/frame", json{{"values", json::object()}, {"frame", 0}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.content_type, "image/png");
    const mz::Image full = mz::codec::DecodePng(reinterpret_cast<const unsigned char*>(r.Body().data()), r.Body().size());
    EXPECT_EQ(full.width, 640);
    EXPECT_EQ(full.height, 360);
    EXPECT_EQ(Header(r, "X-Frame-Width"), "640");
    EXPECT_EQ(Header(r, "X-Origin-X"), "0");
    // The time differs from run to run, so only its presence is checked.
    EXPECT_FALSE(Header(r, "X-Render-Ms").empty());

    // The page's form: the PNG's samples, byte for byte, with nothing around them.
    const mz::PreviewReply bare = Post("/api/frame", json{{"frame", 0}, {"format", "rgba"}}.dump());
    ASSERT_EQ(bare.status, 200) << bare.Body();
    EXPECT_EQ(bare.content_type, "application/octet-stream");
    EXPECT_EQ(Header(bare, "X-Frame-Width"), "640");
    // One byte a sample: 640 * 360 * 4 = 921600. The loop below indexes both by this size, so a
    // mismatch has to stop the test.
    ASSERT_EQ(bare.Body().size(), full.rgba.size());
    // Counted and checked once, so that a wrong picture gives one failure and not one for each of
    // its samples.
    size_t differing = 0;
    for (size_t i = 0; i < full.rgba.size(); ++i)
        differing += (unsigned char)bare.Body()[i] != (unsigned char)std::lround(full.rgba[i] * 255.0f);
    EXPECT_EQ(differing, 0u);

    // Half resolution with the output grown on the left: the picture starts left of the layer.
    json values = {{std::to_string(Index("Expand Left")), "100"}};
    r = Post("/api/frame", json{{"values", values}, {"frame", 5}, {"downsample", 2}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    // At half resolution the 640 wide layer takes 320 pixels and the 100 added on the left take
    // 50, together 370; the height is 360 / 2 = 180. The origin is in the reduced pixels too,
    // hence -50 and not -100.
    EXPECT_EQ(Header(r, "X-Frame-Width"), "370");
    EXPECT_EQ(Header(r, "X-Frame-Height"), "180");
    EXPECT_EQ(Header(r, "X-Origin-X"), "-50");
}

TEST_F(PreviewHandling, FrameRequestsOutOfRangeAreRefused)
{
    const std::string last = std::to_string(session_->FrameCount() - 1);
    // Frame 300 is refused only while the test picture's session has no more than 300 frames, and
    // the index 4 in the last body has to belong to a control that does not accept -1. "opencl" is
    // refused because the fixture's session is made with the GPU off.
    const char* bodies[] = {R"({"frame": -1})", R"({"frame": 300})", R"({"frame": 1.5})", R"({"frame": "1"})",
                            R"({"downsample": 0})", R"({"downsample": 17})", R"({"device": "gpu9"})", R"({"device": "opencl"})",
                            R"({"format": "jpeg"})", R"({"format": 1})",
                            R"({"values": {"4": "-1"}})"};
    for (const char* body : bodies) {
        const mz::PreviewReply r = Post("/api/frame", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_NE(json::parse(r.body).value("error", ""), "") << body;
    }
    // The last frame itself is served, so the upper limit is the frame count and not one less.
    EXPECT_EQ(Post("/api/frame", R"({"frame": )" + last + "}").status, 200);
}

TEST_F(PreviewHandling, OnlyThisServersOwnPagesAreServed)
{
    EXPECT_EQ(Get("/").status, 200);
    EXPECT_NE(Get("/").body.find("/preview.js"), std::string::npos);
    EXPECT_EQ(Get("/preview.css").content_type, "text/css; charset=utf-8");
    EXPECT_EQ(Get("/", "evil.example:8123").status, 403);
    // The right name with another port is still another server's address.
    EXPECT_EQ(Get("/api/panel", "127.0.0.1:80").status, 403);
    EXPECT_EQ(Post("/api/controls", "{}", "http://evil.example").status, 403);
    EXPECT_EQ(Post("/api/frame", "{}", "http://evil.example").status, 403);
    EXPECT_EQ(Post("/api/controls", "{}", "http://localhost:8123").status, 200);
    // A form another page posts cannot be JSON without the browser asking first.
    EXPECT_EQ(Post("/api/controls", "values=1", "", "application/x-www-form-urlencoded").status, 415);
    // Like a form's type, text/plain is one that a browser sends to another site without asking
    // that site first.
    EXPECT_EQ(Post("/api/controls", "{}", "", "text/plain").status, 415);
    // A known path with the wrong method gives 405; paths the handler does not know give 404,
    // whatever the method.
    EXPECT_EQ(Get("/api/frame").status, 405);
    EXPECT_EQ(Get("/nothing").status, 404);
    EXPECT_EQ(Post("/api/nothing", "{}").status, 404);
    // The second reply is a refusal: the headers have to be on error pages as well as on served
    // ones.
    for (const mz::PreviewReply& r : {Get("/"), Get("/", "evil.example")}) {
        EXPECT_EQ(Header(r, "X-Frame-Options"), "DENY");
        EXPECT_EQ(Header(r, "Cache-Control"), "no-store");
    }
}

TEST_F(PreviewHandling, TheCommandLineRendersTheSameSettings)
{
    json values = {{std::to_string(Index("Tiling")), "4"},
                   {std::to_string(Index("Uniform Scaling")), "off"},
                   {std::to_string(Index("Tile Width")), "50"},
                   {std::to_string(Index("Tile Height")), "100"},  // the default: not repeated
                   {std::to_string(Index("Shift Center To")), "10,20.5"}};
    const mz::PreviewReply r = Post("/api/command", json{{"values", values}, {"frame", 12}, {"downsample", 2}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    // The popup's number 4 comes back as the item's name, quoted for its blank. Tile Height was
    // sent with its default and is left out, and the GPU setting is the one the fixture chose. The
    // whole text is compared, so the order of the options counts as well.
    EXPECT_EQ(json::parse(r.body)["command"],
              "mozaro render -o mozaro.png --frames 12 --downsample 2 --gpu off --tiling 'Mirror Horizontal' "
              "--shift-center-to 10,20.5 --uniform-scaling off --tile-width 50");
}

// Shell words as a POSIX shell splits them: blanks between words, '...' quoting anything.
std::vector<std::string> ShellWords(const std::string& line)
{
    std::vector<std::string> words;
    std::string word;
    // `in_word` is kept apart from `word` being empty, so that '' still counts as a word, an empty
    // one.
    bool in_word = false, quoted = false;
    for (char c : line) {
        // Inside quotes only the closing quote is special: in --tiling 'Mirror Horizontal' the
        // second blank is added to the word, and the line splits into two words.
        if (quoted) {
            if (c == '\'') quoted = false;
            else word += c;
        } else if (c == '\'') {
            quoted = in_word = true;
        } else if (c == ' ') {
            // Further blanks in a row find no word open and add nothing.
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    // The last word has no blank after it to end it.
    if (in_word) words.push_back(word);
    return words;
}

// Runs a command line the preview gave, its output renamed into the temporary folder, and reads
// what it rendered; an empty image when it failed.
mz::Image RunCommandLine(const std::string& command)
{
    std::vector<std::string> args = ShellWords(command);
    EXPECT_GE(args.size(), 4u);
    EXPECT_EQ(args[0], "mozaro");
    // gtest's ASSERT macros can only leave a function that returns void, so this function reports
    // with EXPECT and then returns an empty image itself.
    if (args.size() < 4 || args[0] != "mozaro") return {};
    // Runs the program under test by its path, not a mozaro that happens to be on the search path.
    args[0] = MZ_MOZARO_PATH;
    // A random name keeps test runs at the same time from writing each other's picture.
    const std::filesystem::path out =
        std::filesystem::temp_directory_path() / ("mozaro-preview-" + std::to_string(std::random_device{}()) + ".png");
    const auto o = std::find(args.begin(), args.end(), "-o");
    EXPECT_NE(o, args.end());
    if (o == args.end() || o + 1 == args.end()) return {};
    *(o + 1) = out.string();
    mz::ChildProcess run(args, mz::ChildProcess::Pipe::FromChildWithErrors);
    std::string said;
    char buffer[256];
    // The output is read to its end before Finish: a child with more to say than the pipe holds
    // would otherwise block, and waiting for it would never end.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, run.Stream())) > 0;) said.append(buffer, n);
    const int status = run.Finish();
    EXPECT_EQ(status, 0) << command << "\n" << said;
    if (status != 0) return {};
    mz::Image rendered = mz::ReadImage(out);
    std::filesystem::remove(out);
    return rendered;
}

// Compares only the samples both images have, and gives 0 when either is empty. Callers therefore
// check the size first, or a failed render would count as a perfect match.
float LargestDifference(const mz::Image& a, const mz::Image& b)
{
    float worst = 0;
    for (size_t i = 0; i < a.rgba.size() && i < b.rgba.size(); ++i) worst = std::max(worst, std::abs(a.rgba[i] - b.rgba[i]));
    return worst;
}

TEST_F(PreviewHandling, TheCommandLineRunsToTheFrameShown)
{
    json values = {{std::to_string(Index("Tiling")), "11"},
                   {std::to_string(Index("Tile Scale")), "35"},
                   {std::to_string(Index("Seam Feather")), "4"},
                   {std::to_string(Index("Scroll Speed X")), "90"},
                   {std::to_string(Index("Expand Left")), "40"},
                   {std::to_string(Index("Shift Center To")), "200,100"}};
    // The same body goes to the frame and to the command, so both describe the same settings,
    // frame and resolution.
    const json request = {{"values", values}, {"frame", 7}, {"downsample", 2}};
    const mz::PreviewReply frame = Post("/api/frame", request.dump());
    ASSERT_EQ(frame.status, 200) << frame.body;
    const mz::Image shown = mz::codec::DecodePng(reinterpret_cast<const unsigned char*>(frame.Body().data()), frame.Body().size());

    const std::string command = json::parse(Post("/api/command", request.dump()).body)["command"];
    const mz::Image rendered = RunCommandLine(command);
    // The empty image of a failed command has width 0 and ends the test here.
    ASSERT_EQ(rendered.width, shown.width);
    ASSERT_EQ(rendered.height, shown.height);
    // Rounding to 8 bits moves a sample by at most 0.5/255, and the 16-bit file adds about
    // 0.002/255. The limit of 0.6/255 leaves room for both, but not for a difference of one whole
    // 8-bit step.
    EXPECT_LE(LargestDifference(shown, rendered), 0.6f / 255.0f) << command;  // the 16-bit file against the page's 8-bit picture
}

TEST_F(PreviewHandling, TheBannerIsDrawnByTheEffectAndAnswersItsEvents)
{
    for (int scale : {1, 2}) {
        const mz::PreviewReply r = Post("/api/banner", json{{"scale", scale}}.dump());
        ASSERT_EQ(r.status, 200) << r.body;
        const mz::Image banner = mz::codec::DecodePng(reinterpret_cast<const unsigned char*>(r.Body().data()), r.Body().size());
        EXPECT_EQ(banner.width, 262 * scale);
        EXPECT_EQ(banner.height, 46 * scale);
        // Transparent where nothing is drawn, so that the page's panel shows through.
        EXPECT_EQ(banner.Pixel(1, 1)[3], 0.0f);
        float covered = 0;
        // Starts at sample 3 and steps by 4, so it adds up the alpha alone: the area drawn, in
        // pixels. That area grows with the square of the scale, so the limit is 100 at scale 1 and
        // 400 at scale 2.
        for (size_t i = 3; i < banner.rgba.size(); i += 4) covered += banner.rgba[i];
        EXPECT_GT(covered, 100.0f * float(scale * scale));
    }
    struct Case {
        const char* type;
        int x, y;
        const char* cursor;
    };
    // Positions are in the banner's own 262 x 46 units. The spot at 30,20 is pointed at but not
    // clicked, since a click there starts the system's browser opener. For the click at 150,12
    // only the empty message is checked, not the cursor.
    const Case cases[] = {{"point", 229, 32, "pointer"}, {"point", 100, 12, "default"}, {"point", 30, 20, "pointer"},
                          {"point", 5, 20, "default"}, {"click", 150, 12, "default"}};
    for (const Case& c : cases) {
        const mz::PreviewReply r = Post("/api/banner/event", json{{"type", c.type}, {"x", c.x}, {"y", c.y}}.dump());
        ASSERT_EQ(r.status, 200) << r.body;
        const json answer = json::parse(r.body);
        if (std::string(c.type) == "point") {
            EXPECT_EQ(answer["cursor"], c.cursor) << c.x << "," << c.y;
        }
        EXPECT_EQ(answer["message"], "") << c.x << "," << c.y;
    }
    std::string about;
    // The expected text is asked from the effect itself, so the test holds no copy that a new
    // wording would break.
    ASSERT_EQ(panel_.About(about), PF_Err_NONE);
    const mz::PreviewReply clicked = Post("/api/banner/event", R"({"type": "click", "x": 229, "y": 32})");
    ASSERT_EQ(clicked.status, 200) << clicked.body;
    EXPECT_EQ(json::parse(clicked.body)["message"], about);
    // A double click does nothing.
    const json twice = json::parse(Post("/api/banner/event", R"({"type": "click", "x": 229, "y": 32, "clicks": 2})").body);
    EXPECT_EQ(twice["message"], "");

    // One fault in each body: an unknown type, x at the width of 262 (the last valid one is 261),
    // a negative y, a fractional x, a click count of zero, and no type.
    const char* bad[] = {R"({"type": "drag", "x": 1, "y": 1})", R"({"type": "point", "x": 262, "y": 1})",
                         R"({"type": "point", "x": 1, "y": -1})", R"({"type": "point", "x": 1.5, "y": 1})",
                         R"({"type": "click", "x": 1, "y": 1, "clicks": 0})", R"({"x": 1})"};
    for (const char* body : bad) EXPECT_EQ(Post("/api/banner/event", body).status, 400) << body;
    EXPECT_EQ(Post("/api/banner", R"({"scale": 3})").status, 400);
}

// The real server on a free port of the loopback address.
TEST_F(PreviewHandling, TheServerAnswersOnLoopbackAndChecksTheHostHeader)
{
    mz::PreviewServer server;
    // Port 0 lets the system choose a free one. The number it chose is needed before the handler
    // can be made, since the handler checks the Host header against it.
    const int port = server.Bind(0);
    ASSERT_GT(port, 0);
    mz::PreviewHandler handler(*session_, port);
    // Serve keeps its thread until Stop, so it gets one of its own while the test acts as the
    // client.
    std::thread serving([&] { server.Serve(handler); });
    httplib::Client client("127.0.0.1", port);
    // The port listens from Bind on, so the request waits for Serve to take it.
    const auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    // The port is right and only the name is foreign, so the refusal can come from nothing but the
    // name. The explicit Host takes the place of the one the client would send.
    const auto foreign = client.Get("/api/panel", {{"Host", "rebound.example:" + std::to_string(port)}});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
    const auto frame = client.Post("/api/frame", R"({"frame": 0})", "application/json");
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->status, 200);
    EXPECT_EQ(frame->get_header_value("Content-Type"), "image/png");
    // Stop has to come before join: Serve returns only once it is told to, and the handler and the
    // server may not be destroyed while the thread still uses them.
    server.Stop();
    serving.join();
}

}  // namespace

namespace {

// A video whose frame n is filled with red n * 50 / 255, read frame by frame as asked for.
TEST(PreviewVideo, FramesAreReadOnDemandForwardsAndBackwards)
{
    if (!mz::VideoToolsAvailable()) GTEST_SKIP() << "no ffmpeg on this machine";
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("mozaro-preview-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    const fs::path video = dir / "clip.mkv";
    {
        mz::VideoWriter writer(video, 16, 8, 10);
        for (int n = 0; n < 4; ++n) {
            mz::Image frame = mz::MakeImage(16, 8);
            for (size_t i = 0; i < frame.rgba.size(); i += 4) {
                // Red is 0, 50, 100 and 150 of 255 for frames 0 to 3, so the colour alone tells
                // which frame was read.
                frame.rgba[i] = float(n * 50) / 255.0f;
                frame.rgba[i + 3] = 1.0f;
            }
            writer.Write(frame);
        }
        // The file has to be complete before the session below opens it, so the writer is finished
        // and gone by the end of this block.
        writer.Finish();
    }
    mz::StandaloneHost panel(MZ_PLUGIN_PATH);
    ASSERT_EQ(panel.Start(), PF_Err_NONE);
    mz::PreviewOptions options;
    options.input = video.string();
    options.gpu = "off";
    mz::PreviewSession session(panel, MZ_PLUGIN_PATH, options);
    EXPECT_EQ(session.FrameCount(), 4);
    EXPECT_EQ(session.Fps(), 10);
    // Covers a jump ahead from the start, the next frame, a jump back, the next again and the same
    // frame twice.
    for (int n : {2, 3, 0, 1, 1}) {
        const auto r = session.Frame(nlohmann::json{{"frame", n}}.dump());
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(r->status, 200) << r->message;
        const mz::Image shown =
            mz::codec::DecodePng(reinterpret_cast<const unsigned char*>(r->picture->data()), r->picture->size());
        // A plain frame stays plain when it is tiled, so one pixel near the middle is enough.
        // Neighbouring frames are 50 steps apart and the tolerance is 1, so a frame off by one
        // can't pass.
        EXPECT_NEAR(shown.Pixel(8, 4)[0] * 255.0f, n * 50.0f, 1.0f) << "frame " << n;
    }
    // Frame 4 is one past the last. The session throws where the handler would answer with status
    // 400.
    EXPECT_THROW(session.Frame(R"({"frame": 4})"), mz::PreviewError);

    // The command line of a frame of the clip, the first one too, renders that frame.
    for (int n : {0, 2}) {
        const std::string request = nlohmann::json{{"frame", n}}.dump();
        const auto r = session.Frame(request);
        ASSERT_TRUE(r.has_value());
        const mz::Image shown =
            mz::codec::DecodePng(reinterpret_cast<const unsigned char*>(r->picture->data()), r->picture->size());
        // Asked straight from the session, with the same text as the frame, so that both describe
        // the same one.
        const std::string command = session.CommandLine(request);
        const mz::Image rendered = RunCommandLine(command);
        ASSERT_EQ(rendered.width, shown.width) << command;
        EXPECT_LE(LargestDifference(shown, rendered), 0.6f / 255.0f) << command;
    }
    fs::remove_all(dir);
}

}  // namespace
