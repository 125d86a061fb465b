// End-to-end tests of the mozaro command: the built program run on small images.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/tool/ChildProcess.h"
#include "standalone/media/ImageFile.h"
#include "standalone/media/Video.h"
#include "tests/support/PhotoFiles.h"
#include "tests/support/ProjectVersion.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TestEnvironment.h"

namespace fs = std::filesystem;

namespace {

// Output is standard output, then standard error.
using Outcome = mz::test::ProgramOutcome;

size_t Lines(const std::string& text) { return size_t(std::count(text.begin(), text.end(), '\n')); }

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

// A 24 x 16 layer whose every pixel is different and opaque: R = x, G = y, B a checker.
mz::Image Layer()
{
    mz::Image img = mz::MakeImage(24, 16);
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            float* p = img.Pixel(x, y);
            p[0] = float(x * 10) / 255.0f;
            p[1] = float(y * 15) / 255.0f;
            p[2] = ((x + y) % 2) ? 1.0f : 0.0f;
            p[3] = 1.0f;
        }
    return img;
}

class MozaroCommand : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("mozaro-command-" + std::to_string(rd()));
        fs::create_directories(dir_);
        mz::WriteImage(dir_ / "layer.png", Layer(), 8);
    }
    void TearDown() override { fs::remove_all(dir_); }

    Outcome Run(std::vector<std::string> args)
    {
        args.insert(args.begin(), MZ_MOZARO_PATH);
        Outcome o = mz::test::RunProgram(args);
        o.output += o.errors;
        return o;
    }

    // Renders the layer with the given controls to an 8-bit PNG and reads it back.
    mz::Image Render(std::vector<std::string> controls, const std::string& name = "out.png")
    {
        std::vector<std::string> args = {"render", Path("layer.png"), "-o", Path(name)};
        args.insert(args.end(), controls.begin(), controls.end());
        const Outcome o = Run(args);
        EXPECT_EQ(o.status, 0) << o.output;
        return mz::ReadImage(dir_ / name);
    }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    // Everything in the folder but the input: what a command left behind.
    std::vector<std::string> Leftovers() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_))
            if (e.path().filename() != "layer.png") names.push_back(e.path().filename().string());
        return names;
    }

    fs::path dir_;
};

bool SamePixel(const mz::Image& a, int ax, int ay, const mz::Image& b, int bx, int by)
{
    for (int c = 0; c < 4; ++c)
        if (a.Pixel(ax, ay)[c] != b.Pixel(bx, by)[c]) return false;
    return true;
}

// With the tile's centre moved to the layer's top-left corner, four copies meet in the middle
// of the output: pixel (x, y) shows copy (i, j) = (x < 12 ? 0 : 1, y < 8 ? 0 : 1) at local
// (x + 12, y + 8) mod the tile. Each mode flips the copies of odd index its own way.
TEST_F(MozaroCommand, EveryFixedModeMapsEveryPixelOfItsCopies)
{
    struct Case {
        const char* mode;
        bool flip_u_odd_i, flip_v_odd_j, turn_180_odd_sum;
    };
    const Case cases[] = {
        {"Repeat", false, false, false},         {"mirror horizontal", true, false, false},
        {"Mirror Vertical", false, true, false}, {"unfold", true, true, false},
        {"Checker Rotate 180", false, false, true},
    };
    const mz::Image in = Layer();
    for (const Case& c : cases) {
        const mz::Image out = Render({"--tiling", c.mode, "--shift-center-to", "0,0"});
        ASSERT_EQ(out.width, 24);
        ASSERT_EQ(out.height, 16);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 24; ++x) {
                const int i = x < 12 ? 0 : 1, j = y < 8 ? 0 : 1;
                int u = (x + 12) % 24, v = (y + 8) % 16;
                if (c.flip_u_odd_i && (i & 1)) u = 23 - u;
                if (c.flip_v_odd_j && (j & 1)) v = 15 - v;
                if (c.turn_180_odd_sum && ((i + j) & 1)) u = 23 - u, v = 15 - v;
                ASSERT_TRUE(SamePixel(out, x, y, in, u, v)) << c.mode << " at " << x << "," << y;
            }
    }
}

TEST_F(MozaroCommand, EveryTurningAndRandomModeRendersItsOwnPicture)
{
    const mz::Image repeat = Render({"--tile-scale", "50"});
    for (const char* mode : {"Checker Rotate 90 CW", "Checker Rotate 90 CCW", "Rosette", "Random Flip",
                             "Random Rotate", "None"}) {
        const mz::Image out = Render({"--tiling", mode, "--tile-scale", "50", "--random-seed", "3"});
        ASSERT_EQ(out.rgba.size(), repeat.rgba.size()) << mode;
        EXPECT_NE(out.rgba, repeat.rgba) << mode;
    }
    // None: one tile in the middle, transparent around it.
    const mz::Image none = Render({"--tiling", "1", "--tile-scale", "50"});
    EXPECT_EQ(none.Pixel(0, 0)[3], 0.0f);
    EXPECT_EQ(none.Pixel(12, 8)[3], 1.0f);
}

TEST_F(MozaroCommand, ExpandGrowsTheOutputWithASoftEdge)
{
    const mz::Image out = Render({"--expand-right", "10", "--expand-up", "6", "--outer-feather", "4"});
    EXPECT_EQ(out.width, 34);
    EXPECT_EQ(out.height, 22);
    // The expanded sides fade out over 4 px; the left and bottom edges stay hard.
    EXPECT_LT(out.Pixel(33, 12)[3], 0.1f);
    EXPECT_GT(out.Pixel(33, 12)[3], 0.0f);
    EXPECT_LT(out.Pixel(12, 0)[3], 0.1f);
    EXPECT_EQ(out.Pixel(0, 12)[3], 1.0f);
    EXPECT_EQ(out.Pixel(12, 21)[3], 1.0f);
    EXPECT_EQ(out.Pixel(17, 11)[3], 1.0f);
}

TEST_F(MozaroCommand, ALoopEndsWhereItStarted)
{
    const Outcome o = Run({"render", Path("layer.png"), "-o", Path("f_%02d.png"), "--scroll-speed-x", "30",
                           "--loop", "on", "--loop-duration-sec", "1", "--fps", "4", "--frames", "0-4"});
    ASSERT_EQ(o.status, 0) << o.output;
    const mz::Image first = mz::ReadImage(dir_ / "f_00.png");
    const mz::Image middle = mz::ReadImage(dir_ / "f_02.png");
    const mz::Image last = mz::ReadImage(dir_ / "f_04.png");
    EXPECT_EQ(first.rgba, last.rgba);
    EXPECT_NE(first.rgba, middle.rgba);
    EXPECT_EQ(Leftovers().size(), 5u);
}

TEST_F(MozaroCommand, DepthsAgreeToTheirPrecision)
{
    const std::vector<std::string> controls = {"--tile-scale", "70", "--seam-feather", "5", "--shift-center-to", "3.3,2.1"};
    // The OpenEXR file keeps the numbers as they are, without the sRGB curve, to be compared.
    auto render = [&](const char* depth, const char* name) {
        std::vector<std::string> args = {"render", Path("layer.png"), "-o", Path(name), "--depth", depth, "--keep-values"};
        args.insert(args.end(), controls.begin(), controls.end());
        const Outcome o = Run(args);
        EXPECT_EQ(o.status, 0) << o.output;
        return mz::ReadImage(dir_ / name);
    };
    const mz::Image f32 = render("32", "out32.exr");
    const mz::Image i16 = render("16", "out16.png");
    const mz::Image i8 = render("8", "out8.png");
    ASSERT_EQ(f32.rgba.size(), i8.rgba.size());
    ASSERT_EQ(f32.rgba.size(), i16.rgba.size());
    EXPECT_EQ(i16.source_bits, 16);
    double worst8 = 0, worst16 = 0;
    for (size_t k = 0; k < f32.rgba.size(); ++k) {
        const double v = std::clamp(double(f32.rgba[k]), 0.0, 1.0);
        worst8 = std::max(worst8, std::fabs(v - i8.rgba[k]));
        worst16 = std::max(worst16, std::fabs(v - i16.rgba[k]));
    }
    // The 8-bit input already quantised the layer, so 16 and 32 bits differ only by rounding;
    // the 8-bit world also rounds every mip level and result.
    EXPECT_LT(worst16, 2.0 / 32768);
    EXPECT_LT(worst8, 2.5 / 255);
}

TEST_F(MozaroCommand, WorldsKeepTheInputsPrecisionByDefault)
{
    // A 16-bit layer with values between 8-bit steps: an 8-bit world would lose them.
    mz::Image deep = mz::MakeImage(8, 4);
    for (size_t k = 0; k < deep.rgba.size(); ++k) deep.rgba[k] = (k % 4 == 3) ? 1.0f : float(1000 + 7 * k) / 65535.0f;
    mz::WriteImage(dir_ / "deep.png", deep, 16);
    const Outcome o = Run({"render", Path("deep.png"), "-o", Path("deep_out.png")});
    ASSERT_EQ(o.status, 0) << o.output;
    const mz::Image in = mz::ReadImage(dir_ / "deep.png");
    const mz::Image out = mz::ReadImage(dir_ / "deep_out.png");
    EXPECT_EQ(out.source_bits, 16);
    ASSERT_EQ(out.rgba.size(), in.rgba.size());
    for (size_t k = 0; k < in.rgba.size(); ++k) ASSERT_NEAR(out.rgba[k], in.rgba[k], 1.0 / 32768) << k;
}

TEST_F(MozaroCommand, BadInputIsReportedAndLeavesNothing)
{
    {
        std::FILE* f = std::fopen(Path("corrupt.png").c_str(), "wb");
        std::fputs("\x89PNG\r\n\x1a\n not really", f);
        std::fclose(f);
    }
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"render", Path("corrupt.png"), "-o", Path("a.png")}, "corrupt"},
        {{"render", Path("missing.png"), "-o", Path("a.png")}, "missing.png"},
        {{"render", Path("layer.png"), "-o", Path("a.png"), "--no-such-control", "1"}, "--no-such-control"},
        {{"render", Path("layer.png"), "-o", Path("a.png"), "--tile-scale", "0.5"}, "1.0 to 10000.0"},
        {{"render", Path("layer.png"), "-o", Path("a.png"), "--tiling", "spiral"}, "\"Rosette\" (11)"},
        {{"render", Path("layer.png"), "-o", Path("a.png"), "--tiling", "2"}, "expected one of"},
        {{"render", Path("layer.png"), "-o", Path("a.png"), "--loop", "maybe"}, "on or off"},
        {{"render", Path("layer.png"), "-o", Path("a.png"), "--shift-center-to", "10"}, "X,Y"},
        {{"render", Path("layer.png"), "-o", Path("a.png"), "--depth", "12"}, "8, 16 or 32"},
        {{"render", Path("layer.png"), "-o", Path("a.png"), "--frames", "5-2"}, "0 <= A <= B"},
        {{"render", Path("layer.png"), "-o", Path("a.png"), "--frames", "0-3"}, "numbered name"},
        {{"render", Path("layer.png"), "-o", Path("a_%s.png"), "--frames", "0-1"}, "frame number field"},
        {{"render", Path("layer.png"), "-o", Path("a.jpg"), "--jpeg-quality", "101"}, "expected 1 (smallest) to 100"},
        {{"render", Path("layer.png"), "-o", Path("no/such/folder/a.png")}, "does not exist"},
        {{"render", Path("layer.png"), "-o", Path("a.tga")}, "expected an output name"},
    };
    for (const Case& c : cases) {
        const Outcome o = Run(c.args);
        EXPECT_NE(o.status, 0) << o.output;
        EXPECT_NE(o.output.find(c.says), std::string::npos) << "wanted \"" << c.says << "\" in: " << o.output;
        EXPECT_EQ(Lines(o.errors), 1u) << o.errors;
        const std::vector<std::string> left = Leftovers();
        EXPECT_TRUE(left.size() == 1 && left[0] == "corrupt.png") << c.args[4] << ": left " << left.size() << " files";
    }
}

// Command lines that reach a limit: each says which limit and why, exits non-zero, and leaves
// no output and the input as it was.
TEST_F(MozaroCommand, LimitsAreNamedAndLeaveNothingAndTheInputAsItWas)
{
    const std::string input_bytes = ReadFile(dir_ / "layer.png");
    fs::create_directory(dir_ / "f_2.png");  // a folder where the last frame of a sequence goes
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const std::string in = Path("layer.png");
    const Case cases[] = {
        {{"render", in, "-o", in}, "layer.png: is the input file; the render would replace it (give --overwrite-input"},
        {{"render", in, "-o", (dir_ / "." / "layer.png").string()}, "is the input file"},
        {{"render", in, "-o", Path("layer_%d.png"), "--frames", "0-1"}, ""},  // other names: fine, removed below
        {{"render", in, "-o", Path("a.png"), "--downsample", "2147483647"},
         "--downsample 2147483647: expected 1 (full resolution), 2 (half) ... up to 1024"},
        {{"render", in, "-o", Path("a.png"), "--expand-left", "30000", "--expand-right", "30000", "--expand-up", "30000",
          "--expand-down", "30000"},
         "the output would be 30000 x 30000 pixels, the layer grown by the Expand controls, above the limit of "
         "268435456 pixels"},
        {{"render", in, "-o", Path("a.png"), "--time", "1e9"},
         "--time: time 1e+09 s is beyond the host's time range: times are counted in 32 bits, 30000 to a second at 30 "
         "fps, so they run from -71582.7882 to 71582.7882 s"},
        {{"render", in, "-o", Path("f_%d.png"), "--frames", "2147480-2147490"},
         "--frames: frame 2147490 is beyond the host's time range"},
        {{"render", in, "-o", Path("a.png"), "--max-pixels", "383"},
         "layer.png: PNG image declares 24 x 16, above the limit of 383 pixels; --max-pixels raises it"},
        {{"render", in, "-o", Path("f_%d.png"), "--frames", "0-2"}, "f_2.png: is a folder; no frame of the sequence was written"},
    };
    for (const Case& c : cases) {
        const Outcome o = Run(c.args);
        std::vector<std::string> left = Leftovers();
        left.erase(std::remove(left.begin(), left.end(), "f_2.png"), left.end());
        if (!*c.says) {  // a control row: numbered outputs beside the input are no conflict
            EXPECT_EQ(o.status, 0) << o.output;
            EXPECT_EQ(left.size(), 2u);
            for (const std::string& name : left) fs::remove(dir_ / name);
            continue;
        }
        EXPECT_EQ(o.status, 1) << o.output;
        EXPECT_NE(o.errors.find(c.says), std::string::npos) << "wanted \"" << c.says << "\" in: " << o.errors;
        EXPECT_EQ(Lines(o.errors), 1u) << o.errors;
        EXPECT_TRUE(left.empty()) << c.args[3] << ": left " << left.size() << " files";
        EXPECT_EQ(ReadFile(dir_ / "layer.png"), input_bytes) << c.args[3];
    }
    // Asked for, the output replaces the input.
    const Outcome o = Run({"render", in, "-o", in, "--overwrite-input", "--tile-scale", "50"});
    EXPECT_EQ(o.status, 0) << o.output;
    EXPECT_NE(ReadFile(dir_ / "layer.png"), input_bytes);
}

// Listings that cannot be written (a full disk, a closed standard output) fail.
TEST_F(MozaroCommand, ListingsThatCannotBeWrittenFail)
{
    for (const char* redirect : {" > /dev/full", " >&-"}) {
        for (const char* sub : {"params", "about"}) {
            const std::string command = std::string("'") + MZ_MOZARO_PATH + "' " + sub + redirect + " 2> '" +
                                        Path("errors.txt") + "'";
            const int status = std::system(command.c_str());
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << command << ": " << status;
            EXPECT_NE(ReadFile(dir_ / "errors.txt").find("mozaro: cannot write to standard output"), std::string::npos)
                << command;
        }
    }
}

// Bytes from a file reach the terminal with their control characters escaped: an OpenEXR file
// whose channels are named ESC, BEL and DEL.
TEST_F(MozaroCommand, ControlCharactersFromFilesAreEscaped)
{
    mz::WriteImage(dir_ / "names.exr", Layer(), 32);
    std::string exr = ReadFile(dir_ / "names.exr");
    // The channel list: "A\0" ... "B\0" ... "G\0" ... "R\0", each followed by its type.
    const std::size_t list = exr.find("chlist");
    ASSERT_NE(list, std::string::npos);
    const char* renames[][2] = {{"B", "\x07"}, {"G", "\x1b"}, {"R", "\x7f"}};
    for (const auto& r : renames) {
        const std::size_t at = exr.find(std::string(r[0]) + '\0', list + 11);
        ASSERT_NE(at, std::string::npos) << r[0];
        exr[at] = r[1][0];
    }
    WriteFile(dir_ / "names.exr", exr);
    const Outcome o = Run({"render", Path("names.exr"), "-o", Path("a.exr")});
    EXPECT_EQ(o.status, 1) << o.output;
    EXPECT_EQ(o.errors.find_first_of(std::string("\x07\x1b\x7f", 3)), std::string::npos) << o.errors;
    EXPECT_NE(o.errors.find("\\x1b"), std::string::npos) << o.errors;
    EXPECT_NE(o.errors.find("\\x07"), std::string::npos) << o.errors;
    EXPECT_NE(o.errors.find("\\x7f"), std::string::npos) << o.errors;
}

TEST_F(MozaroCommand, TheBuiltInPictureAndTheOlderRenderCommand)
{
    const Outcome smart = Run({"render", "-o", Path("smart.png"), "--tiling", "unfold", "--tile-scale", "40"});
    const Outcome legacy = Run({"render", "-o", Path("legacy.png"), "--tiling", "unfold", "--tile-scale", "40", "--legacy"});
    ASSERT_EQ(smart.status, 0) << smart.output;
    ASSERT_EQ(legacy.status, 0) << legacy.output;
    const mz::Image a = mz::ReadImage(dir_ / "smart.png");
    const mz::Image b = mz::ReadImage(dir_ / "legacy.png");
    EXPECT_EQ(a.width, 640);
    EXPECT_EQ(a.height, 360);
    EXPECT_EQ(a.rgba, b.rgba);
}

TEST_F(MozaroCommand, ParamsShowWhatTheSettingsDisable)
{
    const Outcome fresh = Run({"params"});
    ASSERT_EQ(fresh.status, 0) << fresh.output;
    EXPECT_NE(fresh.output.find("--tile-width  \"Tile Width\""), std::string::npos);
    auto line = [](const std::string& text, const std::string& option) {
        const size_t at = text.find("--" + option + " ");
        return text.substr(at, text.find('\n', at) - at);
    };
    EXPECT_NE(line(fresh.output, "tile-width").find("(disabled)"), std::string::npos);
    EXPECT_EQ(line(fresh.output, "tile-scale").find("(disabled)"), std::string::npos);
    const Outcome free = Run({"params", "--uniform-scaling", "off", "--tiling", "None"});
    ASSERT_EQ(free.status, 0) << free.output;
    EXPECT_EQ(line(free.output, "tile-width").find("(disabled)"), std::string::npos);
    EXPECT_NE(line(free.output, "tile-scale").find("(disabled)"), std::string::npos);
    EXPECT_NE(line(free.output, "brick-offset").find("(disabled)"), std::string::npos);
    EXPECT_EQ(line(free.output, "random-seed").find("(disabled)"), std::string::npos);

    const Outcome about = Run({"about"});
    ASSERT_EQ(about.status, 0);
    EXPECT_NE(about.output.find("category: Stylize"), std::string::npos);
}

// A GPU device is set up only when it will render: a CPU render loads no device, builds no kernel
// and so leaves the OpenCL compiler's kernel cache empty (PoCL, the OpenCL here, is the
// processors themselves, which the default never takes).
TEST_F(MozaroCommand, CpuRenderBuildsNoGpuKernel)
{
    struct Case {
        std::vector<std::string> args;
        bool runtime_loaded;  // looking for a device may start the runtime, which makes its cache folder
    };
    const Case cases[] = {
        {{"render", Path("layer.png"), "-o", Path("still.png"), "--timings"}, false},
        {{"render", Path("layer.png"), "-o", Path("still.png"), "--timings", "--gpu", "off"}, false},
        {{"render", Path("layer.png"), "-o", Path("seq_%d.png"), "--frames", "0-1", "--timings", "--gpu", "off"}, false},
        {{"render", Path("layer.png"), "-o", Path("seq_%d.png"), "--frames", "0-1", "--timings"}, true},
    };
    const fs::path cache = dir_ / "kernel-cache";
    mz::test::ScopedEnv cache_dir("POCL_CACHE_DIR", cache.string());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[3] + (c.args.back() == "off" ? " --gpu off" : ""));
        fs::remove_all(cache);
        const Outcome o = Run(c.args);
        ASSERT_EQ(o.status, 0) << o.output;
        EXPECT_NE(o.errors.find("rendered on the CPU"), std::string::npos) << o.errors;
        if (!c.runtime_loaded) {
            EXPECT_FALSE(fs::exists(cache));
        }
        std::vector<std::string> written;
        if (fs::exists(cache))
            for (const auto& e : fs::recursive_directory_iterator(cache))
                if (e.is_regular_file() && e.file_size() > 0) written.push_back(e.path().string());
        EXPECT_TRUE(written.empty()) << written.front();
    }
}

TEST_F(MozaroCommand, VideoRoundTrip)
{
    if (!mz::VideoToolsAvailable()) GTEST_SKIP() << "ffmpeg is not installed";
    Outcome o = Run({"render", Path("layer.png"), "-o", Path("clip.mkv"), "--frames", "0-5", "--fps", "6",
                     "--scroll-speed-y", "12"});
    ASSERT_EQ(o.status, 0) << o.output;
    o = Run({"render", Path("layer.png"), "-o", Path("direct_%d.png"), "--frames", "0-5", "--fps", "6",
             "--scroll-speed-y", "12", "--depth", "16"});
    ASSERT_EQ(o.status, 0) << o.output;
    // Reading the video back as the layer, with no tiling change: the frames come through.
    o = Run({"render", Path("clip.mkv"), "-o", Path("back_%d.png"), "--frames", "0-5", "--depth", "16"});
    ASSERT_EQ(o.status, 0) << o.output;
    for (int f : {0, 5}) {
        const mz::Image direct = mz::ReadImage(dir_ / ("direct_" + std::to_string(f) + ".png"));
        const mz::Image back = mz::ReadImage(dir_ / ("back_" + std::to_string(f) + ".png"));
        ASSERT_EQ(direct.rgba.size(), back.rgba.size());
        for (size_t k = 0; k < direct.rgba.size(); ++k)
            ASSERT_NEAR(direct.rgba[k], back.rgba[k], 1.5 / 65535) << "frame " << f;
    }
    // A video input that is too short is an error, and the partial video is not left behind.
    o = Run({"render", Path("clip.mkv"), "-o", Path("long.mkv"), "--frames", "0-9"});
    EXPECT_NE(o.status, 0);
    EXPECT_NE(o.output.find("only 6 frames"), std::string::npos) << o.output;
    EXPECT_FALSE(fs::exists(dir_ / "long.mkv"));
}

TEST_F(MozaroCommand, UsageAndHelpTeachTheSubcommandsAndEveryControl)
{
    const Outcome bare = Run({});
    EXPECT_EQ(bare.status, 2);
    EXPECT_EQ(bare.output, bare.errors) << "the usage goes where errors go";
    for (const char* says : {"Usage: mozaro", "render", "params", "about", "Examples:"})
        EXPECT_NE(bare.errors.find(says), std::string::npos) << says << " in: " << bare.errors;

    const Outcome help = Run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.errors, "");
    EXPECT_NE(help.output.find("Examples:"), std::string::npos) << help.output;

    // The examples belong to the top level only.
    const Outcome about = Run({"about", "--help"});
    EXPECT_EQ(about.status, 0);
    EXPECT_EQ(about.output.find("Examples:"), std::string::npos) << about.output;

    const Outcome render = Run({"render", "--help"});
    ASSERT_EQ(render.status, 0) << render.output;
    for (const char* says : {"--tile-scale NUMBER", "\"Tile Scale\": number 1.0 to 10000.0 %",
                             "default 100.0", "--tiling CHOICE", "\"Checker Rotate 90 CW\" (9)", "default \"Repeat\"",
                             "--loop ON|OFF", "--shift-center-to X,Y", "--no-audio", "Tile Layout controls:"})
        EXPECT_NE(render.output.find(says), std::string::npos) << says << " in: " << render.output;
    // Generated from what the plug-in declared, so every control of `params` is there.
    const Outcome params = Run({"params"});
    for (size_t at = params.output.find("  --"); at != std::string::npos; at = params.output.find("  --", at + 1)) {
        const std::string option = params.output.substr(at + 2, params.output.find(' ', at + 2) - at - 2);
        EXPECT_NE(render.output.find("  " + option + " "), std::string::npos) << option;
    }
}

// The version is written once, in the CMake project; the command, the about text and the number
// the plug-in gives the host all carry it.
TEST_F(MozaroCommand, OneVersionReachesTheCommandTheAboutTextAndTheHost)
{
    const std::string version = mz::test::ProjectVersionText();
    const Outcome printed = Run({"--version"});
    EXPECT_EQ(printed.status, 0);
    EXPECT_EQ(printed.output, "mozaro " + version + "\n");

    const Outcome about = Run({"about"});
    ASSERT_EQ(about.status, 0) << about.output;
    EXPECT_EQ(about.output.rfind("Mozaro " + version + " - ", 0), 0u) << about.output;
    char line[32];
    std::snprintf(line, sizeof line, "  version: 0x%08X\n", mz::test::kProjectHostVersion);
    EXPECT_NE(about.output.find(line), std::string::npos) << line << " in: " << about.output;
}

TEST_F(MozaroCommand, MistypedNamesGetTheNearestOne)
{
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"render", Path("layer.png"), "-o", Path("a.png"), "--tile-scal", "50"}, "did you mean --tile-scale?"},
        {{"render", Path("layer.png"), "-o", Path("a.png"), "--tilescale=50"}, "did you mean --tile-scale?"},
        {{"render", Path("layer.png"), "-o", Path("a.png"), "--tiling", "Mirror Horizontl"},
         "did you mean \"Mirror Horizontal\"?"},
        {{"params", "--seam-fether", "3"}, "did you mean --seam-feather?"},
        {{"rendr", "-o", Path("a.png")}, "did you mean render?"},
    };
    for (const Case& c : cases) {
        const Outcome o = Run(c.args);
        EXPECT_EQ(o.status, 2) << o.output;
        EXPECT_NE(o.errors.find(c.says), std::string::npos) << "wanted \"" << c.says << "\" in: " << o.errors;
        EXPECT_EQ(Lines(o.errors), 1u) << o.errors;
        EXPECT_TRUE(Leftovers().empty());
    }
}

TEST_F(MozaroCommand, APhotoComesOutUprightWithItsColourProfile)
{
    // The layer as a camera held sideways stores it: turned a quarter anticlockwise, to be
    // shown turned clockwise (orientation 6), with an RGB profile.
    const mz::Image upright = Layer();
    std::vector<unsigned char> rgb;
    for (int sy = 0; sy < upright.width; ++sy)
        for (int sx = 0; sx < upright.height; ++sx)
            for (int c = 0; c < 3; ++c)
                rgb.push_back((unsigned char)std::lround(upright.Pixel(upright.width - 1 - sy, sx)[c] * 255.0f));
    const std::vector<unsigned char> profile = mz::test::IccProfile("RGB ");
    std::ofstream(Path("photo.jpg"), std::ios::binary)
        << mz::test::MakePhoto(upright.height, upright.width, rgb, mz::test::ExifWithOrientation(6), profile);

    // Repeat at 100 %: the output is the layer itself.
    Outcome o = Run({"render", Path("photo.jpg"), "-o", Path("photo.png")});
    ASSERT_EQ(o.status, 0) << o.output;
    EXPECT_EQ(o.errors, "");
    const mz::Image out = mz::ReadImage(dir_ / "photo.png");
    ASSERT_EQ(out.width, upright.width);
    ASSERT_EQ(out.height, upright.height);
    // The checker in blue makes JPEG blur; red and green ramps come through to a few steps.
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x)
            for (int c = 0; c < 2; ++c) ASSERT_NEAR(out.Pixel(x, y)[c], upright.Pixel(x, y)[c], 0.1) << x << "," << y;
    EXPECT_EQ(out.icc_profile, profile);

    // OpenEXR carries no profile: the render goes on and says so.
    o = Run({"render", Path("photo.jpg"), "-o", Path("photo.exr")});
    ASSERT_EQ(o.status, 0) << o.output;
    EXPECT_NE(o.errors.find("colour profile (ICC) is dropped: OpenEXR files carry none"), std::string::npos) << o.errors;
    EXPECT_TRUE(fs::exists(dir_ / "photo.exr"));
}

// What ffprobe says of a video file, asked independently of the command.
struct Streams {
    long frames = -1;  // counted by decoding
    std::string rate;
    std::string sound;  // codec, empty when none
    double sound_seconds = 0;
};

std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> fields(1);
    for (char c : line) {
        if (c == ',') fields.emplace_back();
        else fields.back() += c;
    }
    return fields;
}

Streams ProbeStreams(const fs::path& file)
{
    mz::ChildProcess p({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                        "stream=codec_type,codec_name,r_frame_rate,nb_read_frames,duration", "-of", "csv=p=0",
                        file.string()},
                       mz::ChildProcess::Pipe::FromChild);
    std::string text;
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p.Stream())) > 0) text.append(buffer, n);
    EXPECT_EQ(p.Finish(), 0) << file;
    Streams s;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        // codec_name, codec_type, r_frame_rate, duration, nb_read_frames
        const std::vector<std::string> f = Fields(text.substr(start, end - start));
        if (f.size() < 5) continue;
        if (f[1] == "video") {
            s.rate = f[2];
            s.frames = std::atol(f[4].c_str());
        } else if (f[1] == "audio") {
            s.sound = f[0];
            s.sound_seconds = std::atof(f[3].c_str());
        }
    }
    return s;
}

class MozaroVideo : public MozaroCommand {
protected:
    void SetUp() override
    {
        MozaroCommand::SetUp();
        if (!mz::VideoToolsAvailable()) GTEST_SKIP() << "ffmpeg is not installed";
        // One second at 12 frames per second with a 440 Hz tone, as AAC in MP4 and as PCM in MOV.
        MakeClip("clip.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"});
        MakeClip("clip.mov", {"-c:v", "mjpeg", "-c:a", "pcm_s16le"});
    }
    void MakeClip(const std::string& name, const std::vector<std::string>& codecs)
    {
        std::vector<std::string> args = {"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                                         "testsrc=size=48x32:rate=12:duration=1", "-f", "lavfi", "-i",
                                         "sine=frequency=440:duration=1"};
        args.insert(args.end(), codecs.begin(), codecs.end());
        args.push_back(Path(name));
        mz::ChildProcess p(args, mz::ChildProcess::Pipe::FromChild);
        ASSERT_EQ(p.Finish(), 0) << name;
        clips_.push_back(name);
    }
    std::vector<std::string> Made() const
    {
        std::vector<std::string> names = Leftovers();
        names.erase(std::remove_if(names.begin(), names.end(),
                                   [&](const std::string& n) { return std::count(clips_.begin(), clips_.end(), n) > 0; }),
                    names.end());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::vector<std::string> clips_;
};

// A sound packet's length at 44.1 kHz and more: copied sound is cut at a packet's end.
constexpr double kSoundSlack = 0.05;

TEST_F(MozaroVideo, AWholeClipKeepsItsFramesRateAndSound)
{
    struct Case {
        const char* input;
        const char* output;
        const char* sound;  // copied, or re-encoded where the container needs it
    };
    const Case cases[] = {
        {"clip.mp4", "out.mov", "aac"},
        {"clip.mp4", "out.mp4", "aac"},
        {"clip.mov", "pcm.mov", "pcm_s16le"},
        {"clip.mov", "pcm.mp4", "aac"},
    };
    for (const Case& c : cases) {
        const Outcome o = Run({"render", Path(c.input), "-o", Path(c.output), "--tiling", "unfold", "--tile-scale", "50"});
        ASSERT_EQ(o.status, 0) << o.output;
        EXPECT_EQ(o.errors, "") << "ffmpeg stays quiet when it succeeds";
        const Streams s = ProbeStreams(dir_ / c.output);
        EXPECT_EQ(s.frames, 12) << c.output;
        EXPECT_EQ(s.rate, "12/1") << c.output;
        EXPECT_EQ(s.sound, c.sound) << c.output;
        EXPECT_NEAR(s.sound_seconds, 1.0, kSoundSlack) << c.output;
    }
}

TEST_F(MozaroVideo, AFrameRangeTrimsTheSoundAnotherRateKeepsItAndNoAudioDropsIt)
{
    Outcome o = Run({"render", Path("clip.mp4"), "-o", Path("part.mov"), "--frames", "3-8"});
    ASSERT_EQ(o.status, 0) << o.output;
    const Streams part = ProbeStreams(dir_ / "part.mov");
    EXPECT_EQ(part.frames, 6);
    EXPECT_NEAR(part.sound_seconds, 0.5, kSoundSlack);

    // Another rate reads the clip at that rate: half the frames, the same second of sound.
    o = Run({"render", Path("clip.mp4"), "-o", Path("half.mov"), "--fps", "6"});
    ASSERT_EQ(o.status, 0) << o.output;
    const Streams half = ProbeStreams(dir_ / "half.mov");
    EXPECT_EQ(half.frames, 6);
    EXPECT_EQ(half.rate, "6/1");
    EXPECT_NEAR(half.sound_seconds, 1.0, kSoundSlack);

    o = Run({"render", Path("clip.mov"), "-o", Path("silent.mp4"), "--no-audio"});
    ASSERT_EQ(o.status, 0) << o.output;
    const Streams silent = ProbeStreams(dir_ / "silent.mp4");
    EXPECT_EQ(silent.frames, 12);
    EXPECT_EQ(silent.sound, "");
}

TEST_F(MozaroVideo, ANumberedSequenceHasEveryFrameAndTimePicksOne)
{
    Outcome o = Run({"render", Path("clip.mp4"), "-o", Path("f_%02d.png")});
    ASSERT_EQ(o.status, 0) << o.output;
    std::vector<std::string> want;
    for (int f = 0; f < 12; ++f) want.push_back((f < 10 ? "f_0" : "f_") + std::to_string(f) + ".png");
    EXPECT_EQ(Made(), want);
    EXPECT_NE(mz::ReadImage(dir_ / "f_00.png").rgba, mz::ReadImage(dir_ / "f_11.png").rgba);

    // --time reads up to its frame and stops the decoder early, without a word from ffmpeg.
    o = Run({"render", Path("clip.mp4"), "-o", Path("at.png"), "--time", "0.42"});
    ASSERT_EQ(o.status, 0) << o.output;
    EXPECT_EQ(o.errors, "");
    EXPECT_EQ(mz::ReadImage(dir_ / "at.png").rgba, mz::ReadImage(dir_ / "f_05.png").rgba);
}

// The process ids of this test's running children named `name`.
std::vector<pid_t> Children(const std::string& name)
{
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string id = entry.path().filename().string();
        if (id.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string pid, comm, state;
        long parent = 0;
        if (stat >> pid >> comm >> state >> parent && parent == long(getpid()) && comm == "(" + name + ")" && state != "Z")
            found.push_back(pid_t(std::stol(pid)));
    }
    return found;
}

// Ctrl-C while frames are decoded, rendered and encoded at once: every stage stops, the command
// says why, exits as a shell expects of an interrupt, and leaves no output and no temporary file.
TEST_F(MozaroVideo, AnInterruptStopsEveryStageAndLeavesNothing)
{
    // Long enough to be running still when the interrupt comes, whatever the machine.
    {
        mz::ChildProcess p({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc=size=32x24:rate=25",
                            "-frames:v", "5000", "-c:v", "libx264", "-pix_fmt", "yuv420p", Path("long.mp4")},
                           mz::ChildProcess::Pipe::FromChild);
        ASSERT_EQ(p.Finish(), 0);
        clips_.push_back("long.mp4");
    }
    for (const char* output : {"out.mp4", "f_%04d.png"}) {
        SCOPED_TRACE(output);
        mz::ChildProcess mozaro({MZ_MOZARO_PATH, "render", Path("long.mp4"), "-o", Path(output), "--tile-scale", "50"},
                                mz::ChildProcess::Pipe::FromChild, mz::ChildProcess::Errors::Capture);
        // A temporary file (the encoder's, or the first frame's) shows the stages at work.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (Made().empty() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::vector<pid_t> running = Children("mozaro");
        ASSERT_EQ(running.size(), 1u);
        ::kill(running.front(), SIGINT);
        char buffer[256];
        while (std::fread(buffer, 1, sizeof buffer, mozaro.Stream()) > 0) {
        }
        EXPECT_EQ(mozaro.Finish(), 128 + SIGINT);
        EXPECT_NE(mozaro.CapturedErrors().find("interrupted; the output was not written"), std::string::npos)
            << mozaro.CapturedErrors();
        EXPECT_TRUE(Made().empty()) << Made().front();
    }
}

TEST_F(MozaroVideo, FaultsSayWhatFailedAndLeaveNothing)
{
    {
        // The first kilobytes of a clip: there is no index to make sense of it by.
        std::FILE* in = std::fopen(Path("clip.mp4").c_str(), "rb");
        std::FILE* out = std::fopen(Path("cut.mp4").c_str(), "wb");
        char buffer[2000];
        std::fwrite(buffer, 1, std::fread(buffer, 1, sizeof buffer, in), out);
        std::fclose(in);
        std::fclose(out);
        clips_.push_back("cut.mp4");
    }
    Outcome o = Run({"render", Path("cut.mp4"), "-o", Path("a.mp4")});
    EXPECT_EQ(o.status, 1);
    const std::string first = o.errors.substr(0, o.errors.find('\n'));
    EXPECT_NE(first.find("cut.mp4: not a video file ffmpeg can read"), std::string::npos) << o.errors;
    // With the libraries' reason, on that one line.
    EXPECT_NE(first.find("can read (Invalid data"), std::string::npos) << o.errors;
    EXPECT_EQ(Lines(o.errors), 1u) << o.errors;

    o = Run({"render", Path("clip.mp4"), "-o", Path("one.png")});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.errors.find("with a frame number (out_%04d.png)"), std::string::npos) << o.errors;
    EXPECT_EQ(Lines(o.errors), 1u) << o.errors;
    o = Run({"render", Path("clip.mp4"), "-o", Path("early.png"), "--time", "-1"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.errors.find("start at 0 seconds"), std::string::npos) << o.errors;
    EXPECT_EQ(Lines(o.errors), 1u) << o.errors;
    o = Run({"render", Path("clip.mp4"), "-o", Path("long.mp4"), "--frames", "6-20"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.errors.find("only 12 frames"), std::string::npos) << o.errors;
    EXPECT_EQ(Lines(o.errors), 1u) << o.errors;
    EXPECT_TRUE(Made().empty());
    // A sequence of images failing at its seventh frame keeps none of the six before it.
    o = Run({"render", Path("clip.mp4"), "-o", Path("f_%02d.png"), "--frames", "6-20"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.errors.find("frame 12: "), std::string::npos) << o.errors;
    EXPECT_NE(o.errors.find("the 6 frames rendered before it were not kept"), std::string::npos) << o.errors;
    EXPECT_EQ(Lines(o.errors), 1u) << o.errors;
    EXPECT_TRUE(Made().empty());
}

}  // namespace

namespace {

TEST_F(MozaroCommand, TheGpuRendersTheCpuPixelsAndIsChosenByName)
{
    const std::vector<std::string> controls = {"--tiling", "unfold", "--tile-scale", "30", "--seam-feather", "3",
                                               "--depth", "32"};
    std::vector<mz::Image> images;
    for (const char* gpu : {"opencl", "off", static_cast<const char*>(nullptr)}) {
        std::vector<std::string> args = controls;
        if (gpu) args.insert(args.end(), {"--gpu", gpu});
        images.push_back(Render(args, std::string(gpu ? gpu : "default") + ".exr"));
    }
    EXPECT_EQ(images[0].rgba, images[1].rgba) << "OpenCL against the CPU";
    EXPECT_EQ(images[2].rgba, images[0].rgba) << "the default";

    // An OpenCL CPU device is used when asked for; by default the effect's own CPU path renders,
    // and so does a legacy render, which has no GPU path, whatever device was set up.
    struct Where {
        const char* gpu;
        bool legacy;
        const char* says;
    };
    for (const Where& w : {Where{"opencl", false, "rendered on OpenCL: "}, Where{"off", false, "rendered on the CPU\n"},
                           Where{nullptr, false, "rendered on the CPU\n"}, Where{"opencl", true, "rendered on the CPU\n"}}) {
        const auto& [gpu, legacy, where] = w;
        std::vector<std::string> args = {"render", Path("layer.png"), "-o", Path("where.png"), "--timings"};
        if (gpu) args.insert(args.end(), {"--gpu", gpu});
        if (legacy) args.push_back("--legacy");
        const Outcome o = Run(args);
        ASSERT_EQ(o.status, 0) << o.output;
        EXPECT_NE(o.output.find(where), std::string::npos) << (gpu ? gpu : "default") << ": " << o.output;
    }
    std::filesystem::remove(Path("where.png"));

    const Outcome o = Run({"render", Path("layer.png"), "-o", Path("a.png"), "--gpu", "metal"});
    EXPECT_NE(o.status, 0);
    EXPECT_NE(o.output.find("--gpu metal: expected opencl, cuda or off"), std::string::npos) << o.output;
    EXPECT_EQ(Leftovers().size(), 3u) << "only the three renders";

    const Outcome about = Run({"about"});
    ASSERT_EQ(about.status, 0) << about.output;
    EXPECT_NE(about.output.find("\nGPU devices\n  OpenCL: "), std::string::npos) << about.output;
    EXPECT_NE(about.output.find(": accepted by the effect\n"), std::string::npos) << about.output;
}

#if defined(MZ_CUDA_STANDIN_DIR)
// The driver stand-in on the loader's path stands for the machine's CUDA driver; it runs the
// kernel's CPU build, not the PTX.
TEST_F(MozaroCommand, CudaThroughTheDriverStandInGivesTheCpuPixels)
{
    const mz::test::ScopedEnv driver("LD_LIBRARY_PATH", std::string(MZ_CUDA_STANDIN_DIR));
    const mz::test::ScopedEnv temp(mz::test::kTempFolderVariable, dir_.string());  // the effect's log
    const std::vector<std::string> controls = {"--tiling", "checker rotate 90 cw", "--tile-scale", "30",
                                               "--seam-feather", "3", "--depth", "32"};
    auto render = [&](const char* gpu, const std::string& name) {
        std::vector<std::string> args = controls;
        args.insert(args.end(), {"--gpu", gpu});
        return Render(args, name);
    };
    auto log = [&] {
        std::ifstream in(dir_ / "Mozaro.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const mz::Image cuda = render("cuda", "cuda.exr");
    const mz::Image cpu = render("off", "cpu.exr");
    EXPECT_EQ(cuda.rgba, cpu.rgba) << "CUDA against the CPU";
    EXPECT_NE(log().find("GPU device 0 ready (CUDA)"), std::string::npos) << log();
    EXPECT_EQ(log().find("GPU render failed"), std::string::npos) << log();

    // A launch the driver refuses: the frame is rendered on the CPU, the same pixels.
    {
        const mz::test::ScopedEnv failing("MZ_CUDA_STANDIN_FAIL", std::string("cuLaunchKernel=701*1"));
        EXPECT_EQ(render("cuda", "fallback.exr").rgba, cpu.rgba);
    }
    EXPECT_NE(log().find("GPU render failed (mz_mip launch: CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES); rendering this "
                         "frame on the CPU"),
              std::string::npos)
        << log();

    const Outcome about = Run({"about"});
    ASSERT_EQ(about.status, 0) << about.output;
    EXPECT_NE(about.output.find("\n  CUDA: CUDA driver stand-in: accepted by the effect\n"), std::string::npos)
        << about.output;
}
#endif

}  // namespace
