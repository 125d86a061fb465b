// The banner's text and link colours, taken from the host's interface and made readable.
#pragma once

#include <array>

#include "host/api/EffectApi.h"

namespace mz {

// Red, green and blue in 0..1.
using BannerRgb = std::array<float, 3>;

struct BannerColors {
    BannerRgb text;
    BannerRgb link;
    BannerRgb background;  // steers the corrections only; never painted
};

// The host colour numbers asked of PF_AppGetColor.
constexpr PF_App_ColorType kBannerBackgroundColor = 1000;
constexpr PF_App_ColorType kBannerTextColor = 2;
constexpr PF_App_ColorType kBannerLinkColor = 55;

// Fills the three colours from the host's "PF AE App Suite" 1, keeping a default for each colour
// the host does not give, then replaces a text or link colour too close in brightness to the
// panel. `basic` may be null (defaults only).
void GetBannerColors(const SPBasicSuite* basic, BannerRgb& text, BannerRgb& link, BannerRgb& background);

// Rec. 709 luma, in single precision.
float BannerLuma(const BannerRgb& c);

}  // namespace mz
