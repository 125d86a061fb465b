// The vector width the CPU renderer runs at: chosen once per process from what the processor
// offers, capped by MOZARO_SIMD for tests and benchmarks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mz {

// Floats per register: SSE2 (4, every x86-64 has it), AVX2 (8), AVX-512 (16).
enum class SimdWidth { kSse2 = 0, kAvx2 = 1, kAvx512 = 2 };

// "sse2", "avx2" or "avx512".
const char* SimdWidthName(SimdWidth width);

// The width a name gives, or nothing for a name that is none of the three.
std::optional<SimdWidth> ParseSimdWidth(std::string_view name);

// The widest this processor (and its operating system) runs.
SimdWidth WidestSimdWidth();

// Every width this processor runs, narrowest first: the widths a test checks.
std::vector<SimdWidth> SupportedSimdWidths();

// The width RenderCPU uses, fixed at the first call: the widest, or the narrower one
// MOZARO_SIMD names. An unknown name or one wider than the processor runs leaves the widest.
SimdWidth ActiveSimdWidth();

// Why MOZARO_SIMD cannot be obeyed, as a line for the log naming the width the CPU renders at
// instead: a value that names no width (shown as printable text of at most 32 characters), or
// a width wider than the processor runs. Empty when it is unset, empty or obeyed.
std::string SimdWidthSettingWarning();

}  // namespace mz
