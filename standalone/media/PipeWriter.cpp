// The pipe writer's thread: it waits for a buffer, writes it whole, and says so.
#include "standalone/media/PipeWriter.h"

namespace mz {

PipeWriter::PipeWriter(std::FILE* stream) : stream_(stream), thread_(&PipeWriter::Run, this) {}

PipeWriter::~PipeWriter()
{
    {
        std::lock_guard guard(lock_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

bool PipeWriter::Send(std::vector<unsigned char>& bytes)
{
    std::unique_lock lock(lock_);
    changed_.wait(lock, [&] { return !busy_; });
    if (failed_) return false;
    bytes_.swap(bytes);
    busy_ = true;
    changed_.notify_all();
    return true;
}

bool PipeWriter::Drain()
{
    std::unique_lock lock(lock_);
    changed_.wait(lock, [&] { return !busy_; });
    return !failed_;
}

void PipeWriter::Run()
{
    std::unique_lock lock(lock_);
    for (;;) {
        changed_.wait(lock, [&] { return busy_ || stop_; });
        if (!busy_) return;  // stopped with nothing to write
        lock.unlock();
        // The whole frame in one call: the reader wakes as the pipe fills, not for every row.
        // A reader that has gone makes it fail (broken pipes are ignored, not fatal).
        const bool ok = std::fwrite(bytes_.data(), 1, bytes_.size(), stream_) == bytes_.size();
        lock.lock();
        if (!ok) failed_ = true;
        busy_ = false;
        changed_.notify_all();
    }
}

}  // namespace mz
