// GPU device set-up and set-down.
#include "host/GpuDevices.h"

#include <string>

#include "gpu/GpuDevice.h"
#include "host/api/Suite.h"
#include "log/Log.h"

namespace mz {

// Turns a device the host announces into a GpuDevice record that the host carries as gpu_data, and
// destroys that record at set-down. Set-up goes through the framework, the suite, the device
// information and the record's creation in turn. A miss at one of these steps returns PF_Err_NONE
// with gpu_data and out_flags2 untouched, so declining a device is not an error to the host.
PF_Err GpuDeviceSetup(PF_InData* in_data, PF_OutData* out_data, PF_GPUDeviceSetupExtra* extra)
{
    if (!in_data || !out_data || !extra || !extra->input || !extra->output) return PF_Err_BAD_CALLBACK_PARAM;
    const PF_GPU_Framework framework = extra->input->what_gpu;
    const A_u_long index = extra->input->device_index;
    if (framework != PF_GPU_Framework_OPENCL && framework != PF_GPU_Framework_CUDA) {
        Log("GPU framework %d: not supported, the CPU renders", int(framework));
        return PF_Err_NONE;
    }
    const AcquiredSuite<PF_GPUDeviceSuite1> suite(in_data->pica_basicP, kPFGPUDeviceSuite, kPFGPUDeviceSuiteVersion1);
    if (!suite || !suite->GetDeviceInfo) return PF_Err_NONE;
    PF_GPUDeviceInfo info{};
    if (suite->GetDeviceInfo(in_data->effect_ref, index, &info) != PF_Err_NONE) return PF_Err_NONE;

    std::string why;
    GpuDevice* device = CreateGpuDevice(framework, info.devicePV, info.contextPV, &why);
    if (!device) {
        Log("GPU device %u (framework %d) not used: %s", unsigned(index), int(framework), why.c_str());
        return PF_Err_NONE;
    }
    Log("GPU device %u ready (%s)", unsigned(index), framework == PF_GPU_Framework_CUDA ? "CUDA" : "OpenCL");
    // From here the host holds the pointer, and set-down gets it back through its own input.
    extra->output->gpu_data = device;
    // Assigned, not combined: after an accepted set-up the word holds this one flag.
    out_data->out_flags2 = PF_OutFlag2_SUPPORTS_GPU_RENDER_F32;
    return PF_Err_NONE;
}

PF_Err GpuDeviceSetdown(PF_GPUDeviceSetdownExtra* extra)
{
    if (!extra || !extra->input) return PF_Err_BAD_CALLBACK_PARAM;
    DestroyGpuDevice(static_cast<GpuDevice*>(extra->input->gpu_data));
    // Cleared so that the host's field does not keep pointing at the destroyed record.
    extra->input->gpu_data = nullptr;
    return PF_Err_NONE;
}

}  // namespace mz
