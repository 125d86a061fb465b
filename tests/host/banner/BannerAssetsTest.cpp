// Tests of the generated banner artwork: sizes, where each mask has ink, and the logo.
#include "host/banner/BannerAssets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/banner/BannerLayout.h"

namespace mz {
namespace {

const char* MaskName(BannerMask m) {
    return m == BannerMask::kText ? "text" : m == BannerMask::kDimmed ? "dimmed" : "link";
}

int Coverage(const BannerAssets& a, BannerMask m, int x, int y) {
    return a.masks[int(m)][size_t(y) * size_t(a.width) + size_t(x)];
}

class BannerAssetsTest : public ::testing::TestWithParam<int> {
protected:
    const BannerAssets& assets = GetBannerAssets(GetParam());
    const int scale = GetParam();
};

TEST_P(BannerAssetsTest, EmbeddedSizesMatchTheBannerAndLogoAtThisScale) {
    EXPECT_EQ(assets.scale, scale);
    EXPECT_EQ(assets.width, kBannerWidth * scale);
    EXPECT_EQ(assets.height, kBannerHeight * scale);
    for (int m = 0; m < kBannerMaskCount; ++m)
        EXPECT_EQ(assets.mask_sizes[m], size_t(assets.width) * size_t(assets.height)) << MaskName(BannerMask(m));
    EXPECT_EQ(assets.logo_width, 49 * scale);
    EXPECT_EQ(assets.logo_height, 28 * scale);
    EXPECT_EQ(assets.logo_x, 6 * scale);
    EXPECT_EQ(assets.logo_y, 9 * scale);
    EXPECT_EQ(assets.logo_size, size_t(assets.logo_width) * size_t(assets.logo_height) * 4);
}

// Every element has ink in its own mask, starting at its box's left edge and reaching its top
// and bottom rows' neighbourhood; no mask has ink outside the boxes of its own elements.
TEST_P(BannerAssetsTest, EachMaskHasInkInsideItsElementsBoxesAndNowhereElse) {
    for (const BannerElement& e : kBannerElements) {
        SCOPED_TRACE(e.what);
        const BannerBox box = e.box.Scaled(scale);
        int left = box.right + 1, top = box.bottom + 1, bottom = box.top - 1, covered = 0;
        for (int y = box.top; y <= box.bottom; ++y)
            for (int x = box.left; x <= box.right; ++x)
                if (Coverage(assets, e.mask, x, y)) {
                    left = std::min(left, x), top = std::min(top, y), bottom = std::max(bottom, y);
                    covered += Coverage(assets, e.mask, x, y) > 128;
                }
        if (e.box.Height() > 1) {
            EXPECT_EQ(left, box.left) << "a text starts where its box does";
        } else {
            int right = left;
            for (int x = box.left; x <= box.right; ++x)
                if (Coverage(assets, e.mask, x, box.top)) right = x;
            EXPECT_EQ(left - box.left, box.right - right) << "a dot sits in the middle of its box";
        }
        // Text fills at least half its box's height (a long domain is set smaller); a dot its row.
        EXPECT_GE(2 * (bottom - top + 1), box.Height());
        EXPECT_GT(covered, box.Height() / 2);
    }
    for (int m = 0; m < kBannerMaskCount; ++m) {
        SCOPED_TRACE(MaskName(BannerMask(m)));
        int stray = 0;
        for (int y = 0; y < assets.height; ++y)
            for (int x = 0; x < assets.width; ++x) {
                if (!Coverage(assets, BannerMask(m), x, y)) continue;
                bool inside = false;
                for (const BannerElement& e : kBannerElements)
                    inside = inside || (int(e.mask) == m && e.box.Scaled(scale).Contains(x, y));
                stray += !inside;
            }
        EXPECT_EQ(stray, 0);
    }
}

// The links' ink lies inside the zones that react to them, in logical pixels at either scale.
TEST_P(BannerAssetsTest, TheLinksInkLiesInsideTheirHotZones) {
    for (int y = 0; y < assets.height; ++y)
        for (int x = 0; x < assets.width; ++x) {
            if (!Coverage(assets, BannerMask::kLink, x, y)) continue;
            const BannerZone zone = BannerZoneAt(x / scale, y / scale);
            ASSERT_TRUE(zone == BannerZone::kDomain || zone == BannerZone::kAbout) << x << ", " << y;
            ASSERT_EQ(zone == BannerZone::kAbout, x / scale >= kBannerAboutZone.left) << x << ", " << y;
        }
}

// The logo fills its rectangle's middle, leaves its corners clear, has soft edges, and keeps its
// colours straight: a faint edge pixel has full-strength colour, not colour scaled by alpha.
TEST_P(BannerAssetsTest, TheLogoIsAnAntialiasedStraightAlphaPicture) {
    auto pixel = [&](int x, int y) { return &assets.logo[(size_t(y) * size_t(assets.logo_width) + size_t(x)) * 4]; };
    const int w = assets.logo_width, h = assets.logo_height;
    EXPECT_EQ(pixel(w / 4, h / 4)[3], 255);
    EXPECT_LT(pixel(0, 0)[3], 64);  // a rounded corner
    EXPECT_EQ(pixel(w - 1, 0)[3], 0);
    EXPECT_EQ(pixel(0, h - 1)[3], 0);
    int soft = 0, soft_and_bright = 0, opaque = 0, empty = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const unsigned char* p = pixel(x, y);
            opaque += p[3] == 255;
            empty += p[3] == 0;
            if (p[3] == 0) {
                EXPECT_EQ(p[0] | p[1] | p[2], 0);
            } else if (p[3] < 100) {
                ++soft;
                soft_and_bright += std::max({p[0], p[1], p[2]}) > p[3] + 60;
            }
        }
    EXPECT_GT(opaque, w * h / 2);
    EXPECT_GT(empty, 0);
    EXPECT_GE(soft, 12 * scale) << "the tiles' rounded corners are partly covered";
    EXPECT_GT(soft_and_bright, soft / 2);
}

INSTANTIATE_TEST_SUITE_P(Scales, BannerAssetsTest, ::testing::Values(1, 2),
                         [](const auto& info) { return std::to_string(info.param) + "x"; });

// The 2x logo is drawn at its own resolution: it has detail that doubling the 1x pixels would not,
// and seen at 1x (each 2 x 2 block averaged) it is close to the 1x logo.
TEST(BannerLogoTest, The2xLogoIsDrawnAtItsOwnResolutionNotUpscaled) {
    const BannerAssets& one = GetBannerAssets(1);
    const BannerAssets& two = GetBannerAssets(2);
    int blocks_not_flat = 0;
    long difference = 0;
    for (int y = 0; y < one.logo_height; ++y)
        for (int x = 0; x < one.logo_width; ++x) {
            int sum[4] = {0, 0, 0, 0};
            bool flat = true;
            const unsigned char* first = &two.logo[(size_t(2 * y) * size_t(two.logo_width) + size_t(2 * x)) * 4];
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx) {
                    const unsigned char* p =
                        &two.logo[(size_t(2 * y + dy) * size_t(two.logo_width) + size_t(2 * x + dx)) * 4];
                    for (int c = 0; c < 4; ++c) sum[c] += c == 3 ? p[3] : p[c] * p[3] / 255;
                    flat = flat && std::equal(p, p + 4, first);
                }
            blocks_not_flat += !flat;
            const unsigned char* q = &one.logo[(size_t(y) * size_t(one.logo_width) + size_t(x)) * 4];
            difference += std::abs(sum[3] / 4 - q[3]);
        }
    EXPECT_GT(blocks_not_flat, one.logo_width + one.logo_height);
    // On average within a few levels of alpha per pixel.
    EXPECT_LT(difference / (one.logo_width * one.logo_height), 6);
}

}  // namespace
}  // namespace mz
