// The standalone host's per-command state that its callbacks share, declared for the files
// that implement the callbacks, one file per suite or callback group. Internal to the library.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/api/EffectApi.h"
#include "standalone/host/HostCanvas.h"
#include "standalone/host/HostDriver.h"
#include "standalone/host/HostGpu.h"
#include "standalone/host/HostSuites.h"
#include "standalone/host/HostWorld.h"

namespace mz {

// Worlds start out filled with this byte: white at 8 bits, out of range at 16 bits and NaN in
// float, so that a pixel the effect never wrote shows.
inline constexpr uint8_t kPoison = 0xFF;

// A world of the layer's pixels over `rect` (layer render coordinates); null when `stop` is
// given and found true, every kStopCheckRows rows, during the conversion.
std::unique_ptr<HostWorld> LayerWorld(const LayerAtResolution& layer, const PF_LRect& rect, int depth,
                                      bool zero_origin, int padding, const std::atomic<bool>* stop = nullptr);

// Fills a world over `rect` with the layer's pixels; false when `stop` was found true.
bool FillFromLayer(HostWorld& world, const LayerAtResolution& layer, const PF_LRect& rect,
                   const std::atomic<bool>* stop = nullptr);

// Worlds kept between frames while the frame cache is on: output worlds for the next frames of
// the same size, and the layer's worlds with the pixels they were filled with.
class StandaloneHost::FrameCache {
public:
    // An output world of that size, depth and padding, placed at the origin; its pixels are
    // what an earlier frame left, its padding poison. A world no one holds any longer is handed
    // out again; one still held (a frame rendering at the same time, or an output handed to the
    // caller) is not, so each frame in flight has its own. Worlds let go come back to the cache,
    // at most kMostOutputs of them.
    std::shared_ptr<HostWorld> Output(int width, int height, int depth, int origin_x, int origin_y, int padding);
    // A world of the layer's pixels over `rect`, converted only when no world of this layer
    // and rectangle is kept (`converted` says whether it was); null when `stop` was found true
    // while converting.
    std::shared_ptr<HostWorld> Input(const LayerAtResolution& layer, const PF_LRect& rect, int depth, bool zero_origin,
                                     int padding, const std::atomic<bool>* stop, bool& converted);

private:
    struct Kept {
        std::uint64_t layer = 0;  // LayerAtResolution::id of the pixels it holds; 0: none
        PF_LRect rect{};
        bool zero_origin = false;
        std::shared_ptr<HostWorld> world;
    };
    // Output worlds no one holds. Shared with the worlds handed out, which come back to it when
    // let go, also after the cache itself is gone; the lock orders the last reader's use of a
    // world before its next writer's.
    static constexpr size_t kMostInputs = 4;
    static constexpr size_t kMostOutputs = 4;
    struct FreeOutputs {
        FreeOutputs() { worlds.reserve(kMostOutputs); }  // a world let go never allocates
        std::mutex lock;
        std::vector<std::unique_ptr<HostWorld>> worlds;
    };
    std::mutex lock_;
    std::shared_ptr<FreeOutputs> outputs_ = std::make_shared<FreeOutputs>();
    std::vector<Kept> inputs_;  // the most recently used last
};

// One command (or one frame's pre-render and render): the effect reference the plug-in gets,
// and everything the callbacks of that command share.
struct StandaloneHost::Command final : SuiteProvider {
    // Only renders need the layer's pixels; the other commands see its size.
    Command(StandaloneHost& h, const RenderSettings& s, bool with_pixels)
        : host(h), settings(s), time(s.time), geometry(h.Geometry(s)),
          bounds(h.layer_.Bounds(s.downsample_x, s.downsample_y)),
          layer(with_pixels ? h.layer_.At(s.downsample_x, s.downsample_y) : nullptr)
    {
        utils.copy = h.faults_.Removed(HostCall::Copy) ? nullptr : &Copy;
    }

    StandaloneHost& host;
    RenderSettings settings;
    FrameTime time;
    ParamGeometry geometry;
    PF_LRect bounds;  // the layer at the render's resolution
    std::shared_ptr<const LayerAtResolution> layer;
    PF_Cmd cmd = -1;
    A_long pre_effect_x = 0;
    A_long pre_effect_y = 0;
    PF_UtilCallbacks utils{};
    std::map<std::string, int, std::less<>> held;  // suites held during this command
    int params_out = 0;
    std::atomic<long> abort_checks{0};
    // Nanoseconds the layer checkouts of this command spent laying the layer out in worlds.
    std::atomic<long long> layer_nanoseconds{0};
    std::map<A_long, PF_CheckoutResult> checkouts;  // made at pre-render, by id
    std::map<A_long, std::shared_ptr<HostWorld>> inputs;
    std::set<A_long> inputs_out;
    std::shared_ptr<HostWorld> output;
    // A GPU smart render's worlds in device memory, and the device memory the effect holds.
    bool on_gpu = false;
    std::map<A_long, std::unique_ptr<GpuWorld>> gpu_inputs;
    std::unique_ptr<GpuWorld> gpu_output;
    std::set<void*> device_memory;
    std::unique_ptr<DrawingSession> drawing;  // custom UI events

    static Command* From(PF_ProgPtr ref) { return static_cast<Command*>(ProviderOf(ref)); }
    int InputDepth() const { return settings.input_depth ? settings.input_depth : settings.depth; }
    bool Rendering() const
    {
        return cmd == PF_Cmd_RENDER || cmd == PF_Cmd_SMART_PRE_RENDER || SmartRendering();
    }
    bool SmartRendering() const { return cmd == PF_Cmd_SMART_RENDER || cmd == PF_Cmd_SMART_RENDER_GPU; }
    std::string Where() const { return " (command " + std::to_string(cmd) + ")"; }

    // Suites held during a command (HostCommand.cpp).
    bool SuiteAvailable(std::string_view name, int32_t version) override;
    void SuiteCounted(std::string_view name, int delta) override;

    // Parameters: UI updates and the interact callbacks that check them out (HostParamCallbacks.cpp).
    PF_Err UpdateParamUI(PF_ProgPtr, PF_ParamIndex index, const PF_ParamDef* def) override;
    static PF_Err CheckoutParam(PF_ProgPtr ref, PF_ParamIndex index, A_long what_time, A_long time_step,
                                A_u_long time_scale, PF_ParamDef* param);
    static PF_Err CheckinParam(PF_ProgPtr ref, PF_ParamDef* param);
    static PF_Err AddParam(PF_ProgPtr ref, PF_ParamIndex index, PF_ParamDefPtr def);

    // Other interact callbacks: abort, progress, custom UI registration (HostInteractCallbacks.cpp).
    static PF_Err Abort(PF_ProgPtr ref);
    static PF_Err Progress(PF_ProgPtr ref, A_long, A_long);
    static PF_Err RegisterUi(PF_ProgPtr ref, PF_CustomUIInfo* info);

    // Worlds: pixel format and copying (HostWorldCallbacks.cpp).
    PF_Err GetPixelFormat(const PF_EffectWorld* world, PF_PixelFormat* format) override;
    static PF_Err Copy(PF_ProgPtr ref, PF_EffectWorld* src, PF_EffectWorld* dst, PF_Rect* src_r, PF_Rect* dst_r);

    // The app suite (HostAppSuite.cpp).
    PF_Err AppGetColor(PF_App_ColorType type, PF_App_Color* color) override;

    // Custom UI events: their drawing and the faults of the drawing suites (HostControlEvents.cpp).
    DrawingSession* Drawing() override { return drawing.get(); }
    PF_Err Fault(HostCall call) override { return host.faults_.Check(call); }

    // The GPU device suite (HostGpuCallbacks.cpp).
    PF_Err GpuDeviceInfo(A_u_long index, PF_GPUDeviceInfo* info) override;
    PF_Err GpuWorldData(PF_EffectWorld* world, void** memory) override;
    PF_Err GpuAllocate(A_u_long index, size_t size, void** memory) override;
    PF_Err GpuFree(A_u_long index, void* memory) override;
    // A GPU world of the layer's pixels over `rect`; null after an injected upload failure or
    // when the device has no memory, with the error.
    std::unique_ptr<GpuWorld> LayerGpuWorld(const PF_LRect& rect, PF_Err& err);

    // Smart rendering: layer and output checkouts (HostSmartCallbacks.cpp).
    static PF_Err CheckoutLayer(PF_ProgPtr ref, PF_ParamIndex index, A_long checkout_id, const PF_RenderRequest* req,
                                A_long what_time, A_long time_step, A_u_long time_scale, PF_CheckoutResult* result);
    static PF_Err CheckoutLayerPixels(PF_ProgPtr ref, A_long checkout_id, PF_EffectWorld** pixels);
    static PF_Err CheckinLayerPixels(PF_ProgPtr ref, A_long checkout_id);
    static PF_Err CheckoutOutput(PF_ProgPtr ref, PF_EffectWorld** output);

    // After a command (HostCommand.cpp): whatever it left checked out or acquired is a fault of
    // the effect.
    void CheckBalanced();
    // Row padding must hold the poison it was filled with.
    void CheckPadding(const HostWorld* world, const char* what);
};

}  // namespace mz
