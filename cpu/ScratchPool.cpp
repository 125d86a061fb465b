// Float buffers for the CPU renderer, a few kept between frames.
#include "cpu/ScratchPool.h"

#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

namespace mz::cpu {
namespace {

class ScratchPool {
public:
    static ScratchPool& Get()
    {
        static ScratchPool* const pool = new ScratchPool;  // never destroyed, like the workers
        return *pool;
    }

    float* Take(size_t count)
    {
        {
            std::lock_guard<std::mutex> held(lock_);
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
                ::operator delete[](p, std::align_val_t(64));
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
        if (kept_.size() < kMaxKept && kept_bytes_ + count * sizeof(float) <= kMaxKeptBytes) {
            kept_.push_back({p, count});
            kept_bytes_ += count * sizeof(float);
            return;
        }
        held.unlock();
        ::operator delete[](p, std::align_val_t(64));
    }

private:
    static constexpr size_t kMaxKept = 4;
    static constexpr size_t kMaxKeptBytes = size_t(256) << 20;
    struct Kept {
        float* data;
        size_t count;
    };
    std::mutex lock_;
    std::vector<Kept> kept_;
    size_t kept_bytes_ = 0;
    std::unordered_map<float*, size_t> counts_;  // the true size of each buffer handed out
};

}  // namespace

float* TakeScratch(size_t count) { return ScratchPool::Get().Take(count); }
void GiveScratch(float* p) { ScratchPool::Get().Give(p); }

}  // namespace mz::cpu
