// Host workers: a queue of jobs, each a count of items that workers and the job's caller take.
#include "standalone/host/HostPool.h"

#include "platform/Processors.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace mz {
namespace {

struct Job {
    const std::function<void(int)>* body;
    int count;
    std::atomic<int> next{0};
    int done = 0;  // under the pool's lock
};

class HostWorkers {
public:
    HostWorkers()
    {
        // As many threads as the processors this process may run on, the caller among them: a
        // process limited to some processors would otherwise run more workers than it has.
        const int threads = std::max(1, ActiveProcessorCount()) - 1;
        for (int t = 0; t < threads; ++t) {
            try {
                std::thread(&HostWorkers::Work, this).detach();
            } catch (const std::system_error&) {
                break;  // fewer workers: the callers take more of their own items
            }
        }
    }

    void Run(int count, const std::function<void(int)>& body)
    {
        if (count <= 0) return;
        if (count == 1) {
            body(0);
            return;
        }
        auto job = std::make_shared<Job>();
        job->body = &body;
        job->count = count;
        {
            std::lock_guard guard(lock_);
            jobs_.push_back(job);
        }
        work_.notify_all();
        const int mine = Drain(*job);
        std::unique_lock lock(lock_);
        job->done += mine;
        Forget(job);
        finished_.wait(lock, [&] { return job->done == job->count; });
    }

private:
    // Runs items of the job until none is left; how many it ran.
    static int Drain(Job& job)
    {
        int ran = 0;
        for (int i; (i = job.next.fetch_add(1)) < job.count; ++ran) (*job.body)(i);
        return ran;
    }

    void Forget(const std::shared_ptr<Job>& job)
    {
        const auto it = std::find(jobs_.begin(), jobs_.end(), job);
        if (it != jobs_.end()) jobs_.erase(it);
    }

    void Work()
    {
        std::unique_lock lock(lock_);
        for (;;) {
            work_.wait(lock, [&] { return !jobs_.empty(); });
            const std::shared_ptr<Job> job = jobs_.front();
            if (job->next.load() >= job->count) {
                Forget(job);  // taken whole; its caller waits for the items still running
                continue;
            }
            lock.unlock();
            const int ran = Drain(*job);
            lock.lock();
            job->done += ran;
            if (job->done == job->count) finished_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable work_;
    std::condition_variable finished_;
    std::deque<std::shared_ptr<Job>> jobs_;
};

}  // namespace

void RunOnHostWorkers(int count, const std::function<void(int)>& body)
{
    // Never destroyed: the workers wait for work for as long as the process lives.
    static HostWorkers* const workers = new HostWorkers;
    workers->Run(count, body);
}

}  // namespace mz
