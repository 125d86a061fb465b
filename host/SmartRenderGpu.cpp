// The GPU smart render: the host's device memory, the frame plan, the GPU renderer, and the CPU
// fallback when the GPU fails.
#include "host/SmartRenderGpu.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "gpu/GpuDevice.h"
#include "gpu/RenderGpu.h"
#include "host/Render.h"
#include "host/api/Suite.h"
#include "log/Log.h"
#include "plan/FramePlan.h"
#include "plan/RenderPlan.h"

namespace mz {
namespace {

constexpr char kNoMipMemory[] = "out of GPU memory for the mip levels";
constexpr int64_t kGpuPixelBytes = 16;  // four 32-bit floats

// A GPU world's rows must hold its width in whole pixels before its pitch can be given in pixels.
bool WholePixelRows(const PF_EffectWorld& w)
{
    return w.width >= 0 && w.height >= 0 && w.rowbytes > 0 && w.rowbytes % kGpuPixelBytes == 0 &&
           int64_t(w.rowbytes) >= int64_t(w.width) * kGpuPixelBytes;
}

// Zeroes the pixels of the output's device memory: transparent black. The bytes past each row's
// pixels are the host's and go back as they were. Nothing to clear is done at once; rows too
// short for their pixels cannot be cleared, which is an error, not a cleared frame.
PF_Err ClearOutput(GpuDevice* device, void* queue, const PF_EffectWorld& output, void* output_data)
{
    if (output.height <= 0 || output.width <= 0) return PF_Err_NONE;
    const size_t row = size_t(output.width) * size_t(kGpuPixelBytes);
    if (output.rowbytes <= 0 || size_t(output.rowbytes) < row) return PF_Err_BAD_CALLBACK_PARAM;
    const size_t bytes = size_t(output.rowbytes) * size_t(output.height);
    const std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes]());
    if (row < size_t(output.rowbytes) && !GpuToHost(device, queue, output_data, bytes, copy.get()))
        return PF_Err_INTERNAL_STRUCT_DAMAGED;
    for (A_long y = 0; y < output.height; ++y) std::memset(copy.get() + size_t(y) * size_t(output.rowbytes), 0, row);
    return HostToGpu(device, queue, output_data, bytes, copy.get()) ? PF_Err_NONE : PF_Err_INTERNAL_STRUCT_DAMAGED;
}

}  // namespace

bool OfferGpu(const PF_PreRenderInput& input)
{
    if (input.what_gpu == PF_GPU_Framework_NONE || !input.gpu_data) return false;
    return GpuDeviceReady(static_cast<GpuDevice*>(const_cast<void*>(input.gpu_data)));
}

PF_Err SmartRenderGPU(PF_InData* in_data, PF_SmartRenderExtra* extra, const RenderPlan& plan)
{
    auto* device = static_cast<GpuDevice*>(const_cast<void*>(extra->input->gpu_data));
    const AcquiredSuite<PF_GPUDeviceSuite1> suite(in_data->pica_basicP, kPFGPUDeviceSuite, kPFGPUDeviceSuiteVersion1);
    if (!suite || !device) return PF_Err_BAD_CALLBACK_PARAM;
    const PF_GPUDeviceSuite1& gpu = *suite.Get();
    const PF_SmartRenderCallbacks& cb = *extra->cb;
    if (!cb.checkout_layer_pixels || !cb.checkout_output || !gpu.GetDeviceInfo || !gpu.GetGPUWorldData)
        return PF_Err_BAD_CALLBACK_PARAM;
    const A_u_long index = extra->input->device_index;

    PF_EffectWorld* input = nullptr;
    PF_EffectWorld* output = nullptr;
    InputCheckout checkout(in_data, cb, plan.checkout_id);
    if (const PF_Err err = checkout.Checkout(&input); err != PF_Err_NONE) return err;
    if (const PF_Err err = cb.checkout_output(in_data->effect_ref, &output); err != PF_Err_NONE) return err;
    if (!output) return PF_Err_NONE;

    PF_GPUDeviceInfo info{};
    if (const PF_Err err = gpu.GetDeviceInfo(in_data->effect_ref, index, &info); err != PF_Err_NONE) return err;
    void* const queue = info.command_queuePV;
    void* output_data = nullptr;
    if (const PF_Err err = gpu.GetGPUWorldData(in_data->effect_ref, output, &output_data); err != PF_Err_NONE)
        return err;
    if (!output_data) return PF_Err_BAD_CALLBACK_PARAM;
    const PF_LRect out_rect = WorldRect(*output, plan.out_rect);

    void* input_data = nullptr;
    if (input) {
        if (const PF_Err err = gpu.GetGPUWorldData(in_data->effect_ref, input, &input_data); err != PF_Err_NONE)
            return err;
    }
    FramePlan frame;
    const bool render = input && input_data &&
                        BuildFramePlan(plan.values, plan.src_rect, WorldRect(*input, plan.in_rect), out_rect,
                                       plan.out_max_rect, frame);
    if (!render) return ClearOutput(device, queue, *output, output_data);

    std::string why;
    int status = kGpuFailed;
    // Failures that are not the device's: the host's memory or its worlds' layout. They fall
    // back to the CPU without counting towards the device's back-off.
    bool mip_shortage = false;
    bool host_layout = false;
    if (!WholePixelRows(*input) || !WholePixelRows(*output)) {
        host_layout = true;
        why = "GPU world rows are not whole pixels";
    } else {
        frame.frame.src_stride = input->rowbytes / kGpuPixelBytes;
        frame.frame.out_stride = output->rowbytes / kGpuPixelBytes;
        // The mip block goes back to the host on every way out, exceptions included.
        struct MipBlock {
            const PF_GPUDeviceSuite1& gpu;
            PF_InData* in_data;
            A_u_long index;
            void* memory = nullptr;
            ~MipBlock()
            {
                if (memory && gpu.FreeDeviceMemory) gpu.FreeDeviceMemory(in_data->effect_ref, index, memory);
            }
        } mip{gpu, in_data, index};
        if (const int64_t mip_bytes = frame.MipBytes(); mip_bytes != 0) {
            if (!gpu.AllocateDeviceMemory ||
                gpu.AllocateDeviceMemory(in_data->effect_ref, index, size_t(mip_bytes), &mip.memory) != PF_Err_NONE ||
                !mip.memory) {
                mip.memory = nullptr;  // not ours to give back
                mip_shortage = true;
                why = kNoMipMemory;
            }
        }
        if (!mip_shortage)
            status = RenderGPU(device, queue, frame.frame, GpuBuffers{input_data, output_data, mip.memory},
                               HostAbort(in_data), &why);
    }

    if (status == kGpuRendered) {
        NoteGpuResult(device, true);
        return PF_Err_NONE;
    }
    if (status == kGpuAborted) return PF_Interrupt_CANCEL;
    if (!mip_shortage && !host_layout) NoteGpuResult(device, false);
    // A device short of memory is offered again every frame: its line is written once a period.
    if (!mip_shortage || ShouldLogMipShortage(device))
        Log("GPU render failed (%s); rendering this frame on the CPU", why.c_str());
    return CpuFallbackForGpu(in_data, device, queue, *input, input_data, *output, output_data, frame);
}

}  // namespace mz
