// Float pixels to the page's 8-bit samples: a loop the compiler vectorises (this file is built
// without trapping maths, so that the clamps become selects), on the host's workers.
#include "standalone/preview/FramePixels.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "standalone/host/HostPool.h"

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

// An 8-bit world's pixels are alpha, red, green, blue; the page's are red, green, blue, alpha.
// The float between them would give back each byte (v / 255 packs to v), so only the order moves.
void Reorder(const unsigned char* from, unsigned char* to, int pixels)
{
    for (int i = 0; i < pixels; ++i) {
        std::uint32_t argb;
        std::memcpy(&argb, from + 4 * std::size_t(i), 4);
        const std::uint32_t rgba = (argb >> 8) | (argb << 24);  // in memory order, little-endian
        std::memcpy(to + 4 * std::size_t(i), &rgba, 4);
    }
}

// Rows per band: a 1080p frame in 17 bands, so that every worker has one or two.
constexpr int kBandRows = 64;

}  // namespace

std::string PackRgba8(const Image& image)
{
    std::string out(image.rgba.size(), '\0');
    PackRgba8(image, reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

void PackRgba8(const Image& image, unsigned char* to)
{
    const std::size_t count = image.rgba.size();
    const std::size_t row = std::size_t(std::max(image.width, 0)) * 4;
    if (row == 0 || count == 0) return;
    const int rows = int(count / row);
    RunOnHostWorkers((rows + kBandRows - 1) / kBandRows, [&](int b) {
        const std::size_t first = std::size_t(b) * kBandRows * row;
        Pack(image.rgba.data() + first, to + first, std::min(std::size_t(kBandRows) * row, count - first));
    });
}

void PackRgba8(const HostWorld& world, unsigned char* to)
{
    const int width = world.Width(), height = world.Height();
    if (width <= 0 || height <= 0) return;
    const PF_EffectWorld& w = world.World();
    const std::size_t row = std::size_t(width) * 4;
    RunOnHostWorkers((height + kBandRows - 1) / kBandRows, [&](int b) {
        const int y0 = b * kBandRows, y1 = std::min(height, y0 + kBandRows);
        if (world.Depth() == 8) {
            for (int y = y0; y < y1; ++y)
                Reorder(reinterpret_cast<const unsigned char*>(w.data) + std::size_t(y) * std::size_t(w.rowbytes),
                        to + std::size_t(y) * row, width);
            return;
        }
        // Deeper worlds row by row through a float row that stays in the cache.
        std::vector<float> floats(row);
        for (int y = y0; y < y1; ++y) {
            world.LoadRun(0, y, width, floats.data());
            Pack(floats.data(), to + std::size_t(y) * row, row);
        }
    });
}

std::shared_ptr<std::string> SampleBuffers::Take(std::size_t bytes)
{
    std::unique_ptr<std::string> buffer;
    {
        std::lock_guard guard(*lock_);
        if (!spares_->empty()) {
            buffer = std::move(spares_->back());
            spares_->pop_back();
        }
    }
    if (!buffer) buffer = std::make_unique<std::string>();
    // A buffer of the size already is not touched; a larger one keeps its memory.
    buffer->resize(bytes);
    // The deleter holds the pool's parts, not the pool, so a buffer may outlive it.
    return std::shared_ptr<std::string>(buffer.release(), [lock = lock_, spares = spares_](std::string* b) {
        std::unique_ptr<std::string> owned(b);
        std::lock_guard guard(*lock);
        if (spares->size() < kMostSpares) spares->push_back(std::move(owned));
    });
}

}  // namespace mz
