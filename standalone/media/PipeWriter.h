// Frames written into a child's pipe on a thread of their own, so that the next frame is made
// while the last one goes out.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace mz {

// One write at a time into `stream`, on the writer's thread. The stream is the writer's to write
// while it lives; the caller closes it only after the writer is destroyed.
class PipeWriter {
public:
    explicit PipeWriter(std::FILE* stream);
    ~PipeWriter();  // waits for the write under way
    PipeWriter(const PipeWriter&) = delete;
    PipeWriter& operator=(const PipeWriter&) = delete;

    // Waits for the write before to end, then starts writing `bytes`, whose buffer it swaps for
    // the one it wrote before (empty at first), for the caller to fill again. False, and nothing
    // started, once a write has failed (the reader is gone).
    bool Send(std::vector<unsigned char>& bytes);
    // Waits for the write under way; false once a write has failed.
    bool Drain();

private:
    void Run();

    std::FILE* stream_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<unsigned char> bytes_;  // being written while `busy_`
    bool busy_ = false;
    bool failed_ = false;
    bool stop_ = false;
    std::thread thread_;  // last: it starts once the rest is set up
};

}  // namespace mz
