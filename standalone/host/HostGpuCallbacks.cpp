// The standalone host's GPU device suite: device information, the device memory of GPU worlds,
// and device memory the effect asks for.
#include <new>
#include <vector>

#include "standalone/host/HostCommand.h"
#include "standalone/host/HostRows.h"

namespace mz {

// Answers the plug-in's GPU device requests for the one device the host has, index 0, and builds
// the device copy of the input layer. GpuWorldData recognises a world by its address among the
// command's output and input worlds. Memory from GpuAllocate is noted in device_memory, and
// GpuFree releases only what it finds there. Injected faults are checked before a result is handed
// out, so a call failed that way leaves the output pointer null or the information unwritten.
PF_Err StandaloneHost::Command::GpuDeviceInfo(A_u_long index, PF_GPUDeviceInfo* info)
{
    host.Record([](HostTrace& t) { ++t.gpu_device_info_calls; });
    if (!host.gpu_ || index != 0) return PF_Err_BAD_CALLBACK_PARAM;
    if (PF_Err e = host.faults_.Check(HostCall::GpuDeviceInfo)) return e;
    *info = host.gpu_->Info();
    if (host.faults_.Removed(HostCall::GpuCommandQueue)) info->command_queuePV = nullptr;
    return PF_Err_NONE;
}

PF_Err StandaloneHost::Command::GpuWorldData(PF_EffectWorld* world, void** memory)
{
    *memory = nullptr;
    int key = -1;
    const GpuWorld* found = nullptr;
    if (gpu_output && world == gpu_output->World()) {
        key = 0, found = gpu_output.get();
    } else {
        // An input world counts only while its checkout id is in inputs_out; otherwise its address
        // is reported as unknown.
        for (const auto& [id, w] : gpu_inputs)
            if (w && world == w->World() && inputs_out.count(id)) key = id, found = w.get();
    }
    if (!found) {
        host.Problem("GetGPUWorldData of a world that is not a GPU world of this render" + Where());
        return PF_Err_BAD_CALLBACK_PARAM;
    }
    // The key is settled by now: 0 for the output, else the checkout id, so a fault can hit a
    // single world.
    if (PF_Err e = host.faults_.Check(HostCall::GpuWorldData, key)) return e;
    *memory = found->Memory();
    return PF_Err_NONE;
}

PF_Err StandaloneHost::Command::GpuAllocate(A_u_long index, size_t size, void** memory)
{
    *memory = nullptr;
    host.Record([](HostTrace& t) { ++t.device_memory_requests; });
    if (!host.gpu_ || index != 0) return PF_Err_BAD_CALLBACK_PARAM;
    if (PF_Err e = host.faults_.Check(HostCall::GpuAllocate)) return e;
    void* m = host.gpu_->Allocate(size);
    if (!m) return PF_Err_OUT_OF_MEMORY;
    device_memory.insert(m);
    *memory = m;
    return PF_Err_NONE;
}

PF_Err StandaloneHost::Command::GpuFree(A_u_long index, void* memory)
{
    if (!host.gpu_ || index != 0) return PF_Err_BAD_CALLBACK_PARAM;
    // Erasing first means a second free of the same pointer is reported here and never reaches the
    // device.
    if (!device_memory.erase(memory)) {
        host.Problem("FreeDeviceMemory of memory the host did not allocate" + Where());
        return PF_Err_BAD_CALLBACK_PARAM;
    }
    host.gpu_->Release(memory);
    return PF_Err_NONE;
}

std::unique_ptr<GpuWorld> StandaloneHost::Command::LayerGpuWorld(const PF_LRect& rect, PF_Err& err)
{
    std::unique_ptr<GpuWorld> world;
    const int w = rect.right - rect.left, h = rect.bottom - rect.top;
    try {
        world = std::make_unique<GpuWorld>(*host.gpu_, w, h, settings.zero_world_origins ? 0 : rect.left,
                                           settings.zero_world_origins ? 0 : rect.top, settings.row_padding);
    } catch (const std::bad_alloc&) {
        err = PF_Err_OUT_OF_MEMORY;
        return nullptr;
    }
    std::vector<float> rgba(size_t(w) * size_t(h) * 4);
    // Each band writes its own rows of rgba, so the bands need no lock. Pixels of rect outside the
    // picture come back from Sample as zeros.
    ForRowBands(h, nullptr, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y)
            for (int x = 0; x < w; ++x)
                layer->Sample(rect.left + x, rect.top + y, &rgba[(size_t(y) * size_t(w) + size_t(x)) * 4]);
    });
    // Returning null here also destroys the world, which gives its device memory back.
    if ((err = host.faults_.Check(HostCall::GpuUpload)) != PF_Err_NONE) return nullptr;
    // The padding holds the poison, so that writes past the row ends show.
    if (!world->Store(rgba, kPoison)) {
        err = PF_Err_INTERNAL_STRUCT_DAMAGED;
        return nullptr;
    }
    return world;
}

}  // namespace mz
