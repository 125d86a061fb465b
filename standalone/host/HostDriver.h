// The standalone host: loads an effect plug-in and drives it command by command as the real host does.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/api/EffectApi.h"
#include "standalone/host/HostCanvas.h"
#include "standalone/host/HostFaults.h"
#include "standalone/host/HostGpu.h"
#include "standalone/host/HostLayer.h"
#include "standalone/host/HostLoader.h"
#include "standalone/host/HostParams.h"
#include "standalone/host/HostTrace.h"
#include "standalone/host/Picture.h"

namespace mz {

class HostWorld;

// A time as the host passes it: value / scale seconds, frames `step` apart.
struct FrameTime {
    A_long value = 0;
    A_long step = 1000;
    A_u_long scale = 30000;

    // Frame `frame` of a sequence at `fps` frames per second (time frame / fps). Throws
    // HostError for a rate that is not positive or a time the host cannot express.
    static FrameTime Frame(long frame, double fps);
    // The time closest to `seconds` on the time base of `fps`.
    static FrameTime At(double seconds, double fps = 30);
    double Seconds() const { return scale ? double(value) / double(scale) : 0.0; }
};

// How one frame is rendered.
struct RenderSettings {
    FrameTime time;
    int depth = 32;         // bits per channel of the worlds: 8, 16 or 32
    int downsample_x = 1;   // 1 full resolution, 2 half, ...
    int downsample_y = 1;
    bool legacy = false;    // the older one-step render command instead of smart rendering
    // The output the host asks for at smart pre-render, in layer render coordinates; none:
    // all of it, so the output image is the whole output extent.
    std::optional<PF_LRect> request;
    int row_padding = 32;   // extra bytes at the end of every world row
    // Offer the host's GPU device (SetUpGpu) at pre-render, and render with the GPU smart
    // render when the effect accepted the device and asks for it for the frame.
    bool gpu = false;
    // 8 or 16: the output comes packed for a video encoder's pipe (RenderResult::packed), straight
    // from the output world, instead of as a float picture. 0: as a picture.
    int packed_bits = 0;
    // The output comes as the output world itself (RenderResult::world), not converted, for a
    // caller that reads its rows; a frame rendered on the GPU still comes as a picture. The
    // world is the caller's until it lets it go; with the frame cache on it then serves a later
    // frame, so a caller holding a few frames' worlds at once renders into a few worlds in turn.
    bool output_world = false;

    // For tests, situations no real host creates:
    int input_depth = 0;              // the input's depth when it differs from `depth`
    bool zero_world_origins = false;  // worlds report origin (0, 0) wherever they lie
};

// How the layer worlds of a render with this row padding lay pixels out at `depth` (8 or 16; 0
// leaves the depth to the picture's maker), for pictures made in that layout (Image::world): the
// host then hands out their rows as the layer, unconverted.
WorldLayout LayerWorldLayout(int depth, int row_padding = RenderSettings{}.row_padding);

struct RenderResult {
    PF_Err err = PF_Err_NONE;
    // The output world converted to straight RGBA float (empty when the output was empty, or
    // when it was packed instead), and where its pixel (0, 0) lies in layer render coordinates.
    Image image;
    PackedPicture packed;  // the output as RenderSettings::packed_bits asked
    std::shared_ptr<const HostWorld> world;  // the output as RenderSettings::output_world asked
    int origin_x = 0;
    int origin_y = 0;
    // Smart rendering: the output rectangles the effect answered at pre-render.
    PF_LRect result_rect;
    PF_LRect max_result_rect;
    // The effect's answer to the dynamic-flags query of this frame.
    bool varies_over_time = false;
    // The frame was rendered by the GPU smart render, in device memory.
    bool on_gpu = false;
    // Seconds spent in the effect's render commands (pre-render and render, or the older
    // render), less the host's laying out of the layer the effect checked out during them: the
    // rest of the frame's time is the host's.
    double effect_seconds = 0;
};

// The kinds of GPU device the host can have.
enum class GpuKind { OpenCl, Cuda };

// The interface colours PF_AppGetColor answers with.
enum class HostTheme { Dark, Light };
// Colour numbers of PF_AppGetColor: the panel behind the controls, their text, and links.
constexpr PF_App_ColorType kHostPanelColor = 1000;
constexpr PF_App_ColorType kHostTextColor = 2;
constexpr PF_App_ColorType kHostLinkColor = 55;

// How a parameter's custom control is shown for one event.
struct ControlView {
    PF_ParamIndex index = 1;
    float screen_scale = 1.0f;  // device pixels per logical pixel
    bool prefers_bgra = true;   // the byte order the drawing supplier prefers
    PF_EffectArea area = PF_EA_CONTROL;
    // The control's frame in the window, logical pixels; none: the parameter's ui_width x
    // ui_height at (0, 0). The window, which is drawn into, reaches to the frame's right and
    // bottom edges.
    std::optional<PF_LRect> frame;
};

// What one custom UI event did.
struct ControlEvent {
    PF_Err err = PF_Err_NONE;
    bool handled = false;                   // PF_EO_HANDLED_EVENT was set
    PF_CursorType cursor = PF_Cursor_NONE;  // as the effect left it (pointer events)
    std::string message;                    // return_msg as the effect left it
    CanvasPixels window;                    // as drawn (draw events; transparent where nothing was)
    int images_drawn = 0;
    DRAWBOT_PixelLayout layout = -1;        // of the last image the effect made
};

// One effect instance on one layer. Commands run on the calling thread; several Render calls
// may run at once, but every other call must have the host to itself.
class StandaloneHost {
public:
    // Loads and registers the plug-in (HostError on failure). No command is sent yet.
    explicit StandaloneHost(const std::string& plugin_path);
    // Sends global set-down if global set-up succeeded and no set-down followed.
    ~StandaloneHost();
    StandaloneHost(const StandaloneHost&) = delete;
    StandaloneHost& operator=(const StandaloneHost&) = delete;

    const PluginRegistration& Registration() const { return plugin_.Registration(); }

    // --- set-up before or between commands ---
    HostFaults& Faults() { return faults_; }
    ParamStore& Params() { return params_; }
    const ParamStore& Params() const { return params_; }
    void SetLayer(LayerInput input) { layer_.Set(std::move(input)); }
    const HostLayer& Layer() const { return layer_; }
    // The user pressed stop: every later abort check reports it until cleared.
    void RequestAbort(bool stop) { abort_requested_ = stop; }
    // On, the host keeps worlds between frames as a real host's frame cache does: frames of the
    // same size render into the same output world, and a layer's pixels are converted into a
    // world once and handed out again for every frame of that picture. Off (the default), every
    // frame gets new worlds filled with poison and layer pixels checked in are poisoned, which
    // shows an effect that leaves pixels unwritten or reads pixels it gave back.
    void SetFrameCache(bool on);

    // --- commands; each returns the plug-in's result ---
    PF_Err GlobalSetup();
    PF_Err ParamsSetup();  // collects the definitions; the store is reset first
    PF_Err UpdateParamsUI();
    PF_Err QueryDynamicFlags(const RenderSettings& settings);
    PF_Err About(std::string& text);
    PF_Err GlobalSetdown();
    // Global set-up, parameter set-up, and the UI update when the effect asked for it; stops
    // at the first error.
    PF_Err Start();
    // One frame: the dynamic-flags query (when the effect supports it), then smart pre-render
    // and smart render, or the older render command. Throws HostError for settings the effect
    // did not declare it can take (a depth without the matching colour flag, smart rendering
    // without its flag) or before set-up.
    // `storage` is a picture to convert the output into, its memory reused where it is large
    // enough (a caller rendering many frames hands back the last one's); `packed_storage` the
    // same for a packed output.
    RenderResult Render(const RenderSettings& settings, Image storage = {}, PackedPicture packed_storage = {});
    // Custom UI events of a parameter's control, at local logical points of its frame. Throw
    // HostError before parameter set-up or for a parameter without a custom control.
    ControlEvent DrawControl(const ControlView& view);
    ControlEvent ClickControl(const ControlView& view, int x, int y, int clicks = 1);
    ControlEvent PointAtControl(const ControlView& view, int x, int y);
    void SetTheme(HostTheme theme) { theme_ = theme; }
    HostTheme Theme() const { return theme_; }
    static PF_App_Color ThemeColor(HostTheme theme, PF_App_ColorType type);

    // Any command with fresh in-data at the start time, `out` as given, no parameters.
    PF_Err SendCommand(PF_Cmd cmd, PF_OutData& out, void* extra = nullptr);

    // --- the GPU device ---
    // Opens the host's device of that kind that `which` allows and announces it to the effect
    // with the device set-up command (after global set-up); the effect's result. HostError when
    // the host has no such device or already has one.
    PF_Err SetUpGpu(GpuKind kind, GpuDevices which = GpuDevices::Any);
    // Withdraws the device with the set-down command, then closes it; nothing without a device.
    PF_Err SetDownGpu();
    const HostGpu* Gpu() const { return gpu_.get(); }
    // Whether the effect took the device: it handed GPU data back at set-up.
    bool GpuAccepted() const { return gpu_data_ != nullptr; }

    // --- what the effect told the host ---
    A_u_long Version() const { return my_version_; }
    PF_OutFlags OutFlags() const { return out_flags_; }
    PF_OutFlags2 OutFlags2() const { return out_flags2_; }
    A_long ReportedParamCount() const { return reported_num_params_; }
    PF_OutData LastOutData() const;  // of the last command other than a render

    HostTrace Trace() const;
    void ClearTrace();
    // Off: only the problems are recorded, so that long runs do not grow the trace.
    void SetTracing(bool on) { tracing_ = on; }

private:
    struct Command;
    friend struct Command;
    class FrameCache;

    PF_Err Run(Command& c, PF_Cmd cmd, PF_OutData& out, PF_ParamDef** params, PF_LayerDef* output, void* extra);
    PF_InData MakeInData(Command& c);
    ParamGeometry Geometry(const RenderSettings& s) const;
    struct Storage {
        Image picture;
        PackedPicture packed;
    };
    void RenderSmart(Command& c, const RenderSettings& s, RenderResult& result, Storage storage);
    void RenderLegacy(Command& c, const RenderSettings& s, RenderResult& result, Storage storage);
    void TakeOutput(const std::shared_ptr<HostWorld>& world, const RenderSettings& s, RenderResult& result,
                    Storage& storage);
    ControlEvent SendEvent(const ControlView& view, PF_EventType type, PF_Point local, int clicks);
    void Problem(std::string text);
    template <typename F>
    void Record(F&& f)
    {
        if (!tracing_) return;
        std::lock_guard guard(trace_lock_);
        f(trace_);
    }

    LoadedPlugin plugin_;
    std::unique_ptr<HostGpu> gpu_;
    void* gpu_data_ = nullptr;
    ParamStore params_;
    HostLayer layer_;
    std::unique_ptr<FrameCache> frame_cache_;
    HostFaults faults_;
    std::atomic<bool> abort_requested_{false};
    HostTheme theme_ = HostTheme::Dark;

    bool set_up_ = false;
    bool params_set_up_ = false;
    A_u_long my_version_ = 0;
    std::atomic<PF_OutFlags> out_flags_{0};
    PF_OutFlags2 out_flags2_ = 0;
    A_long reported_num_params_ = 0;
    PF_OutData last_out_{};

    mutable std::mutex trace_lock_;
    HostTrace trace_;
    std::atomic<bool> tracing_{true};
};

}  // namespace mz
