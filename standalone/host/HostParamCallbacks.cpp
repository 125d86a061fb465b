// The standalone host's parameter callbacks: adding, checking out and in, and UI updates.
#include "standalone/host/HostCommand.h"

#include <cstring>

namespace mz {

// Works on the command it is called on and ignores the reference, unlike the callbacks below,
// which find their command through it. The call is counted before any check, so refused calls show
// in the trace too.
PF_Err StandaloneHost::Command::UpdateParamUI(PF_ProgPtr, PF_ParamIndex index, const PF_ParamDef* def)
{
    host.Record([](HostTrace& t) { ++t.update_param_ui_calls; });
    if (!def) return PF_Err_BAD_CALLBACK_PARAM;
    if (Rendering()) {
        host.Problem("PF_UpdateParamUI during a render" + Where());
        return PF_Err_BAD_CALLBACK_PARAM;
    }
    ParamStore& store = host.params_;
    if (index <= 0 || !store.Valid(index)) return PF_Err_INVALID_INDEX;
    // A fault set up for this call is returned in place of its work, after the arguments have
    // passed their own checks.
    if (PF_Err e = host.faults_.Check(HostCall::UpdateParamUi, index)) return e;
    const PF_ParamDef& now = store.Def(index);
    // Popups, checkboxes and sliders are compared by type and value; other kinds by type alone.
    bool same = def->param_type == now.param_type;
    if (same && now.param_type == PF_Param_POPUP) same = def->u.pd.value == now.u.pd.value;
    if (same && now.param_type == PF_Param_CHECKBOX) same = def->u.bd.value == now.u.bd.value;
    // Compares the bits, not the numbers: a NaN equals an identical NaN, whereas 0.0 and -0.0
    // count as different.
    if (same && now.param_type == PF_Param_FLOAT_SLIDER)
        same = std::memcmp(&def->u.fs_d.value, &now.u.fs_d.value, sizeof(double)) == 0;
    // A changed value is reported but does not stop the call: the flags are still applied and the
    // stored value stays as it was.
    if (!same) host.Problem("PF_UpdateParamUI would change the value of \"" + store.Name(index) + "\"");
    store.SetUiFlags(index, def->ui_flags);
    host.Record([&](HostTrace& t) { t.ui_updates.push_back({index, def->ui_flags}); });
    return PF_Err_NONE;
}

// Gives the effect its own copy of the definition, with points scaled by the command's geometry.
// The times are recorded in the trace and do not influence the value.
PF_Err StandaloneHost::Command::CheckoutParam(PF_ProgPtr ref, PF_ParamIndex index, A_long what_time, A_long time_step,
                            A_u_long time_scale, PF_ParamDef* param)
{
    Command* c = From(ref);
    if (!c) return PF_Err_BAD_CALLBACK_PARAM;
    StandaloneHost& h = c->host;
    h.Record([](HostTrace& t) { ++t.checkout_param_calls; });
    if (!param) return PF_Err_BAD_CALLBACK_PARAM;
    if (!h.params_.Valid(index)) return PF_Err_INVALID_INDEX;
    if (PF_Err e = h.faults_.Check(HostCall::CheckoutParam, index)) return e;
    *param = h.params_.Checkout(index, c->geometry);
    // Counted only once the checkout has succeeded, so a refused one needs no matching checkin.
    ++c->params_out;
    h.Record([&](HostTrace& t) { t.param_checkouts.push_back({index, what_time, time_step, time_scale}); });
    return PF_Err_NONE;
}

PF_Err StandaloneHost::Command::CheckinParam(PF_ProgPtr ref, PF_ParamDef* param)
{
    Command* c = From(ref);
    if (!c) return PF_Err_BAD_CALLBACK_PARAM;
    StandaloneHost& h = c->host;
    h.Record([](HostTrace& t) { ++t.checkin_param_calls; });
    if (!param) return PF_Err_BAD_CALLBACK_PARAM;
    // An injected failure returns before the count is lowered, so that parameter still counts as
    // checked out.
    if (PF_Err e = h.faults_.Check(HostCall::CheckinParam)) return e;
    // The balance is a plain count per command: it shows that something is checked out, not which
    // parameter is being returned.
    if (c->params_out == 0) {
        h.Problem("checkin_param without a checkout" + c->Where());
        return PF_Err_BAD_CALLBACK_PARAM;
    }
    --c->params_out;
    return PF_Err_NONE;
}

PF_Err StandaloneHost::Command::AddParam(PF_ProgPtr ref, PF_ParamIndex index, PF_ParamDefPtr def)
{
    Command* c = From(ref);
    if (!c) return PF_Err_BAD_CALLBACK_PARAM;
    StandaloneHost& h = c->host;
    h.Record([&](HostTrace& t) {
        ++t.add_param_calls;
        t.add_param_indices.push_back(index);
    });
    if (c->cmd != PF_Cmd_PARAMS_SETUP) {
        h.Problem("add_param outside parameter set-up" + c->Where());
        return PF_Err_BAD_CALLBACK_PARAM;
    }
    if (!def) return PF_Err_BAD_CALLBACK_PARAM;
    // The count before adding is the index the new parameter will get, which identifies it even
    // when the effect passes -1.
    if (PF_Err e = h.faults_.Check(HostCall::AddParam, h.params_.Count())) return e;
    return h.params_.Add(index, *def);
}

}  // namespace mz
