// Fault injection of the standalone host: which calls fail, vanish or report a stop.
#include "standalone/host/HostFaults.h"

namespace mz {

// Holds the faults a test sets up and answers the host when it asks whether a call should fail.
// The rules, removed callbacks and withdrawn suites share one mutex, while the abort counters are
// atomics read without it. Check scans the rules in the order Fail added them, so the first live
// match decides.
void HostFaults::Fail(HostCall call, PF_Err error, int key, int times)
{
    std::lock_guard guard(lock_);
    rules_.push_back({call, error, key, times});
}

void HostFaults::Remove(HostCall call)
{
    std::lock_guard guard(lock_);
    removed_.insert(call);
}

void HostFaults::WithdrawSuite(std::string_view name, int32_t version)
{
    std::lock_guard guard(lock_);
    withdrawn_.emplace_back(std::string(name), version);
}

void HostFaults::Clear()
{
    std::lock_guard guard(lock_);
    rules_.clear();
    removed_.clear();
    withdrawn_.clear();
    no_basic_suite_ = false;
    abort_after_ = -1;
    abort_calls_ = 0;
}

PF_Err HostFaults::Check(HostCall call, int key)
{
    std::lock_guard guard(lock_);
    for (Rule& rule : rules_) {
        if (rule.call != call || rule.times == 0) continue;
        if (rule.key != kAnyKey && rule.key != key) continue;
        // A negative count is left alone and never runs out; times = 2 fails two matching calls,
        // then the rule is skipped at 0.
        if (rule.times > 0) --rule.times;
        return rule.error;
    }
    return PF_Err_NONE;
}

bool HostFaults::Removed(HostCall call) const
{
    std::lock_guard guard(lock_);
    return removed_.count(call) != 0;
}

bool HostFaults::SuiteWithdrawn(std::string_view name, int32_t version) const
{
    std::lock_guard guard(lock_);
    for (const auto& [n, v] : withdrawn_)
        if (n == name && (v < 0 || v == version)) return true;
    return false;
}

bool HostFaults::AbortCheck()
{
    // With after = 2, calls 1 and 2 pass and the third reports a stop.
    const long n = ++abort_calls_;
    const long after = abort_after_.load();
    return after >= 0 && n > after;
}

}  // namespace mz
