// Photos as cameras write them: the EXIF orientation turns the picture upright, and the colour
// profile comes through to PNG.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>
#include <random>

#include "standalone/media/ImageFile.h"
#include "standalone/media/Orientation.h"
#include "tests/support/PhotoFiles.h"

namespace fs = std::filesystem;

namespace {

// 32 x 16 upright: four flat 16 x 8 quadrants, no two alike, so that every turn and mirror shows.
constexpr int kW = 32, kH = 16;
const std::array<std::array<int, 3>, 4> kColours = {{{200, 30, 30}, {30, 200, 30}, {30, 30, 200}, {220, 220, 40}}};
int Quadrant(int x, int y) { return (y >= kH / 2 ? 2 : 0) + (x >= kW / 2 ? 1 : 0); }

class Photos : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("mozaro-photo-" + std::to_string(rd()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path Write(const std::string& name, const std::string& bytes)
    {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
        return dir_ / name;
    }
    fs::path dir_;
};

// The pixels a camera stores for each orientation: stored (sx, sy) shows upright (ux, uy).
struct Stored {
    int orientation;
    bool swaps;  // stored width and height are the upright height and width
    std::function<std::pair<int, int>(int sx, int sy)> upright;
};

const Stored kStored[] = {
    {1, false, [](int sx, int sy) { return std::pair{sx, sy}; }},
    {2, false, [](int sx, int sy) { return std::pair{kW - 1 - sx, sy}; }},
    {3, false, [](int sx, int sy) { return std::pair{kW - 1 - sx, kH - 1 - sy}; }},
    {4, false, [](int sx, int sy) { return std::pair{sx, kH - 1 - sy}; }},
    {5, true, [](int sx, int sy) { return std::pair{sy, sx}; }},
    {6, true, [](int sx, int sy) { return std::pair{kW - 1 - sy, sx}; }},
    {7, true, [](int sx, int sy) { return std::pair{kW - 1 - sy, kH - 1 - sx}; }},
    {8, true, [](int sx, int sy) { return std::pair{sy, kH - 1 - sx}; }},
};

std::vector<unsigned char> StoredPixels(const Stored& s, int& width, int& height)
{
    width = s.swaps ? kH : kW;
    height = s.swaps ? kW : kH;
    std::vector<unsigned char> rgb;
    for (int sy = 0; sy < height; ++sy)
        for (int sx = 0; sx < width; ++sx) {
            const auto [ux, uy] = s.upright(sx, sy);
            for (int c : kColours[size_t(Quadrant(ux, uy))]) rgb.push_back((unsigned char)c);
        }
    return rgb;
}

TEST_F(Photos, EveryExifOrientationComesOutUpright)
{
    for (const bool big_endian : {false, true})
        for (const Stored& s : kStored) {
            int w = 0, h = 0;
            const std::vector<unsigned char> rgb = StoredPixels(s, w, h);
            const fs::path file =
                Write("o.jpg", mz::test::MakePhoto(w, h, rgb, mz::test::ExifWithOrientation(s.orientation, big_endian), {}));
            const mz::Image image = mz::ReadImage(file);
            ASSERT_EQ(image.width, kW) << s.orientation;
            ASSERT_EQ(image.height, kH) << s.orientation;
            // Away from the quadrants' edges, where JPEG keeps flat colour nearly exact.
            for (const auto& [x, y] : {std::pair{4, 3}, std::pair{27, 3}, std::pair{4, 12}, std::pair{27, 12}})
                for (int c = 0; c < 3; ++c)
                    EXPECT_NEAR(image.Pixel(x, y)[c] * 255.0f, kColours[size_t(Quadrant(x, y))][size_t(c)], 3.0)
                        << "orientation " << s.orientation << (big_endian ? " MM" : " II") << " at " << x << "," << y;
        }
}

TEST(ExifOrientation, DamagedBlocksCountAsUprightAndNothingIsReadPastThem)
{
    using Bytes = std::vector<unsigned char>;
    const Bytes good = mz::test::ExifWithOrientation(6);
    ASSERT_EQ(mz::ExifOrientation(good.data(), good.size()), 6);
    auto with = [&](size_t at, std::initializer_list<unsigned char> bytes) {
        Bytes b = good;
        std::copy(bytes.begin(), bytes.end(), b.begin() + long(at));
        return b;
    };
    struct Case {
        const char* what;
        Bytes block;
        int want = 1;
    };
    // Offsets within the block: 6 TIFF header, 10 IFD0 offset, 14 entry count, 16 the entry
    // (tag, type, count, value).
    const Case cases[] = {
        {"no Exif header", Bytes(good.begin() + 6, good.end())},
        {"empty", {}},
        {"cut in the TIFF header", Bytes(good.begin(), good.begin() + 9)},
        {"cut in the entry", Bytes(good.begin(), good.begin() + 20)},
        {"IFD past the end", with(10, {0x00, 0xFF, 0xFF, 0x7F})},
        {"more entries than bytes", with(14, {0xFF, 0xFF}), 6},  // the one there is whole
        {"value out of range", with(24, {9, 0})},
        {"value zero", with(24, {0, 0})},
        {"a LONG", with(18, {4, 0}), 6},  // read as the value it holds
        {"a text", with(18, {2, 0})},
        {"unknown byte order", with(6, {'X', 'X'})},
    };
    for (const Case& c : cases) EXPECT_EQ(mz::ExifOrientation(c.block.data(), c.block.size()), c.want) << c.what;
    EXPECT_EQ(mz::ExifOrientation(nullptr, 0), 1);
}

// The chunk types of a PNG file, in order.
std::vector<std::string> ChunkTypes(const fs::path& png)
{
    std::ifstream in(png, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> types;
    for (size_t at = 8; at + 8 <= bytes.size();) {
        const size_t length = (size_t((unsigned char)bytes[at]) << 24) | (size_t((unsigned char)bytes[at + 1]) << 16) |
                              (size_t((unsigned char)bytes[at + 2]) << 8) | size_t((unsigned char)bytes[at + 3]);
        types.push_back(bytes.substr(at + 4, 4));
        at += 12 + length;
    }
    return types;
}

TEST_F(Photos, EveryColourProfileOfAPhotoIsKeptInPngAsWellAsPngCan)
{
    enum class Kept { AsProfile, AsSrgbChunk, Not };
    struct Case {
        const char* what;
        std::vector<unsigned char> profile;
        Kept kept;
    };
    std::vector<unsigned char> cut = mz::test::IccProfile("RGB ");
    cut.resize(100);
    const Case cases[] = {
        {"one kilobyte", mz::test::IccProfile("RGB "), Kept::AsProfile},
        // The larger one spans two APP2 markers, which the reader joins.
        {"two markers", mz::test::IccProfile("RGB ", 70000), Kept::AsProfile},
        // libpng refuses to write a profile it knows as sRGB; the sRGB chunk says the same.
        {"libpng's sRGB", mz::test::ProfileLibpngTakesForSrgb(), Kept::AsSrgbChunk},
        // A grey profile does not fit an RGB picture; a cut one fits nothing.
        {"grey", mz::test::IccProfile("GRAY"), Kept::Not},
        {"cut", cut, Kept::Not},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> rgb(size_t(kW) * kH * 3, 128);
        const mz::Image photo = mz::ReadImage(Write("p.jpg", mz::test::MakePhoto(kW, kH, rgb, {}, c.profile)));
        EXPECT_EQ(photo.icc_profile, c.profile);
        EXPECT_EQ(mz::KeepsColourProfile(mz::ImageFormat::Png, photo), c.kept != Kept::Not);
        EXPECT_FALSE(mz::KeepsColourProfile(mz::ImageFormat::Exr, photo));
        mz::WriteImage(dir_ / "p.png", photo, 8);
        const mz::Image back = mz::ReadImage(dir_ / "p.png");
        EXPECT_EQ(back.rgba, photo.rgba);
        const std::vector<std::string> chunks = ChunkTypes(dir_ / "p.png");
        const auto has = [&](const char* type) { return std::count(chunks.begin(), chunks.end(), type) == 1; };
        EXPECT_EQ(has("iCCP"), c.kept == Kept::AsProfile);
        EXPECT_EQ(has("sRGB"), c.kept == Kept::AsSrgbChunk);
        EXPECT_EQ(back.icc_profile, c.kept == Kept::AsProfile ? c.profile : std::vector<unsigned char>{});
    }
}

}  // namespace
