// The embedded banner artwork gathered per scale.
#include "host/banner/BannerAssets.h"

namespace mz {

// Written by the build from the generator's output (cmake/EmbedText.cmake).
extern const unsigned char kBannerText1[], kBannerDimmed1[], kBannerLink1[], kBannerLogo1[];
extern const unsigned char kBannerText2[], kBannerDimmed2[], kBannerLink2[], kBannerLogo2[];
extern const size_t kBannerText1Size, kBannerDimmed1Size, kBannerLink1Size, kBannerLogo1Size;
extern const size_t kBannerText2Size, kBannerDimmed2Size, kBannerLink2Size, kBannerLogo2Size;

namespace {

// Pairs an array with its byte count, because the arrays are declared without a bound and sizeof
// cannot measure them here. It owns nothing.
struct Embedded {
    const unsigned char* bytes;
    size_t size;
};

// The logo's size comes from the scaled box, whose edges are inclusive: 6, 9, 54, 36 at scale 2
// becomes 12, 18, 109, 73, so 98 by 56 pixels.
BannerAssets Make(int scale, Embedded text, Embedded dimmed, Embedded link, Embedded logo) {
    const BannerBox logo_box = kBannerLogoBox.Scaled(scale);
    BannerAssets a{};
    a.scale = scale;
    a.width = kBannerWidth * scale;
    a.height = kBannerHeight * scale;
    const Embedded masks[kBannerMaskCount] = {text, dimmed, link};
    // The list above is filled by position but read by BannerMask, so reordering the enumerators
    // has to stop the build rather than swap tints.
    static_assert(int(BannerMask::kText) == 0 && int(BannerMask::kDimmed) == 1 && int(BannerMask::kLink) == 2);
    for (int i = 0; i < kBannerMaskCount; ++i) a.masks[i] = masks[i].bytes, a.mask_sizes[i] = masks[i].size;
    a.logo = logo.bytes;
    a.logo_size = logo.size;
    a.logo_x = logo_box.left;
    a.logo_y = logo_box.top;
    a.logo_width = logo_box.Width();
    a.logo_height = logo_box.Height();
    return a;
}

}  // namespace

// Both sets are built on the first call, whichever scale it asks for, and the language serialises
// that initialisation between threads.
const BannerAssets& GetBannerAssets(int scale) {
    static const BannerAssets one = Make(1, {kBannerText1, kBannerText1Size}, {kBannerDimmed1, kBannerDimmed1Size},
                                         {kBannerLink1, kBannerLink1Size}, {kBannerLogo1, kBannerLogo1Size});
    static const BannerAssets two = Make(2, {kBannerText2, kBannerText2Size}, {kBannerDimmed2, kBannerDimmed2Size},
                                         {kBannerLink2, kBannerLink2Size}, {kBannerLogo2, kBannerLogo2Size});
    return scale == 2 ? two : one;
}

}  // namespace mz
