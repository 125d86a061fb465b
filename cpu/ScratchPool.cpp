// The scratch buffers kept between CPU frames, so that the next frame of the same size reuses
// pages already mapped instead of faulting in new ones, and given back when idle.
#include "cpu/ScratchPool.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/MonotonicClock.h"

namespace mz::cpu {
namespace {

struct Kept {
    float* data;
    size_t count;
};

void Free(float* p) { ::operator delete[](p, std::align_val_t(64)); }

void FreeAll(std::vector<Kept>& buffers)
{
    for (const Kept& k : buffers) Free(k.data);
    buffers.clear();
}

class Pool {
public:
    static Pool& Get()
    {
        static Pool* const pool = new Pool;  // never destroyed, like the workers
        return *pool;
    }

    float* Take(size_t count)
    {
        {
            std::lock_guard<std::mutex> held(lock_);
            last_use_ = MonotonicNanoseconds();
            size_t best = kept_.size();
            for (size_t k = 0; k < kept_.size(); ++k)
                if (kept_[k].count >= count && kept_[k].count <= 2 * count &&
                    (best == kept_.size() || kept_[k].count < kept_[best].count))
                    best = k;
            if (best < kept_.size()) {
                const Kept k = kept_[best];
                counts_[k.data] = k.count;  // first, so that a throw leaves the buffer kept
                kept_bytes_ -= k.count * sizeof(float);
                kept_.erase(kept_.begin() + std::ptrdiff_t(best));
                return k.data;
            }
        }
        if (count == 0 || count > SIZE_MAX / sizeof(float)) return nullptr;
        float* p = static_cast<float*>(::operator new[](count * sizeof(float), std::align_val_t(64), std::nothrow));
        if (p) {
            std::lock_guard<std::mutex> held(lock_);
            try {
                counts_[p] = count;
            } catch (...) {  // out of memory for the bookkeeping: the buffer must not be lost
                Free(p);
                throw;
            }
        }
        return p;
    }

    void Give(float* p)
    {
        if (!p) return;
        std::unique_lock<std::mutex> held(lock_);
        const size_t count = counts_[p];
        counts_.erase(p);
        last_use_ = MonotonicNanoseconds();
        if (!stopping_ && kept_.size() < kScratchMaxKept &&
            kept_bytes_ + count * sizeof(float) <= kScratchMaxKeptBytes) {
            kept_.push_back({p, count});
            kept_bytes_ += count * sizeof(float);
            if (!reaper_running_) {
                // The last idle thread has left its loop, or there never was one.
                if (reaper_.joinable()) reaper_.join();
                reaper_running_ = true;
                try {
                    reaper_ = std::thread(&Pool::Reap, this);
                } catch (...) {  // no thread: nothing kept that no one would free
                    reaper_running_ = false;
                    kept_.pop_back();
                    kept_bytes_ -= count * sizeof(float);
                    held.unlock();
                    Free(p);
                }
            }
            return;
        }
        held.unlock();
        Free(p);
    }

    void ReleaseAll()
    {
        std::unique_lock<std::mutex> held(lock_);
        stopping_ = true;
        wake_.notify_all();
        std::thread reaper = std::move(reaper_);
        held.unlock();
        if (reaper.joinable()) reaper.join();
        held.lock();
        std::vector<Kept> freed = std::move(kept_);
        kept_.clear();
        kept_bytes_ = 0;
        stopping_ = false;
        held.unlock();
        FreeAll(freed);
    }

    void ReleaseIdle()
    {
        std::unique_lock<std::mutex> held(lock_);
        std::vector<Kept> freed = TakeIdleLocked();
        held.unlock();
        FreeAll(freed);
    }

    size_t KeptBytes()
    {
        std::lock_guard<std::mutex> held(lock_);
        return kept_bytes_;
    }

    void SetIdle(int64_t nanoseconds)
    {
        std::lock_guard<std::mutex> held(lock_);
        idle_ = nanoseconds;
        wake_.notify_all();
    }

private:
    // The kept buffers, when none was taken or given for the idle time; else nothing.
    std::vector<Kept> TakeIdleLocked()
    {
        if (MonotonicNanoseconds() - last_use_ < idle_) return {};
        std::vector<Kept> idle = std::move(kept_);
        kept_.clear();
        kept_bytes_ = 0;
        return idle;
    }

    // Sleeps until the kept buffers have been idle long enough, frees them and leaves; a
    // buffer kept later starts another.
    void Reap()
    {
        std::unique_lock<std::mutex> held(lock_);
        while (!stopping_ && !kept_.empty()) {
            const int64_t left = last_use_ + idle_ - MonotonicNanoseconds();
            if (left > 0) {
                wake_.wait_for(held, std::chrono::nanoseconds(left));
                continue;
            }
            std::vector<Kept> idle = TakeIdleLocked();
            held.unlock();
            FreeAll(idle);
            held.lock();
        }
        reaper_running_ = false;
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::vector<Kept> kept_;
    size_t kept_bytes_ = 0;
    std::unordered_map<float*, size_t> counts_;  // the true size of each buffer handed out
    int64_t last_use_ = 0;
    int64_t idle_ = kScratchIdleNanoseconds;
    bool stopping_ = false;
    bool reaper_running_ = false;
    std::thread reaper_;
};

}  // namespace

float* TakeScratch(size_t count) { return Pool::Get().Take(count); }
void GiveScratch(float* p) { Pool::Get().Give(p); }
void ReleaseScratch() { Pool::Get().ReleaseAll(); }
void ReleaseIdleScratch() { Pool::Get().ReleaseIdle(); }
size_t KeptScratchBytes() { return Pool::Get().KeptBytes(); }
void SetScratchIdleTime(int64_t nanoseconds) { Pool::Get().SetIdle(nanoseconds); }

}  // namespace mz::cpu
