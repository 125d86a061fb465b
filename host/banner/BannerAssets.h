// The banner's artwork as the build generated and embedded it: coverage masks and logo per scale.
#pragma once

#include <cstddef>

#include "host/banner/BannerLayout.h"

namespace mz {

struct BannerAssets {
    int scale;   // 1 or 2 device pixels per logical pixel
    int width;   // kBannerWidth * scale
    int height;  // kBannerHeight * scale
    // One byte per pixel, 0 empty to 255 covered, rows of `width` bytes back to back; indexed
    // by BannerMask.
    const unsigned char* masks[kBannerMaskCount];
    size_t mask_sizes[kBannerMaskCount];  // bytes each embedded mask has
    // R, G, B, A bytes with straight alpha, rows of logo_width pixels, placed at (logo_x, logo_y).
    const unsigned char* logo;
    size_t logo_size;
    int logo_x;
    int logo_y;
    int logo_width;
    int logo_height;
};

// The assets of scale 1 or 2 (any other scale gets those of 1).
const BannerAssets& GetBannerAssets(int scale);

}  // namespace mz
