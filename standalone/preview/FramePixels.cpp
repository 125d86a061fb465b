// Float pixels to the page's 8-bit samples: a loop the compiler vectorises (this file is built
// without trapping maths, so that the clamps become selects), on a few threads.
#include "standalone/preview/FramePixels.h"

#include <algorithm>
#include <cstddef>

#include "platform/Processors.h"
#include "standalone/media/Parallel.h"

namespace mz {
namespace {

void Pack(const float* from, unsigned char* to, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        // NaN fails both comparisons and becomes 0. floor(2x) + 1 halved is floor(x + 1/2), the
        // nearest with halves up as lround rounds, and 2x is exact, so no sum is rounded.
        const float v = from[i];
        const float low = v > 0.0f ? v : 0.0f;
        const float clamped = low < 1.0f ? low : 1.0f;
        to[i] = static_cast<unsigned char>((int(clamped * 510.0f) + 1) >> 1);
    }
}

}  // namespace

std::string PackRgba8(const Image& image)
{
    const std::size_t count = image.rgba.size();
    std::string out(count, '\0');
    // Bands of a quarter of a million samples: a 1080p frame takes eight processors at most.
    constexpr std::size_t kBand = std::size_t(1) << 18;
    const int bands = int((count + kBand - 1) / kBand);
    unsigned char* to = reinterpret_cast<unsigned char*>(out.data());
    codec::RunParallel(bands, std::min(8, ActiveProcessorCount()), [&](int b) {
        const std::size_t first = std::size_t(b) * kBand;
        Pack(image.rgba.data() + first, to + first, std::min(kBand, count - first));
    });
    return out;
}

}  // namespace mz
