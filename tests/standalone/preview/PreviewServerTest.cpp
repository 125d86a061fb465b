// The preview server on a loopback port under hostile inputs and neighbours: a damaged or killed
// video decoder, slow and flooding connections, a slow browser opener, a port already served.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

#include "platform/tool/ChildProcess.h"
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

// The ffmpeg processes this test process started and that still run.
std::vector<pid_t> RunningDecoders()
{
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string pid, comm, state;
        long parent = 0;
        if (!(stat >> pid >> comm >> state >> parent)) continue;
        if (parent == long(getpid()) && comm == "(ffmpeg)" && state != "Z") found.push_back(pid_t(std::stol(pid)));
    }
    return found;
}

// The plug-in behind the real server on a free loopback port, as `mozaro preview` runs it.
class LiveServer {
public:
    // `clip_frames_bytes`: what the clip's frames around the play head may take.
    explicit LiveServer(const std::string& input = "", size_t clip_frames_bytes = mz::kPlayheadBudget)
    {
        EXPECT_EQ(panel_.Start(), PF_Err_NONE);
        mz::PreviewOptions options;
        options.input = input;
        options.gpu = "off";
        options.clip_frames_bytes = clip_frames_bytes;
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
    mz::PreviewServer server_;
    int port_ = 0;
    std::unique_ptr<mz::PreviewHandler> handler_;
    std::thread serving_;
};

// A decoder that fails is an error for the frame that needed it; the server lives on and opens
// the video again for the next request.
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
        long attacked;                 // the frame that fails
        std::vector<std::pair<long, int>> after;  // then these frames and their statuses
    };
    const Case cases[] = {
        {"frames after the fifth damaged", damaged, [] {}, 10, {{11, 500}, {2, 200}, {12, 500}, {3, 200}}},
        // The reader ahead of the play head has read frames 0 to 2 and waits; the one behind it
        // has had nothing to read. Frame 8 comes next from the decoder ahead.
        {"the decoder killed", clip,
         [] {
             const std::vector<pid_t> decoders = RunningDecoders();
             ASSERT_EQ(decoders.size(), 1u) << "the preview reads the clip through one ffmpeg";
             ::kill(decoders.front(), SIGKILL);
         },
         8, {{9, 200}, {29, 200}, {1, 200}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fewest frames held around the play head: one ahead and one behind.
        LiveServer live(c.input.string(), 1);
        ASSERT_EQ(live.FrameStatus(1), 200);
        live.Session().Clip()->WaitSettled();
        c.before();
        EXPECT_EQ(live.FrameStatus(c.attacked), 500);
        for (const auto& [frame, status] : c.after) EXPECT_EQ(live.FrameStatus(frame), status) << "frame " << frame;
        const auto panel = live.Client()->Get("/api/panel");
        ASSERT_TRUE(panel);
        EXPECT_EQ(panel->status, 200);
    }
}

}  // namespace
