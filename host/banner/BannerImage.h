// Composed banner images: the masks tinted and the logo laid over them, cached for the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "host/banner/BannerColors.h"

namespace mz {

struct BannerImage {
    int32_t scale;  // 1 or 2
    bool bgra;      // bytes B, G, R, A instead of A, R, G, B
    int32_t key;    // BannerColorKey of the colours it was composed with
    int32_t width;  // 262 or 524
    int32_t height;  // 46 or 92
    // width * height premultiplied pixels, rows back to back, bytes in the order `bgra` says.
    std::vector<uint32_t> pixels;
};

// The text and link colours quantised to 5 bits per component: text R, G, B in bits 0..14, link
// R, G, B in bits 15..29. Components are clamped to 0..1 first.
int32_t BannerColorKey(const BannerRgb& text, const BannerRgb& link);

// The banner at `scale` (2 for 2x, anything else 1x) in the given byte order and colours.
// Images are composed once per scale, byte order and colour key and kept, up to 64, until the
// process ends; a cached image is immutable and its pointer stays valid. With the cache full, a
// miss gets the most recent cached image of the same scale and byte order, or else an image
// composed for this call alone, which is freed when the last pointer to it goes.
// Safe from any thread: lookup and composition run under one process-wide lock.
std::shared_ptr<const BannerImage> GetBannerImage(int scale, bool bgra, const BannerRgb& text, const BannerRgb& link);

// The largest number of images the cache keeps, and how many it holds now.
constexpr size_t kBannerCacheCapacity = 64;
size_t BannerCacheCount();

}  // namespace mz
