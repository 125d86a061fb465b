// What vector units the processor and the operating system let this process use, and the cap
// a test or benchmark puts on them.
#pragma once

#include <string>

namespace mz {

struct VectorUnits {
    bool avx2 = false;    // 256-bit registers of floats and integers
    bool avx512 = false;  // 512-bit registers with byte, word, double-word and 128/256-bit forms
};

// As the processor reports them, and only where the operating system saves the wider registers.
VectorUnits ProcessorVectorUnits();

// The value of MOZARO_SIMD ("sse2", "avx2" or "avx512" caps the vector width), empty when unset.
std::string VectorWidthCapSetting();

}  // namespace mz
