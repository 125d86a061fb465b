// Test of the banner cache once it is full, in a process of its own so that only it fills the cache.
#include "host/banner/BannerImage.h"

#include <gtest/gtest.h>

#include <vector>

namespace mz {
namespace {

BannerRgb Grey(int step) { return {step / 31.0f, step / 31.0f, step / 31.0f}; }

// With 64 images cached, a new colour key gets the most recent image of the same scale and byte
// order, never one of another size or channel order; with none of those cached, an image of its
// own that the cache does not keep.
TEST(BannerCacheTest, AFullCacheAnswersWithTheSameKindOrAnImageOfItsOwn) {
    ASSERT_EQ(BannerCacheCount(), 0u);
    const BannerRgb link{0.33f, 0.62f, 1.0f};
    std::vector<std::shared_ptr<const BannerImage>> kept;
    // Two images at 2x in A, R, G, B, then the rest at 1x in B, G, R, A.
    kept.push_back(GetBannerImage(2, false, Grey(0), link));
    kept.push_back(GetBannerImage(2, false, Grey(1), link));
    for (int i = 2; i < 1024 && BannerCacheCount() < kBannerCacheCapacity; ++i)
        kept.push_back(GetBannerImage(1, true, {(i % 32) / 31.0f, float(i / 32) / 31.0f, 0.5f}, link));
    ASSERT_EQ(kept.size(), kBannerCacheCapacity);
    const std::shared_ptr<const BannerImage> last_1x_bgra = kept.back();

    // Still found: a cached key.
    EXPECT_EQ(GetBannerImage(2, false, Grey(0), link), kept[0]);

    // New keys: the most recent of the same kind.
    const BannerRgb unseen{0.9f, 0.1f, 0.1f};
    EXPECT_EQ(GetBannerImage(1, true, unseen, link), last_1x_bgra);
    EXPECT_EQ(GetBannerImage(2, false, unseen, link), kept[1]);

    // No image of the kind: composed for the caller, in its own colours, and not kept.
    for (auto [scale, bgra] : {std::pair{1, false}, std::pair{2, true}}) {
        const auto own = GetBannerImage(scale, bgra, unseen, link);
        ASSERT_TRUE(own);
        EXPECT_EQ(own->scale, scale);
        EXPECT_EQ(own->bgra, bgra);
        EXPECT_EQ(own->key, BannerColorKey(unseen, link));
        EXPECT_EQ(own->width, 262 * scale);
        EXPECT_EQ(own.use_count(), 1) << "the cache holds no reference";
        EXPECT_NE(GetBannerImage(scale, bgra, unseen, link), own);
    }
    EXPECT_EQ(BannerCacheCount(), kBannerCacheCapacity);
}

}  // namespace
}  // namespace mz
