// Command driver of the standalone host: in-data, callbacks, extras and the order of commands.
#include "standalone/host/HostDriver.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "host/api/Rect.h"
#include "standalone/host/HostCommand.h"
#include "standalone/host/HostError.h"
#include "standalone/host/HostSuites.h"
#include "standalone/host/HostWorld.h"
#include "standalone/host/PipePacking.h"

namespace mz {
namespace {

constexpr A_long kApplId = 0x46585443;  // 'FXTC', the real host's application id
constexpr PF_SpecVersion kSpecVersion{13, 28};
// The output request that asks for all there is.
constexpr PF_LRect kEverything{-(1 << 30), -(1 << 30), 1 << 30, 1 << 30};

std::string RectText(const PF_LRect& r)
{
    std::string text = "(";
    for (A_long v : {r.left, r.top, r.right, r.bottom}) text.append(std::to_string(v)).append(", ");
    // Cuts the separator left after the last number, giving for example "(0, 0, 64, 48)".
    text.resize(text.size() - 2);
    return text.append(")");
}


}  // namespace

// ---------------------------------------------------------------------------------------------
// FrameTime

namespace {

// A number for messages: up to 9 significant digits, no trailing zeros.
std::string Number(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
}

}  // namespace

// The fill value is the same poison that fresh output worlds are filled with.
WorldLayout LayerWorldLayout(int depth, int row_padding) { return {depth, row_padding, kPoison}; }

FrameTime FrameTime::Frame(long frame, double fps)
{
    // Written as a negated comparison so that NaN is refused too. The upper limit keeps fps * 1000
    // at or below 1e9, which fits the 32-bit scale.
    if (!(fps > 0.0) || !std::isfinite(fps) || fps > 1e6) throw HostError("frame rate must be positive");
    FrameTime t;
    t.step = 1000;
    // The scale counts thousandths of a frame per second: 29.97 fps gives 29970, and with a step
    // of 1000 frame 30 lies at 30000 / 29970 s.
    t.scale = A_u_long(std::llround(fps * 1000.0));
    const double value = double(frame) * 1000.0;
    // A rate below 0.0005 rounds to a scale of 0, which would leave times without a denominator.
    if (t.scale == 0) throw HostError("frame rate " + Number(fps) + " is too low for the host's time base");
    // The product is formed in double and tested before narrowing: frame 2147483 gives 2147483000
    // and fits, frame 2147484 does not.
    if (std::fabs(value) > 2147483647.0)
        throw HostError("frame " + std::to_string(frame) + " is beyond the host's time range: times are counted in " +
                        "32 bits, 1000 to a frame, so frames run from -2147483 to 2147483");
    t.value = A_long(value);
    return t;
}

FrameTime FrameTime::At(double seconds, double fps)
{
    // Frame 0 checks the rate and supplies step and scale; only the value is then replaced. It
    // need not fall on a frame: 0.05 s at 30 fps becomes 1500 of 30000, halfway between frames 1
    // and 2.
    FrameTime t = Frame(0, fps);
    const double value = std::round(seconds * double(t.scale));
    // The finite test comes first because NaN would pass the range comparison.
    if (!std::isfinite(value) || std::fabs(value) > 2147483647.0)
        throw HostError("time " + Number(seconds) + " s is beyond the host's time range: times are counted in 32 bits, " +
                        std::to_string(t.scale) + " to a second at " + Number(fps) + " fps, so they run from " +
                        Number(-2147483647.0 / double(t.scale)) + " to " + Number(2147483647.0 / double(t.scale)) + " s");
    t.value = A_long(value);
    return t;
}

// ---------------------------------------------------------------------------------------------
// StandaloneHost

StandaloneHost::StandaloneHost(const std::string& plugin_path) : plugin_(plugin_path) {}

StandaloneHost::~StandaloneHost()
{
    // The device goes first, since its set-down command is sent only while global set-up still
    // holds. Exceptions stop here because one leaving a destructor would end the process.
    try {
        SetDownGpu();
        if (set_up_) GlobalSetdown();
    } catch (...) {
    }
}

PF_Err StandaloneHost::SetUpGpu(GpuKind kind, GpuDevices which)
{
    if (!set_up_) throw HostError("GPU device set-up before global set-up");
    if (gpu_) throw HostError("the host has a GPU device already");
    std::string error;
    if (kind == GpuKind::OpenCl) gpu_ = OpenOpenClDevice(error, which);
    else gpu_ = OpenCudaDevice(error);
    if (!gpu_) throw HostError(error);
    PF_GPUDeviceSetupInput input{gpu_->Framework(), 0};
    PF_GPUDeviceSetupOutput output{nullptr};
    PF_GPUDeviceSetupExtra extra{&input, &output};
    PF_OutData out{};
    // The words start as they stand, so an effect that leaves them alone hands the earlier flags
    // back.
    out.out_flags = out_flags_;
    out.out_flags2 = out_flags2_;
    const PF_Err err = SendCommand(PF_Cmd_GPU_DEVICE_SETUP, out, &extra);
    // Null data without an error means the effect declined. The device stays open even so, and
    // gpu_data_ alone tells acceptance.
    gpu_data_ = err == PF_Err_NONE ? output.gpu_data : nullptr;
    if (gpu_data_ && !(out.out_flags2 & PF_OutFlag2_SUPPORTS_GPU_RENDER_F32))
        Problem("GPU data without PF_OutFlag2_SUPPORTS_GPU_RENDER_F32");
    // The set-up's word answers for the device alone (the effect assigns it the one GPU flag):
    // the flags of global set-up stand beside it.
    if (gpu_data_) out_flags2_ |= out.out_flags2;
    return err;
}

PF_Err StandaloneHost::SetDownGpu()
{
    // Makes a repeated set-down harmless, including the one from the destructor.
    if (!gpu_) return PF_Err_NONE;
    PF_GPUDeviceSetdownInput input{gpu_data_, gpu_->Framework(), 0};
    PF_GPUDeviceSetdownExtra extra{&input};
    PF_OutData out{};
    PF_Err err = PF_Err_NONE;
    // A declined device gets its set-down too, as the host withdraws every device it announced.
    if (set_up_) err = SendCommand(PF_Cmd_GPU_DEVICE_SETDOWN, out, &extra);
    // The effect is expected to null the pointer in the input struct itself; gpu_data_ is a
    // separate copy that the host clears next.
    if (input.gpu_data) Problem("GPU data left after set-down");
    gpu_data_ = nullptr;
    // The device closes only after the command, during which the effect may still use it.
    gpu_.reset();
    return err;
}

HostTrace StandaloneHost::Trace() const
{
    // The copy is complete before the lock is released, so the caller gets a consistent trace
    // while renders on other threads add to theirs.
    std::lock_guard guard(trace_lock_);
    return trace_;
}

void StandaloneHost::ClearTrace()
{
    std::lock_guard guard(trace_lock_);
    trace_ = HostTrace();
}

PF_OutData StandaloneHost::LastOutData() const
{
    std::lock_guard guard(trace_lock_);
    return last_out_;
}

// Takes the lock directly instead of going through Record, so problems are kept even with tracing
// off. The lock is not recursive: do not call this while holding trace_lock_ or from inside a
// Record callback.
void StandaloneHost::Problem(std::string text)
{
    std::lock_guard guard(trace_lock_);
    trace_.problems.push_back(std::move(text));
}

ParamGeometry StandaloneHost::Geometry(const RenderSettings& s) const
{
    // Refuses zero before it is divided by. A factor of 2 becomes a scale of 0.5.
    if (s.downsample_x < 1 || s.downsample_y < 1) throw HostError("downsampling factors start at 1");
    return {layer_.Width(), layer_.Height(), 1.0 / s.downsample_x, 1.0 / s.downsample_y};
}

// Builds the in-data afresh for each command from the host's present state and the command's own
// time, settings and bounds.
PF_InData StandaloneHost::MakeInData(Command& c)
{
    PF_InData in{};
    const HostFaults& f = faults_;
    // The struct starts zeroed, so a callback withdrawn by the faults stays null.
    if (!f.Removed(HostCall::CheckoutParam)) in.inter.checkout_param = &Command::CheckoutParam;
    if (!f.Removed(HostCall::CheckinParam)) in.inter.checkin_param = &Command::CheckinParam;
    if (!f.Removed(HostCall::AddParam)) in.inter.add_param = &Command::AddParam;
    in.inter.abort = &Command::Abort;
    if (!f.Removed(HostCall::Progress)) in.inter.progress = &Command::Progress;
    if (!f.Removed(HostCall::RegisterUi)) in.inter.register_ui = &Command::RegisterUi;
    in.utils = &c.utils;
    // The reference is made from this command, so it must not be used after the command object is
    // gone.
    in.effect_ref = EffectRefOf(&c);
    in.version = kSpecVersion;
    in.appl_id = kApplId;
    in.num_params = params_.Count();
    in.current_time = c.time.value;
    in.time_step = c.time.step;
    in.local_time_step = c.time.step;
    in.time_scale = c.time.scale;
    in.field = PF_Field_FRAME;
    in.width = layer_.Width();
    in.height = layer_.Height();
    in.extent_hint = c.bounds;
    // Downsampling is passed as a fraction: a factor of 2 becomes 1/2.
    in.downsample_x = {1, A_u_long(c.settings.downsample_x)};
    in.downsample_y = {1, A_u_long(c.settings.downsample_y)};
    in.pixel_aspect_ratio = {1, 1};
    in.pica_basicP = f.BasicSuiteWithdrawn() ? nullptr : HostBasicSuite();
    in.pre_effect_source_origin_x = c.pre_effect_x;
    in.pre_effect_source_origin_y = c.pre_effect_y;
    return in;
}

// The single way into the plug-in for the commands here: records the command, calls the entry
// point, turns an escaped exception into an error, then checks what the effect left open. A smart
// frame passes the same Command through twice.
PF_Err StandaloneHost::Run(Command& c, PF_Cmd cmd, PF_OutData& out, PF_ParamDef** params, PF_LayerDef* output,
                           void* extra)
{
    c.cmd = cmd;
    PF_InData in = MakeInData(c);
    Record([&](HostTrace& t) { t.commands.push_back(cmd); });
    PF_Err err = PF_Err_NONE;
    {
        // The scope surrounds the try block, so the command stays current until an exception has
        // been caught and noted, and ends before the balance check.
        SuiteScope scope(&c);
        try {
            err = plugin_.Entry()(cmd, &in, &out, params, output, extra);
        } catch (...) {
            Problem("an exception left the entry point" + c.Where());
            // With an error code in place of the exception, the callers' checks and clean-up run
            // as after an ordinary failure.
            err = PF_Err_INTERNAL_STRUCT_DAMAGED;
        }
    }
    c.CheckBalanced();
    // Reading and zeroing in one step keeps a reused Command from counting twice: 3 checks in
    // pre-render and 5 in render add 3 and then 5, not 3 and then 8.
    const long aborts = c.abort_checks.exchange(0);
    Record([&](HostTrace& t) { t.abort_checks += aborts; });
    return err;
}

PF_Err StandaloneHost::SendCommand(PF_Cmd cmd, PF_OutData& out, void* extra)
{
    Command c(*this, RenderSettings{}, false);
    const PF_Err err = Run(c, cmd, out, nullptr, nullptr, extra);
    std::lock_guard guard(trace_lock_);
    // Kept for failed commands as well, so LastOutData shows what the effect left along with its
    // error.
    last_out_ = out;
    return err;
}

PF_Err StandaloneHost::GlobalSetup()
{
    PF_OutData out{};
    const PF_Err err = SendCommand(PF_Cmd_GLOBAL_SETUP, out);
    // A failed set-up leaves the earlier flags in place and set_up_ unset, so the destructor sends
    // no set-down for it.
    if (err == PF_Err_NONE) {
        my_version_ = out.my_version;
        out_flags_ = out.out_flags;
        out_flags2_ = out.out_flags2;
        set_up_ = true;
    }
    return err;
}

PF_Err StandaloneHost::ParamsSetup()
{
    if (!set_up_) throw HostError("parameter set-up before global set-up");
    // The effect adds its parameters through a callback while the command runs, so the store must
    // be empty beforehand. Clearing the flag first makes a failed repeat block renders and UI
    // updates.
    params_.Reset();
    params_set_up_ = false;
    PF_OutData out{};
    const PF_Err err = SendCommand(PF_Cmd_PARAMS_SETUP, out);
    reported_num_params_ = out.num_params;
    if (err == PF_Err_NONE) {
        // A wrong count is only noted; the host goes on with the parameters actually added.
        if (out.num_params != params_.Count())
            Problem("num_params is " + std::to_string(out.num_params) + " for " + std::to_string(params_.Count()) +
                    " parameters");
        params_set_up_ = true;
    }
    return err;
}

namespace {

// Parameter definitions as the host hands them over in `params`, with the pointer array.
struct ParamArray {
    std::vector<PF_ParamDef> defs;
    std::vector<PF_ParamDef*> pointers;

    ParamArray(const ParamStore& store, const ParamGeometry& g)
    {
        for (int i = 0; i < store.Count(); ++i) defs.push_back(store.Checkout(i, g));
        // Addresses are taken in a second pass, once defs has stopped growing, since push_back may
        // move the elements. For the same reason nothing may be added to defs afterwards, and a
        // copied ParamArray would point into the original.
        for (PF_ParamDef& d : defs) pointers.push_back(&d);
    }
};

}  // namespace

PF_Err StandaloneHost::UpdateParamsUI()
{
    if (!params_set_up_) throw HostError("parameter UI update before parameter set-up");
    Command c(*this, RenderSettings{}, false);
    ParamArray params(params_, c.geometry);
    PF_OutData out{};
    const PF_Err err = Run(c, PF_Cmd_UPDATE_PARAMS_UI, out, params.pointers.data(), nullptr, nullptr);
    std::lock_guard guard(trace_lock_);
    last_out_ = out;
    return err;
}

PF_Err StandaloneHost::QueryDynamicFlags(const RenderSettings& settings)
{
    if (!params_set_up_) throw HostError("dynamic-flags query before parameter set-up");
    Command c(*this, settings, false);
    ParamArray params(params_, c.geometry);
    PF_OutData out{};
    // Seeded with the current flags, so an effect that changes nothing keeps them.
    out.out_flags = out_flags_;
    out.out_flags2 = out_flags2_;
    const PF_Err err = Run(c, PF_Cmd_QUERY_DYNAMIC_FLAGS, out, params.pointers.data(), nullptr, nullptr);
    // Only the first word is taken back, and only on success. Renders running at once may each
    // store here, which is why the member is atomic.
    if (err == PF_Err_NONE) out_flags_ = out.out_flags;
    return err;
}

PF_Err StandaloneHost::About(std::string& text)
{
    PF_OutData out{};
    const PF_Err err = SendCommand(PF_Cmd_ABOUT, out);
    // The length is bounded because the effect may fill the whole array and leave no terminating
    // zero.
    text.assign(out.return_msg, strnlen(out.return_msg, sizeof out.return_msg));
    return err;
}

PF_Err StandaloneHost::GlobalSetdown()
{
    PF_OutData out{};
    const PF_Err err = SendCommand(PF_Cmd_GLOBAL_SETDOWN, out);
    // Cleared even when the effect reports an error, so the destructor does not send the command
    // again.
    set_up_ = false;
    return err;
}

PF_Err StandaloneHost::Start()
{
    PF_Err err = GlobalSetup();
    if (err == PF_Err_NONE) err = ParamsSetup();
    if (err == PF_Err_NONE && (out_flags_ & PF_OutFlag_SEND_UPDATE_PARAMS_UI)) err = UpdateParamsUI();
    return err;
}

namespace {

// Runs one of the effect's render commands, adding its time to the result's.
template <class Command>
PF_Err Timed(RenderResult& result, const Command& command)
{
    const auto start = std::chrono::steady_clock::now();
    const PF_Err err = command();
    // Added rather than assigned, because a smart frame is timed in two parts, pre-render and
    // render.
    result.effect_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return err;
}

}  // namespace

// Unfit settings throw before any command is sent; from then on the effect's failures, cancelling
// and lack of memory for the worlds are reported in the result's err.
RenderResult StandaloneHost::Render(const RenderSettings& s, Image storage, PackedPicture packed_storage)
{
    if (s.packed_bits != 0 && s.packed_bits != 8 && s.packed_bits != 16)
        throw HostError("no packed output of " + std::to_string(s.packed_bits) + " bits a sample");
    if (!set_up_ || !params_set_up_) throw HostError("render before global and parameter set-up");
    // An input depth of 0 means the output's depth. Both are checked, so an 8-bit render with a
    // 16-bit input still needs the deep colour flag.
    for (int d : {s.depth, s.input_depth ? s.input_depth : s.depth}) {
        if (!IsWorldDepth(d)) throw HostError("no worlds of " + std::to_string(d) + " bits per channel");
        if (d == 16 && !(out_flags_ & PF_OutFlag_DEEP_COLOR_AWARE))
            throw HostError("the effect does not take 16-bit worlds");
        if (d == 32 && !(out_flags2_ & PF_OutFlag2_FLOAT_COLOR_AWARE))
            throw HostError("the effect does not take 32-bit float worlds");
    }
    if (!s.legacy && !(out_flags2_ & PF_OutFlag2_SUPPORTS_SMART_RENDER))
        throw HostError("the effect does not support smart rendering");
    RenderResult result;
    if (out_flags2_ & PF_OutFlag2_SUPPORTS_QUERY_DYNAMIC_FLAGS) {
        // Must come before the time-variance flag is read, since the answer replaces out_flags_
        // for this frame.
        result.err = QueryDynamicFlags(s);
        if (result.err != PF_Err_NONE) return result;
    }
    result.varies_over_time = (out_flags_ & PF_OutFlag_NON_PARAM_VARY) != 0;
    Command c(*this, s, true);
    Storage kept{std::move(storage), std::move(packed_storage)};
    if (s.legacy)
        RenderLegacy(c, s, result, std::move(kept));
    else
        RenderSmart(c, s, result, std::move(kept));
    // Layer preparation happens inside the timed commands and is taken off here: 0.020 s with
    // 4,000,000 ns of it leaves 0.016 s. The floor keeps the figure from going negative.
    result.effect_seconds = std::max(0.0, result.effect_seconds - double(c.layer_nanoseconds.load()) * 1e-9);
    return result;
}

void StandaloneHost::TakeOutput(const std::shared_ptr<HostWorld>& world, const RenderSettings& s,
                                RenderResult& result, Storage& storage)
{
    // Packing wins when both are asked for; the world itself is shared, not copied.
    if (s.output_world && !s.packed_bits) result.world = world;
    else if (s.packed_bits)
        result.packed = world->ToPacked(s.packed_bits, &abort_requested_, std::move(storage.packed));
    else
        result.image = world->ToImage(&abort_requested_, std::move(storage.picture));
    // A stop request can cut the conversion short, so the frame counts as cancelled even if the
    // effect finished. An error from the effect is kept.
    if (abort_requested_ && result.err == PF_Err_NONE) result.err = PF_Interrupt_CANCEL;
}

void StandaloneHost::RenderSmart(Command& c, const RenderSettings& s, RenderResult& result, Storage storage)
{
    PF_PreRenderInput pre_in{};
    pre_in.output_request.rect = s.request.value_or(kEverything);
    pre_in.output_request.field = PF_Field_FRAME;
    pre_in.output_request.channel_mask = PF_ChannelMask_ARGB;
    pre_in.bitdepth = A_short(s.depth);
    // A device the effect declined is still offered, with null GPU data; the choice of renderer
    // below tests for that data.
    const bool gpu_offered = s.gpu && gpu_;
    pre_in.what_gpu = gpu_offered ? gpu_->Framework() : PF_GPU_Framework_NONE;
    pre_in.gpu_data = gpu_offered ? gpu_data_ : nullptr;
    pre_in.device_index = 0;
    PF_PreRenderOutput pre_out{};
    PF_PreRenderCallbacks pre_cb{};
    if (!faults_.Removed(HostCall::CheckoutLayer)) pre_cb.checkout_layer = &Command::CheckoutLayer;
    PF_PreRenderExtra pre_extra{&pre_in, &pre_out, &pre_cb};
    PF_OutData out{};
    result.err = Timed(result, [&] { return Run(c, PF_Cmd_SMART_PRE_RENDER, out, nullptr, nullptr, &pre_extra); });
    if (result.err != PF_Err_NONE) return;

    // The host owns the pre-render data from here and frees it when the frame is done.
    struct FreePreRenderData {
        StandaloneHost& host;
        PF_PreRenderOutput& out;
        // Runs on each return from here on, including the early ones for size and memory. The data
        // must outlive the render command, which receives it.
        ~FreePreRenderData()
        {
            if (!out.pre_render_data) return;
            if (!out.delete_pre_render_data_func) {
                host.Problem("pre-render data without a delete function");
                return;
            }
            out.delete_pre_render_data_func(out.pre_render_data);
            host.Record([](HostTrace& t) { ++t.pre_render_data_freed; });
        }
    } free_data{*this, pre_out};

    const PF_LRect& r = pre_out.result_rect;
    result.result_rect = r;
    result.max_result_rect = pre_out.max_result_rect;
    // Rectangles that break the rules are noted, but the frame is still rendered with them.
    if (!ContainsRect(pre_out.max_result_rect, r))
        Problem("result_rect " + RectText(r) + " outside max_result_rect " + RectText(pre_out.max_result_rect));
    if (!ContainsRect(pre_in.output_request.rect, r)) Problem("result_rect " + RectText(r) + " outside the request");
    // Tested before any world is made, so an absurd rectangle cannot lead to a huge allocation.
    if (RectArea(r) > kMaxPicturePixels) {
        Problem("output of " + RectText(r) + " is too large");
        result.err = PF_Err_OUT_OF_MEMORY;
        return;
    }
    // The GPU when the effect accepted the device and asks for it for this frame.
    c.on_gpu = gpu_offered && gpu_data_ && (pre_out.flags & PF_RenderOutputFlag_GPU_RENDER_POSSIBLE);
    try {
        // An empty result gets no output world, yet the render command is still sent.
        if (!IsEmptyRect(r)) {
            const int ox = s.zero_world_origins ? 0 : r.left, oy = s.zero_world_origins ? 0 : r.top;
            if (c.on_gpu) {
                c.gpu_output = std::make_unique<GpuWorld>(*gpu_, r.right - r.left, r.bottom - r.top, ox, oy,
                                                          s.row_padding);
                // A failed fill is thrown as bad_alloc to share the out-of-memory path below.
                if (!c.gpu_output->Fill(kPoison)) throw std::bad_alloc();
            } else {
                if (frame_cache_) {
                    // A world from the cache is not poisoned here, unlike the fresh one in the
                    // other branch.
                    c.output = frame_cache_->Output(r.right - r.left, r.bottom - r.top, s.depth, ox, oy, s.row_padding);
                } else {
                    c.output = std::make_shared<HostWorld>(r.right - r.left, r.bottom - r.top, s.depth, ox, oy,
                                                           s.row_padding);
                    c.output->Fill(kPoison);
                }
            }
        }
    } catch (const std::bad_alloc&) {
        result.err = PF_Err_OUT_OF_MEMORY;
        return;
    }

    PF_SmartRenderInput in{};
    in.output_request = pre_in.output_request;
    in.bitdepth = pre_in.bitdepth;
    in.pre_render_data = pre_out.pre_render_data;
    // Follows the decision for this frame, not the offer: an effect that did not ask for the GPU
    // is told there is none.
    in.what_gpu = c.on_gpu ? gpu_->Framework() : PF_GPU_Framework_NONE;
    in.gpu_data = c.on_gpu ? gpu_data_ : nullptr;
    in.device_index = 0;
    PF_SmartRenderCallbacks cb{};
    if (!faults_.Removed(HostCall::CheckoutLayerPixels)) cb.checkout_layer_pixels = &Command::CheckoutLayerPixels;
    if (!faults_.Removed(HostCall::CheckinLayerPixels)) cb.checkin_layer_pixels = &Command::CheckinLayerPixels;
    if (!faults_.Removed(HostCall::CheckoutOutput)) cb.checkout_output = &Command::CheckoutOutput;
    PF_SmartRenderExtra extra{&in, &cb};
    PF_OutData render_out{};
    result.err = Timed(result, [&] {
        return Run(c, c.on_gpu ? PF_Cmd_SMART_RENDER_GPU : PF_Cmd_SMART_RENDER, render_out, nullptr, nullptr, &extra);
    });

    // Whatever is still checked out is checked in by the host as the frame ends; the effect
    // should have done it.
    for (A_long id : c.inputs_out)
        if (const auto it = c.inputs.find(id); it != c.inputs.end() && it->second)
            c.host.Problem("layer pixels of id " + std::to_string(id) + " not checked back in" + c.Where());
    c.inputs_out.clear();
    // Padding is examined after the effect has finished and before TakeOutput hands the world on.
    for (const auto& [id, world] : c.inputs) c.CheckPadding(world.get(), "input");
    c.CheckPadding(c.output.get(), "output");
    // Null for a frame rendered on the GPU or with an empty result.
    if (c.output) TakeOutput(c.output, s, result, storage);
    if (c.on_gpu) {
        result.on_gpu = true;
        // The effect's work may still be queued: the host waits before it reads the output.
        PF_Err err = faults_.Check(HostCall::GpuFinish);
        // The wait takes place even when the render command failed, because work may have been
        // queued before the error.
        if (err == PF_Err_NONE && !gpu_->Finish()) err = PF_Err_INTERNAL_STRUCT_DAMAGED;
        // Starts as true so that an empty output or a failed wait is not reported as an overrun.
        bool padding_holds = true;
        if (err == PF_Err_NONE && c.gpu_output && !c.gpu_output->Load(result.image, kPoison, padding_holds))
            err = PF_Err_INTERNAL_STRUCT_DAMAGED;
        // Device pixels come back as a float picture; packing it gives the same bytes.
        if (s.packed_bits && c.gpu_output) {
            result.packed = PackPicture(result.image, s.packed_bits, std::move(storage.packed));
            result.image = Image();
        }
        // With no padding there are no extra bytes an overrun could be seen in.
        if (!padding_holds && s.row_padding > 0)
            Problem("the effect wrote past the row ends of the output" + c.Where());
        // The effect's own error takes precedence over one from waiting or reading back.
        if (result.err == PF_Err_NONE) result.err = err;
    }
    // The true position is reported even when the worlds themselves claimed origin (0, 0).
    result.origin_x = r.left;
    result.origin_y = r.top;
}

void StandaloneHost::RenderLegacy(Command& c, const RenderSettings& s, RenderResult& result, Storage storage)
{
    // The whole input, enlarged by earlier effects as it may be, in one buffer; its pixel
    // (0, 0) lies at the extent's corner, which the in-data tells as the source origin.
    const PF_LRect extent = c.layer->extent;
    std::unique_ptr<HostWorld> input;
    std::shared_ptr<HostWorld> output;
    try {
        input = LayerWorld(*c.layer, extent, c.InputDepth(), true, s.row_padding, &abort_requested_);
        // No world without an exception means that the stop request interrupted the conversion.
        if (!input) {
            result.err = PF_Interrupt_CANCEL;
            return;
        }
        // The output matches the input's size but has the output depth, which may differ from the
        // input's.
        output = std::make_shared<HostWorld>(input->Width(), input->Height(), s.depth, 0, 0, s.row_padding);
        output->Fill(kPoison);
    } catch (const std::bad_alloc&) {
        result.err = PF_Err_OUT_OF_MEMORY;
        return;
    }
    // Must be set before Run, which copies these into the in-data. An extent starting at -10 gives
    // 10: the layer's own corner lies 10 pixels into the buffer.
    c.pre_effect_x = -extent.left;
    c.pre_effect_y = -extent.top;
    ParamArray params(params_, c.geometry);
    // Parameter 0 is the input layer. Only the world's description is copied, so `input` has to
    // stay alive through the command.
    params.defs[0].u.ld = *input->World();
    PF_OutData out{};
    result.err = Timed(result, [&] { return Run(c, PF_Cmd_RENDER, out, params.pointers.data(), output->World(), nullptr); });
    c.CheckPadding(input.get(), "input");
    c.CheckPadding(output.get(), "output");
    TakeOutput(output, s, result, storage);
    result.origin_x = extent.left;
    result.origin_y = extent.top;
    // This command has no pre-render answer, so the whole extent stands for both rectangles.
    result.result_rect = result.max_result_rect = extent;
}

}  // namespace mz
