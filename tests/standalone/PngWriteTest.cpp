// PNG writing in parallel stripes: every level and depth reads back exactly, files stay as small
// as libpng's own, bad levels are refused.
#include <gtest/gtest.h>

#include <png.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "standalone/media/ImageFile.h"
#include "tests/support/TestEnvironment.h"

namespace {

namespace fs = std::filesystem;
constexpr int kDefaultLevel = mz::kDefaultPngLevel;

// Smooth gradients, flat areas, sharp edges and noise, so that each row filter wins somewhere;
// transparent and out-of-range values too.
mz::Image Picture(int w, int h)
{
    mz::Image image = mz::MakeImage(w, h);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> noise(0.0f, 1.0f);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float* p = &image.rgba[(std::size_t(y) * w + x) * 4];
            const int band = (y / 37) % 4;
            p[0] = band == 0 ? float(x) / float(w) : band == 1 ? noise(random) : ((x / 8 + y / 8) % 2 ? 0.9f : 0.2f);
            p[1] = band == 3 ? 0.5f + 0.5f * std::sin(float(x) * 0.05f) : float(y) / float(h);
            p[2] = band == 1 ? noise(random) * 1.4f - 0.2f : 0.3f;
            p[3] = (x + y) % 97 == 0 ? 0.0f : 1.0f - float(x % 61) / 240.0f;
        }
    return image;
}

// What a PNG of `bits` holds for the sample v.
float Stored(float v, int bits)
{
    const float max = bits == 16 ? 65535.0f : 255.0f;
    const float clamped = v >= 1.0f ? 1.0f : (v > 0.0f ? v : 0.0f);
    return float(std::lround(clamped * max)) / max;
}

// A folder of its own for every run, so that runs side by side (two builds, ctest -j) never share
// files.
class PngWrite : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }
    mz::test::ScratchFolder scratch_{"mozaro-png-"};
    const fs::path dir_ = scratch_.Path();
};

TEST_F(PngWrite, EveryLevelAndDepthReadsBackExactly)
{
    // Wide enough that the rows split into many stripes, each deflated on its own.
    const mz::Image image = Picture(700, 411);
    for (int bits : {8, 16})
        for (int level : {0, 1, kDefaultLevel, 9}) {
            const fs::path path = dir_ / ("out" + std::to_string(bits) + "_" + std::to_string(level) + ".png");
            mz::WriteImage(path, image, bits, level);
            const mz::Image back = mz::ReadImage(path);
            ASSERT_EQ(back.width, image.width);
            ASSERT_EQ(back.height, image.height);
            std::size_t wrong = 0;
            for (std::size_t i = 0; i < image.rgba.size(); ++i)
                if (back.rgba[i] != Stored(image.rgba[i], bits)) ++wrong;
            EXPECT_EQ(wrong, 0u) << bits << " bits, level " << level;
        }
}

TEST_F(PngWrite, OneRowAndOnePixelImages)
{
    for (const auto& [w, h] : {std::pair{1, 1}, std::pair{3000, 1}, std::pair{1, 2000}}) {
        const mz::Image image = Picture(w, h);
        const fs::path path = dir_ / "thin.png";
        mz::WriteImage(path, image, 8);
        const mz::Image back = mz::ReadImage(path);
        ASSERT_EQ(back.rgba.size(), image.rgba.size());
        for (std::size_t i = 0; i < image.rgba.size(); ++i)
            ASSERT_EQ(back.rgba[i], Stored(image.rgba[i], 8)) << w << " x " << h << " at " << i;
    }
}

TEST_F(PngWrite, DefaultLevelIsAsSmallAsLibpngsOwnWriter)
{
    const mz::Image image = Picture(900, 600);
    const fs::path path = dir_ / "ours.png";
    mz::WriteImage(path, image, 8);

    // The same samples through libpng's simplified writer with its default compression.
    std::vector<png_byte> samples(image.rgba.size());
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = png_byte(std::lround(Stored(image.rgba[i], 8) * 255.0f));
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = png_uint_32(image.width);
    png.height = png_uint_32(image.height);
    png.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    ASSERT_TRUE(png_image_write_to_memory(&png, nullptr, &size, 0, samples.data(), 0, nullptr));
    std::vector<png_byte> reference(size);
    ASSERT_TRUE(png_image_write_to_memory(&png, reference.data(), &size, 0, samples.data(), 0, nullptr));

    const double ours = double(fs::file_size(path));
    EXPECT_LE(ours, double(size) * 1.10) << "libpng: " << size << " bytes";
}

TEST_F(PngWrite, LevelsOutsideZeroToNineAreRefused)
{
    const mz::Image image = Picture(8, 8);
    for (int level : {-1, 10}) {
        const fs::path path = dir_ / "bad.png";
        EXPECT_THROW(mz::WriteImage(path, image, 8, level), mz::ImageError) << level;
        EXPECT_FALSE(fs::exists(path));
    }
}

}  // namespace
