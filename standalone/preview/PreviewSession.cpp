// The preview's model: controls and their values, UI updates through the effect, frames rendered
// one at a time on a second instance of the effect.
#include "standalone/preview/PreviewSession.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <chrono>
#include <cmath>

#include "standalone/host/HostError.h"
#include "standalone/media/ImageCodecs.h"
#include "standalone/preview/FramePixels.h"
#include "standalone/preview/PlayheadCache.h"

namespace mz {
namespace {

using nlohmann::json;

// CommandLine compares fps_ with this for a still, or for a clip whose rate is unknown, and leaves
// out --fps when they are equal. It therefore has to stay the rate that `mozaro render` assumes by
// itself.
constexpr double kDefaultFps = 30;
constexpr double kDefaultDuration = 10;  // seconds of time slider for a still
constexpr int kMaxDownsample = 16;
// The constructor clamps frames_ to this, so a frame number that passed ParseRequest always fits a
// long, even where long has 32 bits.
constexpr long kMaxFrames = 1000000;

// The shortest text that reads back as the same double.
std::string Exact(double v)
{
    // The longest shortest-form double has 24 characters, as in -2.2250738585072014e-308, so 32
    // bytes always suffice and the result needs no error check. to_chars writes no terminating
    // zero, hence the string is built from the two pointers.
    char buffer[32];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, r.ptr);
}

// The word PanelJson sends as a control's "kind". Groups, group ends and the custom row get their
// words in PanelJson itself and never come through here.
const char* Kind(PF_ParamType type)
{
    switch (type) {
    case PF_Param_FLOAT_SLIDER: return "slider";
    case PF_Param_POPUP: return "popup";
    case PF_Param_CHECKBOX: return "checkbox";
    case PF_Param_POINT: return "point";
    default: return "other";
    }
}

// "Tile Scale" in place of the command line's "--tile-scale" at the start of a message.
std::string ForThePage(const Control& c, const std::string& message)
{
    // With option "tile-scale" and name "Tile Scale", "--tile-scale: too big" becomes "\"Tile
    // Scale\": too big". A message that does not start with the option gets the quoted name and a
    // colon put in front instead.
    const std::string option = "--" + c.option;
    if (message.rfind(option, 0) == 0) return "\"" + c.name + "\"" + message.substr(option.size());
    return "\"" + c.name + "\": " + message;
}

// A word of the shell as typed: quoted when it holds anything but plain characters.
std::string ShellWord(const std::string& word)
{
    // An empty word counts as not plain and comes out as '', because without quotes the shell
    // would drop the argument altogether.
    const bool plain = !word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                               "0123456789_./:,=+-%@") == std::string::npos;
    if (plain) return word;
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so each quote in the word closes the string,
    // adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Turns the library's parse errors into PreviewError, so that callers have one kind of exception
// for a bad request. An empty body is not valid JSON either; the smallest request that passes is
// {}.
json ParseJson(const std::string& body)
{
    try {
        json j = json::parse(body);
        // This PreviewError is no json::exception, so it passes the handler below and keeps its
        // own message. Requiring an object here lets the callers use contains and operator[]
        // without checking the type again.
        if (!j.is_object()) throw PreviewError("the request must be a JSON object");
        return j;
    } catch (const json::exception&) {
        throw PreviewError("the request is not valid JSON");
    }
}

}  // namespace

// The order of the steps matters: the input's facts give the layer size, rate and frame count, the
// panel then gets its layer size and is read, the renderer is started and its devices are tried,
// and the queue comes last because its thread may call RenderNow from then on.
PreviewSession::PreviewSession(StandaloneHost& panel, const std::string& plugin_path, const PreviewOptions& options)
    : panel_(panel), options_(options), controls_(DescribeControls(panel.Params()))
{
    // The comparison is written as !(x > 0) and paired with isfinite, so that NaN and the
    // infinities are refused along with zero and negative rates.
    if (options.fps && (!std::isfinite(*options.fps) || !(*options.fps > 0) || *options.fps > 1000))
        throw PreviewError("--fps: expected a frame rate above 0 and up to 1000");
    if (options.duration && (!std::isfinite(*options.duration) || !(*options.duration > 0) || *options.duration > 1e5))
        throw PreviewError("--duration: expected a positive number of seconds");
    // A video is read at the rate asked for, as `mozaro render --fps` reads it.
    FrameSourceOptions read;
    read.fps = options.fps.value_or(0);
    read.decode_in_process = options.decode_in_process;
    // The frames render at the clip's own depth: an 8-bit clip's come in the layer worlds'
    // layout, and a full-resolution update takes their rows as the layer.
    read.layer_layout = LayerWorldLayout(0);
    std::unique_ptr<FrameSource> source = OpenFrameSource(options.input, read);
    facts_ = source->Facts();
    if (facts_.clip) {
        // The opened source moves into the cache, and the function lets the cache open the same
        // input again. It captures copies of the path and the read options because `options` is a
        // reference that may be gone when the function is called later.
        clip_ = std::make_unique<PlayheadCache>(std::move(source), [input = options.input, read] {
            return OpenFrameSource(input, read);
        }, options.clip_frames_bytes);
    } else {
        still_ = source->Read(0);
    }
    layer_width_ = facts_.width;
    layer_height_ = facts_.height;
    depth_ = facts_.depth;
    // A rate asked for wins, then the clip's own if it is known, then 30. Everything below that
    // counts in frames uses this one value.
    fps_ = options.fps ? *options.fps : (facts_.clip && facts_.fps > 0 ? facts_.fps : kDefaultFps);
    if (options.duration) {
        // For example, 2.5 seconds at 24 frames a second give 60 frames. An asked duration also
        // replaces a clip's own length, so the slider can end after the clip does; RenderNow
        // answers such frames with an error.
        frames_ = std::lround(*options.duration * fps_);
    } else if (facts_.clip) {
        frames_ = facts_.frames;
        // A clip that reports no frame count gets the default ten seconds at its rate, 250 frames
        // at 25 a second.
        if (frames_ <= 0) frames_ = std::lround(kDefaultDuration * fps_);
    } else {
        frames_ = std::lround(kDefaultDuration * fps_);
    }
    // At least one frame must remain, since ParseRequest accepts 0 to frames_ - 1: 0.001 seconds
    // at 30 a second round to 0 frames, which would leave no valid number.
    frames_ = std::clamp(frames_, 1L, kMaxFrames);

    // The panel sees the layer's size only; the pixels go to the renderer.
    LayerInput size_only;
    size_only.width = layer_width_;
    size_only.height = layer_height_;
    panel_.SetLayer(std::move(size_only));
    panel_.SetTracing(false);
    // Read back after the command line's values were applied, so the page opens with those values.
    // It also fills the map for every control, which UpdateControls needs in order to restore a
    // complete set.
    for (const Control& c : controls_) panel_values_[c.index] = ValueText(c, panel_);
    if (panel_.OutFlags() & PF_OutFlag_SEND_UPDATE_PARAMS_UI) panel_.UpdateParamsUI();
    // The banner is shown when the effect draws its custom control through the drawing suites.
    for (int i = 1; i < panel_.Params().Count() && !banner_index_; ++i) {
        // Parameter 0 is the effect's input layer, so the search starts at 1. It ends at the first
        // custom control that draws an image without error; one that fails or throws is passed
        // over, and banner_index_ stays 0 if none qualifies.
        if (!(panel_.Params().Def(i).ui_flags & PF_PUI_CONTROL)) continue;
        ControlView view;
        view.index = i;
        try {
            const ControlEvent drawn = panel_.DrawControl(view);
            if (drawn.err == PF_Err_NONE && drawn.images_drawn > 0) banner_index_ = i;
        } catch (const HostError&) {
        }
    }

    renderer_ = std::make_unique<StandaloneHost>(plugin_path);
    renderer_->SetTracing(false);
    // Updates of one picture reuse its worlds and its converted layer.
    renderer_->SetFrameCache(true);
    if (const PF_Err err = renderer_->Start(); err != PF_Err_NONE)
        throw HostError("the effect failed to set up for rendering (error " + std::to_string(err) + ")");
    // Must run before the queue exists: it sets the renderer's devices up and down, and afterwards
    // only the queue's thread may touch the renderer.
    FindDevices();
    queue_ = std::make_unique<RenderQueue<FrameRequest, FrameResult>>(
        [this](const FrameRequest& r) { return RenderNow(r); });
}

// The queue has to end before anything else goes, because the function it runs uses renderer_,
// clip_, still_ and sample_buffers_.
PreviewSession::~PreviewSession() { queue_.reset(); }

namespace {

struct GpuChoice {
    const char* id;
    GpuKind kind;
};
// The order decides the default: when both devices are taken and neither is the processors, OpenCL
// is chosen because it is tried first.
constexpr GpuChoice kGpuChoices[] = {{"opencl", GpuKind::OpenCl}, {"cuda", GpuKind::Cuda}};

}  // namespace

// Tries each GPU kind on the renderer by really setting it up, and lists those the effect accepts
// after the CPU, which is always entry 0. Without --gpu a refusal only leaves the device out of
// the list; with a device named it ends the start with the reason.
void PreviewSession::FindDevices()
{
    devices_ = {{"cpu", "CPU"}};
    const std::optional<std::string>& want = options_.gpu;
    if (want && *want != "off" && *want != "opencl" && *want != "cuda")
        throw PreviewError("--gpu " + *want + ": expected opencl, cuda or off");
    if (want && *want == "off") return;
    for (const GpuChoice& g : kGpuChoices) {
        if (want && *want != g.id) continue;
        std::string refusal;
        try {
            const PF_Err err = renderer_->SetUpGpu(g.kind);
            if (err != PF_Err_NONE) refusal = "the effect failed to set up the device (error " + std::to_string(err) + ")";
            else if (!renderer_->GpuAccepted()) refusal = "the effect declined the device (its log says why)";
            else devices_.push_back({g.id, renderer_->Gpu()->Name(), renderer_->Gpu()->RunsOnTheProcessors()});
        } catch (const HostError& e) {
            refusal = e.what();
        }
        // Each trial is undone whether it worked or not, so the next kind starts from a bare
        // renderer and device_ = "cpu" is true when the first frame comes.
        renderer_->SetDownGpu();
        if (want && !refusal.empty()) throw PreviewError("--gpu " + *want + ": " + refusal);
    }
    // A device named by --gpu is chosen; otherwise the first that is not the processors.
    for (size_t i = 1; i < devices_.size() && default_device_ == "cpu"; ++i)
        if (want || !devices_[i].on_processors) default_device_ = devices_[i].id;
}

// Switches the renderer to another device, and does nothing when it is already set up, so a run of
// frames on one device pays for the setup once.
void PreviewSession::UseDevice(const std::string& id)
{
    if (id == device_) return;
    renderer_->SetDownGpu();
    // Recorded before the new setup is tried, so that after a failure device_ does not name a
    // device that was taken down, and the next request for it tries again.
    device_ = "cpu";
    for (const GpuChoice& g : kGpuChoices) {
        if (id != g.id) continue;
        const PF_Err err = renderer_->SetUpGpu(g.kind);
        if (err != PF_Err_NONE || !renderer_->GpuAccepted()) {
            renderer_->SetDownGpu();
            // RenderNow catches this and answers with status 500; the session goes on, and a later
            // request may ask for the CPU.
            throw HostError(std::string("the effect no longer takes the ") + g.id + " device");
        }
        device_ = id;
    }
}

// Spells a default the way ValueText spells a current value, so the two can be compared as text;
// CommandLine relies on this to leave out unchanged controls.
std::string PreviewSession::DefaultText(const Control& c) const
{
    switch (c.type) {
    case PF_Param_POPUP: return std::to_string(int(c.default_value));
    case PF_Param_CHECKBOX: return c.default_value != 0 ? "on" : "off";
    case PF_Param_FLOAT_SLIDER: return Exact(c.default_value);
    case PF_Param_POINT:
        // A point's default is a percentage of the layer, while its text is in layer pixels: 50
        // and 50 on a 1920 x 1080 layer give "960,540".
        return Exact(c.default_x / 100.0 * layer_width_) + "," + Exact(c.default_y / 100.0 * layer_height_);
    default: return "";
    }
}

std::string PreviewSession::ValueText(const Control& c, const StandaloneHost& host) const
{
    const ParamStore& p = host.Params();
    const PF_ParamDef& d = p.Def(c.index);
    switch (c.type) {
    case PF_Param_POPUP: return std::to_string(d.u.pd.value);
    case PF_Param_CHECKBOX: return d.u.bd.value ? "on" : "off";
    case PF_Param_FLOAT_SLIDER: return Exact(d.u.fs_d.value);
    case PF_Param_POINT: {
        double x = 0, y = 0;
        p.PointValue(c.index, ParamGeometry{layer_width_, layer_height_, 1, 1}, x, y);
        return Exact(x) + "," + Exact(y);
    }
    default: return "";
    }
}

// Sets every control, not just those in `values`: missing ones go back to their defaults, so
// nothing from an earlier request stays behind in the host. It stops at the first value refused,
// with the controls before it already changed.
void PreviewSession::ApplyValues(StandaloneHost& host, const std::map<int, std::string>& values) const
{
    for (const Control& c : controls_) {
        const auto it = values.find(c.index);
        const std::string text = it != values.end() ? it->second : DefaultText(c);
        try {
            ApplyControlValue(c, text, host.Params());
        } catch (const ControlError& e) {
            throw PreviewError(ForThePage(c, e.what()));
        } catch (const HostError& e) {
            throw PreviewError(ForThePage(c, e.what()));
        }
    }
}

// Reads only members that are fixed once the constructor is done, so it takes no lock and can run
// on any thread. It checks the form of the request, while the value texts are only judged when
// ApplyValues hands them to a host.
FrameRequest PreviewSession::ParseRequest(const std::string& body) const
{
    const json j = ParseJson(body);
    FrameRequest r;
    if (j.contains("values")) {
        const json& values = j["values"];
        if (!values.is_object()) throw PreviewError("\"values\" must map parameter indices to texts");
        for (const auto& [key, value] : values.items()) {
            int index = 0;
            const auto [ptr, ec] = std::from_chars(key.data(), key.data() + key.size(), index);
            // The whole key must be a number and belong to a control: "12x" parses as 12 but
            // leaves a character over, so it is refused, as is the index of a group or a banner.
            const bool known = ec == std::errc() && ptr == key.data() + key.size() &&
                               std::any_of(controls_.begin(), controls_.end(),
                                           [&](const Control& c) { return c.index == index; });
            if (!known) throw PreviewError("no control has the index \"" + key + "\"");
            if (!value.is_string()) throw PreviewError("the value of control " + key + " must be a text");
            r.values[index] = value.get<std::string>();
        }
    }
    if (j.contains("frame")) {
        const json& f = j["frame"];
        // A number written as 2.0 is refused too, because JSON keeps it as a float. The range is
        // checked on the wide type before the cast narrows it.
        if (!f.is_number_integer() || f.get<long long>() < 0 || f.get<long long>() >= frames_)
            throw PreviewError("\"frame\" must be a whole number from 0 to " + std::to_string(frames_ - 1));
        r.frame = long(f.get<long long>());
    }
    if (j.contains("downsample")) {
        const json& d = j["downsample"];
        if (!d.is_number_integer() || d.get<long long>() < 1 || d.get<long long>() > kMaxDownsample)
            throw PreviewError("\"downsample\" must be a whole number from 1 to " + std::to_string(kMaxDownsample));
        r.downsample = int(d.get<long long>());
    }
    // Replaces the "cpu" that FrameRequest starts with, so a request without "device" renders on
    // the device the page shows as chosen.
    r.device = default_device_;
    if (j.contains("device")) {
        std::string ids;
        // Builds the list for the error message, such as "cpu", "opencl" with the quotes included.
        for (const PreviewDevice& d : devices_) ids += (ids.empty() ? "\"" : ", \"") + d.id + "\"";
        const json& d = j["device"];
        const bool known = d.is_string() && std::any_of(devices_.begin(), devices_.end(), [&](const PreviewDevice& x) {
                               return x.id == d.get<std::string>();
                           });
        if (!known) throw PreviewError("\"device\" must be one of " + ids);
        r.device = d.get<std::string>();
    }
    if (j.contains("format")) {
        const json& f = j["format"];
        if (f == "png") r.format = FrameFormat::Png;
        else if (f == "rgba") r.format = FrameFormat::Rgba;
        else throw PreviewError("\"format\" must be \"png\" or \"rgba\"");
    }
    return r;
}

std::string PreviewSession::PanelJson()
{
    // The lock guards the panel instance and panel_values_, which the control updates and the
    // banner calls use too. Rendering never takes it, as it works on the other instance.
    std::lock_guard guard(panel_lock_);
    const ParamStore& p = panel_.Params();
    // A group starts closed only if the effect sets this global flag and the group its own; a
    // group's flag alone has no effect.
    const bool collapsible = (panel_.OutFlags2() & PF_OutFlag2_PARAM_GROUP_START_COLLAPSED_FLAG) != 0;
    json params = json::array();
    json disabled = json::array();
    for (int i = 1; i < p.Count(); ++i) {
        const PF_ParamDef& d = p.Def(i);
        if (d.ui_flags & PF_PUI_DISABLED) disabled.push_back(i);
        json e = {{"index", i}, {"name", p.Name(i)}};
        // Groups are sent as a flat list with a start and an end entry in parameter order, so the
        // page has to pair them up itself. A custom control is tested after controls_, so a
        // parameter found there is sent as an ordinary control even if it draws its own row.
        if (d.param_type == PF_Param_GROUP_START) {
            e["kind"] = "group";
            e["collapsed"] = collapsible && (d.flags & PF_ParamFlag_START_COLLAPSED) != 0;
        } else if (d.param_type == PF_Param_GROUP_END) {
            e["kind"] = "end";
        } else if (const auto c = std::find_if(controls_.begin(), controls_.end(),
                                               [&](const Control& c) { return c.index == i; });
                   c != controls_.end()) {
            e["kind"] = Kind(c->type);
            e["option"] = c->option;
            e["default"] = DefaultText(*c);
            e["value"] = panel_values_[i];
            e["time_varies"] = c->time_varies;
            switch (c->type) {
            case PF_Param_FLOAT_SLIDER:
                e["valid_min"] = c->valid_min;
                e["valid_max"] = c->valid_max;
                e["slider_min"] = c->slider_min;
                e["slider_max"] = c->slider_max;
                e["precision"] = c->precision;
                e["percent"] = c->percent;
                break;
            case PF_Param_POPUP: e["items"] = c->items; break;
            case PF_Param_CHECKBOX: e["label"] = c->label; break;
            default: break;
            }
        } else if (d.ui_flags & PF_PUI_CONTROL) {
            e["kind"] = "custom";
            e["width"] = d.ui_width;
            e["height"] = d.ui_height;
            e["drawn"] = i == banner_index_;
        } else {
            e["kind"] = "other";
        }
        params.push_back(std::move(e));
    }
    json devices = json::array();
    for (const PreviewDevice& d : devices_) devices.push_back({{"id", d.id}, {"name", d.name}});
    const PluginRegistration& reg = panel_.Registration();
    const A_u_long v = panel_.Version();
    const std::string version = std::to_string((v >> 19) & 0x1FFF) + "." + std::to_string((v >> 15) & 0xF) + "." +
                                std::to_string((v >> 11) & 0xF);
    const auto colour = [&](PF_App_ColorType type) {
        const PF_App_Color c = StandaloneHost::ThemeColor(panel_.Theme(), type);
        // Room for the number sign, six hex digits and the terminating zero. The theme's channels
        // have 16 bits, of which the upper eight are kept: 0x3A3A becomes 3a.
        char text[8];
        std::snprintf(text, sizeof text, "#%02x%02x%02x", c.red >> 8, c.green >> 8, c.blue >> 8);
        return std::string(text);
    };
    const json out = {
        {"effect", {{"name", reg.name}, {"category", reg.category}, {"version", version}}},
        {"theme", {{"panel", colour(kHostPanelColor)}, {"text", colour(kHostTextColor)}, {"link", colour(kHostLinkColor)}}},
        {"params", std::move(params)},
        {"disabled", std::move(disabled)},
        {"input",
         {{"name", options_.input.empty() ? std::string("test picture") : options_.input},
          {"path", options_.input},
          {"width", layer_width_},
          {"height", layer_height_},
          {"video", facts_.clip},
          {"fps", fps_},
          {"frames", frames_},
          {"depth", depth_}}},
        {"devices", devices},
        {"device", default_device_},
    };
    return out.dump();
}

std::string PreviewSession::UpdateControls(const std::string& body)
{
    const FrameRequest request = ParseRequest(body);
    std::lock_guard guard(panel_lock_);
    try {
        ApplyValues(panel_, request.values);
    } catch (...) {
        // ApplyValues may have changed some controls before it met the bad one, so the complete
        // earlier set is applied again before the error goes on.
        ApplyValues(panel_, panel_values_);  // the last values the panel took
        throw;
    }
    // Stores what the host now holds rather than the texts that were sent, so PanelJson reports
    // the values in the panel's own spelling.
    for (const Control& c : controls_) panel_values_[c.index] = ValueText(c, panel_);
    if (panel_.OutFlags() & PF_OutFlag_SEND_UPDATE_PARAMS_UI) {
        if (const PF_Err err = panel_.UpdateParamsUI(); err != PF_Err_NONE)
            throw HostError("the effect failed to update its controls (error " + std::to_string(err) + ")");
    }
    json disabled = json::array();
    const ParamStore& p = panel_.Params();
    // The answer is the full list of disabled parameters, not just what changed, so a control
    // missing from it is enabled.
    for (int i = 1; i < p.Count(); ++i)
        if (p.Def(i).ui_flags & PF_PUI_DISABLED) disabled.push_back(i);
    return json{{"disabled", std::move(disabled)}}.dump();
}

// Goes straight to the renderer and not through the queue, whose thread is busy with the very
// render that is to stop.
void PreviewSession::StopRendering() { renderer_->RequestAbort(true); }

std::optional<FrameResult> PreviewSession::Frame(const std::string& body)
{
    // The body is parsed on the caller's thread, so a malformed request throws here at once and
    // never replaces a good one that is waiting in the queue.
    auto outcome = queue_->Submit(ParseRequest(body));
    if (outcome.superseded) return std::nullopt;
    return std::move(outcome.result);
}

// Runs on the queue's thread. Standard exceptions become a status and a message in the result,
// since the one waiting for the frame is on another thread.
FrameResult PreviewSession::RenderNow(const FrameRequest& request)
{
    FrameResult out;
    try {
        ApplyValues(*renderer_, request.values);
        const long source_frame = clip_ ? request.frame : 0;  // a still is every frame
        // Dragging a control asks for the same source frame again and again, so the layer is set
        // only when the frame changes. layer_frame_ starts at -1, which no request can name, so
        // the first render always sets it.
        if (layer_frame_ != source_frame) {
            const SourcePicture picture = clip_ ? clip_->Frame(source_frame) : still_;
            if (!picture)
                throw PreviewError(FramePastTheEnd(facts_, clip_->FramesFound(), source_frame));
            LayerInput layer;
            layer.shared_picture = picture;  // the decoded picture itself, not a copy
            renderer_->SetLayer(std::move(layer));
            layer_frame_ = source_frame;
        }
        UseDevice(request.device);
        RenderSettings s;
        s.gpu = device_ != "cpu";
        // The time comes from the requested frame and not from source_frame, so an effect that
        // changes over time also moves over a still.
        s.time = FrameTime::Frame(request.frame, fps_);
        s.depth = depth_;
        s.downsample_x = s.downsample_y = request.downsample;
        // The page's samples are packed by the host straight from the output world.
        const bool samples = request.format == FrameFormat::Rgba;
        // With 8 packed bits the picture is read from r.packed, otherwise from r.image; the size
        // checks and the output below must choose by the same `samples`.
        if (samples) s.packed_bits = 8;
        const auto start = std::chrono::steady_clock::now();
        // The clock stops before the PNG is encoded, so render_ms does not include it, but packing
        // the samples happens inside Render and is counted.
        RenderResult r = renderer_->Render(s, {}, samples ? sample_buffers_.Take() : PackedPicture());
        out.render_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (r.err != PF_Err_NONE) {
            out.status = 500;
            out.message = "the effect failed to render (error " + std::to_string(r.err) + ")";
            return out;
        }
        const int width = samples ? r.packed.width : r.image.width;
        const int height = samples ? r.packed.height : r.image.height;
        if (width <= 0 || height <= 0) {
            out.status = 500;
            out.message = "the effect rendered an empty output";
            return out;
        }
        if (samples) {
            // Only a successful render shares its buffer with the result; the returns above leave
            // `picture` null.
            out.picture = sample_buffers_.Share(std::move(r.packed));
            out.picture_type = "application/octet-stream";
        } else {
            out.picture = std::make_shared<const codec::Bytes>(codec::EncodePng(r.image, 8));
            out.picture_type = "image/png";
        }
        out.width = width;
        out.height = height;
        out.origin_x = r.origin_x;
        out.origin_y = r.origin_y;
        out.on_gpu = r.on_gpu;
    } catch (const PreviewError& e) {
        out.status = 400;
        out.message = e.what();
        // After an exception the layer counts as unknown, so the next request sets it afresh even
        // for the same frame.
        layer_frame_ = -1;
    } catch (const std::exception& e) {
        out.status = 500;
        out.message = e.what();
        layer_frame_ = -1;
    }
    return out;
}

namespace {

// A missing field gives the fallback, while a present one must be a whole number within lo and hi,
// both included. The test is made on long long, since 4294967297 cut to an int would pass as 1.
int IntegerField(const json& j, const char* name, int lo, int hi, int fallback)
{
    if (!j.contains(name)) return fallback;
    const json& v = j[name];
    if (!v.is_number_integer() || v.get<long long>() < lo || v.get<long long>() > hi)
        throw PreviewError(std::string("\"") + name + "\" must be a whole number from " + std::to_string(lo) + " to " +
                           std::to_string(hi));
    return int(v.get<long long>());
}

}  // namespace

std::string PreviewSession::BannerPng(const std::string& body)
{
    const json j = ParseJson(body);
    const int scale = IntegerField(j, "scale", 1, 2, 1);
    std::lock_guard guard(panel_lock_);
    // Checked under the lock and after the body, so a malformed request is reported as such even
    // when the effect has no banner.
    if (!banner_index_) throw PreviewError("the effect draws no banner");
    ControlView view;
    view.index = banner_index_;
    view.screen_scale = float(scale);
    const ControlEvent drawn = panel_.DrawControl(view);
    if (drawn.err != PF_Err_NONE || drawn.images_drawn == 0)
        throw HostError("the effect did not draw its banner (error " + std::to_string(drawn.err) + ")");
    // Premultiplied to straight alpha, so that the page's panel shows through as the host's does.
    const CanvasPixels& w = drawn.window;
    Image image = MakeImage(w.width, w.height);
    for (size_t i = 0; i + 3 < w.premultiplied.size() && i + 3 < image.rgba.size(); i += 4) {
        const float a = w.premultiplied[i + 3];
        // Skips clear pixels, which would divide by zero, and NaN as well; they stay as MakeImage
        // left them.
        if (!(a > 0)) continue;
        // Colour is divided by its alpha: 0.25 stored at alpha 0.5 becomes 0.5. The cap at 1
        // catches colour that is slightly larger than its alpha.
        for (int c = 0; c < 3; ++c) image.rgba[i + size_t(c)] = std::min(1.0f, w.premultiplied[i + size_t(c)] / a);
        image.rgba[i + 3] = std::min(1.0f, a);
    }
    const codec::Bytes png = codec::EncodePng(image, 8);
    return std::string(png.begin(), png.end());
}

std::string PreviewSession::BannerEvent(const std::string& body)
{
    const json j = ParseJson(body);
    const std::string type = j.contains("type") && j["type"].is_string() ? j["type"].get<std::string>() : "";
    // A missing "type" or one that is not a string becomes empty text above and is refused here
    // with the same message.
    if (type != "point" && type != "click") throw PreviewError("\"type\" must be \"point\" or \"click\"");
    std::lock_guard guard(panel_lock_);
    if (!banner_index_) throw PreviewError("the effect draws no banner");
    const PF_ParamDef& d = panel_.Params().Def(banner_index_);
    // Positions count from 0, so a 300-pixel banner takes 0 to 299. The inner max keeps the range
    // valid at 0 to 0 when the effect declares no width. Positions outside are refused, not
    // clamped.
    const int x = IntegerField(j, "x", 0, std::max(0, d.ui_width - 1), 0);
    const int y = IntegerField(j, "y", 0, std::max(0, d.ui_height - 1), 0);
    const int clicks = IntegerField(j, "clicks", 1, 3, 1);
    ControlView view;
    view.index = banner_index_;
    const ControlEvent e = type == "point" ? panel_.PointAtControl(view, x, y) : panel_.ClickControl(view, x, y, clicks);
    if (e.err != PF_Err_NONE) throw HostError("the effect failed the banner event (error " + std::to_string(e.err) + ")");
    return json{{"cursor", e.cursor == PF_Cursor_FINGER_POINTER ? "pointer" : "default"},
                {"handled", e.handled},
                {"message", e.message}}
        .dump();
}

// Lists only what differs from the defaults of `mozaro render`, so an untouched still needs little
// more than its path. It never touches a host, so a value text the effect would refuse is still
// written out here.
std::string PreviewSession::CommandLine(const std::string& body)
{
    const FrameRequest r = ParseRequest(body);
    std::string line = "mozaro render";
    if (!options_.input.empty()) line += " " + ShellWord(options_.input);
    line += " -o mozaro.png";
    // A clip's every frame is named: without a frame, render would make them all.
    if (r.frame != 0 || facts_.clip) line += " --frames " + std::to_string(r.frame);
    // Comparing doubles exactly works here because, without an asked rate, fps_ is a plain copy of
    // facts_.fps or of the default.
    const bool default_fps = facts_.clip && facts_.fps > 0 ? fps_ == facts_.fps : fps_ == kDefaultFps;
    if (!default_fps) line += " --fps " + Exact(fps_);
    if (r.downsample != 1) line += " --downsample " + std::to_string(r.downsample);
    // Without --gpu the command renders on the OpenCL device when the effect takes it and it is
    // not the processors themselves.
    const bool opencl = std::any_of(devices_.begin(), devices_.end(),
                                    [](const PreviewDevice& d) { return d.id == "opencl" && !d.on_processors; });
    const bool gpu_off = options_.gpu && *options_.gpu == "off";
    // If OpenCL is the command's default, choosing the CPU must add "--gpu off"; an OpenCL device
    // on the processors is not the default and must be named. After a preview with --gpu off the
    // option is always written, since devices were not tried and `opencl` says nothing then.
    if (r.device != (opencl ? "opencl" : "cpu") || gpu_off)
        line += " --gpu " + std::string(r.device == "cpu" ? "off" : r.device);
    for (const Control& c : controls_) {
        const auto it = r.values.find(c.index);
        if (it == r.values.end() || it->second == DefaultText(c)) continue;
        std::string text = it->second;
        if (c.type == PF_Param_POPUP) {
            int item = 0;
            const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), item);
            // The page sends a popup's item number, counted from 1, and the command gets its name:
            // "2" gives items[1]. Text that is not a valid number is kept as it is.
            if (ec == std::errc() && ptr == text.data() + text.size() && item >= 1 && item <= int(c.items.size()))
                text = c.items[size_t(item) - 1];
        }
        line += " --" + c.option + " " + ShellWord(text);
    }
    return line;
}

}  // namespace mz
