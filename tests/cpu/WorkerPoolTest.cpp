// Worker pool: item coverage, abort polling, concurrent callers, shutdown and restart.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cpu/WorkerPool.h"
#include "platform/Processors.h"

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

namespace {

// Long enough never to expire on a working pool, short enough that a pool which leaves work
// unclaimed fails the test instead of hanging it.
constexpr auto kGiveUp = std::chrono::seconds(20);

// A counter that threads can wait on.
class Gate {
public:
    void Add()
    {
        std::lock_guard<std::mutex> held(lock_);
        ++value_;
        changed_.notify_all();
    }
    // False when `n` was not reached in time.
    bool WaitFor(int n)
    {
        std::unique_lock<std::mutex> held(lock_);
        return changed_.wait_for(held, kGiveUp, [&] { return value_ >= n; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int value_ = 0;
};

// One counter per item, so that a lost or repeated item shows up by index.
struct ItemCounts {
    explicit ItemCounts(int n) : runs(std::make_unique<std::atomic<int>[]>(size_t(n))), count(n) {}
    std::function<void(int)> Body()
    {
        return [this](int i) {
            if (i >= 0 && i < count) runs[size_t(i)].fetch_add(1);
            else out_of_range.fetch_add(1);
        };
    }
    // Index of the first item not run exactly once, or -1.
    int FirstWrong() const
    {
        for (int i = 0; i < count; ++i)
            if (runs[size_t(i)].load() != 1) return i;
        return -1;
    }
    std::unique_ptr<std::atomic<int>[]> runs;
    int count;
    std::atomic<int> out_of_range{0};
};

// The pool's parallel path needs worker threads, which a process on one processor does not
// start: there every loop runs on its caller.
#define SKIP_WITHOUT_WORKERS()                                                                    \
    if (mz::WorkerCountFor(mz::ActiveProcessorCount()) < 1) GTEST_SKIP() << "no worker threads on one processor"

// True when two items of one loop ran at the same time on different threads: each waits for
// the other to start, which a pool without working threads can never satisfy.
bool ItemsRunSideBySide()
{
    Gate started;
    std::atomic<bool> both{true};
    const bool all = mz::ParallelFor(
        2,
        [&](int) {
            started.Add();
            if (!started.WaitFor(2)) both.store(false);
        },
        nullptr);
    return all && both.load();
}

TEST(ParallelFor, NonPositiveCountReturnsTrueWithoutCallingAnything)
{
    for (int count : {0, -1, -5, INT_MIN}) {
        int bodies = 0, polls = 0;
        EXPECT_TRUE(mz::ParallelFor(
            count, [&](int) { ++bodies; }, [&] { ++polls; return true; }))
            << count;
        EXPECT_EQ(bodies, 0) << count;
        EXPECT_EQ(polls, 0) << count;
    }
}

TEST(ParallelFor, SingleItemRunsOnCallerAfterOnePoll)
{
    const auto caller = std::this_thread::get_id();
    int polls = 0, polls_before_item = -1;
    std::thread::id ran_on;
    EXPECT_TRUE(mz::ParallelFor(
        1,
        [&](int i) {
            EXPECT_EQ(i, 0);
            polls_before_item = polls;
            ran_on = std::this_thread::get_id();
        },
        [&] { ++polls; return false; }));
    EXPECT_EQ(polls, 1);
    EXPECT_EQ(polls_before_item, 1);
    EXPECT_EQ(ran_on, caller);
}

TEST(ParallelFor, EmptyAbortCheckRunsEverything)
{
    ItemCounts items(1000);
    EXPECT_TRUE(mz::ParallelFor(items.count, items.Body(), nullptr));
    EXPECT_EQ(items.FirstWrong(), -1);
}

// Boundaries around the smallest parallel loop and around the number of threads.
TEST(ParallelFor, EveryItemRunsExactlyOnce)
{
    const int threads = mz::WorkerCountFor(mz::ActiveProcessorCount()) + 1;
    for (int count : {2, 3, threads - 1, threads, threads + 1, 2 * threads + 1, 200000}) {
        if (count < 2) continue;
        ItemCounts items(count);
        EXPECT_TRUE(mz::ParallelFor(count, items.Body(), [] { return false; })) << count;
        EXPECT_EQ(items.FirstWrong(), -1) << count;
        EXPECT_EQ(items.out_of_range.load(), 0) << count;
    }
}

TEST(ParallelFor, WorkersRunItemsBesideTheCaller)
{
    SKIP_WITHOUT_WORKERS();
    EXPECT_TRUE(ItemsRunSideBySide());
}

// The check is polled on the caller only, before each of its claims, including the last one
// that finds nothing left.
TEST(ParallelFor, AbortIsPolledOnCallerBeforeEveryClaim)
{
    SKIP_WITHOUT_WORKERS();
    const auto caller = std::this_thread::get_id();
    for (int count : {2, 50, 20000}) {
        std::atomic<int> caller_items{0}, polls{0}, foreign_polls{0};
        ItemCounts items(count);
        auto body = items.Body();
        EXPECT_TRUE(mz::ParallelFor(
            count,
            [&](int i) {
                if (std::this_thread::get_id() == caller) caller_items.fetch_add(1);
                body(i);
            },
            [&] {
                polls.fetch_add(1);
                if (std::this_thread::get_id() != caller) foreign_polls.fetch_add(1);
                return false;
            }))
            << count;
        EXPECT_EQ(polls.load(), caller_items.load() + 1) << count;
        EXPECT_EQ(foreign_polls.load(), 0) << count;
        EXPECT_EQ(items.FirstWrong(), -1) << count;
    }
}

// Items claimed after the flag is set are skipped, and the check is not asked again.
TEST(ParallelFor, AbortAtFirstPollStopsTheLoop)
{
    const auto caller = std::this_thread::get_id();
    for (int count : {1, 2, 100000}) {
        std::atomic<int> ran{0}, on_caller{0}, polls{0};
        ItemCounts items(count);
        auto body = items.Body();
        EXPECT_FALSE(mz::ParallelFor(
            count,
            [&](int i) {
                ran.fetch_add(1);
                if (std::this_thread::get_id() == caller) on_caller.fetch_add(1);
                body(i);
            },
            [&] { polls.fetch_add(1); return true; }))
            << count;
        EXPECT_EQ(polls.load(), 1) << count;
        EXPECT_EQ(on_caller.load(), 0) << count;
        if (count == 1) {
            EXPECT_EQ(ran.load(), 0);
        }
        for (int i = 0; i < count; ++i) ASSERT_LE(items.runs[size_t(i)].load(), 1) << count << " " << i;
        EXPECT_EQ(items.out_of_range.load(), 0) << count;
    }
}

// The caller's first poll waits until the workers have run every item, so it is also the poll
// before its final claim: the loop reports a stop although nothing was skipped.
TEST(ParallelFor, AbortAfterAllItemsRanStillReportsStop)
{
    SKIP_WITHOUT_WORKERS();
    constexpr int kCount = 64;
    ItemCounts items(kCount);
    Gate ran;
    auto body = items.Body();
    int polls = 0;
    bool waited = false;
    EXPECT_FALSE(mz::ParallelFor(
        kCount,
        [&](int i) {
            body(i);
            ran.Add();
        },
        [&] {
            ++polls;
            waited = ran.WaitFor(kCount);
            return true;
        }));
    EXPECT_TRUE(waited);
    EXPECT_EQ(polls, 1);
    EXPECT_EQ(items.FirstWrong(), -1);
}

TEST(ParallelFor, ConcurrentCallersEachRunTheirOwnItemsOnce)
{
    constexpr int kCallers = 4, kRounds = 8, kCount = 3000;
    std::vector<std::unique_ptr<ItemCounts>> items;
    for (int c = 0; c < kCallers * kRounds; ++c) items.push_back(std::make_unique<ItemCounts>(kCount));
    std::atomic<int> stopped{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c)
        callers.emplace_back([&, c] {
            for (int r = 0; r < kRounds; ++r)
                if (!mz::ParallelFor(kCount, items[size_t(c * kRounds + r)]->Body(), [] { return false; }))
                    stopped.fetch_add(1);
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(stopped.load(), 0);
    for (size_t k = 0; k < items.size(); ++k) EXPECT_EQ(items[k]->FirstWrong(), -1) << "loop " << k;
}

// Every worker sleeping when a loop is queued joins it, which a loop of one item per thread,
// each waiting for all the others, shows.
TEST(ParallelFor, EveryWorkerJoinsALoopPostedWhileAllSleep)
{
    SKIP_WITHOUT_WORKERS();
    const int threads = mz::ParallelThreadCount();
    for (int round = 0; round < 3; ++round) {
        // Far longer than idle workers watch for a next loop before they sleep.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Gate inside;
        std::atomic<int> met{0};
        EXPECT_TRUE(mz::ParallelFor(
            threads,
            [&](int) {
                inside.Add();
                if (inside.WaitFor(threads)) met.fetch_add(1);
            },
            nullptr));
        EXPECT_EQ(met.load(), threads) << "round " << round;
    }
}

// With every worker stuck inside another caller's items, a new caller must still finish its
// own loop by itself rather than wait for a worker.
TEST(ParallelFor, CallerFinishesItsLoopWhileWorkersAreBusy)
{
    const int busy_items = mz::WorkerCountFor(mz::ActiveProcessorCount()) + 1;
    Gate entered, release;
    std::atomic<bool> blocker_done{false};
    std::thread blocker([&] {
        blocker_done = mz::ParallelFor(
            busy_items,
            [&](int) {
                entered.Add();
                release.WaitFor(1);
            },
            nullptr);
    });
    if (!entered.WaitFor(busy_items)) {  // every worker and the blocker inside an item
        release.Add();
        blocker.join();
        FAIL() << "the pool never ran " << busy_items << " items at once";
    }

    ItemCounts items(500);
    const bool done = mz::ParallelFor(items.count, items.Body(), nullptr);
    release.Add();
    blocker.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(items.FirstWrong(), -1);
    EXPECT_TRUE(blocker_done.load());
}

// An item that throws on the caller ends the loop with that exception, but only once the items
// the workers are running have ended: they still use the loop's body.
TEST(ParallelFor, AnItemThrowingOnTheCallerIsRethrownOnceTheWorkersItemsEnd)
{
    SKIP_WITHOUT_WORKERS();
    const int items = mz::WorkerCountFor(mz::ActiveProcessorCount()) + 1;  // one is the caller's
    const std::thread::id caller = std::this_thread::get_id();
    Gate entered, caller_in;
    std::atomic<int> started{0}, ended{0};
    bool thrown = false;
    try {
        mz::ParallelFor(
            items,
            [&](int) {
                if (std::this_thread::get_id() == caller) {
                    caller_in.Add();
                    entered.WaitFor(1);
                    throw std::runtime_error("item failed");
                }
                started.fetch_add(1);
                entered.Add();
                caller_in.WaitFor(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));  // still running at the throw
                ended.fetch_add(1);
            },
            nullptr);
    } catch (const std::runtime_error& e) {
        thrown = std::string(e.what()) == "item failed";
        EXPECT_EQ(ended.load(), started.load()) << "the caller went on while workers ran the loop's items";
    }
    EXPECT_TRUE(thrown);
    EXPECT_GE(started.load(), 1);
    ItemCounts later(300);  // the pool goes on working
    EXPECT_TRUE(mz::ParallelFor(later.count, later.Body(), nullptr));
    EXPECT_EQ(later.FirstWrong(), -1);
}

// An item that throws on a worker reaches the caller as that exception (before, it ended the
// process), the loop's other items skipped or ended first, and the pool goes on working.
TEST(ParallelFor, AnItemThrowingOnAWorkerIsRethrownOnTheCaller)
{
    SKIP_WITHOUT_WORKERS();
    const std::thread::id caller = std::this_thread::get_id();
    Gate worker_threw;
    std::atomic<bool> first{true};
    std::atomic<int> running{0}, running_at_rethrow{0};
    bool thrown = false;
    try {
        mz::ParallelFor(
            1000,
            [&](int) {
                running.fetch_add(1);
                if (std::this_thread::get_id() == caller) {
                    worker_threw.WaitFor(1);  // the caller's items wait for a worker's throw
                } else if (first.exchange(false)) {
                    running.fetch_sub(1);
                    worker_threw.Add();
                    throw std::runtime_error("worker item failed");
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                running.fetch_sub(1);
            },
            nullptr);
    } catch (const std::runtime_error& e) {
        thrown = std::string(e.what()) == "worker item failed";
        running_at_rethrow.store(running.load());
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(running_at_rethrow.load(), 0) << "the caller went on while items ran";
    ItemCounts later(300);
    EXPECT_TRUE(mz::ParallelFor(later.count, later.Body(), nullptr));
    EXPECT_EQ(later.FirstWrong(), -1);
}

TEST(ParallelFor, NestedLoopsInsideItemsComplete)
{
    constexpr int kOuter = 40, kInner = 50;
    ItemCounts items(kOuter * kInner);
    auto body = items.Body();
    std::atomic<int> inner_stopped{0};
    EXPECT_TRUE(mz::ParallelFor(
        kOuter,
        [&](int o) {
            if (!mz::ParallelFor(kInner, [&](int i) { body(o * kInner + i); }, nullptr))
                inner_stopped.fetch_add(1);
        },
        nullptr));
    EXPECT_EQ(inner_stopped.load(), 0);
    EXPECT_EQ(items.FirstWrong(), -1);
}

TEST(WorkerPoolShutdown, IdleShutdownThenLoopRestartsWorkers)
{
    SKIP_WITHOUT_WORKERS();
    ASSERT_TRUE(ItemsRunSideBySide());
    mz::ShutdownWorkerPool();
    EXPECT_TRUE(ItemsRunSideBySide());
}

TEST(WorkerPoolShutdown, RepeatedShutdownThenLoopRestartsWorkers)
{
    SKIP_WITHOUT_WORKERS();
    for (int k = 0; k < 3; ++k) mz::ShutdownWorkerPool();
    ItemCounts items(5000);
    EXPECT_TRUE(mz::ParallelFor(items.count, items.Body(), nullptr));
    EXPECT_EQ(items.FirstWrong(), -1);
    EXPECT_TRUE(ItemsRunSideBySide());
    mz::ShutdownWorkerPool();
    mz::ShutdownWorkerPool();
    EXPECT_TRUE(ItemsRunSideBySide());
}

// Shutdowns racing each other and running loops: loops still finish, no shutdown hangs on a
// worker sent back to sleep, and the pool comes back afterwards.
TEST(WorkerPoolShutdown, ConcurrentShutdownsAndLoopsFinish)
{
    SKIP_WITHOUT_WORKERS();
    constexpr int kLoops = 30, kCount = 400;
    std::vector<std::unique_ptr<ItemCounts>> items;
    for (int k = 0; k < 2 * kLoops; ++k) items.push_back(std::make_unique<ItemCounts>(kCount));
    std::atomic<int> stopped{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < 2; ++c)
        threads.emplace_back([&, c] {
            for (int k = 0; k < kLoops; ++k)
                if (!mz::ParallelFor(kCount, items[size_t(c * kLoops + k)]->Body(), nullptr))
                    stopped.fetch_add(1);
        });
    for (int s = 0; s < 3; ++s)
        threads.emplace_back([] {
            for (int k = 0; k < 20; ++k) {
                mz::ShutdownWorkerPool();
                mz::ParallelFor(2, [](int) {}, nullptr);  // starts the threads again
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(stopped.load(), 0);
    for (size_t k = 0; k < items.size(); ++k) EXPECT_EQ(items[k]->FirstWrong(), -1) << "loop " << k;
    EXPECT_TRUE(ItemsRunSideBySide());
}

TEST(WorkerCountFor, NoneOnOneProcessorThenOneFewerCappedAt63)
{
    struct Case {
        int processors, workers;
    };
    const Case cases[] = {{-4, 0}, {0, 0}, {1, 0}, {2, 1}, {3, 2},
                          {4, 3},  {16, 15}, {63, 62}, {64, 63}, {65, 63}, {128, 63}, {INT_MAX, 63}};
    for (const Case& c : cases) EXPECT_EQ(mz::WorkerCountFor(c.processors), c.workers) << c.processors;
}

TEST(ActiveProcessorCount, IsAtLeastOne) { EXPECT_GE(mz::ActiveProcessorCount(), 1); }

#if defined(__linux__)

TEST(ActiveProcessorCount, EqualsTheAffinityMask)
{
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(mz::ActiveProcessorCount(), CPU_COUNT(&set));
}

// A thread confined to fewer processors sees only those.
TEST(ActiveProcessorCount, FollowsARestrictedAffinity)
{
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
    for (int keep : {1, 2, 3}) {
        if (keep > int(cpus.size())) continue;
        int seen = -1, rc = -1;
        std::thread confined([&] {
            cpu_set_t some;
            CPU_ZERO(&some);
            for (int k = 0; k < keep; ++k) CPU_SET(cpus[size_t(k)], &some);
            rc = pthread_setaffinity_np(pthread_self(), sizeof some, &some);
            seen = mz::ActiveProcessorCount();
        });
        confined.join();
        ASSERT_EQ(rc, 0) << keep;
        EXPECT_EQ(seen, keep);
    }
}

#endif

}  // namespace
