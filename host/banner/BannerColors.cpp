// The banner's colours from the host's interface colours, with the readability corrections.
#include "host/banner/BannerColors.h"

#include <cmath>

#include "host/api/Suite.h"

namespace mz {

float BannerLuma(const BannerRgb& c) { return 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2]; }

void GetBannerColors(const SPBasicSuite* basic, BannerRgb& text, BannerRgb& link, BannerRgb& background) {
    // Defaults go in first, since a failed query below leaves its colour untouched.
    text = {0.8f, 0.8f, 0.8f};
    link = {0.33f, 0.62f, 1.0f};
    background = {0.14f, 0.14f, 0.14f};
    {
        const AcquiredSuite<PFAppSuite1> app(basic, kPFAppSuite, kPFAppSuiteVersion1);
        if (app && app->PF_AppGetColor) {
            // Host components are 16-bit, so 65535 becomes 1.0. The colour is written only after
            // the call succeeds.
            auto ask = [&app](PF_App_ColorType type, BannerRgb& into) {
                PF_App_Color c{};
                if (app->PF_AppGetColor(type, &c) != PF_Err_NONE) return;
                into = {c.red / 65535.0f, c.green / 65535.0f, c.blue / 65535.0f};
            };
            ask(kBannerBackgroundColor, background);
            ask(kBannerTextColor, text);
            ask(kBannerLinkColor, link);
        }
    }  // the app suite is given back here
    // Measured after the queries, so the corrections also cover defaults and mixtures of both.
    const float panel = BannerLuma(background);
    const bool dark = panel < 0.5f;
    // On a light panel of luma 0.6, text of luma 0.8 is only 0.2 away and becomes 0.12, which is
    // 0.48 away.
    if (std::fabs(BannerLuma(text) - panel) < 0.35f)
        text = dark ? BannerRgb{0.85f, 0.85f, 0.85f} : BannerRgb{0.12f, 0.12f, 0.12f};
    if (std::fabs(BannerLuma(link) - panel) < 0.22f)
        link = dark ? BannerRgb{0.36f, 0.64f, 1.0f} : BannerRgb{0.1f, 0.35f, 0.8f};
}

}  // namespace mz
