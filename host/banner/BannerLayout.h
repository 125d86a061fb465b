// Where the banner's pieces sit: its size, the logo, the texts of each mask and the hot zones.
#pragma once

namespace mz {

// A rectangle of pixels with every edge inclusive, in logical pixels of the control area
// (origin at the top left of the banner's frame).
struct BannerBox {
    int left;
    int top;
    int right;
    int bottom;

    constexpr bool Contains(int x, int y) const { return x >= left && x <= right && y >= top && y <= bottom; }
    // The same pixels at `scale` device pixels per logical pixel.
    constexpr BannerBox Scaled(int scale) const {
        return {left * scale, top * scale, (right + 1) * scale - 1, (bottom + 1) * scale - 1};
    }
    constexpr int Width() const { return right - left + 1; }
    constexpr int Height() const { return bottom - top + 1; }
};

// The banner row, the size of its parameter's custom UI.
constexpr int kBannerWidth = 262;
constexpr int kBannerHeight = 46;
// The image at 2x has every coordinate and size doubled.
constexpr int kBannerMaxScale = 2;

// The maker's logo, drawn with its own colours.
constexpr BannerBox kBannerLogoBox{6, 9, 54, 36};
static_assert(kBannerLogoBox.Width() == 49 && kBannerLogoBox.Height() == 28);

// The three coverage masks, each tinted with one colour when an image is composed.
enum class BannerMask {
    kText,    // the effect's name, in the text colour
    kDimmed,  // version, maker line and dots, in the text colour at 62 %
    kLink,    // the maker's domain and "About", in the link colour
};
constexpr int kBannerMaskCount = 3;

// What each mask holds and the box its ink must stay in. Texts that only say where they start
// are given the room up to their right neighbour.
struct BannerElement {
    const char* what;
    BannerMask mask;
    BannerBox box;
};
inline constexpr BannerElement kBannerElements[] = {
    {"name", BannerMask::kText, {64, 8, 129, 22}},
    {"version", BannerMask::kDimmed, {133, 12, 200, 19}},
    {"maker", BannerMask::kDimmed, {64, 28, 125, 37}},
    {"first dot", BannerMask::kDimmed, {129, 32, 131, 32}},
    {"domain", BannerMask::kLink, {137, 28, 201, 37}},
    {"second dot", BannerMask::kDimmed, {208, 32, 210, 32}},
    {"about", BannerMask::kLink, {216, 28, 244, 35}},
};

// The parts of the banner that react to the pointer. Zones are the same in logical pixels at
// either scale.
enum class BannerZone { kNone, kLogo, kDomain, kAbout };
constexpr BannerBox kBannerLogoZone{6, 9, 54, 36};
constexpr BannerBox kBannerDomainZone{134, 24, 204, 40};
constexpr BannerBox kBannerAboutZone{213, 24, 245, 40};

constexpr BannerZone BannerZoneAt(int x, int y) {
    if (kBannerLogoZone.Contains(x, y)) return BannerZone::kLogo;
    if (kBannerDomainZone.Contains(x, y)) return BannerZone::kDomain;
    if (kBannerAboutZone.Contains(x, y)) return BannerZone::kAbout;
    return BannerZone::kNone;
}

}  // namespace mz
