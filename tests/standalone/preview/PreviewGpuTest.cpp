// The preview's device choice on the machine's OpenCL device: offered when the effect takes it,
// the same picture as the CPU's, and the command line that picks the same device.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>

#include "standalone/media/ImageCodecs.h"
#include "standalone/preview/PreviewServer.h"
#include "standalone/preview/PreviewSession.h"

namespace {

using nlohmann::json;

// Puts requests straight to the preview's handler, with no socket, to check how the effect's
// OpenCL device is offered, rendered on and named in a command line. The fixture starts one host
// and one session for a test and skips it when the session lists no device with the id opencl. The
// tests then rely on the order of that list: the CPU comes first and the OpenCL device last. Post
// wraps the session in a handler for one request, so what lasts between requests is in the session
// and the host.
class PreviewDevices : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failure here, like the skip below, keeps gtest from running the test body, so no test
        // meets a null session.
        ASSERT_EQ(panel_.Start(), PF_Err_NONE);
        session_ = std::make_unique<mz::PreviewSession>(panel_, MZ_PLUGIN_PATH, mz::PreviewOptions{});
        const auto& d = session_->Devices();
        if (std::none_of(d.begin(), d.end(), [](const mz::PreviewDevice& x) { return x.id == "opencl"; }))
            GTEST_SKIP() << "the effect takes no OpenCL device on this machine";
    }

    mz::PreviewReply Post(const std::string& path, const json& body)
    {
        mz::PreviewRequest r;
        r.method = "POST";
        r.path = path;
        r.remote_addr = "127.0.0.1";
        r.host = "127.0.0.1:8123";
        r.content_type = "application/json";
        r.body = body.dump();
        // The port has to agree with the Host set above, or the request guard refuses the request.
        return mz::PreviewHandler(*session_, 8123).Handle(r);
    }
    static std::string Header(const mz::PreviewReply& r, const std::string& name)
    {
        for (const auto& [n, v] : r.headers)
            if (n == name) return v;
        return "";
    }

    mz::StandaloneHost panel_{MZ_PLUGIN_PATH};
    std::unique_ptr<mz::PreviewSession> session_;
};

TEST_F(PreviewDevices, AProcessorDeviceIsChosenOnlyWhenAskedForAndRendersWhatTheCpuRenders)
{
    // An OpenCL CPU device (PoCL) is offered but, as by `mozaro render`, chosen only when asked for.
    const mz::PreviewDevice& gpu = session_->Devices().back();
    EXPECT_EQ(session_->DefaultDevice(), gpu.on_processors ? "cpu" : "opencl");
    mz::PreviewOptions asked;
    asked.gpu = "opencl";
    EXPECT_EQ(mz::PreviewSession(panel_, MZ_PLUGIN_PATH, asked).DefaultDevice(), "opencl");
    EXPECT_EQ(session_->Devices().front().id, "cpu");
    const json values = {{std::to_string(panel_.Params().Index("Tile Scale")), "37"},
                         {std::to_string(panel_.Params().Index("Tiling")), "8"},
                         {std::to_string(panel_.Params().Index("Seam Feather")), "6"}};
    mz::Image pictures[2];
    const char* devices[] = {"opencl", "cpu"};
    for (int i = 0; i < 2; ++i) {
        const mz::PreviewReply r = Post("/api/frame", {{"values", values}, {"device", devices[i]}, {"frame", 3}});
        ASSERT_EQ(r.status, 200) << r.body;
        // A frame that fell back to the CPU would match the CPU's picture trivially; this header
        // rules that out.
        EXPECT_EQ(Header(r, "X-Rendered-On"), i == 0 ? "gpu" : "cpu");
        pictures[i] = mz::codec::DecodePng(reinterpret_cast<const unsigned char*>(r.Body().data()), r.Body().size());
    }
    // The loop below indexes both pictures by the first one's size, so unequal sizes have to end
    // the test here.
    ASSERT_EQ(pictures[0].width, pictures[1].width);
    ASSERT_EQ(pictures[0].rgba.size(), pictures[1].rgba.size());
    float worst = 0;
    for (size_t i = 0; i < pictures[0].rgba.size(); ++i)
        worst = std::max(worst, std::abs(pictures[0].rgba[i] - pictures[1].rgba[i]));
    // One 8-bit step apart is 1/255 and passes; two steps, 2/255, fail.
    EXPECT_LE(worst, 1.5f / 255.0f);  // 8-bit pictures of the same render, to rounding
}

TEST_F(PreviewDevices, TheCommandLineNamesTheDeviceOnlyWhenItIsNotTheCommandsOwnChoice)
{
    const auto command = [&](const char* device) {
        // A reply without a "command" text makes get throw, which fails the test.
        return json::parse(Post("/api/command", {{"device", device}}).body)["command"].get<std::string>();
    };
    const bool on_processors = session_->Devices().back().on_processors;
    EXPECT_EQ(command("opencl"), on_processors ? "mozaro render -o mozaro.png --gpu opencl" : "mozaro render -o mozaro.png");
    EXPECT_EQ(command("cpu"), on_processors ? "mozaro render -o mozaro.png" : "mozaro render -o mozaro.png --gpu off");
}

}  // namespace
