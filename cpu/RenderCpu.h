// Renders one whole frame of a frame plan on the CPU, in the host's pixel formats.
#pragma once

#include <cstdint>

#include "cpu/HostBuffer.h"
#include "cpu/SimdWidth.h"
#include "cpu/WorkerPool.h"
#include "plan/FramePlan.h"

namespace mz {

enum RenderStatus : int { kRenderDone = 0, kRenderAborted = 1, kRenderFailed = 2 };

// 0 every pixel written, 1 stopped by the abort check, 2 the mip buffer could not be allocated
// (or the record asks for more than MZ_MAX_LEVELS levels).
int RenderCPU(const FramePlan& plan, const CpuSrc& source, const CpuDst& destination,
              const AbortCheck& abort);

// Writes mip levels 1 .. num_levels - 1 into `mips`; false when stopped.
bool BuildMipsCPU(const MZ_Frame& frame, const CpuSrc& source, float* mips,
                  const AbortCheck& abort);

// The same at a given vector width (one wider than the processor runs is narrowed to the
// widest it does), so that a test can check every width on one machine.
int RenderCPUAt(SimdWidth width, const FramePlan& plan, const CpuSrc& source, const CpuDst& destination,
                const AbortCheck& abort);
bool BuildMipsCPUAt(SimdWidth width, const MZ_Frame& frame, const CpuSrc& source, float* mips,
                    const AbortCheck& abort);

}  // namespace mz
