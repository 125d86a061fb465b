// Faults the standalone host can inject into its callbacks and suites, for tests.
#pragma once

#include <atomic>
#include <climits>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/api/EffectApi.h"

namespace mz {

// The host calls a fault can be attached to.
enum class HostCall {
    AddParam,             // key: the index the parameter would get
    CheckoutParam,        // key: the parameter index
    CheckinParam,
    RegisterUi,
    Progress,
    CheckoutLayer,        // key: the checkout id
    CheckoutLayerPixels,  // key: the checkout id
    CheckinLayerPixels,   // key: the checkout id
    CheckoutOutput,
    Copy,
    UpdateParamUi,        // key: the parameter index
    GetPixelFormat,
    AppGetColor,
    // The GPU device suite and the host's own work on the device:
    GpuDeviceInfo,        // GetDeviceInfo
    GpuCommandQueue,      // removed: the device information carries no queue
    GpuWorldData,         // GetGPUWorldData; key: 0 the output, else the input's checkout id
    GpuAllocate,          // AllocateDeviceMemory: the device refuses memory
    GpuUpload,            // the host's upload of the input layer
    GpuFinish,            // the host's wait for its queue after a GPU render
    GetDrawingReference,  // the custom UI suite's
    NewImageFromBuffer,
    PushStateStack,
    Transform,
    GetTransformToScreenScale,
};

// Matches every key.
inline constexpr int kAnyKey = INT_MIN;

// What to break. Safe to consult from several threads; set it up before the commands run.
class HostFaults {
public:
    // The next `times` calls of `call` whose key matches (times < 0: all of them) return `error`
    // and do nothing else: a refused add_param adds nothing, a failed checkout hands out nothing.
    void Fail(HostCall call, PF_Err error, int key = kAnyKey, int times = -1);

    // The callback's pointer is null in what the host hands over.
    void Remove(HostCall call);

    // AcquireSuite refuses the suite (every version when `version` < 0).
    void WithdrawSuite(std::string_view name, int32_t version = -1);

    // The in-data carries no basic suite at all.
    void WithdrawBasicSuite() { no_basic_suite_ = true; }

    // inter.abort reports a stop from call number `calls` + 1 on (-1: never).
    void AbortAfter(long calls) { abort_after_.store(calls); }

    void Clear();

    // --- consulted by the host ---

    // The error to return for this call, or PF_Err_NONE; uses up one of a limited fault.
    PF_Err Check(HostCall call, int key = kAnyKey);
    bool Removed(HostCall call) const;
    bool SuiteWithdrawn(std::string_view name, int32_t version) const;
    bool BasicSuiteWithdrawn() const { return no_basic_suite_; }
    // Counts one abort check; true when it must report a stop.
    bool AbortCheck();

private:
    struct Rule {
        HostCall call;
        PF_Err error;
        int key;
        int times;
    };

    mutable std::mutex lock_;
    std::vector<Rule> rules_;
    std::set<HostCall> removed_;
    std::vector<std::pair<std::string, int32_t>> withdrawn_;
    std::atomic<bool> no_basic_suite_{false};
    std::atomic<long> abort_after_{-1};
    std::atomic<long> abort_calls_{0};
};

}  // namespace mz
