// What the plug-in asked of the standalone host, recorded for tests and diagnostics.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "host/api/EffectApi.h"

namespace mz {

struct ParamCheckoutRecord {
    PF_ParamIndex index = 0;
    A_long time = 0;
    A_long time_step = 0;
    A_u_long time_scale = 0;
};

struct LayerCheckoutRecord {
    PF_ParamIndex index = 0;
    A_long checkout_id = 0;
    PF_RenderRequest request{};
    A_long time = 0;
    A_long time_step = 0;
    A_u_long time_scale = 0;
    PF_CheckoutResult result{};
};

struct UiUpdateRecord {
    PF_ParamIndex index = 0;
    PF_ParamUIFlags ui_flags = 0;
};

// Every call the plug-in made since the trace was last cleared. Calls the host refused (by an
// injected fault or because they were wrong) count in the `*_calls` numbers only.
struct HostTrace {
    std::vector<PF_Cmd> commands;  // in the order they were sent

    int add_param_calls = 0;
    std::vector<PF_ParamIndex> add_param_indices;  // the index argument of every call
    int register_ui_calls = 0;
    PF_CustomUIInfo ui_info{};  // of the last accepted registration

    int checkout_param_calls = 0;
    std::vector<ParamCheckoutRecord> param_checkouts;  // accepted ones
    int checkin_param_calls = 0;

    int checkout_layer_calls = 0;
    std::vector<LayerCheckoutRecord> layer_checkouts;
    std::vector<A_long> pixel_checkouts;  // checkout ids handed out at smart render
    std::vector<A_long> pixel_checkins;
    int output_checkouts = 0;
    int layer_conversions = 0;  // worlds filled with the layer's pixels for a checkout
    int copy_calls = 0;
    long abort_checks = 0;

    int update_param_ui_calls = 0;
    std::vector<UiUpdateRecord> ui_updates;  // accepted ones

    int suite_acquisitions = 0;  // successful ones
    int suite_refusals = 0;
    std::map<std::string, int> suites_held;  // acquisitions minus releases, by name

    int pre_render_data_freed = 0;

    int gpu_device_info_calls = 0;
    int device_memory_requests = 0;  // AllocateDeviceMemory calls, refused ones too
    // Misuse the host noticed: a suite still held after a command, parameters not checked
    // back in, rectangles that do not fit, row padding overwritten, a value changed through
    // PF_UpdateParamUI, a stale effect reference, ...
    std::vector<std::string> problems;
};

}  // namespace mz
