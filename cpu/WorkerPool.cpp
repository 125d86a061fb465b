// Process-wide worker pool: a queue of parallel loops shared by every calling thread.
#include "cpu/WorkerPool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "platform/Processors.h"

namespace mz {
namespace {

constexpr int kMaxThreads = 64;  // workers plus the calling thread

// A worker that finds the queue empty watches it this long before it sleeps while a frame is
// being rendered (a FrameInProgress is alive): a frame is several loops back to back (mip
// levels, bands), and a worker woken from sleep through the condition variable starts a loop's
// work about a fifth of a millisecond late on a virtual machine, which is a tenth of a
// wide-vector frame on every core; so it does while any loop runs (its last items may keep
// the others waiting for a while). Between frames (a host encoding, say) it watches only long
// enough for a next frame or loop that follows at once, then sleeps, so that it does not take
// processor time the host's other threads need.
constexpr auto kWatchBeforeSleep = std::chrono::microseconds(200);
constexpr auto kWatchBetweenFrames = std::chrono::microseconds(30);

// Watching spins on the processor without a system call: yielding in a loop costs the kernel's
// scheduler work for every turn.
inline void Pause(int times = 32)
{
#if defined(__x86_64__) || defined(__i386__)
    for (int k = 0; k < times; ++k) _mm_pause();
#else
    (void)times;
    std::this_thread::yield();
#endif
}

// Takes the pool lock, trying for a while before blocking on it. It is held only for a few
// instructions at a time, but every worker that sees a new loop takes it at once: a thread
// that blocks on it is woken only tens of microseconds after it is released on a virtual
// machine, and the workers that queue behind it so start the loop one wake-up after another.
void LockPool(std::unique_lock<std::mutex>& held)
{
    for (int k = 0; k < 500; ++k) {  // about 50 microseconds
        if (held.try_lock()) return;
        Pause(4);
    }
    held.lock();
}

// One parallel loop. Shared by the caller, the queue entry and every worker on it, because a
// worker may still hold it (finding nothing left to claim) after the caller has returned.
struct Job {
    Job(int n, const std::function<void(int)>& f) : body(f), count(n) {}

    const std::function<void(int)>& body;  // valid until ParallelFor returns
    const int32_t count;
    // 64 bits: every thread that leaves the loop overshoots by one claim, which must not wrap
    // into a valid index when count is close to the int32 limit.
    std::atomic<int64_t> next{0};
    std::atomic<int32_t> done{0};  // items finished, or skipped after a stop
    std::atomic<bool> abort{false};
    std::mutex lock;
    std::condition_variable completed;
    std::exception_ptr error;  // the first item's exception, under `lock`
};

struct WorkerPool {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::shared_ptr<Job>> queue;
    std::vector<std::thread> threads;
    // Loops queued so far, bumped under the lock: a watching worker sees a new loop by it
    // without taking the lock. Sleeping workers are counted so that a loop wakes only those.
    std::atomic<uint64_t> posted{0};
    std::atomic<bool> stopping_now{false};
    std::atomic<int> frames{0};   // FrameInProgress objects alive
    std::atomic<int> running{0};  // loops queued and not yet returned from
    int sleeping = 0;
    bool stop = false;
    bool started = false;
    // Shutdowns between setting stop and joining their threads. Stop is cleared only when the
    // last one finishes, so a second concurrent shutdown cannot send the first one's threads
    // back to sleep while it waits to join them.
    int stopping = 0;
};

// Never destroyed: worker threads may still be waiting on it when the process ends.
WorkerPool& Pool()
{
    static WorkerPool* const pool = new WorkerPool;
    return *pool;
}

void FinishItem(Job& job)
{
    if (job.done.fetch_add(1) + 1 == job.count) {
        std::lock_guard<std::mutex> held(job.lock);
        job.completed.notify_all();
    }
}

// Claims items until none is left. Only the caller passes its abort check; it is polled before
// every claim, and once it fires the remaining items are counted without being run. An item
// that throws, on whichever thread, stops the loop the same way; its exception is kept for the
// caller, before the item counts as finished so that the caller cannot miss it.
void WorkOn(Job& job, const AbortCheck* abort)
{
    for (;;) {
        if (abort && !job.abort.load() && (*abort)()) job.abort.exchange(true);
        const int64_t i = job.next.fetch_add(1);
        if (i >= job.count) return;
        if (!job.abort.load()) {
            try {
                job.body(int(i));
            } catch (...) {
                {
                    std::lock_guard<std::mutex> held(job.lock);
                    if (!job.error) job.error = std::current_exception();
                }
                job.abort.store(true);
            }
        }
        FinishItem(job);
    }
}

// Under the pool lock, with the queue empty: waits for a loop to be queued or the pool to
// stop, first by watching `posted` (yielding the processor to any other thread that wants it),
// then asleep.
void AwaitWork(WorkerPool& pool, std::unique_lock<std::mutex>& held)
{
    const uint64_t seen = pool.posted.load(std::memory_order_relaxed);
    held.unlock();
    const auto start = std::chrono::steady_clock::now();
    auto busy = start;  // when a frame was last seen in progress
    bool changed = false;
    for (;;) {
        if ((changed = pool.posted.load(std::memory_order_acquire) != seen || pool.stopping_now.load())) break;
        const auto now = std::chrono::steady_clock::now();
        if (pool.frames.load(std::memory_order_relaxed) > 0 || pool.running.load(std::memory_order_relaxed) > 0)
            busy = now;
        if (now - start >= kWatchBeforeSleep || now - busy >= kWatchBetweenFrames) break;
        Pause();
    }
    LockPool(held);
    if (changed) return;
    ++pool.sleeping;
    pool.wake.wait(held, [&] { return pool.stop || !pool.queue.empty(); });
    --pool.sleeping;
}

void WorkerMain(WorkerPool& pool)
{
    std::unique_lock<std::mutex> held(pool.lock);
    for (;;) {
        while (!pool.stop && pool.queue.empty()) AwaitWork(pool, held);
        if (pool.stop) return;
        std::shared_ptr<Job> job = pool.queue.front();
        if (job->next.load() >= job->count) {
            pool.queue.pop_front();
            held.unlock();
            job.reset();
            held.lock();
            continue;
        }
        held.unlock();
        WorkOn(*job, nullptr);
        job.reset();
        LockPool(held);
    }
}

// Under the pool lock. A thread that cannot be created is not retried: the pool runs with the
// ones it has, and with none every loop runs on its caller.
void StartThreads(WorkerPool& pool)
{
    if (pool.started) return;
    pool.started = true;
    const int workers = WorkerCountFor(ActiveProcessorCount());
    try {
        pool.threads.reserve(size_t(workers));
        for (int t = 0; t < workers; ++t) pool.threads.emplace_back(WorkerMain, std::ref(pool));
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
}

bool RunSerial(int count, const std::function<void(int)>& body, const AbortCheck& abort)
{
    for (int i = 0; i < count; ++i) {
        if (abort && abort()) return false;
        body(i);
    }
    return true;
}

}  // namespace

int WorkerCountFor(int processors)
{
    // On one processor a worker could only take turns with the caller on it.
    return std::clamp(processors, 1, kMaxThreads) - 1;
}

bool ParallelFor(int count, const std::function<void(int)>& body, const AbortCheck& abort)
{
    if (count <= 0) return true;
    if (count == 1) return RunSerial(count, body, abort);

    auto job = std::make_shared<Job>(count, body);
    WorkerPool& pool = Pool();
    {
        std::unique_lock<std::mutex> held(pool.lock, std::defer_lock);
        LockPool(held);
        StartThreads(pool);
        if (pool.threads.empty()) {
            held.unlock();
            return RunSerial(count, body, abort);
        }
        pool.queue.push_back(job);
        pool.running.fetch_add(1, std::memory_order_relaxed);
        pool.posted.fetch_add(1, std::memory_order_release);
        if (pool.sleeping > 0) pool.wake.notify_all();
    }

    WorkOn(*job, abort ? &abort : nullptr);
    // The items still running are the loop's last ones and end soon: watched first, so that the
    // caller goes on as soon as they do, not a wake-up later.
    const auto until = std::chrono::steady_clock::now() + kWatchBeforeSleep;
    while (job->done.load() < job->count && std::chrono::steady_clock::now() < until) Pause();
    std::exception_ptr thrown;
    {
        std::unique_lock<std::mutex> held(job->lock);
        job->completed.wait(held, [&] { return job->done.load() >= job->count; });
        // Taken out of the loop, so that the exception is released on this thread alone,
        // not by a worker that lets go of the loop later (the exception's reference count
        // lives in the standard library, whose synchronisation ThreadSanitizer cannot see).
        thrown.swap(job->error);
    }
    pool.running.fetch_sub(1, std::memory_order_relaxed);
    // Only once no item runs any more, since they use `body`.
    if (thrown) std::rethrow_exception(thrown);
    return !job->abort.load();
}

FrameInProgress::FrameInProgress() { Pool().frames.fetch_add(1, std::memory_order_relaxed); }

FrameInProgress::~FrameInProgress() { Pool().frames.fetch_sub(1, std::memory_order_relaxed); }

int ParallelThreadCount()
{
    WorkerPool& pool = Pool();
    std::lock_guard<std::mutex> held(pool.lock);
    StartThreads(pool);
    return int(pool.threads.size()) + 1;
}

void ShutdownWorkerPool()
{
    WorkerPool& pool = Pool();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> held(pool.lock);
        pool.stop = true;
        pool.stopping_now.store(true);
        ++pool.stopping;
        pool.wake.notify_all();
        threads.swap(pool.threads);
    }
    for (std::thread& t : threads)
        if (t.joinable()) t.join();

    std::deque<std::shared_ptr<Job>> left;  // released after the lock
    {
        std::lock_guard<std::mutex> held(pool.lock);
        if (--pool.stopping == 0) {
            pool.stop = false;
            pool.stopping_now.store(false);
            pool.started = false;
        }
        left.swap(pool.queue);
    }
}

}  // namespace mz
