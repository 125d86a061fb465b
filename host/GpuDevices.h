// The host's GPU device commands: a device record for every OpenCL or CUDA device the host
// announces, handed back to it as the device's GPU data, and freed when it withdraws the device.
#pragma once

#include "host/api/EffectApi.h"

namespace mz {

// PF_Cmd_GPU_DEVICE_SETUP: accepts the device (GPU data set, GPU rendering declared in
// out_flags2) or declines it; PF_Err_NONE either way. Every decision but a missing suite or
// device information is logged.
PF_Err GpuDeviceSetup(PF_InData* in_data, PF_OutData* out_data, PF_GPUDeviceSetupExtra* extra);

// PF_Cmd_GPU_DEVICE_SETDOWN: frees the device's record and clears its GPU data.
PF_Err GpuDeviceSetdown(PF_GPUDeviceSetdownExtra* extra);

}  // namespace mz
