// The frei0r entry points: the plug-in's description, its parameters and its instances.
// frei0r.h declares the entry points without C linkage of its own.
extern "C" {
#include <frei0r.h>
}

#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "cpu/ScratchPool.h"
#include "cpu/SimdWidth.h"
#include "cpu/WorkerPool.h"
#include "frei0r/FreiParams.h"
#include "frei0r/FreiRender.h"
#include "log/Log.h"
#include "platform/CodeModule.h"

#define MZ_FREI0R_EXPORT __attribute__((visibility("default")))

namespace mz {
namespace {

// The largest frame side taken: far beyond what frei0r hosts make, small enough that a frame's
// bytes cannot overflow.
constexpr unsigned kMaxSide = 32768;

// One effect instance. frei0r hosts call one instance from one thread at a time; the lock
// makes a host that does not still safe.
struct Instance {
    Instance(int w, int h) : width(w), height(h) {}

    const int width, height;
    std::mutex lock;
    FreiSettings settings;
    std::vector<uint32_t> scratch;  // the input as the renderer reads it, kept between frames
    int time_unit = 0;               // 0 not yet known, 1 seconds, 1000 milliseconds
};

std::atomic<int> g_inits{0};

// ffmpeg's filter passes the time in milliseconds, unlike the seconds frei0r asks for and
// every other host gives. The caller's code tells which host it is.
int TimeUnitOf(const void* caller) {
    const std::string name = CodeModuleName(caller);
    const std::string_view n(name);
    const bool ffmpeg = n.rfind("libavfilter", 0) == 0 || n == "ffmpeg" || n == "ffplay";
    return ffmpeg ? 1000 : 1;
}

}  // namespace
}  // namespace mz

MZ_FREI0R_EXPORT int f0r_init(void) {
    // A MOZARO_SIMD that cannot be obeyed is said when the first host initialises the plug-in.
    if (mz::g_inits++ == 0)
        if (const std::string warning = mz::SimdWidthSettingWarning(); !warning.empty())
            mz::Log("frei0r: %s", warning.c_str());
    return 1;
}

// The worker threads stop, and the kept scratch buffers go back with their idle thread, when
// the last host that initialised the plug-in lets it go, before the host unloads the library
// under them.
MZ_FREI0R_EXPORT void f0r_deinit(void) {
    if (--mz::g_inits <= 0) {
        mz::g_inits = 0;
        mz::ShutdownWorkerPool();
        mz::cpu::ReleaseScratch();
    }
}

MZ_FREI0R_EXPORT void f0r_get_plugin_info(f0r_plugin_info_t* info) {
    if (!info) return;
    info->name = "Mozaro";
    info->author = "Velloran";
    info->plugin_type = F0R_PLUGIN_TYPE_FILTER;
    info->color_model = F0R_COLOR_MODEL_RGBA8888;
    info->frei0r_version = FREI0R_MAJOR_VERSION;
    info->major_version = MZ_VERSION_MAJOR;
    info->minor_version = MZ_VERSION_MINOR;
    info->num_params = int(mz::FreiParams().size());
    info->explanation = "Turns the frame into one tile of an endless, seamless lattice of copies: "
                        "repeated, mirrored, turned or random, with soft seams, bricks, spacing and "
                        "seamless scrolling loops";
}

MZ_FREI0R_EXPORT void f0r_get_param_info(f0r_param_info_t* info, int param_index) {
    const std::vector<mz::FreiParam>& params = mz::FreiParams();
    if (!info || param_index < 0 || size_t(param_index) >= params.size()) return;
    const mz::FreiParam& p = params[size_t(param_index)];
    info->name = mz::ControlAt(p.index).name;
    info->type = p.type;
    info->explanation = p.explanation.c_str();
}

MZ_FREI0R_EXPORT f0r_instance_t f0r_construct(unsigned int width, unsigned int height) {
    if (width == 0 || height == 0 || width > mz::kMaxSide || height > mz::kMaxSide) return nullptr;
    return new (std::nothrow) mz::Instance(int(width), int(height));
}

MZ_FREI0R_EXPORT void f0r_destruct(f0r_instance_t instance) { delete static_cast<mz::Instance*>(instance); }

MZ_FREI0R_EXPORT void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int param_index) {
    if (!instance) return;
    auto& self = *static_cast<mz::Instance*>(instance);
    std::lock_guard<std::mutex> held(self.lock);
    self.settings.Set(param_index, param);
}

MZ_FREI0R_EXPORT void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int param_index) {
    if (!instance) return;
    auto& self = *static_cast<mz::Instance*>(instance);
    std::lock_guard<std::mutex> held(self.lock);
    self.settings.Get(param_index, param);
}

MZ_FREI0R_EXPORT void f0r_update(f0r_instance_t instance, double time, const uint32_t* inframe, uint32_t* outframe) {
    if (!instance || !inframe || !outframe) return;
    auto& self = *static_cast<mz::Instance*>(instance);
    std::lock_guard<std::mutex> held(self.lock);
    if (self.time_unit == 0) self.time_unit = mz::TimeUnitOf(__builtin_return_address(0));
    try {
        mz::RenderFreiFrame(self.settings, self.width, self.height, time / self.time_unit, inframe, outframe,
                            self.scratch);
    } catch (...) {
        // No exception may reach the host: the frame stays as the renderer left it.
    }
}
