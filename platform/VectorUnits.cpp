// Processor vector-unit query through the compiler's run-time CPU detection, which checks the
// operating system's saved register state too, in the Linux and Windows builds alike.
#include "platform/VectorUnits.h"

#include <cstdlib>

namespace mz {

VectorUnits ProcessorVectorUnits()
{
    VectorUnits units;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    units.avx2 = __builtin_cpu_supports("avx2");
    units.avx512 = units.avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
#endif
    return units;
}

std::string VectorWidthCapSetting()
{
    const char* value = std::getenv("MOZARO_SIMD");
    return value ? value : "";
}

}  // namespace mz
