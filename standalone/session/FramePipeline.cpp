// The three stages on their threads: bounded queues between them, the first failure stops all.
#include "standalone/session/FramePipeline.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "standalone/host/PipePacking.h"

namespace mz {

PackedPicture FrameRender::RenderPacked(long frame, const SourcePicture& layer, int bits, PackedPicture storage)
{
    return PackPicture(Render(frame, layer, Image()), bits, std::move(storage));
}

FrameRender::Output FrameRender::RenderWorld(long frame, const SourcePicture& layer, int, Image storage)
{
    return {nullptr, Render(frame, layer, std::move(storage))};
}

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// What all stages see: whether to stop, and the first failure.
class JobState {
public:
    explicit JobState(const std::atomic<bool>* interrupted) : interrupted_(interrupted) {}

    bool Stopping() const { return stopped_.load() || (interrupted_ && interrupted_->load()); }
    // The first failure is the one reported. `stop` false lets the later stages finish the
    // frames they were given (the source failed: those before its frame are whole).
    void Fail(long frame, std::exception_ptr error, bool stop = true)
    {
        {
            std::lock_guard guard(lock_);
            if (!failure_) {
                failure_ = std::move(error);
                frame_ = frame;
            }
        }
        if (stop) stopped_ = true;
    }
    void Stop() { stopped_ = true; }
    // Rethrows the first failure as a PipelineError.
    void Rethrow() const
    {
        std::lock_guard guard(lock_);
        if (!failure_) return;
        std::string what = "unknown failure";
        try {
            std::rethrow_exception(failure_);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        throw PipelineError(frame_, failure_, what);
    }

private:
    const std::atomic<bool>* interrupted_;
    std::atomic<bool> stopped_{false};
    mutable std::mutex lock_;
    std::exception_ptr failure_;
    long frame_ = -1;
};

// A queue of at most `capacity` items from one stage to the next. Waits look at the job's state
// every few milliseconds as well: an interrupt comes as a flag, without a notification.
template <class T>
class StageQueue {
public:
    StageQueue(size_t capacity, const JobState& job) : capacity_(capacity), job_(job) {}

    // False when the job stops before there is room.
    bool Push(T item)
    {
        std::unique_lock lock(lock_);
        while (items_.size() >= capacity_) {
            if (job_.Stopping()) return false;
            changed_.wait_for(lock, kLook);
        }
        items_.push_back(std::move(item));
        changed_.notify_all();
        return true;
    }
    // The next item; none once the producer is done and the queue empty, or the job stops.
    std::optional<T> Pop()
    {
        std::unique_lock lock(lock_);
        while (items_.empty()) {
            if (done_ || job_.Stopping()) return std::nullopt;
            changed_.wait_for(lock, kLook);
        }
        if (job_.Stopping()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        changed_.notify_all();
        return item;
    }
    void Done()
    {
        std::lock_guard guard(lock_);
        done_ = true;
        changed_.notify_all();
    }
    void Wake()
    {
        std::lock_guard guard(lock_);
        changed_.notify_all();
    }

private:
    static constexpr std::chrono::milliseconds kLook{20};
    const size_t capacity_;
    const JobState& job_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<T> items_;
    bool done_ = false;
};

struct Decoded {
    long frame;
    SourcePicture picture;
};

// A rendered frame: a picture, packed samples or the output world, as the sink takes it.
struct Rendered {
    long frame;
    Image picture;
    PackedPicture packed;
    std::shared_ptr<const HostWorld> world;
};

// Output pictures the sink is done with, for the render to fill again.
template <class Picture>
class Spares {
public:
    void Give(Picture picture)
    {
        std::lock_guard guard(lock_);
        if (spare_.size() < 4) spare_.push_back(std::move(picture));
    }
    Picture Take()
    {
        std::lock_guard guard(lock_);
        if (spare_.empty()) return Picture();
        Picture picture = std::move(spare_.back());
        spare_.pop_back();
        return picture;
    }

private:
    std::mutex lock_;
    std::vector<Picture> spare_;
};

std::string PastTheEnd(const FrameSource& source, long frame)
{
    return FramePastTheEnd(source.Facts(), source.FramesFound(), frame);
}

}  // namespace

PipelineTimes RunPipeline(FrameSource& source, FrameRender& render, FrameSink& sink, const PipelineOptions& options)
{
    JobState job(options.interrupted);
    const size_t capacity = size_t(options.queue > 0 ? options.queue : 1);
    StageQueue<Decoded> decoded(capacity, job);
    StageQueue<Rendered> rendered(capacity, job);
    Spares<Image> spares;
    Spares<PackedPicture> packed_spares;
    const int world_depth = sink.WorldDepth();
    const int packed_bits = world_depth ? 0 : sink.PackedBits();
    PipelineTimes times;

    std::thread decoder([&] {
        long frame = options.first;
        try {
            for (; (options.to_the_end || frame <= options.last) && !job.Stopping(); ++frame) {
                const Clock::time_point start = Clock::now();
                SourcePicture picture = source.Read(frame);
                times.decode += Since(start);
                if (!picture) {
                    if (options.to_the_end && frame > options.first) break;
                    throw std::runtime_error(PastTheEnd(source, frame));
                }
                if (!decoded.Push({frame, std::move(picture)})) break;
            }
            source.Close();
        } catch (...) {
            job.Fail(frame, std::current_exception(), false);
        }
        decoded.Done();
    });

    std::thread encoder([&] {
        long frame = -1;
        try {
            while (std::optional<Rendered> item = rendered.Pop()) {
                frame = item->frame;
                const Clock::time_point start = Clock::now();
                if (packed_bits) sink.WritePacked(item->frame, item->packed);
                else if (item->world) sink.WriteWorld(item->frame, *item->world);
                else sink.Write(item->frame, item->picture);
                times.encode += Since(start);
                ++times.frames;
                if (packed_bits) packed_spares.Give(std::move(item->packed));
                else if (item->world) item->world.reset();  // back to the render for a later frame
                else spares.Give(std::move(item->picture));
                if (options.progress) options.progress(times.frames);
            }
        } catch (...) {
            job.Fail(frame, std::current_exception());
        }
    });

    long frame = options.first;
    try {
        while (std::optional<Decoded> item = decoded.Pop()) {
            frame = item->frame;
            const Clock::time_point start = Clock::now();
            Rendered out{item->frame, Image(), PackedPicture(), nullptr};
            if (packed_bits) {
                out.packed = render.RenderPacked(item->frame, item->picture, packed_bits, packed_spares.Take());
            } else if (world_depth) {
                FrameRender::Output output = render.RenderWorld(item->frame, item->picture, world_depth, spares.Take());
                out.world = std::move(output.world);
                out.picture = std::move(output.picture);
            } else {
                out.picture = render.Render(item->frame, item->picture, spares.Take());
            }
            times.render += Since(start);
            item->picture.reset();  // the source may reuse it
            if (!rendered.Push(std::move(out))) break;
        }
    } catch (...) {
        job.Fail(frame, std::current_exception());
    }
    rendered.Done();
    if (job.Stopping()) {
        job.Stop();
        decoded.Wake();
        rendered.Wake();
    }
    decoder.join();
    encoder.join();
    job.Rethrow();
    return times;
}

}  // namespace mz
