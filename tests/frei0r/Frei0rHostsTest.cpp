// mozaro.so in real frei0r hosts: ffmpeg's frei0r filter, MLT's melt and GStreamer's frei0r
// element render a picture, a clip and a scrolling loop with the same 8-bit pixels as
// `mozaro render --depth 8` with the same controls.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/tool/ChildProcess.h"
#include "platform/tool/Environment.h"
#include "tests/frei0r/Frei0rLibrary.h"

namespace mz {
namespace {

namespace fs = std::filesystem;

// ffmpeg hands frei0r plug-ins its frames with rows padded to 64 bytes: a width of 16k pixels has
// none, as frei0r requires.
constexpr int kWidth = 80, kHeight = 48, kFps = 4, kFrames = 4;

// The frei0r value of a control value on a slider spanning lo to hi.
double On(double v, double lo, double hi) { return (v - lo) / (hi - lo); }

std::string Decimal(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

struct Outcome {
    int status = -1;
    std::string output, errors;
};

Outcome RunProgram(const std::vector<std::string>& argv) {
    Outcome o;
    ChildProcess child(argv, ChildProcess::Pipe::FromChild, ChildProcess::Errors::Capture);
    char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, child.Stream())) > 0;) o.output.append(buffer, n);
    o.status = child.Finish();
    o.errors = child.CapturedErrors();
    return o;
}

// One control: how the command takes it, and its frei0r parameter's name and value text.
struct Setting {
    std::string option, value;    // `mozaro render` option and value
    std::string param, frei0r;    // frei0r parameter name, value as ffmpeg writes it
    bool melt = true;             // MLT passes no position parameters to frei0r plug-ins
};

Setting Slider(const std::string& option, const std::string& param, double v, double lo, double hi) {
    char text[40];
    std::snprintf(text, sizeof text, "%g", v);
    return {option, text, param, Decimal(On(v, lo, hi))};
}

struct Case {
    const char* name;
    bool clip;                  // the four-frame clip, else the still picture held for four frames
    std::vector<int> frames;    // frames compared, frame n at n / kFps seconds
    std::vector<Setting> settings;
};

class Frei0rHostsTest : public ::testing::Test {
protected:
    // A folder per test: CTest runs each test as a process of its own, at the same time.
    void SetUp() override {
        SetEnvironmentUtf8("FREI0R_PATH", fs::path(MZ_FREI0R_PATH).parent_path().string());
        dir_ = fs::path(MZ_TEST_DIR) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Four frames of a moving test pattern with alpha rising from left to right, as PNG
        // frames for the command and as a lossless clip for the hosts.
        const Outcome frames = RunProgram({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                    "testsrc2=s=" + std::to_string(kWidth) + "x" + std::to_string(kHeight) +
                                        ":r=" + std::to_string(kFps) +
                                        ",format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='100+155*X/W'",
                                    "-frames:v", std::to_string(kFrames), "-start_number", "0",
                                    (dir_ / "frame_%d.png").string()});
        ASSERT_EQ(frames.status, 0) << frames.errors;
        // The still picture as four numbered frames too, for hosts that read a sequence.
        for (int n = 0; n < kFrames; ++n) fs::copy_file(Frame(0), dir_ / ("still_" + std::to_string(n) + ".png"));
        const Outcome clip = RunProgram({"ffmpeg", "-v", "error", "-y", "-framerate", std::to_string(kFps), "-i",
                                  (dir_ / "frame_%d.png").string(), "-c:v", "ffv1", "-pix_fmt", "bgra",
                                  (dir_ / "clip.mkv").string()});
        ASSERT_EQ(clip.status, 0) << clip.errors;
        // MLT renders at its profile's size and rate: the frames' own.
        std::FILE* f = std::fopen((dir_ / "profile").string().c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f,
                     "description=frames of the test\nframe_rate_num=%d\nframe_rate_den=1\nwidth=%d\nheight=%d\n"
                     "progressive=1\nsample_aspect_num=1\nsample_aspect_den=1\ndisplay_aspect_num=%d\n"
                     "display_aspect_den=%d\ncolorspace=709\n",
                     kFps, kWidth, kHeight, kWidth, kHeight);
        std::fclose(f);
    }

    std::string Frame(int n) const { return (dir_ / ("frame_" + std::to_string(n) + ".png")).string(); }

    // A picture's pixels as R, G, B, A bytes, read by ffmpeg.
    std::string Pixels(const std::string& path) const {
        const Outcome o = RunProgram({"ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgba", "-"});
        EXPECT_EQ(o.status, 0) << path << ": " << o.errors;
        EXPECT_EQ(o.output.size(), size_t(kWidth) * kHeight * 4) << path;
        return o.output;
    }

    // What `mozaro render --depth 8` makes of frame n of the input at n / kFps seconds.
    std::string Expected(const Case& c, int n) {
        const std::string out = (dir_ / (std::string(c.name) + "_mozaro_" + std::to_string(n) + ".png")).string();
        std::vector<std::string> argv = {MZ_MOZARO_PATH, "render", Frame(c.clip ? n : 0), "-o", out, "--depth", "8",
                                         "--time", Decimal(double(n) / kFps)};
        for (const Setting& s : c.settings) argv.insert(argv.end(), {s.option, s.value});
        const Outcome o = RunProgram(argv);
        EXPECT_EQ(o.status, 0) << o.errors;
        return Pixels(out);
    }

    // ffmpeg's filter takes every parameter in order up to the last one given: the others are
    // written as the plug-in's own defaults.
    std::string FilterParams(const Case& c) {
        test::Frei0rLibrary lib(MZ_FREI0R_PATH);
        EXPECT_TRUE(lib.Loaded());
        lib.init();
        f0r_instance_t inst = lib.construct(kWidth, kHeight);
        f0r_plugin_info_t info{};
        lib.plugin_info(&info);
        std::vector<std::string> values;
        for (int i = 0; i < info.num_params; ++i) {
            f0r_param_info_t p{};
            lib.param_info(&p, i);
            std::string text;
            if (p.type == F0R_PARAM_STRING) {
                char* s = nullptr;
                lib.get_param(inst, &s, i);
                text = s;
            } else if (p.type == F0R_PARAM_POSITION) {
                f0r_param_position_t pos{};
                lib.get_param(inst, &pos, i);
                text = Decimal(pos.x) + "/" + Decimal(pos.y);
            } else {
                double d = 0;
                lib.get_param(inst, &d, i);
                text = p.type == F0R_PARAM_BOOL ? (d >= 0.5 ? "y" : "n") : Decimal(d);
            }
            values.push_back(text);
        }
        lib.destruct(inst);
        lib.deinit();
        size_t last = 0;
        for (const Setting& s : c.settings) {
            const int i = lib.ParamIndex(s.param);
            EXPECT_GE(i, 0) << s.param;
            if (i < 0) continue;
            values[size_t(i)] = s.frei0r == "1" ? "y" : s.frei0r == "0" ? "n" : s.frei0r;
            last = std::max(last, size_t(i) + 1);
        }
        std::string joined;
        for (size_t i = 0; i < last; ++i) joined += (i ? "|" : "") + values[i];
        return joined;
    }

    std::vector<std::string> Input(const Case& c) const {
        if (c.clip) return {"-i", (dir_ / "clip.mkv").string()};
        return {"-loop", "1", "-framerate", std::to_string(kFps), "-i", Frame(0)};
    }

    void ExpectHostFrames(const Case& c, const std::string& host, const std::string& pattern) {
        for (int n : c.frames) {
            SCOPED_TRACE(host + ", frame " + std::to_string(n));
            // Output numbering starts at 1 in both hosts.
            char name[256];
            std::snprintf(name, sizeof name, pattern.c_str(), n + 1);
            EXPECT_TRUE(Pixels(name) == Expected(c, n)) << "pixels differ from mozaro render";
        }
    }

    fs::path dir_;
};

const Case kCases[] = {
    {"picture", false, {0},
     {{"--tiling", "mirror horizontal", "Tiling", "Mirror Horizontal"},
      Slider("--tile-scale", "Tile Scale", 50, 5, 400),
      Slider("--seam-feather", "Seam Feather", 6, 0, 400),
      Slider("--horizontal-spacing", "Horizontal Spacing", 4, -200, 500),
      {"--shift-center-to", "20,12", "Shift Center To", Decimal(20.0 / kWidth) + "/" + Decimal(12.0 / kHeight), false}}},
    {"clip", true, {0, 1, 2, 3},
     {{"--tiling", "unfold", "Tiling", "unfold"},
      Slider("--tile-scale", "Tile Scale", 40, 5, 400),
      Slider("--seam-feather", "Seam Feather", 4, 0, 400),
      Slider("--seam-roughness", "Seam Roughness", 30, 0, 100),
      {"--uniform-scaling", "on", "Uniform Scaling", "1"}}},
    {"loop", false, {1, 2},
     {{"--tiling", "checker rotate 180", "Tiling", "Checker Rotate 180"},
      Slider("--tile-scale", "Tile Scale", 35, 5, 400),
      Slider("--scroll-speed-x", "Scroll Speed X", 120, -1000, 1000),
      {"--loop", "on", "Loop", "1"},
      Slider("--loop-duration-sec", "Loop Duration (sec)", 1, double(0.1f), 60)}},
};

TEST_F(Frei0rHostsTest, FfmpegFilterGivesTheCommandsPixels) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string pattern = (dir_ / (std::string(c.name) + "_ffmpeg_%d.png")).string();
        std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
        for (const std::string& a : Input(c)) argv.push_back(a);
        const std::string filter = "frei0r=filter_name=mozaro:filter_params=" + FilterParams(c);
        SCOPED_TRACE(filter);
        argv.insert(argv.end(), {"-frames:v", std::to_string(kFrames), "-vf", filter, "-pix_fmt", "rgba", pattern});
        const Outcome o = RunProgram(argv);
        ASSERT_EQ(o.status, 0) << o.errors;
        ExpectHostFrames(c, "ffmpeg", pattern);
    }
}

TEST_F(Frei0rHostsTest, MeltFilterGivesTheCommandsPixels) {
    if (!ChildProcess::Exists("melt")) GTEST_SKIP() << "melt is not installed (tools/setup-debian.sh installs it)";
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string pattern = (dir_ / (std::string(c.name) + "_melt_%d.png")).string();
        const std::string input = c.clip ? (dir_ / "clip.mkv").string() : Frame(0);
        std::vector<std::string> argv = {"melt", "-quiet", "-profile", (dir_ / "profile").string(), "avformat:" + input,
                                         "in=0", "out=" + std::to_string(kFrames - 1), "-filter", "frei0r.mozaro"};
        for (const Setting& s : c.settings)
            if (s.melt) argv.push_back(s.param + "=" + s.frei0r);
        argv.insert(argv.end(), {"-consumer", "avformat:" + pattern, "vcodec=png", "pix_fmt=rgba",
                                 "mlt_image_format=rgba"});
        const Outcome o = RunProgram(argv);
        ASSERT_EQ(o.status, 0) << o.errors;
        Case in_melt = c;
        std::erase_if(in_melt.settings, [](const Setting& s) { return !s.melt; });
        ExpectHostFrames(in_melt, "melt", pattern);
    }
}

// A frei0r parameter's GStreamer property: its name in lower case, every other character a hyphen.
std::string Property(const std::string& param) {
    std::string name;
    for (char ch : param)
        name += ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ? ch : '-';
    return name;
}

TEST_F(Frei0rHostsTest, GstreamerElementGivesTheCommandsPixels) {
    if (!ChildProcess::Exists("gst-launch-1.0"))
        GTEST_SKIP() << "gst-launch-1.0 is not installed (tools/setup-debian.sh installs it)";
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string pattern = (dir_ / (std::string(c.name) + "_gst_%d.png")).string();
        const std::string frames = (dir_ / (c.clip ? "frame_%d.png" : "still_%d.png")).string();
        // The frames carry their times from the rate; the element gets straight RGBA.
        std::vector<std::string> argv = {"gst-launch-1.0", "-q", "multifilesrc", "location=" + frames, "index=0",
                                         "stop-index=" + std::to_string(kFrames - 1),
                                         "caps=image/png,framerate=" + std::to_string(kFps) + "/1", "!", "pngdec", "!",
                                         "videoconvert", "!", "video/x-raw,format=RGBA", "!", "frei0r-filter-mozaro"};
        for (const Setting& s : c.settings) {
            const std::string name = Property(s.param);
            if (const size_t slash = s.frei0r.find('/'); slash != std::string::npos) {
                // A position is two properties, GStreamer 1.22 names the second with a capital.
                argv.push_back(name + "-x=" + s.frei0r.substr(0, slash));
                argv.push_back(name + "-Y=" + s.frei0r.substr(slash + 1));
            } else if (s.frei0r == "1" || s.frei0r == "0") {
                argv.push_back(name + "=" + (s.frei0r == "1" ? "true" : "false"));
            } else {
                argv.push_back(name + "=\"" + s.frei0r + "\"");
            }
        }
        argv.insert(argv.end(), {"!", "videoconvert", "!", "video/x-raw,format=RGBA", "!", "pngenc", "!",
                                 "multifilesink", "index=1", "location=" + pattern});
        const Outcome o = RunProgram(argv);
        ASSERT_EQ(o.status, 0) << o.errors;
        ExpectHostFrames(c, "GStreamer", pattern);
    }
}

}  // namespace
}  // namespace mz
