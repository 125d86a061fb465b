// The preview's frames around the play head, on a clip made up in memory: the right picture for
// every frame in any order, the window read ahead and behind and nothing else kept, read errors
// for the caller who asked, and the window's size from the memory budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "standalone/preview/PlayheadCache.h"

namespace {

// What every reader of one made-up clip shares: which frames fail, and how often.
struct ClipScript {
    std::mutex lock;
    std::set<long> failing;       // fail every time
    std::set<long> failing_once;  // fail the next time only
    // Each source keeps this many frames before the last one it read decoded (DecodedFrom), as
    // a decoder does after a jump; 0: none.
    long kept = 0;
    std::map<int, std::vector<long>> reads;  // by source, in the order opened: what each read
    int sources = 0;
};

// A clip of `frames` frames whose picture n has n in its first sample; its facts claim any size.
class MadeUpClip final : public mz::FrameSource {
public:
    MadeUpClip(std::shared_ptr<ClipScript> script, long frames, int width = 4, int height = 2, int pixel_bytes = 16)
        : script_(std::move(script)), frames_(frames)
    {
        facts_.picture_pixel_bytes = pixel_bytes;
        {
            std::lock_guard guard(script_->lock);
            id_ = script_->sources++;
        }
        facts_.width = width;
        facts_.height = height;
        facts_.clip = true;
        facts_.fps = 25;
        facts_.frames = frames;
    }
    const mz::FrameSourceFacts& Facts() const override { return facts_; }
    double DecodeSeconds() const override { return 0; }
    mz::SourcePicture Read(long frame) override
    {
        {
            std::lock_guard guard(script_->lock);
            if (script_->failing.count(frame) || script_->failing_once.erase(frame))
                throw std::runtime_error("frame " + std::to_string(frame) + " is damaged");
            script_->reads[id_].push_back(frame);
            // A frame it holds is given without moving; any other is decoded, the furthest now.
            if (!(frame <= furthest_ && frame >= furthest_ - script_->kept)) furthest_ = frame;
        }
        if (frame >= frames_) return nullptr;
        auto picture = std::make_shared<mz::Image>(mz::MakeImage(4, 2));
        picture->rgba[0] = float(frame);
        return picture;
    }

    long DecodedFrom() const override
    {
        std::lock_guard guard(script_->lock);
        return script_->kept > 0 && furthest_ >= 0 ? std::max(0L, furthest_ - script_->kept) : -1;
    }

private:
    std::shared_ptr<ClipScript> script_;
    int id_ = 0;
    long furthest_ = -1;  // the last frame it decoded
    long frames_;
    mz::FrameSourceFacts facts_;
};

constexpr size_t kFrameBytes = 4 * 2 * 4 * sizeof(float);

// The script is set before the readers start.
std::shared_ptr<ClipScript> Script(std::set<long> failing = {}, std::set<long> failing_once = {})
{
    auto script = std::make_shared<ClipScript>();
    script->failing = std::move(failing);
    script->failing_once = std::move(failing_once);
    return script;
}

struct Clip {
    explicit Clip(long frames, std::shared_ptr<ClipScript> script = Script(), size_t budget = kFrameBytes * 9)
        : script(std::move(script)),
          cache(std::make_unique<MadeUpClip>(this->script, frames),
                [s = this->script, frames] { return std::make_unique<MadeUpClip>(s, frames); }, budget)
    {
    }
    long Shown(long frame)
    {
        const mz::SourcePicture p = cache.Frame(frame);
        return p ? long(p->rgba[0]) : -1;
    }
    std::shared_ptr<ClipScript> script;
    mz::PlayheadCache cache;
};

TEST(PlayheadCache, EveryFrameComesRightInAnyOrderAndNothingPastTheEnd)
{
    Clip clip(50);
    for (long frame : {5L, 6L, 3L, 40L, 39L, 0L, 49L, 49L, 1L}) EXPECT_EQ(clip.Shown(frame), frame);
    EXPECT_EQ(clip.Shown(50), -1);
    EXPECT_EQ(clip.cache.FramesFound(), 50);
    EXPECT_EQ(clip.Shown(70), -1);
    EXPECT_EQ(clip.Shown(48), 48);

    // Callers on several threads at once each get their own frame.
    std::vector<std::thread> callers;
    std::vector<long> shown(8, -2);
    for (size_t i = 0; i < shown.size(); ++i)
        callers.emplace_back([&, i] { shown[i] = clip.Shown(long(i) * 6); });
    for (std::thread& t : callers) t.join();
    for (size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i], long(i) * 6);
}

TEST(PlayheadCache, TheWindowAroundTheHeadIsReadBeforeItIsAskedForAndNothingElseIsKept)
{
    Clip clip(100);
    ASSERT_EQ(clip.cache.Ahead(), 5);
    ASSERT_EQ(clip.cache.Behind(), 3);
    const auto expect_window = [&](long head) {
        clip.cache.WaitSettled();
        for (long f = 0; f < 100; ++f)
            EXPECT_EQ(clip.cache.Holds(f), f >= head - 3 && f <= head + 5) << "frame " << f << " around " << head;
    };
    for (long head : {20L, 21L, 80L, 0L, 99L}) {
        EXPECT_EQ(clip.Shown(head), head);
        // After a jump the frame before comes with the one asked for.
        if (head > 0) {
            EXPECT_TRUE(clip.cache.Holds(head - 1)) << "frame " << head - 1;
        }
        expect_window(head);
    }
    // Playing on past the end keeps the frames behind and finds where it is.
    EXPECT_EQ(clip.Shown(100), -1);
    clip.cache.WaitSettled();
    EXPECT_TRUE(clip.cache.Holds(97));
    EXPECT_EQ(clip.cache.FramesFound(), 100);
}

// After a jump the frames behind the head come from what the reader ahead passed on its way,
// not from a second decoder going the same way; where it kept none, the reader behind reads them.
TEST(PlayheadCache, FramesPassedOnTheWayToAJumpAreNotDecodedAgain)
{
    for (long kept : {0L, 5L, 1L}) {
        SCOPED_TRACE("frames kept: " + std::to_string(kept));
        auto script = Script();
        script->kept = kept;
        Clip clip(100, script);
        ASSERT_EQ(clip.cache.Behind(), 3);
        EXPECT_EQ(clip.Shown(60), 60);
        clip.cache.WaitSettled();
        for (long f = 57; f <= 65; ++f) EXPECT_TRUE(clip.cache.Holds(f)) << f;
        std::lock_guard guard(script->lock);
        // The reader ahead is the first source; it read 60 and 59 (the frame before comes along).
        const std::vector<long>& behind = script->reads[1];
        for (long f = 57; f <= 58; ++f) {
            const bool by_behind = std::count(behind.begin(), behind.end(), f) > 0;
            EXPECT_EQ(by_behind, f < 60 - kept) << "frame " << f;
        }
    }
}

TEST(PlayheadCache, AReadErrorReachesOnlyTheCallerWhoAskedAndIsTriedAgain)
{
    Clip clip(100, Script({22}, {7}));
    EXPECT_THROW(clip.cache.Frame(7), std::runtime_error);
    EXPECT_EQ(clip.Shown(7), 7);  // asked again, read again

    // A frame ahead that cannot be read stops the reading ahead there, quietly.
    EXPECT_EQ(clip.Shown(20), 20);
    clip.cache.WaitSettled();
    EXPECT_TRUE(clip.cache.Holds(21));
    EXPECT_FALSE(clip.cache.Holds(22));
    EXPECT_FALSE(clip.cache.Holds(23));
    EXPECT_THROW(clip.cache.Frame(22), std::runtime_error);
    EXPECT_EQ(clip.Shown(23), 23);
}

TEST(PlayheadCache, TheHeadIsReadEvenWhenTheReadsOnBothSidesOfItFail)
{
    // One frame on each side. After frame 5 the reader behind has read frame 4 and would read on
    // to 12; frames 11 and 13, on either side of it, cannot be read.
    Clip clip(100, Script({11, 13}), 1);
    EXPECT_EQ(clip.Shown(5), 5);
    clip.cache.WaitSettled();
    ASSERT_TRUE(clip.cache.Holds(4));
    EXPECT_EQ(clip.Shown(12), 12);
    clip.cache.WaitSettled();
    EXPECT_FALSE(clip.cache.Holds(11));
    EXPECT_FALSE(clip.cache.Holds(13));
}

TEST(PlayheadCache, TheWindowHoldsWhatTheBudgetAllows)
{
    struct Case {
        int width, height;
        size_t budget;
        long ahead, behind;
        int pixel_bytes = 16;  // of the source's pictures
    };
    const Case cases[] = {
        {4, 2, 1, 1, 1},                     // at least the head and one frame on each side
        {4, 2, kFrameBytes * 9, 5, 3},
        {4, 2, kFrameBytes * 9 - 1, 4, 3},
        {1920, 1080, mz::kPlayheadBudget, 10, 5},  // float RGBA 1080p: 16 frames in 512 MiB
        {3840, 2160, mz::kPlayheadBudget, 2, 1},
        {1920, 1080, mz::kPlayheadBudget, 42, 21, 4},  // in the 8-bit layer layout: 64 frames
        {3840, 2160, mz::kPlayheadBudget, 4, 3, 8},    // in the 16-bit one: 8 frames
    };
    for (const Case& c : cases) {
        const auto script = Script();
        mz::PlayheadCache cache(std::make_unique<MadeUpClip>(script, 10, c.width, c.height, c.pixel_bytes),
                                [&] { return std::make_unique<MadeUpClip>(script, 10, c.width, c.height, c.pixel_bytes); },
                                c.budget);
        EXPECT_EQ(cache.Ahead(), c.ahead) << c.width << " x " << c.height << ", " << c.budget << " bytes";
        EXPECT_EQ(cache.Behind(), c.behind) << c.width << " x " << c.height << ", " << c.budget << " bytes";
    }
}

}  // namespace
