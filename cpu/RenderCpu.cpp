// CPU frame render at the process's vector width, or at one a test names.
#include "cpu/RenderCpu.h"

#include "cpu/RenderWidths.h"

namespace mz {

// Picks one of three per-width builds of the frame render or mip build by a switch at run time,
// then hands back its result untouched. The two entry points without a width pass
// ActiveSimdWidth() to the ones that take it, so both routes share the same narrowing.
int RenderCPUAt(SimdWidth width, const FramePlan& plan, const CpuSrc& source, const CpuDst& destination,
                const AbortCheck& abort)
{
    const FrameInProgress in_progress;
    // Relies on SimdWidth's values rising with register width: kAvx512 asked for where the widest
    // is kAvx2 runs the avx2 build.
    switch (width < WidestSimdWidth() ? width : WidestSimdWidth()) {
    case SimdWidth::kAvx512: return cpu::avx512::RenderFrame(plan, source, destination, abort);
    case SimdWidth::kAvx2: return cpu::avx2::RenderFrame(plan, source, destination, abort);
    default: return cpu::sse2::RenderFrame(plan, source, destination, abort);
    }
}

// With num_levels of 1 or less nothing is written and the result is true; above MZ_MAX_LEVELS it
// is false without any abort.
bool BuildMipsCPUAt(SimdWidth width, const MZ_Frame& frame, const CpuSrc& source, float* mips,
                    const AbortCheck& abort)
{
    // Named, not a temporary, so it lives until the build returns.
    const FrameInProgress in_progress;
    switch (width < WidestSimdWidth() ? width : WidestSimdWidth()) {
    case SimdWidth::kAvx512: return cpu::avx512::BuildFrameMips(frame, source, mips, abort);
    case SimdWidth::kAvx2: return cpu::avx2::BuildFrameMips(frame, source, mips, abort);
    default: return cpu::sse2::BuildFrameMips(frame, source, mips, abort);
    }
}

int RenderCPU(const FramePlan& plan, const CpuSrc& source, const CpuDst& destination, const AbortCheck& abort)
{
    return RenderCPUAt(ActiveSimdWidth(), plan, source, destination, abort);
}

bool BuildMipsCPU(const MZ_Frame& frame, const CpuSrc& source, float* mips, const AbortCheck& abort)
{
    return BuildMipsCPUAt(ActiveSimdWidth(), frame, source, mips, abort);
}

}  // namespace mz
