// Tests of the standalone host's custom UI: the real plug-in's banner drawn, pointed at and
// clicked through the host's custom UI, drawing and app suites.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "host/banner/BannerImage.h"
#include "standalone/host/HostCanvas.h"
#include "standalone/host/HostDriver.h"
#include "standalone/host/HostError.h"
#include "tests/support/TestEnvironment.h"

namespace mz {
namespace {

namespace fs = std::filesystem;

void ExpectClean(const StandaloneHost& host)
{
    const HostTrace t = host.Trace();
    for (const std::string& p : t.problems) ADD_FAILURE() << "host noticed: " << p;
    for (const auto& [name, n] : t.suites_held) EXPECT_EQ(n, 0) << name;
}

BannerRgb ThemeRgb(HostTheme theme, PF_App_ColorType type)
{
    const PF_App_Color c = StandaloneHost::ThemeColor(theme, type);
    return {c.red / 65535.0f, c.green / 65535.0f, c.blue / 65535.0f};
}

// The window as the host should have it: transparent, with the plug-in's composed image for
// the theme's colours (they need no correction) laid at the frame and cut to it.
std::vector<float> Expected(int window_w, int window_h, int scale, HostTheme theme, bool bgra, const PF_LRect& frame)
{
    const auto image = GetBannerImage(scale, bgra, ThemeRgb(theme, kHostTextColor), ThemeRgb(theme, kHostLinkColor));
    std::vector<float> out(size_t(window_w) * size_t(window_h) * scale * scale * 4, 0.0f);
    const int w = window_w * scale;
    for (int y = frame.top * scale; y < frame.bottom * scale; ++y)
        for (int x = frame.left * scale; x < frame.right * scale; ++x) {
            const int ix = x - frame.left * scale, iy = y - frame.top * scale;
            if (ix >= image->width || iy >= image->height) continue;
            uint8_t b[4];
            std::memcpy(b, &image->pixels[size_t(iy) * size_t(image->width) + size_t(ix)], 4);
            const uint8_t rgba[4] = {bgra ? b[2] : b[1], bgra ? b[1] : b[2], bgra ? b[0] : b[3], bgra ? b[3] : b[0]};
            for (int k = 0; k < 4; ++k) out[(size_t(y) * size_t(w) + size_t(x)) * 4 + size_t(k)] = rgba[k] / 255.0f;
        }
    return out;
}

void ExpectWindow(const CanvasPixels& got, const std::vector<float>& want)
{
    ASSERT_EQ(got.premultiplied.size(), want.size());
    int reported = 0;
    for (size_t i = 0; i < want.size(); ++i)
        if (got.premultiplied[i] != want[i] && reported++ < 5)
            ADD_FAILURE() << "pixel (" << (i / 4) % size_t(got.width) << ", " << (i / 4) / size_t(got.width)
                          << ") channel " << i % 4 << ": " << got.premultiplied[i] << " want " << want[i];
}

// ---------------------------------------------------------------------------------------------
// The canvas on its own

// A width x 1 image whose pixel i is opaque with red i / 255.
CanvasImage Ramp(int width)
{
    CanvasImage image;
    image.width = width;
    image.height = 1;
    image.rgba.assign(size_t(width) * 4, 0.0f);
    for (int i = 0; i < width; ++i) image.rgba[size_t(i) * 4] = i / 255.0f, image.rgba[size_t(i) * 4 + 3] = 1.0f;
    return image;
}

// Red of the device pixels of row 0, as the ramp's pixel numbers (-1: nothing drawn).
std::vector<int> Row(const Canvas& canvas)
{
    const CanvasPixels p = canvas.Pixels();
    std::vector<int> row;
    for (int x = 0; x < p.width; ++x)
        row.push_back(p.premultiplied[size_t(x) * 4 + 3] == 0 ? -1 : int(p.premultiplied[size_t(x) * 4] * 255 + 0.5f));
    return row;
}

DRAWBOT_MatrixF32 Matrix(float sx, float tx)
{
    return {{{sx, 0, 0}, {0, 1, 0}, {tx, 0, 1}}};
}

TEST(CanvasTest, ReadsBothPremultipliedLayoutsAndSkipsRowPadding)
{
    // Two rows of one pixel, 8 bytes apart: (R, G, B, A) = (10, 20, 30, 40) and (1, 2, 3, 4).
    const uint8_t argb[] = {40, 10, 20, 30, 99, 99, 99, 99, 4, 1, 2, 3, 99, 99, 99, 99};
    const uint8_t bgra[] = {30, 20, 10, 40, 99, 99, 99, 99, 3, 2, 1, 4, 99, 99, 99, 99};
    CanvasImage a, b;
    ASSERT_TRUE(ReadCanvasImage(1, 2, 8, kDRAWBOT_PixelLayout_32ARGB_Premul, argb, a));
    ASSERT_TRUE(ReadCanvasImage(1, 2, 8, kDRAWBOT_PixelLayout_32BGRA_Premul, bgra, b));
    const std::vector<float> want = {10 / 255.0f, 20 / 255.0f, 30 / 255.0f, 40 / 255.0f,
                                     1 / 255.0f,  2 / 255.0f,  3 / 255.0f,  4 / 255.0f};
    EXPECT_EQ(a.rgba, want);
    EXPECT_EQ(b.rgba, want);
    CanvasImage c;
    EXPECT_FALSE(ReadCanvasImage(1, 2, 8, 6, argb, c));
    EXPECT_FALSE(ReadCanvasImage(3, 1, 8, kDRAWBOT_PixelLayout_32ARGB_Premul, argb, c));  // rows too short
    EXPECT_FALSE(ReadCanvasImage(0, 1, 8, kDRAWBOT_PixelLayout_32ARGB_Premul, argb, c));
    EXPECT_FALSE(ReadCanvasImage(1, 1, 8, kDRAWBOT_PixelLayout_32ARGB_Premul, nullptr, c));
}

// A transform given later applies first, to the drawing's own coordinates.
TEST(CanvasTest, TransformsComposeInTheOrderGivenAndPopRestoresThem)
{
    const CanvasImage ramp = Ramp(4);
    Canvas translated_then_halved(16, 1, 1.0f);
    translated_then_halved.Push();
    translated_then_halved.Transform(Matrix(1, 10));
    translated_then_halved.Transform(Matrix(0.5f, 0));
    translated_then_halved.DrawImage(ramp, {0, 0}, 1.0f);
    std::vector<int> want(16, -1);
    want[10] = 1, want[11] = 3;
    EXPECT_EQ(Row(translated_then_halved), want);

    ASSERT_TRUE(translated_then_halved.Pop());
    EXPECT_FALSE(translated_then_halved.Pop());
    translated_then_halved.DrawImage(ramp, {0, 0}, 1.0f);
    want[0] = 0, want[1] = 1, want[2] = 2, want[3] = 3;
    EXPECT_EQ(Row(translated_then_halved), want);

    Canvas halved_then_translated(16, 1, 1.0f);
    halved_then_translated.Transform(Matrix(0.5f, 0));
    halved_then_translated.Transform(Matrix(1, 10));
    halved_then_translated.DrawImage(ramp, {0, 0}, 1.0f);
    std::vector<int> other(16, -1);
    other[5] = 1, other[6] = 3;
    EXPECT_EQ(Row(halved_then_translated), other);
}

TEST(CanvasTest, ClipsInCurrentCoordinatesUntilPopped)
{
    const CanvasImage ramp = Ramp(8);
    Canvas canvas(8, 1, 2.0f);  // 16 device pixels
    canvas.Push();
    canvas.Clip({1, 0, 2, 1});  // logical 1..3: device 2..6
    canvas.Transform(Matrix(0.5f, 0));
    canvas.DrawImage(ramp, {0, 0}, 1.0f);
    std::vector<int> want(16, -1);
    for (int x = 2; x < 6; ++x) want[size_t(x)] = x;
    EXPECT_EQ(Row(canvas), want);
    canvas.Pop();
    canvas.DrawImage(ramp, {4, 0}, 1.0f);  // logical 4..12: device 8..16, each ramp pixel twice
    for (int x = 8; x < 16; ++x) want[size_t(x)] = (x - 8) / 2;
    EXPECT_EQ(Row(canvas), want);
}

TEST(CanvasTest, DrawingIsSourceOverWithOpacity)
{
    CanvasImage half;
    half.width = half.height = 1;
    half.rgba = {0.25f, 0.0f, 0.0f, 0.5f};  // premultiplied
    Canvas canvas(1, 1, 1.0f);
    canvas.DrawImage(half, {0, 0}, 1.0f);
    canvas.DrawImage(half, {0, 0}, 0.5f);
    const CanvasPixels p = canvas.Pixels();
    // 0.25 then 0.125 + (1 - 0.25) * 0.25; alpha 0.5 then 0.25 + 0.75 * 0.5.
    EXPECT_FLOAT_EQ(p.premultiplied[0], 0.3125f);
    EXPECT_FLOAT_EQ(p.premultiplied[3], 0.625f);
    const float white[3] = {1, 1, 1};
    EXPECT_FLOAT_EQ(p.Over(white).rgba[0], 0.3125f + 0.375f);
    EXPECT_FLOAT_EQ(p.Over(white).rgba[1], 0.375f);
}

// ---------------------------------------------------------------------------------------------
// The plug-in's banner through the host

class HostBannerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(host_.Start(), PF_Err_NONE); }
    void TearDown() override { ExpectClean(host_); }

    StandaloneHost host_{MZ_PLUGIN_PATH};
};

// The window is the control's own size, or larger with the frame placed inside it and drawing
// cut to it; either scale, either theme, either byte order: the same picture.
TEST_F(HostBannerTest, TheBannerIsDrawnAtItsFrameInTheThemesColoursAtEitherScale)
{
    struct Case {
        const char* what;
        float scale;
        HostTheme theme;
        bool bgra;
        std::optional<PF_LRect> frame;
        int window_w, window_h;
    };
    const PF_LRect narrow{10, 5, 110, 51};  // only 100 of its 262 pixels are shown
    const Case cases[] = {
        {"1x dark", 1.0f, HostTheme::Dark, true, std::nullopt, 262, 46},
        {"2x dark", 2.0f, HostTheme::Dark, true, std::nullopt, 262, 46},
        {"1x light ARGB", 1.0f, HostTheme::Light, false, std::nullopt, 262, 46},
        {"2x light", 2.0f, HostTheme::Light, true, std::nullopt, 262, 46},
        {"offset frame at 2x", 2.0f, HostTheme::Dark, false, PF_LRect{30, 12, 292, 58}, 292, 58},
        {"narrow frame", 1.0f, HostTheme::Dark, true, narrow, 110, 51},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host_.SetTheme(c.theme);
        ControlView view;
        view.screen_scale = c.scale;
        view.prefers_bgra = c.bgra;
        view.frame = c.frame;
        const ControlEvent e = host_.DrawControl(view);
        EXPECT_EQ(e.err, PF_Err_NONE);
        EXPECT_TRUE(e.handled);
        EXPECT_EQ(e.images_drawn, 1);
        EXPECT_EQ(e.layout, c.bgra ? kDRAWBOT_PixelLayout_32BGRA_Premul : kDRAWBOT_PixelLayout_32ARGB_Premul);
        const int s = int(c.scale);
        ASSERT_EQ(e.window.width, c.window_w * s);
        ASSERT_EQ(e.window.height, c.window_h * s);
        ExpectWindow(e.window, Expected(c.window_w, c.window_h, s, c.theme, c.bgra,
                                        c.frame.value_or(PF_LRect{0, 0, 262, 46})));
    }
}

// Below one and a half device pixels per logical pixel the 1x image is drawn, stretched by the
// screen's scale as the host maps every drawing.
TEST_F(HostBannerTest, AScreenScaleBelowOneAndAHalfGetsThe1xImageScaledByTheHost)
{
    ControlView view;
    view.screen_scale = 1.25f;
    const ControlEvent e = host_.DrawControl(view);
    ASSERT_TRUE(e.handled);
    ASSERT_EQ(e.window.width, 328);  // 262 * 1.25, rounded
    const std::vector<float> one = Expected(262, 46, 1, HostTheme::Dark, true, {0, 0, 262, 46});
    int reported = 0;
    for (int y = 0; y < e.window.height; ++y)
        for (int x = 0; x < e.window.width; ++x) {
            const int sx = int((x + 0.5) / 1.25), sy = int((y + 0.5) / 1.25);
            for (int k = 0; k < 4; ++k) {
                const float got = e.window.premultiplied[(size_t(y) * size_t(e.window.width) + size_t(x)) * 4 + size_t(k)];
                const float want = sx < 262 && sy < 46 ? one[(size_t(sy) * 262 + size_t(sx)) * 4 + size_t(k)] : 0.0f;
                if (got != want && reported++ < 5) ADD_FAILURE() << x << ", " << y << ": " << got << " want " << want;
            }
        }
}

TEST_F(HostBannerTest, TheComposedPictureOverThePanelIsOpaqueAndShowsThePanelWhereNothingIsDrawn)
{
    const ControlEvent e = host_.DrawControl(ControlView{});
    const PF_App_Color panel = StandaloneHost::ThemeColor(HostTheme::Dark, kHostPanelColor);
    const float bg[3] = {panel.red / 65535.0f, panel.green / 65535.0f, panel.blue / 65535.0f};
    const Image picture = e.window.Over(bg);
    ASSERT_EQ(picture.width, 262);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(picture.Pixel(0, 0)[k], bg[k]);
    EXPECT_EQ(picture.Pixel(0, 0)[3], 1.0f);
    // Inside the logo: its own colour, not the panel's.
    const float* logo = picture.Pixel(12, 14);
    EXPECT_NE(logo[0], bg[0]);
    EXPECT_EQ(logo[3], 1.0f);
}

// A missing suite of any kind leaves the banner undrawn and every suite given back; so does a
// refused drawing reference, state push or image.
TEST_F(HostBannerTest, WithoutASuiteOrWithARefusedCallNothingIsDrawn)
{
    struct Case {
        const char* what;
        const char* suite;
        int32_t version;
        HostCall call;
    };
    const Case cases[] = {
        {"no custom UI suite", kPFEffectCustomUISuite, -1, HostCall::AddParam},
        {"no draw suite", kDRAWBOT_DrawSuite, -1, HostCall::AddParam},
        {"no supplier suite", kDRAWBOT_SupplierSuite, -1, HostCall::AddParam},
        {"no surface suite", kDRAWBOT_SurfaceSuite, -1, HostCall::AddParam},
        {"drawing reference refused", nullptr, 0, HostCall::GetDrawingReference},
        {"push refused", nullptr, 0, HostCall::PushStateStack},
        {"image refused", nullptr, 0, HostCall::NewImageFromBuffer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host_.Faults().Clear();
        if (c.suite)
            host_.Faults().WithdrawSuite(c.suite, c.version);
        else
            host_.Faults().Fail(c.call, 77);
        host_.ClearTrace();
        const ControlEvent e = host_.DrawControl(ControlView{});
        EXPECT_EQ(e.err, PF_Err_NONE);
        EXPECT_EQ(e.images_drawn, 0);
        for (float v : e.window.premultiplied) ASSERT_EQ(v, 0.0f);
        ExpectClean(host_);
    }
    host_.Faults().Clear();
}

// Only surface suite 2 tells the screen's scale: with version 1 alone a 2x screen gets the 1x
// image, mapped by the host; a refused transform falls back to the 1x image too.
TEST_F(HostBannerTest, The2xImageNeedsSurfaceSuite2AndTheTransform)
{
    ControlView view;
    view.screen_scale = 2.0f;
    const std::vector<float> two = Expected(262, 46, 2, HostTheme::Dark, true, {0, 0, 262, 46});
    for (int variant = 0; variant < 2; ++variant) {
        SCOPED_TRACE(variant == 0 ? "surface suite 1 only" : "transform refused");
        host_.Faults().Clear();
        if (variant == 0)
            host_.Faults().WithdrawSuite(kDRAWBOT_SurfaceSuite, 2);
        else
            host_.Faults().Fail(HostCall::Transform, 77);
        const ControlEvent e = host_.DrawControl(view);
        ASSERT_TRUE(e.handled);
        ASSERT_EQ(e.window.width, 524);
        // Each 1x pixel covers a 2 x 2 block, which the real 2x image does not.
        const std::vector<float> one = Expected(262, 46, 1, HostTheme::Dark, true, {0, 0, 262, 46});
        bool same_as_one = true;
        for (int y = 0; y < 92 && same_as_one; ++y)
            for (int x = 0; x < 524; ++x)
                if (e.window.premultiplied[(size_t(y) * 524 + size_t(x)) * 4 + 3] != one[(size_t(y / 2) * 262 + size_t(x / 2)) * 4 + 3]) {
                    same_as_one = false;
                    break;
                }
        EXPECT_TRUE(same_as_one);
        EXPECT_NE(e.window.premultiplied, two);
    }
    host_.Faults().Clear();
}

TEST_F(HostBannerTest, ThePointerIsAFingerOverTheLinksOnly)
{
    const std::pair<std::pair<int, int>, PF_CursorType> cases[] = {
        {{30, 20}, PF_Cursor_FINGER_POINTER}, {{150, 30}, PF_Cursor_FINGER_POINTER},
        {{230, 30}, PF_Cursor_FINGER_POINTER}, {{100, 30}, PF_Cursor_NONE},
        {{5, 20}, PF_Cursor_NONE},
    };
    for (float scale : {1.0f, 2.0f})
        for (const auto& [point, cursor] : cases) {
            ControlView view;
            view.screen_scale = scale;
            view.frame = PF_LRect{40, 7, 302, 53};
            const ControlEvent e = host_.PointAtControl(view, point.first, point.second);
            EXPECT_TRUE(e.handled);
            EXPECT_EQ(e.cursor, cursor) << point.first << ", " << point.second << " at " << scale << "x";
        }
}

TEST_F(HostBannerTest, AboutShowsTheAboutTextAndOtherPlacesShowNothing)
{
    std::string about;
    ASSERT_EQ(host_.About(about), PF_Err_NONE);
    ControlEvent e = host_.ClickControl(ControlView{}, 230, 30);
    EXPECT_TRUE(e.handled);
    EXPECT_EQ(e.message, about);
    e = host_.ClickControl(ControlView{}, 100, 30);
    EXPECT_TRUE(e.handled);
    EXPECT_EQ(e.message, "");
    e = host_.ClickControl(ControlView{}, 230, 30, 2);
    EXPECT_TRUE(e.handled);
    EXPECT_EQ(e.message, "");

    ControlView title;
    title.area = PF_EA_PARAM_TITLE;
    e = host_.ClickControl(title, 230, 30);
    EXPECT_FALSE(e.handled);
    EXPECT_EQ(e.message, "");
}

TEST_F(HostBannerTest, OnlyACustomControlTakesEvents)
{
    ControlView view;
    view.index = 2;  // a popup
    EXPECT_THROW(host_.DrawControl(view), HostError);
    view.index = 99;
    EXPECT_THROW(host_.ClickControl(view, 1, 1), HostError);
}

#if !defined(_WIN32)
// The logo and the domain hand the maker's address to xdg-open, here a stand-in on the search
// path that records its arguments.
TEST_F(HostBannerTest, TheLogoAndTheDomainOpenTheMakersPage)
{
    test::ScratchFolder folder("mz_banner_open_");
    const fs::path record = folder.Path() / "record";
    const fs::path handler = folder.Path() / "xdg-open";
    std::ofstream(handler) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" << record.string() << "\"\n";
    fs::permissions(handler, fs::perms::owner_all);
    test::ScopedEnv path("PATH", test::PathUtf8(folder.Path()));

    for (const auto& [x, y] : {std::pair{30, 20}, std::pair{150, 30}}) {
        const ControlEvent e = host_.ClickControl(ControlView{}, x, y);
        EXPECT_TRUE(e.handled);
        EXPECT_EQ(e.message, "");
    }
    host_.ClickControl(ControlView{}, 30, 20, 2);  // a double click opens nothing
    // The opener returns once the handler has started: the record is read when every handler
    // started has ended and been reaped.
    const auto children = [] {
        int running = 0;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::ifstream stat(entry.path() / "stat");
            std::string pid, comm, state;
            long parent = 0;
            if (stat >> pid >> comm >> state >> parent && parent == long(getpid())) ++running;
        }
        return running;
    };
    for (int i = 0; i < 2000 && children() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(children(), 0);
    std::ifstream in(record);
    const std::string url = host_.Registration().support_url;
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(in, line)) lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{url, url}));
}
#endif

}  // namespace
}  // namespace mz
