// Composition of banner images from the embedded masks and logo, and their process-wide cache.
#include "host/banner/BannerImage.h"

#include <cstring>
#include <mutex>

#include "host/banner/BannerAssets.h"

namespace mz {
namespace {

// Rounds to the nearest of 32 steps: 0.8 gives 24.8 + 0.5, cut to 25, and 1.0 gives 31, so a
// result never spills out of its five bits.
int32_t FiveBits(float v) {
    const float clamped = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;  // NaN counts as 0
    return int32_t(clamped * 31.0f + 0.5f);
}

// The negated test also sends NaN to 0, and both bounds are checked before the cast because
// converting an out-of-range float is undefined. 0.5 gives 128.
uint8_t ToByte(float v) {
    const float t = v * 255.0f + 0.5f;
    if (!(t > 0.0f)) return 0;
    if (t >= 255.0f) return 255;
    return uint8_t(t);
}

// Premultiplied alpha, red, green, blue.
struct Premul {
    float a, r, g, b;
};

// c over p, with c a coverage in 0..1 of the opaque colour `rgb`.
Premul Over(float c, const float* rgb, const Premul& p) {
    // The colour is weighted by c here, so the result stays premultiplied. Coverage 0.5 over alpha
    // 0.62 gives 0.5 + 0.5 * 0.62 = 0.81.
    const float k = 1.0f - c;
    return {c + k * p.a, c * rgb[0] + k * p.r, c * rgb[1] + k * p.g, c * rgb[2] + k * p.b};
}

std::shared_ptr<BannerImage> Compose(int scale, bool bgra, int32_t key, const BannerRgb& text, const BannerRgb& link) {
    const BannerAssets& assets = GetBannerAssets(scale);
    auto image = std::make_shared<BannerImage>();
    image->scale = assets.scale;
    image->bgra = bgra;
    image->key = key;
    image->width = assets.width;
    image->height = assets.height;
    image->pixels.resize(size_t(assets.width) * size_t(assets.height));
    const unsigned char* text_mask = assets.masks[int(BannerMask::kText)];
    const unsigned char* dimmed_mask = assets.masks[int(BannerMask::kDimmed)];
    const unsigned char* link_mask = assets.masks[int(BannerMask::kLink)];
    for (int y = 0; y < assets.height; ++y) {
        for (int x = 0; x < assets.width; ++x) {
            const size_t i = size_t(y) * size_t(assets.width) + size_t(x);
            Premul p{0, 0, 0, 0};
            // The dimmed mask comes first, onto an empty pixel, so it is stored without blending.
            // Full coverage gives alpha 0.62, byte 158.
            if (const unsigned m = dimmed_mask[i]) {
                const float s = (float(m) / 255.0f) * 0.62f;
                p = {s, s * text[0], s * text[1], s * text[2]};
            }
            if (const unsigned c = text_mask[i]) p = Over(float(c) / 255.0f, text.data(), p);
            if (const unsigned c = link_mask[i]) p = Over(float(c) / 255.0f, link.data(), p);
            // Position inside the logo; negative values must be rejected before the casts to
            // size_t below.
            const int lx = x - assets.logo_x, ly = y - assets.logo_y;
            if (lx >= 0 && ly >= 0 && lx < assets.logo_width && ly < assets.logo_height) {
                const unsigned char* logo = assets.logo + (size_t(ly) * size_t(assets.logo_width) + size_t(lx)) * 4;
                if (logo[3]) {
                    // Left unmultiplied, since Over applies the alpha itself.
                    const float rgb[3] = {float(logo[0]) / 255.0f, float(logo[1]) / 255.0f, float(logo[2]) / 255.0f};
                    p = Over(float(logo[3]) / 255.0f, rgb, p);
                }
            }
            const uint8_t a = ToByte(p.a), r = ToByte(p.r), g = ToByte(p.g), b = ToByte(p.b);
            // Copied as bytes, so the order in memory does not depend on the processor's
            // endianness.
            const uint8_t bytes[4] = {bgra ? b : a, bgra ? g : r, bgra ? r : g, bgra ? a : b};
            std::memcpy(&image->pixels[i], bytes, 4);
        }
    }
    return image;
}

// Lives as long as the plug-in is loaded; entries are only ever appended.
struct BannerCache {
    std::mutex lock;
    std::vector<std::shared_ptr<const BannerImage>> images;
};
BannerCache g_cache;

}  // namespace

// The top field ends at bit 29, so the key is never negative. Colours that round to the same steps
// share a key, and with it the image composed from whichever came first.
int32_t BannerColorKey(const BannerRgb& text, const BannerRgb& link) {
    return FiveBits(text[0]) | FiveBits(text[1]) << 5 | FiveBits(text[2]) << 10 | FiveBits(link[0]) << 15 |
           FiveBits(link[1]) << 20 | FiveBits(link[2]) << 25;
}

std::shared_ptr<const BannerImage> GetBannerImage(int scale, bool bgra, const BannerRgb& text, const BannerRgb& link) {
    // Must precede the lookup: cached images carry scale 1 or 2, so a raw 3 would never match and
    // would add a duplicate on each call.
    scale = scale == 2 ? 2 : 1;
    const int32_t key = BannerColorKey(text, link);
    // Held through Compose, so two threads missing the same key cannot both add it. The mutex is
    // not recursive: nothing called below may come back here or to BannerCacheCount.
    std::lock_guard guard(g_cache.lock);
    for (const auto& image : g_cache.images)
        if (image->scale == scale && image->bgra == bgra && image->key == key) return image;
    if (g_cache.images.size() >= kBannerCacheCapacity) {
        // Another colour key of the same kind looks a little off; another scale or byte order
        // would draw at the wrong size or with swapped channels.
        for (auto it = g_cache.images.rbegin(); it != g_cache.images.rend(); ++it)
            if ((*it)->scale == scale && (*it)->bgra == bgra) return *it;
        return Compose(scale, bgra, key, text, link);
    }
    // Room for the full capacity is taken once, so the append below needs no reallocation. If
    // reserving or composing throws, the cached entries stay as they were and the guard unlocks.
    if (g_cache.images.capacity() < kBannerCacheCapacity) g_cache.images.reserve(kBannerCacheCapacity);
    std::shared_ptr<const BannerImage> image = Compose(scale, bgra, key, text, link);
    g_cache.images.push_back(image);
    return image;
}

size_t BannerCacheCount() {
    std::lock_guard guard(g_cache.lock);
    return g_cache.images.size();
}

}  // namespace mz
