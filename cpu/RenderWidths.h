// The CPU frame render compiled once per vector width, each in its own namespace.
#pragma once

#include "cpu/HostBuffer.h"
#include "cpu/WorkerPool.h"
#include "plan/FramePlan.h"

namespace mz::cpu {

#define MZ_DECLARE_WIDTH(ns)                                                                                 \
    namespace ns {                                                                                           \
    int RenderFrame(const FramePlan& plan, const CpuSrc& source, const CpuDst& destination,                  \
                    const AbortCheck& abort);                                                                \
    bool BuildFrameMips(const MZ_Frame& frame, const CpuSrc& source, float* mips, const AbortCheck& abort); \
    }
MZ_DECLARE_WIDTH(sse2)
MZ_DECLARE_WIDTH(avx2)
MZ_DECLARE_WIDTH(avx512)
#undef MZ_DECLARE_WIDTH

}  // namespace mz::cpu
