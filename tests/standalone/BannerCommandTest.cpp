// End-to-end tests of `mozaro banner`: the banner row written as a picture, and clicks on it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/tool/ChildProcess.h"
#include "platform/tool/Environment.h"
#include "standalone/media/ImageFile.h"
#include "tests/support/TestEnvironment.h"

namespace fs = std::filesystem;

namespace {

// Runs the built program as a child process and judges it by its exit status, its text and the
// files it leaves in a scratch folder that each test gets afresh. Run collects the output and
// status, and Path places file names inside that folder. One test reads the written picture back
// and samples its pixels, two send clicks at fixed points of the banner and compare the printed
// answer, and the last feeds in bad arguments and expects the folder to stay empty.
class BannerCommand : public ::testing::Test {
protected:
    struct Outcome {
        int status = -1;
        std::string output;
    };

    Outcome Run(std::vector<std::string> args)
    {
        args.insert(args.begin(), MZ_MOZARO_PATH);
        Outcome o;
        mz::ChildProcess p(args, mz::ChildProcess::Pipe::FromChildWithErrors);
        char buffer[512];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p.Stream())) > 0) o.output.append(buffer, n);
        // Finish comes after the stream has been read to its end; waiting first could hang on a
        // child blocked by a full pipe.
        o.status = p.Finish();
        return o;
    }
    std::string Path(const std::string& name) const { return mz::test::PathUtf8(folder_.Path() / name); }

    mz::test::ScratchFolder folder_{"mozaro-banner-"};
};

// Adding a half before the cut rounds to the nearest step, so 36 / 255 comes back as 36 even if
// the product lands just under it. Meant for values from 0 up.
int Byte(float v) { return int(v * 255.0f + 0.5f); }

// The picture is the banner over the theme's panel: opaque, the panel's grey where nothing is
// drawn, the logo's colours in its box, and text brighter than a dark panel or darker than a
// light one.
TEST_F(BannerCommand, WritesTheBannerOverThePanelAtEitherScaleAndTheme)
{
    struct Case {
        std::string scale, theme;
        int width, height, panel;
    };
    const Case cases[] = {
        {"1", "dark", 262, 46, 0x24}, {"2", "dark", 524, 92, 0x24},
        {"1", "light", 262, 46, 0xC8}, {"2", "light", 524, 92, 0xC8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scale + "x " + c.theme);
        const std::string out = Path("banner-" + c.scale + "-" + c.theme + ".png");
        const Outcome o = Run({"banner", "-o", out, "--scale", c.scale, "--theme", c.theme});
        ASSERT_EQ(o.status, 0) << o.output;
        const mz::Image image = mz::ReadImage(out);
        ASSERT_EQ(image.width, c.width);
        ASSERT_EQ(image.height, c.height);
        // 1 or 2, from 262 / 262 or 524 / 262; it carries the sample positions below, given at 1x,
        // over to the larger picture.
        const int s = c.width / 262;
        // At 1x the name's box is 66 x 15 = 990 pixels. On the dark panel (36) a pixel counts from
        // 117 up, on the light one (200) from 119 down.
        int text_pixels = 0;
        for (int y = 0; y < image.height; ++y)
            for (int x = 0; x < image.width; ++x) {
                const float* p = image.Pixel(x, y);
                ASSERT_EQ(p[3], 1.0f);
                // The name's box: pixels far from the panel's grey are its letters.
                if (x >= 64 * s && x < 130 * s && y >= 8 * s && y < 23 * s)
                    text_pixels += std::abs(Byte(p[0]) - c.panel) > 80;
            }
        EXPECT_EQ(Byte(image.Pixel(0, 0)[0]), c.panel);
        EXPECT_EQ(Byte(image.Pixel(image.width - 1, image.height - 1)[2]), c.panel);
        // The threshold grows with the area, 40 pixels at 1x and 160 at 2x, as letters twice the
        // size cover four times as many.
        EXPECT_GT(text_pixels, 40 * s * s) << "the name is drawn";
        const float* logo = image.Pixel(12 * s, 14 * s);
        EXPECT_FALSE(Byte(logo[0]) == Byte(logo[1]) && Byte(logo[1]) == Byte(logo[2])) << "the logo is in colour";
    }
}

TEST_F(BannerCommand, AClickOnAboutPrintsTheAboutText)
{
    const Outcome about = Run({"about"});
    ASSERT_EQ(about.status, 0);
    // The click shows only the part before the registration section. If that heading were absent,
    // find would give npos and the whole text would be kept.
    const std::string text = about.output.substr(0, about.output.find("\n\nRegistration"));
    const Outcome o = Run({"banner", "--click", "230,30"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.output, "(230, 30): shows its about text:\n" + text + "\n");
    EXPECT_EQ(Run({"banner", "--click", "100,30"}).output, "(100, 30): does nothing\n");
    // A negative coordinate has to be read as the value of --click, not as another option, and
    // lies outside the picture.
    EXPECT_EQ(Run({"banner", "--click", "-4,3"}).output, "(-4, 3): does nothing\n");
}

// The link opens the maker's page through xdg-open, here a stand-in first on the search path
// that records its argument.
TEST_F(BannerCommand, AClickOnALinkOpensTheMakersPage)
{
    const fs::path handler = folder_.Path() / "xdg-open";
    const fs::path record = folder_.Path() / "opened";
    std::ofstream(handler) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << record.string() << "'\n";
    // The execute permission is needed for the script to be run as a program; a newly written file
    // has none.
    fs::permissions(handler, fs::perms::owner_all);
    const std::string path = mz::test::PathUtf8(folder_.Path()) + ":" + mz::GetEnvironmentUtf8("PATH").value_or("");
    mz::test::ScopedEnv search(std::string("PATH"), path);

    const Outcome o = Run({"banner", "--click", "150,30"});
    EXPECT_EQ(o.status, 0) << o.output;
    // rfind from position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(o.output.rfind("(150, 30): a link: opens ", 0), 0u) << o.output;
    std::ifstream in(record);
    std::string line;
    // Nothing here waits for the handler, so its line must be in the file by the time the command
    // has exited.
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(o.output, "(150, 30): a link: opens " + line + "\n");
    EXPECT_EQ(line.rfind("http", 0), 0u);
}

TEST_F(BannerCommand, BadRequestsAreReportedAndWriteNothing)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // Status 2 goes with --scale and --theme values outside the accepted choices; the other rows
    // expect 1.
    const Case cases[] = {
        {{"banner"}, 1, "banner needs -o FILE.png or --click X,Y"},
        {{"banner", "-o", Path("b.jpg")}, 1, "does not end in .png"},
        {{"banner", "--click", "3;4"}, 1, "--click takes X,Y"},
        {{"banner", "--click", "3,4,5"}, 1, "--click takes X,Y"},
        {{"banner", "-o", Path("b.png"), "--scale", "3"}, 2, "--scale"},
        {{"banner", "-o", Path("b.png"), "--theme", "blue"}, 2, "--theme"},
        {{"banner", "-o", Path("missing-folder/b.png")}, 1, "missing-folder"},
    };
    for (const Case& c : cases) {
        const Outcome o = Run(c.args);
        EXPECT_EQ(o.status, c.status) << o.output;
        EXPECT_NE(o.output.find(c.message), std::string::npos) << o.output;
    }
    // One check after the loop covers all rows, since nothing is removed between them; it also
    // shows that missing-folder was not created.
    EXPECT_TRUE(fs::is_empty(folder_.Path()));
}

}  // namespace
