// The standalone host's abort, progress and custom UI registration callbacks.
#include "standalone/host/HostCommand.h"

namespace mz {

// Each callback turns the plug-in's ref into its Command through From and refuses the call when
// that gives null. Abort reports a cancel when either the injected fault or the host's own request
// asks for one.
PF_Err StandaloneHost::Command::Abort(PF_ProgPtr ref)
{
    Command* c = From(ref);
    if (!c) return PF_Err_BAD_CALLBACK_PARAM;
    ++c->abort_checks;
    // Evaluated first, so the fault's count advances even when a stop is already requested.
    const bool fault = c->host.faults_.AbortCheck();
    return fault || c->host.abort_requested_ ? PF_Interrupt_CANCEL : PF_Err_NONE;
}

PF_Err StandaloneHost::Command::Progress(PF_ProgPtr ref, A_long, A_long)
{
    Command* c = From(ref);
    if (!c) return PF_Err_BAD_CALLBACK_PARAM;
    return c->host.faults_.Check(HostCall::Progress);
}

PF_Err StandaloneHost::Command::RegisterUi(PF_ProgPtr ref, PF_CustomUIInfo* info)
{
    Command* c = From(ref);
    if (!c) return PF_Err_BAD_CALLBACK_PARAM;
    StandaloneHost& h = c->host;
    h.Record([](HostTrace& t) { ++t.register_ui_calls; });
    if (!info) return PF_Err_BAD_CALLBACK_PARAM;
    if (PF_Err e = h.faults_.Check(HostCall::RegisterUi)) return e;
    // Stored only past the fault check, so a refused registration leaves ui_info unchanged.
    h.Record([&](HostTrace& t) { t.ui_info = *info; });
    return PF_Err_NONE;
}

}  // namespace mz
