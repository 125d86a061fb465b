// The command's stages: frame sources read in any order, frame sinks, and the driver that runs
// them at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/tool/ChildProcess.h"
#include "standalone/media/ImageFile.h"
#include "standalone/media/Video.h"
#include "standalone/session/FrameSource.h"
#include "tests/support/TestEnvironment.h"

namespace {

using mz::Image;
using mz::SourcePicture;

// A clip of `frames` frames at 10 fps whose every frame differs from the others (testsrc draws
// a moving gradient and a frame counter).
std::string MakeClip(const mz::test::ScratchFolder& folder, const std::string& name, int frames,
                     const std::vector<std::string>& codec)
{
    const std::string path = mz::test::PathUtf8(folder.Path() / name);
    std::vector<std::string> args = {"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                                     "testsrc=size=32x24:rate=10", "-frames:v", std::to_string(frames)};
    args.insert(args.end(), codec.begin(), codec.end());
    args.push_back(path);
    mz::ChildProcess p(args, mz::ChildProcess::Pipe::FromChild);
    EXPECT_EQ(p.Finish(), 0) << name;
    return path;
}

class FrameSources : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!mz::VideoToolsAvailable()) GTEST_SKIP() << "ffmpeg is not installed";
    }
    mz::test::ScratchFolder folder_{"mz_frame_stages"};
};

TEST_F(FrameSources, AStillIsOnePictureForEveryFrame)
{
    const auto source = mz::OpenFrameSource("");
    const SourcePicture first = source->Read(0);
    ASSERT_TRUE(first);
    EXPECT_FALSE(source->Facts().clip);
    EXPECT_EQ(source->Facts().depth, 32);  // the test picture is drawn in float
    for (long frame : {5L, 0L, 1000L}) EXPECT_EQ(source->Read(frame), first) << frame;
}

// Every order of reads gives the frames a read from the start gives, for containers whose seeks
// land differently (key frames every 12 frames in H.264 with B-frames; every frame in FFV1);
// reads behind and far ahead start the clip again near the frame.
TEST_F(FrameSources, AClipGivesTheSameFramesInAnyOrder)
{
    constexpr int kFrames = 120;  // more than the read-ahead, so that a jump starts the clip again
    static_assert(kFrames > mz::kClipReadAhead + 10);
    const std::vector<std::vector<std::string>> codecs = {
        {"-c:v", "libx264", "-g", "12", "-bf", "2", "-pix_fmt", "yuv420p"},
        {"-c:v", "ffv1"},
    };
    const char* names[] = {"clip.mp4", "clip.mkv"};
    for (size_t k = 0; k < codecs.size(); ++k) {
        const std::string clip = MakeClip(folder_, names[k], kFrames, codecs[k]);
        std::vector<Image> in_order;
        {
            const auto source = mz::OpenFrameSource(clip);
            EXPECT_TRUE(source->Facts().clip);
            EXPECT_EQ(source->Facts().frames, kFrames) << clip;
            for (long f = 0;; ++f) {
                const SourcePicture p = source->Read(f);
                if (!p) break;
                in_order.push_back(*p);
            }
            EXPECT_EQ(source->FramesFound(), kFrames) << clip;
        }
        ASSERT_EQ(in_order.size(), size_t(kFrames)) << clip;
        const auto source = mz::OpenFrameSource(clip);
        // Ahead by a little, the same again, back, far ahead, back to the start, the last.
        for (long f : {3L, 4L, 4L, 9L, 2L, 100L, 61L, 13L, 0L, 119L, 118L}) {
            const SourcePicture p = source->Read(f);
            ASSERT_TRUE(p) << clip << " frame " << f;
            EXPECT_EQ(p->rgba, in_order[size_t(f)].rgba) << clip << " frame " << f;
        }
        EXPECT_EQ(source->Read(kFrames), nullptr) << clip;
        EXPECT_EQ(source->Read(kFrames + 500), nullptr) << clip;
        EXPECT_EQ(source->Read(7)->rgba, in_order[7].rgba) << clip << ": after the end";
    }
}

// Pictures still held are not reused for later frames, however many are read meanwhile.
TEST_F(FrameSources, AHeldPictureStaysAsItWas)
{
    const std::string clip = MakeClip(folder_, "clip.mkv", 30, {"-c:v", "ffv1"});
    const auto source = mz::OpenFrameSource(clip);
    const SourcePicture held = source->Read(2);
    ASSERT_TRUE(held);
    const Image copy = *held;
    for (long f = 3; f < 30; ++f) {
        const SourcePicture p = source->Read(f);
        ASSERT_TRUE(p);
        EXPECT_NE(p.get(), held.get());
    }
    EXPECT_EQ(held->rgba, copy.rgba);
}

}  // namespace
