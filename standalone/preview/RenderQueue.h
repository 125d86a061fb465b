// One render at a time, newest request first: a request still waiting when a newer one
// arrives is dropped, never queued.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace mz {

// Runs jobs of type Job on one worker thread. At most one job runs and at most one waits; a
// waiting job that a newer one replaces ends at once as superseded, so a burst of requests (a
// slider being dragged) costs one render in progress and one pending, whatever its length.
template <typename Job, typename Result>
class RenderQueue {
public:
    using Work = std::function<Result(const Job&)>;

    struct Outcome {
        bool superseded = false;  // replaced by a newer request before it started
        Result result{};          // the work's result when not superseded
    };

    explicit RenderQueue(Work work) : work_(std::move(work)), worker_([this] { Loop(); }) {}

    // Stops the worker after the job in progress; waiting callers get superseded.
    ~RenderQueue()
    {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
            if (pending_) pending_->superseded = true, pending_->done = true, pending_.reset();
        }
        changed_.notify_all();
        worker_.join();
    }
    RenderQueue(const RenderQueue&) = delete;
    RenderQueue& operator=(const RenderQueue&) = delete;

    // Blocks until `job` has been run or replaced by a newer one; an exception of the work is
    // rethrown here.
    Outcome Submit(Job job)
    {
        auto slot = std::make_shared<Slot>();
        slot->job = std::move(job);
        std::unique_lock guard(lock_);
        if (stopping_) return Outcome{true, Result{}};
        if (pending_) {
            pending_->superseded = true;
            pending_->done = true;
        }
        pending_ = slot;
        ++submitted_;
        changed_.notify_all();
        changed_.wait(guard, [&] { return slot->done; });
        if (slot->error) std::rethrow_exception(slot->error);
        Outcome out;
        out.superseded = slot->superseded;
        if (!out.superseded) out.result = std::move(slot->result);
        return out;
    }

    // For tests: how many jobs were submitted, and whether one is waiting to start.
    long Submitted() const
    {
        std::lock_guard guard(lock_);
        return submitted_;
    }
    bool HasPending() const
    {
        std::lock_guard guard(lock_);
        return pending_ != nullptr;
    }

private:
    struct Slot {
        Job job;
        Result result{};
        bool done = false;
        bool superseded = false;
        std::exception_ptr error;
    };

    void Loop()
    {
        std::unique_lock guard(lock_);
        for (;;) {
            changed_.wait(guard, [&] { return stopping_ || pending_; });
            if (stopping_) return;
            std::shared_ptr<Slot> slot = std::move(pending_);
            pending_.reset();
            guard.unlock();
            Result result{};
            std::exception_ptr error;
            try {
                result = work_(slot->job);
            } catch (...) {
                error = std::current_exception();
            }
            guard.lock();
            slot->result = std::move(result);
            slot->error = error;
            slot->done = true;
            changed_.notify_all();
        }
    }

    Work work_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::shared_ptr<Slot> pending_;
    long submitted_ = 0;
    bool stopping_ = false;
    std::thread worker_;  // last: starts once everything above is ready
};

}  // namespace mz
