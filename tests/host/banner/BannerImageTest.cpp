// Tests of the banner's colours and composed images: corrections, the colour key, the pixels, and
// the shared cache under many threads.
#include "host/banner/BannerImage.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "host/banner/BannerAssets.h"
#include "host/banner/BannerColors.h"
#include "tests/support/PluginFakes.h"

namespace mz {
namespace {

// ---------------------------------------------------------------------------------------------
// Colours

// The host's interface colours by number; a number not in the map fails.
std::map<PF_App_ColorType, PF_App_Color> g_host_colors;

// Stands in for the host's colour lookup through the fake app suite. For a number not listed it
// returns a nonzero error and leaves *c untouched, so the caller has to fall back on its own
// default.
PF_Err HostColor(PF_App_ColorType type, PF_App_Color* c) {
    const auto it = g_host_colors.find(type);
    if (it == g_host_colors.end()) return 3;
    *c = it->second;
    return PF_Err_NONE;
}

PF_App_Color Grey(A_u_short v) { return {v, v, v}; }

BannerRgb Rgb(float r, float g, float b) { return {r, g, b}; }
// The tests compare these floats with EXPECT_EQ, so the full 16-bit range is divided by 65535 in
// float. Another form, such as multiplying by a reciprocal, could differ in the last bit and fail
// the comparison.
BannerRgb FromHost(PF_App_Color c) { return {c.red / 65535.0f, c.green / 65535.0f, c.blue / 65535.0f}; }

TEST(BannerColorsTest, WithoutTheHostsColoursTheDefaultsStand) {
    const BannerRgb text0 = Rgb(0.8f, 0.8f, 0.8f), link0 = Rgb(0.33f, 0.62f, 1.0f), bg0 = Rgb(0.14f, 0.14f, 0.14f);
    BannerRgb text, link, bg;
    GetBannerColors(nullptr, text, link, bg);
    EXPECT_EQ(text, text0);
    EXPECT_EQ(link, link0);
    EXPECT_EQ(bg, bg0);

    // Unlike the null pointer above, this is a working basic suite in which the acquire itself
    // fails. The count of 0 below shows that a failed acquire is not counted as held.
    test::FakeSuites suites;  // offers nothing
    GetBannerColors(suites.Basic(), text, link, bg);
    EXPECT_EQ(text, text0);
    EXPECT_EQ(link, link0);
    EXPECT_EQ(bg, bg0);
    EXPECT_EQ(suites.Acquired(), 0);
}

TEST(BannerColorsTest, TextAndLinkTooCloseToThePanelAreReplacedForItsBrightness) {
    const PF_App_Color blue{20000, 40000, 65535};
    const PF_App_Color dark_blue{3000, 3000, 22000};
    // In the host maps 1000 is the panel, 2 the text and 55 the link, as the expected values show.
    // Text and link are judged separately: a text equal to the panel is replaced while a readable
    // link beside it stays as the host gave it.
    struct Case {
        const char* what;
        std::map<PF_App_ColorType, PF_App_Color> host;
        BannerRgb text, link, background;
    };
    // The replacement depends on the panel alone: a dark panel gives light text and a light blue
    // link, a light panel gives near-black text and a deeper blue link. Half brightness falls
    // between the two neighbouring host values, 32767 / 65535 = 0.49999 and 32768 / 65535 =
    // 0.50001.
    const Case cases[] = {
        {"readable on dark", {{1000, Grey(13000)}, {2, Grey(59000)}, {55, blue}},
         FromHost(Grey(59000)), FromHost(blue), FromHost(Grey(13000))},
        {"text as the dark panel", {{1000, Grey(20000)}, {2, Grey(20000)}, {55, blue}},
         Rgb(0.85f, 0.85f, 0.85f), FromHost(blue), FromHost(Grey(20000))},
        {"text as the light panel", {{1000, Grey(52000)}, {2, Grey(52000)}, {55, dark_blue}},
         Rgb(0.12f, 0.12f, 0.12f), FromHost(dark_blue), FromHost(Grey(52000))},
        {"link as the dark panel", {{1000, Grey(20000)}, {2, Grey(60000)}, {55, Grey(20000)}},
         FromHost(Grey(60000)), Rgb(0.36f, 0.64f, 1.0f), FromHost(Grey(20000))},
        {"link as the light panel", {{1000, Grey(52000)}, {2, Grey(3000)}, {55, Grey(50000)}},
         FromHost(Grey(3000)), Rgb(0.1f, 0.35f, 0.8f), FromHost(Grey(52000))},
        // Just under half brightness is dark; just over is light.
        {"panel just dark", {{1000, Grey(32767)}, {2, Grey(32767)}, {55, Grey(32767)}},
         Rgb(0.85f, 0.85f, 0.85f), Rgb(0.36f, 0.64f, 1.0f), FromHost(Grey(32767))},
        {"panel just light", {{1000, Grey(32768)}, {2, Grey(32768)}, {55, Grey(32768)}},
         Rgb(0.12f, 0.12f, 0.12f), Rgb(0.1f, 0.35f, 0.8f), FromHost(Grey(32768))},
        // A colour the host does not give keeps its default; the default text on the default
        // dark panel is readable and stays.
        {"host gives only the link", {{55, blue}}, Rgb(0.8f, 0.8f, 0.8f), FromHost(blue), Rgb(0.14f, 0.14f, 0.14f)},
        {"white on white", {{1000, Grey(65535)}, {2, Grey(65535)}, {55, Grey(65535)}},
         Rgb(0.12f, 0.12f, 0.12f), Rgb(0.1f, 0.35f, 0.8f), Rgb(1.0f, 1.0f, 1.0f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // HostColor is a plain function with no context argument, so the case's colours reach it
        // through the global, which must be set before GetBannerColors runs.
        g_host_colors = c.host;
        const PFAppSuite1 app{HostColor};
        test::FakeSuites suites;
        suites.Offer(kPFAppSuite, 1, &app);
        BannerRgb text, link, bg;
        GetBannerColors(suites.Basic(), text, link, bg);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(link, c.link);
        EXPECT_EQ(bg, c.background);
        // One acquire serves all three colours, and it is released even in the case where the host
        // fails two of the lookups.
        EXPECT_EQ(suites.Acquired(), 1);
        EXPECT_EQ(suites.Released(), 1);
    }
    g_host_colors.clear();
}

// ---------------------------------------------------------------------------------------------
// The colour key

TEST(BannerColorKeyTest, PacksFiveBitsPerComponentTextFirst) {
    // Text red sits in bits 0 to 4, green in 5 to 9 and blue in 10 to 14; link follows in the same
    // order from bit 15. The highest bit used is 29, so the key is never negative.
    struct Case {
        BannerRgb text, link;
        int32_t key;
    };
    // A NaN component must count as 0. Each component becomes the whole part of v * 31 + 0.5:
    // 0.016 gives 0.996 and so 0, 0.017 gives 1.027 and so 1, and 0.8 gives 25.3 and so 25.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {Rgb(0, 0, 0), Rgb(0, 0, 0), 0},
        {Rgb(1, 0, 0), Rgb(0, 0, 0), 31},
        {Rgb(0, 1, 0), Rgb(0, 0, 0), 31 << 5},
        {Rgb(0, 0, 1), Rgb(0, 0, 0), 31 << 10},
        {Rgb(0, 0, 0), Rgb(1, 0, 0), 31 << 15},
        {Rgb(0, 0, 0), Rgb(0, 1, 0), 31 << 20},
        {Rgb(0, 0, 0), Rgb(0, 0, 1), 31 << 25},
        // Clamped to 0..1 first; 0.5 is 15.5 + 0.5, 16; just under a half step rounds down.
        {Rgb(-3, 7, 0.5f), Rgb(nan, 0.016f, 0.017f), 31 << 5 | 16 << 10 | 0 << 15 | 0 << 20 | 1 << 25},
        {Rgb(0.8f, 0.8f, 0.8f), Rgb(0.33f, 0.62f, 1.0f), 25 | 25 << 5 | 25 << 10 | 10 << 15 | 19 << 20 | 31 << 25},
    };
    for (const Case& c : cases) EXPECT_EQ(BannerColorKey(c.text, c.link), c.key);
}

// ---------------------------------------------------------------------------------------------
// Composition

// The banner composed here from the same masks and logo, straight from the rules: the dimmed
// mask in 62 % text colour first, then text, link and logo laid over it, premultiplied.
std::vector<uint8_t> ComposeHere(int scale, bool bgra, const BannerRgb& text, const BannerRgb& link) {
    const BannerAssets& a = GetBannerAssets(scale);
    std::vector<uint8_t> out;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            const size_t i = size_t(y) * size_t(a.width) + size_t(x);
            float P[4] = {0, 0, 0, 0};  // A, R, G, B
            // Lays a colour with coverage c over the premultiplied pixel. The leading 1 in col
            // makes alpha follow the same formula as the colours: c = 0.5 over an alpha of 0.62
            // gives 0.5 + 0.5 * 0.62 = 0.81.
            auto over = [&P](float c, float r, float g, float b) {
                const float col[4] = {1, r, g, b};
                for (int k = 0; k < 4; ++k) P[k] = c * col[k] + (1 - c) * P[k];
            };
            // The dimmed mask is the first layer, so it is stored directly instead of blended over
            // the empty pixel. A full mask of 255 gives alpha 0.62, which ends as byte 158.
            if (unsigned m = a.masks[int(BannerMask::kDimmed)][i]; m != 0) {
                const float s = m / 255.0f * 0.62f;
                P[0] = s, P[1] = s * text[0], P[2] = s * text[1], P[3] = s * text[2];
            }
            if (unsigned c = a.masks[int(BannerMask::kText)][i]; c != 0) over(c / 255.0f, text[0], text[1], text[2]);
            if (unsigned c = a.masks[int(BannerMask::kLink)][i]; c != 0) over(c / 255.0f, link[0], link[1], link[2]);
            // The logo's box is given in 1x units and grows with the scale: 49 x 28 at (6, 9)
            // becomes 98 x 56 at (12, 18) for scale 2. Pixels outside it must not index the logo.
            const int lx = x - 6 * scale, ly = y - 9 * scale;
            if (lx >= 0 && lx < 49 * scale && ly >= 0 && ly < 28 * scale) {
                // The logo is stored as R, G, B, A with straight colour; over() multiplies by the
                // alpha, so multiplying here as well would darken its soft edges.
                const unsigned char* p = a.logo + (size_t(ly) * size_t(49 * scale) + size_t(lx)) * 4;
                if (p[3]) over(p[3] / 255.0f, p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f);
            }
            uint8_t b[4];
            for (int k = 0; k < 4; ++k) {
                // Adding 0.5 before truncating rounds to the nearest byte, and the clamp comes
                // before the narrowing cast because a value outside 0 to 255 would not convert
                // properly.
                const float v = std::trunc(P[k] * 255 + 0.5f);
                b[k] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
            }
            // BGRA is ARGB read backwards, so swapping the outer and the inner pair converts it.
            if (bgra) std::swap(b[0], b[3]), std::swap(b[1], b[2]);
            out.insert(out.end(), b, b + 4);
        }
    return out;
}

TEST(BannerImageTest, PixelsAreTheMasksAndLogoComposedInEitherByteOrderAndScale) {
    // Images are shared by colour key, so a cached image has the pixels of whichever colours
    // composed it first. These sets have different keys; a set that shares a key with slightly
    // different colours composed earlier could get pixels that don't match its own expectation.
    const std::pair<BannerRgb, BannerRgb> colour_sets[] = {
        {Rgb(0.8f, 0.8f, 0.8f), Rgb(0.33f, 0.62f, 1.0f)},
        {Rgb(0.12f, 0.12f, 0.12f), Rgb(0.1f, 0.35f, 0.8f)},
        {Rgb(0.93f, 0.2f, 0.4f), Rgb(1.0f, 0.9f, 0.05f)},
    };
    for (int scale : {1, 2})
        for (bool bgra : {false, true})
            for (const auto& [text, link] : colour_sets) {
                SCOPED_TRACE(testing::Message() << scale << "x, " << (bgra ? "BGRA" : "ARGB") << ", text " << text[0]);
                const auto image = GetBannerImage(scale, bgra, text, link);
                ASSERT_TRUE(image);
                EXPECT_EQ(image->scale, scale);
                EXPECT_EQ(image->bgra, bgra);
                EXPECT_EQ(image->key, BannerColorKey(text, link));
                EXPECT_EQ(image->width, kBannerWidth * scale);
                EXPECT_EQ(image->height, kBannerHeight * scale);
                const std::vector<uint8_t> expected = ComposeHere(scale, bgra, text, link);
                ASSERT_EQ(image->pixels.size() * 4, expected.size());
                std::vector<uint8_t> got(expected.size());
                // The image holds one 32-bit word per pixel. Copying its memory out as bytes tests
                // the order in which they lie in memory, whatever the machine's endianness.
                std::memcpy(got.data(), image->pixels.data(), got.size());
                // Counts every differing byte but remembers only the first, so a failure gives one
                // message rather than one per byte.
                size_t differing = 0, first = 0;
                for (size_t i = 0; i < got.size(); ++i)
                    if (got[i] != expected[i] && differing++ == 0) first = i;
                EXPECT_EQ(differing, 0u) << "first at pixel " << first / 4 << " byte " << first % 4;
            }
}

TEST(BannerImageTest, ImagesAreSharedByScaleByteOrderAndColourKey) {
    // The text lies on exact 5-bit steps, which leaves the most room on either side: an offset of
    // 0.015 is 0.465 of a step and keeps the key.
    const BannerRgb text = Rgb(16 / 31.0f, 19 / 31.0f, 22 / 31.0f), link = Rgb(0.2f, 0.3f, 0.9f);
    // Within half a 5-bit step (1/62) of every component: the same key.
    const BannerRgb near_text = Rgb(16 / 31.0f + 0.015f, 19 / 31.0f - 0.015f, 22 / 31.0f + 0.005f);
    ASSERT_EQ(BannerColorKey(text, link), BannerColorKey(near_text, link));
    const auto first = GetBannerImage(1, true, text, link);
    EXPECT_EQ(GetBannerImage(1, true, text, link), first);
    EXPECT_EQ(GetBannerImage(1, true, near_text, link), first);
    // Any scale other than 2 is 1.
    EXPECT_EQ(GetBannerImage(0, true, text, link), first);
    // Only addresses are kept here, so the images must stay cached until the set is counted; a
    // freed image's address could be reused by the next one and make two kinds look like one.
    std::set<const BannerImage*> distinct = {first.get()};
    distinct.insert(GetBannerImage(2, true, text, link).get());
    distinct.insert(GetBannerImage(1, false, text, link).get());
    // An offset of 0.02 is 0.62 of a step, which rounds red up from 16 to 17 and so makes a new
    // key.
    distinct.insert(GetBannerImage(1, true, Rgb(16 / 31.0f + 0.02f, 19 / 31.0f, 22 / 31.0f), link).get());
    distinct.insert(GetBannerImage(1, true, text, Rgb(0.2f, 0.3f, 0.8f)).get());
    EXPECT_EQ(distinct.size(), 5u);
}

// Many effect instances draw at once: each asks for images of a few kinds, and every thread must
// get the one image of each kind, composed once.
TEST(BannerImageTest, ManyThreadsAtOnceGetOneImagePerKind) {
    struct Kind {
        int scale;
        bool bgra;
        BannerRgb text;
    };
    // Two scales, two byte orders and three greys make 12 kinds. The greys map to steps 10, 15 and
    // 20, so no two kinds share a key.
    std::vector<Kind> kinds;
    for (int scale : {1, 2})
        for (bool bgra : {false, true})
            for (float grey : {0.31f, 0.47f, 0.66f}) kinds.push_back({scale, bgra, Rgb(grey, grey, grey)});
    const BannerRgb link = Rgb(0.11f, 0.52f, 0.97f);
    constexpr int kThreads = 12;
    // Sized in full before the threads start. Each thread writes only to its own row, so the table
    // needs no lock.
    std::vector<std::vector<const BannerImage*>> seen(kThreads, std::vector<const BannerImage*>(kinds.size()));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round)
                for (size_t k = 0; k < kinds.size(); ++k) {
                    // Each thread starts at a different kind, thread 5 at kind 5 for example, so
                    // different images are composed at the same time, and threads later ask for
                    // kinds that others have made.
                    const size_t kind = (k + size_t(t)) % kinds.size();
                    const auto image = GetBannerImage(kinds[kind].scale, kinds[kind].bgra, kinds[kind].text, link);
                    // The first round records the address. A different address in a later round
                    // turns the entry null, and it stays null because no real image compares equal
                    // to it; the checks after the join then fail.
                    if (round == 0) seen[size_t(t)][kind] = image.get();
                    else if (seen[size_t(t)][kind] != image.get()) seen[size_t(t)][kind] = nullptr;
                    // Read the pixels while others compose.
                    volatile uint32_t sink = image->pixels[image->pixels.size() / 2];
                    (void)sink;
                }
        });
    // The joins must come before the table is read, since nothing else orders the threads' writes
    // before the checks.
    for (std::thread& t : threads) t.join();
    for (size_t k = 0; k < kinds.size(); ++k) {
        ASSERT_NE(seen[0][k], nullptr);
        for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[size_t(t)][k], seen[0][k]) << "kind " << k;
        const Kind& kind = kinds[k];
        // The threads have dropped their handles by now, so these raw pointers are valid only
        // while the cache still holds all 12 kinds. Keep that in mind when adding kinds or
        // lowering the capacity.
        const std::vector<uint8_t> expected = ComposeHere(kind.scale, kind.bgra, kind.text, link);
        EXPECT_EQ(std::memcmp(seen[0][k]->pixels.data(), expected.data(), expected.size()), 0) << "kind " << k;
    }
    EXPECT_LE(BannerCacheCount(), kBannerCacheCapacity);
}

}  // namespace
}  // namespace mz
