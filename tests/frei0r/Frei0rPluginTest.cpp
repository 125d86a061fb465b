// mozaro.so driven by a plain frei0r host: its description, parameter list and defaults, values
// out of range, renders, and several instances rendering at once.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tests/frei0r/Frei0rLibrary.h"
#include "tests/support/PluginFakes.h"

namespace mz {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The frei0r value of a control value on a slider spanning lo to hi.
constexpr double On(double v, double lo, double hi) { return (v - lo) / (hi - lo); }
// The slider of "Loop Duration (sec)" starts at the float nearest 0.1.
const double kLoopLo = double(0.1f);

// Any value that tells a parameter's state apart: a double, a position, or a string.
struct Value {
    double d = 0, x = 0, y = 0;
    std::string s;
};
Value Number(double d) { return {d, 0, 0, ""}; }
Value Position(double x, double y) { return {0, x, y, ""}; }
Value Text(const char* s) { return {0, 0, 0, s}; }

class Frei0rPluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(lib.Loaded());
        ASSERT_EQ(lib.init(), 1);
    }
    void TearDown() override {
        if (lib.Loaded()) lib.deinit();
    }

    int Param(const std::string& name) const {
        const int i = lib.ParamIndex(name);
        EXPECT_GE(i, 0) << name;
        return i;
    }
    static f0r_param_info_t Info(const test::Frei0rLibrary& l, int i) {
        f0r_param_info_t p{};
        l.param_info(&p, i);
        return p;
    }
    Value Get(f0r_instance_t inst, int i) const {
        Value v;
        switch (Info(lib, i).type) {
        case F0R_PARAM_POSITION: {
            f0r_param_position_t p{};
            lib.get_param(inst, &p, i);
            v.x = p.x, v.y = p.y;
            break;
        }
        case F0R_PARAM_STRING: {
            char* text = nullptr;
            lib.get_param(inst, &text, i);
            v.s = text ? text : "(null)";
            break;
        }
        default: lib.get_param(inst, &v.d, i); break;
        }
        return v;
    }
    void SetDouble(f0r_instance_t inst, const std::string& name, double d) const { lib.set_param(inst, &d, Param(name)); }
    void SetText(f0r_instance_t inst, const std::string& name, const char* text) const {
        char* p = const_cast<char*>(text);
        lib.set_param(inst, &p, Param(name));
    }
    void SetPosition(f0r_instance_t inst, const std::string& name, double x, double y) const {
        f0r_param_position_t p{x, y};
        lib.set_param(inst, &p, Param(name));
    }

    test::Frei0rLibrary lib{MZ_FREI0R_PATH};
};

// R, G, B, A bytes, every pixel of a 16 x 8 block different, alpha never 0.
std::vector<uint32_t> Picture(int w, int h) {
    std::vector<uint32_t> frame(size_t(w) * size_t(h));
    auto* bytes = reinterpret_cast<uint8_t*>(frame.data());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = bytes + (size_t(y) * size_t(w) + size_t(x)) * 4;
            p[0] = uint8_t(10 + 15 * (x % 16));
            p[1] = uint8_t(20 + 30 * (y % 8));
            p[2] = uint8_t((x * 7 + y * 13) % 17 * 15);
            p[3] = uint8_t(255 - 12 * ((x + y) % 16));
        }
    return frame;
}

TEST_F(Frei0rPluginTest, DescribesAFilterOnStraightRgbaBytes) {
    f0r_plugin_info_t info{};
    lib.plugin_info(&info);
    EXPECT_STREQ(info.name, "Mozaro");
    EXPECT_EQ(info.plugin_type, F0R_PLUGIN_TYPE_FILTER);
    EXPECT_EQ(info.color_model, F0R_COLOR_MODEL_RGBA8888);
    EXPECT_EQ(info.frei0r_version, FREI0R_MAJOR_VERSION);
    ASSERT_NE(info.explanation, nullptr);
    EXPECT_GT(std::strlen(info.explanation), 0u);
}

// Every control but the banner, the groups and the Expand controls, in the controls' order,
// each starting on the control's own default.
TEST_F(Frei0rPluginTest, ParametersAreTheControlsWithTheirTypesAndDefaults) {
    const struct {
        const char* name;
        int type;
        Value dephault;
        const char* unit;  // part of the explanation
    } params[] = {
        {"Tiling", F0R_PARAM_STRING, Text("Repeat"), "Mirror Horizontal"},
        {"Shift Center To", F0R_PARAM_POSITION, Position(0.5, 0.5), "frame"},
        {"Seam Feather", F0R_PARAM_DOUBLE, Number(On(0, 0, 400)), "pixels"},
        {"Feather Style", F0R_PARAM_STRING, Text("Cross-Fade (Overlap)"), "Fade Out"},
        {"Seam Roughness", F0R_PARAM_DOUBLE, Number(On(0, 0, 100)), "percent"},
        {"Roughness Size", F0R_PARAM_DOUBLE, Number(On(60, 4, 400)), "pixels"},
        {"Repeat", F0R_PARAM_STRING, Text("Both Directions"), "Vertical Only"},
        {"Uniform Scaling", F0R_PARAM_BOOL, Number(1), "on"},
        {"Tile Scale", F0R_PARAM_DOUBLE, Number(On(100, 5, 400)), "percent of the layer"},
        {"Tile Width", F0R_PARAM_DOUBLE, Number(On(100, 5, 400)), "width"},
        {"Tile Height", F0R_PARAM_DOUBLE, Number(On(100, 5, 400)), "height"},
        {"Horizontal Spacing", F0R_PARAM_DOUBLE, Number(On(0, -200, 500)), "pixels"},
        {"Vertical Spacing", F0R_PARAM_DOUBLE, Number(On(0, -200, 500)), "pixels"},
        {"Brick Offset", F0R_PARAM_DOUBLE, Number(On(0, -100, 100)), "tile"},
        {"Brick Direction", F0R_PARAM_STRING, Text("Rows"), "Columns"},
        {"Random Seed", F0R_PARAM_DOUBLE, Number(On(1, 0, 1000)), "whole"},
        {"Scroll Speed X", F0R_PARAM_DOUBLE, Number(On(0, -1000, 1000)), "per second"},
        {"Scroll Speed Y", F0R_PARAM_DOUBLE, Number(On(0, -1000, 1000)), "per second"},
        {"Loop", F0R_PARAM_BOOL, Number(0), "Seamless loop"},
        {"Loop Duration (sec)", F0R_PARAM_DOUBLE, Number(On(5, kLoopLo, 60)), "seconds"},
        {"Outer Feather", F0R_PARAM_DOUBLE, Number(On(0, 0, 500)), "pixels"},
        {"Blend With Original", F0R_PARAM_DOUBLE, Number(On(0, 0, 100)), "percent"},
        {"Sampling", F0R_PARAM_STRING, Text("Bicubic"), "Nearest"},
        {"Show Tile Borders", F0R_PARAM_BOOL, Number(0), "off"},
    };
    f0r_plugin_info_t info{};
    lib.plugin_info(&info);
    ASSERT_EQ(info.num_params, int(std::size(params)));
    f0r_instance_t inst = lib.construct(64, 40);
    ASSERT_NE(inst, nullptr);
    for (int i = 0; i < info.num_params; ++i) {
        const auto& want = params[i];
        const f0r_param_info_t p = Info(lib, i);
        SCOPED_TRACE(want.name);
        EXPECT_STREQ(p.name, want.name);
        EXPECT_EQ(p.type, want.type);
        ASSERT_NE(p.explanation, nullptr);
        EXPECT_NE(std::string(p.explanation).find(want.unit), std::string::npos) << p.explanation;
        const Value got = Get(inst, i);
        EXPECT_DOUBLE_EQ(got.d, want.dephault.d);
        EXPECT_EQ(got.x, want.dephault.x);
        EXPECT_EQ(got.y, want.dephault.y);
        EXPECT_EQ(got.s, want.dephault.s);
    }
    lib.destruct(inst);
}

// Sliders are clamped to their valid range, NaN gives the default; checkboxes are on from 0.5;
// popups take an item's text in any case or its number, and keep their item otherwise.
TEST_F(Frei0rPluginTest, ValuesOutOfRangeAreClampedOrKept) {
    const struct {
        const char* name;
        double set;
        double want;
    } numbers[] = {
        {"Tile Scale", 100.0, On(10000, 5, 400)},
        {"Tile Scale", -1.0, On(1, 5, 400)},
        {"Tile Scale", kInf, On(10000, 5, 400)},
        {"Tile Scale", -kInf, On(1, 5, 400)},
        {"Tile Scale", kNaN, On(100, 5, 400)},
        {"Tile Scale", 2.0, On(795, 5, 400)},  // beyond the slider, within the valid range
        {"Seam Roughness", 2.0, 1.0},
        {"Random Seed", 1000.0, On(100000, 0, 1000)},
        {"Loop Duration (sec)", -1.0, On(double(0.01f), kLoopLo, 60)},
        {"Loop", 0.7, 1.0},
        {"Loop", 0.2, 0.0},
        {"Uniform Scaling", 0.49, 0.0},
        {"Show Tile Borders", kNaN, 0.0},
    };
    f0r_instance_t inst = lib.construct(64, 40);
    ASSERT_NE(inst, nullptr);
    for (const auto& c : numbers) {
        SCOPED_TRACE(std::string(c.name) + " set to " + std::to_string(c.set));
        SetDouble(inst, c.name, c.set);
        EXPECT_DOUBLE_EQ(Get(inst, Param(c.name)).d, c.want);
    }

    const struct {
        const char* text;
        const char* want;
    } texts[] = {
        {"MIRROR horizontal", "Mirror Horizontal"},
        {" unfold ", "Unfold"},
        {"(-", "Unfold"},        // a separator is no item to choose
        {"2", "Unfold"},         // nor is its number
        {"Mirror", "Unfold"},    // nor part of a name
        {"", "Unfold"},
        {"15", "Unfold"},
        {"4", "Mirror Horizontal"},
        {"random rotate", "Random Rotate"},
    };
    for (const auto& c : texts) {
        SCOPED_TRACE(std::string("Tiling set to \"") + c.text + "\"");
        SetText(inst, "Tiling", c.text);
        EXPECT_EQ(Get(inst, Param("Tiling")).s, c.want);
    }

    SetPosition(inst, "Shift Center To", kNaN, 0.25);
    EXPECT_EQ(Get(inst, Param("Shift Center To")).x, 0.5);
    EXPECT_EQ(Get(inst, Param("Shift Center To")).y, 0.25);

    // Indices beyond the list and null values change nothing and write nothing.
    f0r_plugin_info_t info{};
    lib.plugin_info(&info);
    double d = 1234.5, sentinel = 1234.5;
    for (int bad : {-1, info.num_params}) {
        lib.set_param(inst, &d, bad);
        lib.get_param(inst, &d, bad);
        EXPECT_EQ(d, sentinel);
    }
    lib.set_param(inst, nullptr, Param("Tile Scale"));
    char* none = nullptr;
    lib.set_param(inst, &none, Param("Tiling"));
    EXPECT_EQ(Get(inst, Param("Tiling")).s, "Random Rotate");
    EXPECT_DOUBLE_EQ(Get(inst, Param("Tile Scale")).d, On(795, 5, 400));
    lib.destruct(inst);
}

// frei0r has no way to refuse a value: a text that names no item is said in the log instead.
TEST_F(Frei0rPluginTest, APopupTextNamingNoItemIsLoggedAndTheItemKept) {
    test::ScopedLogFolder log;
    f0r_instance_t inst = lib.construct(64, 40);
    ASSERT_NE(inst, nullptr);
    SetText(inst, "Sampling", "BILINEAR");
    EXPECT_TRUE(log.Messages().empty());
    SetText(inst, "Sampling", "bilinaer");
    EXPECT_EQ(Get(inst, Param("Sampling")).s, "Bilinear");
    EXPECT_EQ(log.Messages(),
              std::vector<std::string>{"frei0r: \"bilinaer\" is no item of \"Sampling\"; it stays \"Bilinear\""});
    lib.destruct(inst);
}

// A vector width cap that names no width is said in the log when the first host initialises
// the plug-in; a cap it obeys says nothing. (The wording is the plug-in's, tested there.)
TEST_F(Frei0rPluginTest, AnUnknownVectorWidthCapIsLoggedAtTheFirstInit) {
    lib.deinit();
    for (const char* setting : {"avx9", "sse2"}) {
        SCOPED_TRACE(setting);
        test::ScopedLogFolder log;
        test::ScopedEnv variable("MOZARO_SIMD", std::string(setting));
        ASSERT_EQ(lib.init(), 1);
        ASSERT_EQ(lib.init(), 1);  // a second host: said once
        const std::vector<std::string> lines = log.Messages();
        if (std::string(setting) == "sse2") {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].rfind("frei0r: MOZARO_SIMD is \"avx9\", not sse2, avx2 or avx512: ignored", 0), 0u)
                << lines[0];
        }
        lib.deinit();
        lib.deinit();
    }
    ASSERT_EQ(lib.init(), 1);
}

TEST_F(Frei0rPluginTest, RefusesFramesWithoutPixelsOrTooLarge) {
    for (const auto& size : {std::pair{0u, 8u}, {8u, 0u}, {40000u, 8u}, {8u, 40000u}})
        EXPECT_EQ(lib.construct(size.first, size.second), nullptr) << size.first << " x " << size.second;
}

// Repeat at 100 % puts the frame back as it was, straight alpha and byte order included; so
// does the same frame rendered in place.
TEST_F(Frei0rPluginTest, DefaultControlsGiveTheFrameBackByteForByte) {
    const int w = 64, h = 40;
    const std::vector<uint32_t> in = Picture(w, h);
    std::vector<uint32_t> out(in.size(), 0xDEADBEEF);
    f0r_instance_t inst = lib.construct(w, h);
    ASSERT_NE(inst, nullptr);
    lib.update(inst, 0.0, in.data(), out.data());
    EXPECT_EQ(out, in);
    std::vector<uint32_t> same = in;
    lib.update(inst, 0.0, same.data(), same.data());
    EXPECT_EQ(same, in);
    lib.destruct(inst);
}

// The time is in seconds: at 64 pixels per second, a quarter of a second later the nearest
// copy has moved 16 pixels to the right, wrapping around.
TEST_F(Frei0rPluginTest, TimeInSecondsDrivesTheScroll) {
    const int w = 64, h = 40;
    const std::vector<uint32_t> in = Picture(w, h);
    std::vector<uint32_t> out(in.size());
    f0r_instance_t inst = lib.construct(w, h);
    ASSERT_NE(inst, nullptr);
    SetText(inst, "Sampling", "nearest");
    SetDouble(inst, "Scroll Speed X", On(64, -1000, 1000));
    for (const auto& [seconds, moved] : {std::pair{0.0, 0}, {0.25, 16}, {1.0, 0}}) {
        SCOPED_TRACE(seconds);
        lib.update(inst, seconds, in.data(), out.data());
        bool same = true;
        for (int y = 0; y < h && same; ++y)
            for (int x = 0; x < w && same; ++x)
                same = out[size_t(y * w + x)] == in[size_t(y * w + (x - moved + w) % w)];
        EXPECT_TRUE(same);
    }
    lib.destruct(inst);
}

// Instances keep their own controls and frame sizes; rendering at the same time on several
// threads gives each the pixels it gives alone.
TEST_F(Frei0rPluginTest, InstancesRenderAtOnceAsTheyDoAlone) {
    struct Job {
        int w, h;
        const char* tiling;
        double tile_scale, feather, scroll;
    };
    const Job jobs[] = {
        {64, 40, "Mirror Horizontal", On(50, 5, 400), 0, On(0, -1000, 1000)},
        {48, 24, "Unfold", On(40, 5, 400), On(6, 0, 400), On(0, -1000, 1000)},
        {40, 64, "Random Rotate", On(30, 5, 400), 0, On(0, -1000, 1000)},
        {64, 40, "Checker Rotate 180", On(35, 5, 400), On(3, 0, 400), On(120, -1000, 1000)},
    };
    const double times[] = {0.0, 0.3, 0.7};
    auto make = [&](const Job& j) {
        f0r_instance_t inst = lib.construct(unsigned(j.w), unsigned(j.h));
        SetText(inst, "Tiling", j.tiling);
        SetDouble(inst, "Tile Scale", j.tile_scale);
        SetDouble(inst, "Seam Feather", j.feather);
        SetDouble(inst, "Scroll Speed X", j.scroll);
        return inst;
    };
    auto render = [&](f0r_instance_t inst, const Job& j, double t) {
        const std::vector<uint32_t> in = Picture(j.w, j.h);
        std::vector<uint32_t> out(in.size());
        lib.update(inst, t, in.data(), out.data());
        return out;
    };

    std::vector<std::vector<std::vector<uint32_t>>> alone(std::size(jobs));
    for (size_t j = 0; j < std::size(jobs); ++j) {
        f0r_instance_t inst = make(jobs[j]);
        ASSERT_NE(inst, nullptr);
        for (double t : times) alone[j].push_back(render(inst, jobs[j], t));
        lib.destruct(inst);
    }

    std::vector<f0r_instance_t> instances;
    for (const Job& j : jobs) instances.push_back(make(j));
    std::vector<std::vector<std::vector<uint32_t>>> together(std::size(jobs));
    std::vector<std::thread> threads;
    for (size_t j = 0; j < std::size(jobs); ++j)
        threads.emplace_back([&, j] {
            for (int round = 0; round < 2; ++round)
                for (double t : times) together[j].push_back(render(instances[j], jobs[j], t));
        });
    for (std::thread& t : threads) t.join();
    for (size_t j = 0; j < std::size(jobs); ++j) {
        SCOPED_TRACE(jobs[j].tiling);
        ASSERT_EQ(together[j].size(), 2 * std::size(times));
        for (size_t k = 0; k < together[j].size(); ++k) EXPECT_EQ(together[j][k], alone[j][k % std::size(times)]) << k;
        lib.destruct(instances[j]);
    }
    // The jobs differ, so agreeing with themselves is not agreeing with anything.
    EXPECT_NE(alone[0][0], alone[3][0]);
}

}  // namespace
}  // namespace mz
