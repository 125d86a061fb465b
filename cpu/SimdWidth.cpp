// Choice of the CPU renderer's vector width, once per process.
#include "cpu/SimdWidth.h"

#include <cstdio>

#include "platform/VectorUnits.h"

namespace mz {

// Turns the processor's vector units and the cap setting into one width, comparing widths by enum
// value, so the enumerators must stay ordered narrow to wide. The widest and active widths are
// kept in static locals after the first call, while the warning reads the setting afresh each
// time.
const char* SimdWidthName(SimdWidth width)
{
    switch (width) {
    case SimdWidth::kAvx2: return "avx2";
    case SimdWidth::kAvx512: return "avx512";
    default: return "sse2";
    }
}

std::optional<SimdWidth> ParseSimdWidth(std::string_view name)
{
    // Matching is exact and case-sensitive: "AVX2" gives nothing.
    for (SimdWidth w : {SimdWidth::kSse2, SimdWidth::kAvx2, SimdWidth::kAvx512})
        if (name == SimdWidthName(w)) return w;
    return std::nullopt;
}

SimdWidth WidestSimdWidth()
{
    static const SimdWidth widest = [] {
        const VectorUnits units = ProcessorVectorUnits();
        return units.avx512 ? SimdWidth::kAvx512 : units.avx2 ? SimdWidth::kAvx2 : SimdWidth::kSse2;
    }();
    return widest;
}

std::vector<SimdWidth> SupportedSimdWidths()
{
    std::vector<SimdWidth> widths;
    // Counts up from 0, so the enum values must have no gaps.
    for (int w = 0; w <= int(WidestSimdWidth()); ++w) widths.push_back(SimdWidth(w));
    return widths;
}

SimdWidth ActiveSimdWidth()
{
    static const SimdWidth active = [] {
        const std::optional<SimdWidth> cap = ParseSimdWidth(VectorWidthCapSetting());
        // With AVX2 widest (1), a cap of sse2 (0) wins, but avx512 (2) fails the test and leaves
        // AVX2.
        return cap && *cap < WidestSimdWidth() ? *cap : WidestSimdWidth();
    }();
    return active;
}

std::string SimdWidthSettingWarning()
{
    const std::string setting = VectorWidthCapSetting();
    if (setting.empty()) return {};
    const std::optional<SimdWidth> cap = ParseSimdWidth(setting);
    const std::string active = SimdWidthName(ActiveSimdWidth());
    if (!cap) {
        std::string shown = setting.substr(0, 32);
        // Without the cast, bytes from 0x80 up would be negative where char is signed and become
        // '?' too.
        for (char& c : shown)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
        return "MOZARO_SIMD is \"" + shown + "\", not sse2, avx2 or avx512: ignored, the CPU renders at " + active;
    }
    if (*cap > WidestSimdWidth())
        return std::string("MOZARO_SIMD asks for ") + SimdWidthName(*cap) +
               ", wider than this processor runs: the CPU renders at " + active;
    return {};
}

}  // namespace mz
