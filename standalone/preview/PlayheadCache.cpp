// The preview's frames around the play head: one lock over what is held and asked for, two
// reader threads that each take the most urgent frame of their side, read it unlocked, and
// store it if it is still wanted.
#include "standalone/preview/PlayheadCache.h"

#include <algorithm>

namespace mz {

PlayheadCache::PlayheadCache(std::unique_ptr<FrameSource> first, Open open, std::size_t budget) : open_(std::move(open))
{
    const FrameSourceFacts& facts = first->Facts();
    const std::size_t frame_bytes =
        std::max<std::size_t>(1, std::size_t(facts.width) * std::size_t(facts.height) * std::size_t(std::max(facts.picture_pixel_bytes, 1)));
    const long frames = std::max(3L, long(budget / frame_bytes));
    // Most of the window ahead, where playing goes; the rest behind, for stepping back.
    ahead_ = std::max(1L, (frames - 1) * 2 / 3);
    behind_ = std::max(1L, frames - 1 - ahead_);
    readers_[kAhead].source = std::move(first);
    threads_[kAhead] = std::thread([this] { Run(kAhead); });
    threads_[kBehind] = std::thread([this] { Run(kBehind); });
}

PlayheadCache::~PlayheadCache()
{
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_) t.join();
}

SourcePicture PlayheadCache::Frame(long frame)
{
    std::unique_lock guard(lock_);
    if (asked_[frame]++ == 0) failures_.erase(frame);  // a new attempt at a frame that failed before
    if (head_ != frame) {
        head_ = frame;
        LetGoOutsideWindow();
    }
    changed_.notify_all();
    changed_.wait(guard, [&] { return stopping_ || !Pending(frame) || failures_.count(frame); });
    SourcePicture picture;
    std::exception_ptr failure;
    if (const auto held = held_.find(frame); held != held_.end()) picture = held->second;
    else if (const auto failed = failures_.find(frame); failed != failures_.end()) failure = failed->second;
    if (--asked_[frame] == 0) {
        asked_.erase(frame);
        if (frame != head_) failures_.erase(frame);
    }
    if (failure) std::rethrow_exception(failure);
    return picture;
}

long PlayheadCache::FramesFound() const
{
    std::lock_guard guard(lock_);
    return end_;
}

bool PlayheadCache::Holds(long frame) const
{
    std::lock_guard guard(lock_);
    return held_.count(frame) != 0;
}

void PlayheadCache::WaitSettled() const
{
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] {
        return stopping_ || (NextJob(kAhead) < 0 && NextJob(kBehind) < 0 && !readers_[kAhead].busy &&
                             !readers_[kBehind].busy);
    });
}

bool PlayheadCache::Pending(long frame) const
{
    return frame >= 0 && !held_.count(frame) && !failures_.count(frame) && (end_ < 0 || frame < end_);
}

bool PlayheadCache::Wanted(long frame) const
{
    return (frame >= head_ - behind_ && frame <= head_ + ahead_) || asked_.count(frame);
}

bool PlayheadCache::BehindReadsOnTo(long frame) const
{
    const Reader& behind = readers_[kBehind];
    return behind.given_up_at != head_ && behind.next >= 0 && behind.next <= frame &&
           frame <= behind.next + kClipReadAhead;
}

bool PlayheadCache::AheadKeeps(long frame) const
{
    const Reader& ahead = readers_[kAhead];
    return ahead.kept_from >= 0 && frame >= ahead.kept_from && frame <= ahead.last_read;
}

long PlayheadCache::NextJob(Side side) const
{
    const Reader& reader = readers_[side];
    if (reader.busy) return -1;
    // A read that failed stops only the reading around the head (given_up_at); the head and
    // frames callers wait for are always read.
    if (side == kAhead) {
        // The head first (unless the reader behind is on its way to it: it is not started
        // again), and the frame before it just before, at the cost of one more picture, so that
        // after a jump one frame back is there at once; a source that keeps the frames it passes
        // gives that one after the head instead, without decoding. Then frames other callers
        // wait for, then on from the head.
        if (Pending(head_) && !BehindReadsOnTo(head_)) {
            const bool before_first = head_ > 0 && Pending(head_ - 1) && reader.given_up_at != head_ && reader.kept_from < 0;
            return before_first ? head_ - 1 : head_;
        }
        for (const auto& [frame, callers] : asked_)
            if (frame != head_ && Pending(frame)) return frame;
        if (reader.given_up_at == head_) return -1;
        // What it passed on its way to the head, nearest first, while that is held (it goes at
        // the next seek).
        for (long f = head_ - 1; f >= std::max(head_ - behind_, 0L); --f)
            if (Pending(f) && AheadKeeps(f)) return f;
        for (long f = head_ + 1; f <= head_ + ahead_; ++f)
            if (Pending(f)) return f;
        return -1;
    }
    // The reader behind reads in order from the far end of the window. The head's own read
    // comes first: from the reader ahead, unless this one is on its way to it, and then the
    // frames before it on the way are read too.
    const long from = std::max(0L, head_ - behind_);
    if (Pending(head_)) {
        if (!BehindReadsOnTo(head_)) return -1;
        for (long f = std::max(from, reader.next); f <= head_; ++f)
            if (Pending(f)) return f;
    }
    if (reader.given_up_at == head_) return -1;
    for (long f = from; f < head_; ++f)
        if (Pending(f) && !AheadKeeps(f)) return f;
    return -1;
}

void PlayheadCache::LetGoOutsideWindow()
{
    for (auto it = held_.begin(); it != held_.end();) it = Wanted(it->first) ? std::next(it) : held_.erase(it);
    for (auto it = failures_.begin(); it != failures_.end();)
        it = it->first == head_ || asked_.count(it->first) ? std::next(it) : failures_.erase(it);
}

void PlayheadCache::Run(Side side)
{
    Reader& reader = readers_[side];
    std::unique_lock guard(lock_);
    for (;;) {
        changed_.wait(guard, [&] { return stopping_ || NextJob(side) >= 0; });
        if (stopping_) return;
        const long frame = NextJob(side);
        const long head = head_;
        reader.busy = true;
        reader.next = frame + 1;
        guard.unlock();
        SourcePicture picture;
        std::exception_ptr failure;
        long kept_from = -1;
        try {
            if (!reader.source) reader.source = open_();
            picture = reader.source->Read(frame);
            kept_from = reader.source->DecodedFrom();
        } catch (...) {
            failure = std::current_exception();
        }
        guard.lock();
        reader.busy = false;
        reader.kept_from = kept_from;
        reader.last_read = frame;
        if (failure) {
            reader.next = -1;
            // The head and frames waited for report it; a read around them just stops there.
            if (frame == head_ || asked_.count(frame)) failures_[frame] = failure;
            else reader.given_up_at = head;
        } else if (!picture) {
            reader.next = -1;
            if (end_ < 0 || frame < end_) end_ = frame;
        } else if (Wanted(frame)) {
            held_[frame] = std::move(picture);
        }
        changed_.notify_all();
    }
}

}  // namespace mz
