// Choice of the CPU renderer's vector width, once per process.
#include "cpu/SimdWidth.h"

#include "platform/VectorUnits.h"

namespace mz {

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
    for (int w = 0; w <= int(WidestSimdWidth()); ++w) widths.push_back(SimdWidth(w));
    return widths;
}

SimdWidth ActiveSimdWidth()
{
    static const SimdWidth active = [] {
        const std::optional<SimdWidth> cap = ParseSimdWidth(VectorWidthCapSetting());
        return cap && *cap < WidestSimdWidth() ? *cap : WidestSimdWidth();
    }();
    return active;
}

}  // namespace mz
