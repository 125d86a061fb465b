// A clip's decoded frames kept around the preview's play head, read ahead and behind it on
// threads of their own, so that playing, stepping and going one frame back find them decoded.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "standalone/session/FrameSource.h"

namespace mz {

// Frames held, by the bytes a clip's decoded pictures take: about fifteen 1080p frames.
inline constexpr std::size_t kPlayheadBudget = std::size_t(512) << 20;

// Frame asks for one frame, which becomes the play head. The frames from `Behind()` before it to
// `Ahead()` after it are read in the background (by a source reading on from the head and one
// filling in behind it, each with its own decoder) and kept; frames outside that window are let
// go. A frame not held yet is read by the source ahead before anything else, with the frame
// before it, starting again near them (at the key frame before) when they are behind it or far
// ahead. Frames behind the head that the source ahead still holds decoded (those it passed on
// its way to a jump's target) are read by it, so that no second decoder goes the same way.
class PlayheadCache {
public:
    using Open = std::function<std::unique_ptr<FrameSource>()>;

    // `first` is the clip opened already; `open` opens it again for the reader behind the head.
    // The window holds as many frames as `budget` bytes of decoded pictures, at least three.
    PlayheadCache(std::unique_ptr<FrameSource> first, Open open, std::size_t budget = kPlayheadBudget);
    // Stops both readers once the frames they are decoding are done.
    ~PlayheadCache();
    PlayheadCache(const PlayheadCache&) = delete;
    PlayheadCache& operator=(const PlayheadCache&) = delete;

    // The picture of `frame`, which becomes the play head; null past the clip's end. Rethrows
    // the error reading that frame raised. Several threads may ask at once; the last one sets
    // the head.
    SourcePicture Frame(long frame);

    long Ahead() const { return ahead_; }
    long Behind() const { return behind_; }
    // The clip's frame count once a read found its end; -1 before that.
    long FramesFound() const;
    // Whether `frame` is decoded and held now (for tests).
    bool Holds(long frame) const;
    // Blocks until both readers have nothing left to read for the current head (for tests and
    // benchmarks that want the window filled).
    void WaitSettled() const;

private:
    enum Side { kAhead = 0, kBehind = 1 };
    struct Reader {
        std::unique_ptr<FrameSource> source;
        bool busy = false;
        long next = -1;  // the frame its source reads next without starting again; -1 unknown
        long given_up_at = -1;  // a read around this head failed: no more until the head moves
        // Frames kept_from .. last_read its source gives without decoding (DecodedFrom); -1: none.
        long kept_from = -1;
        long last_read = -1;
    };

    void Run(Side side);
    long NextJob(Side side) const;  // under lock_; -1: nothing to read
    bool Pending(long frame) const;  // under lock_: to be read, not held, failed or past the end
    bool Wanted(long frame) const;   // under lock_: in the window or waited for
    // Under lock_: whether the reader behind reads on to `frame` (it is on its way there, as
    // after a seek, when the frames just before the head are read by it).
    bool BehindReadsOnTo(long frame) const;
    // Under lock_: whether the source ahead gives `frame` without decoding.
    bool AheadKeeps(long frame) const;
    void LetGoOutsideWindow();

    Open open_;
    long ahead_ = 1;
    long behind_ = 1;

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::map<long, SourcePicture> held_;
    std::map<long, int> asked_;  // frames callers wait for, with how many callers
    std::map<long, std::exception_ptr> failures_;  // why the head or an asked frame could not be read
    long head_ = 0;
    long end_ = -1;  // the first frame past the clip's end, once found
    bool stopping_ = false;
    Reader readers_[2];
    std::thread threads_[2];  // last: they use everything above
};

}  // namespace mz
