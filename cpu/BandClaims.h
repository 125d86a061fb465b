// Which thread shades which band of a frame whose bands reuse the rows the band above them read.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

namespace mz::cpu {

// The bands 0 .. count - 1 split into runs of consecutive bands, one run for each thread that
// shades at once. A thread works down its own run from the top, so that each band it takes
// follows the one before and finds most of its source rows already prepared; once its run is
// empty it takes bands from the bottom of the run with the most left, upwards, so that no
// thread idles while another still has bands to shade. Every band is taken exactly once.
class BandClaims {
public:
    BandClaims(int count, int runs)
        : runs_(std::clamp(runs, 1, std::max(count, 1))), ends_(new Ends[size_t(runs_)])
    {
        count = std::max(count, 0);
        for (int r = 0; r < runs_; ++r) {
            const uint64_t front = uint64_t(int64_t(count) * r / runs_);
            const uint64_t back = uint64_t(int64_t(count) * (r + 1) / runs_);
            ends_[size_t(r)].bits.store(front | back << 32, std::memory_order_relaxed);
        }
    }

    int Runs() const { return runs_; }

    // The top band left in run `run`, or -1 when the run is empty.
    int TakeFront(int run)
    {
        std::atomic<uint64_t>& bits = ends_[size_t(run)].bits;
        uint64_t e = bits.load(std::memory_order_relaxed);
        while (Front(e) < Back(e))
            if (bits.compare_exchange_weak(e, e + 1, std::memory_order_relaxed)) return int(Front(e));
        return -1;
    }

    // The bottom band left in run *run, or, once that one is empty, in the run with the most
    // bands left (then named in *run); -1 when no run has any. *run < 0 starts with the search.
    int TakeBack(int* run)
    {
        for (;;) {
            if (*run >= 0) {
                std::atomic<uint64_t>& bits = ends_[size_t(*run)].bits;
                uint64_t e = bits.load(std::memory_order_relaxed);
                while (Front(e) < Back(e))
                    if (bits.compare_exchange_weak(e, e - (uint64_t(1) << 32), std::memory_order_relaxed))
                        return int(Back(e) - 1);
            }
            int most = -1;
            uint64_t left = 0;
            for (int r = 0; r < runs_; ++r) {
                const uint64_t e = ends_[size_t(r)].bits.load(std::memory_order_relaxed);
                if (Back(e) > Front(e) && Back(e) - Front(e) > left) most = r, left = Back(e) - Front(e);
            }
            if (most < 0) return -1;
            *run = most;
        }
    }

private:
    static uint64_t Front(uint64_t e) { return e & 0xFFFFFFFFu; }
    static uint64_t Back(uint64_t e) { return e >> 32; }

    // One run's next band from the top (low half) and one past its last (high half), on a cache
    // line of its own: its owner and the thieves change them, and no other run's.
    struct alignas(64) Ends {
        std::atomic<uint64_t> bits{0};
    };

    int runs_;
    std::unique_ptr<Ends[]> ends_;
};

}  // namespace mz::cpu
