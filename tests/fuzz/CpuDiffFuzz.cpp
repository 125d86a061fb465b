// Fuzz target: the CPU frame render against the kernel's own mz_shade and mz_mip_texel, pixel
// by pixel, in every host format and at every vector width; any byte that differs stops the run.
#include <cstdio>
#include <cstdlib>

#include "tests/support/CpuDiffCase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string difference = mz::test::CheckCpuMatchesKernel(mz::test::DecodeCpuDiffCase(data, size));
    if (!difference.empty()) {
        std::fprintf(stderr, "CPU render differs from the kernel: %s\n", difference.c_str());
        std::abort();
    }
    return 0;
}
