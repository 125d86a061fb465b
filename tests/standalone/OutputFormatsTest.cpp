// The image outputs beyond PNG: TIFF at every depth, JPEG at a quality, OpenEXR half or float
// with every compression, and the sRGB curve between scene-linear and display-encoded files.
#include <gtest/gtest.h>

#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <tiffio.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "standalone/media/ColourEncoding.h"
#include "standalone/media/ImageFile.h"
#include "tests/support/PhotoFiles.h"
#include "tests/support/TestEnvironment.h"

namespace fs = std::filesystem;

namespace {

// 7 x 3 with every channel different, half transparent in the middle column, one value above 1
// and one below 0.
mz::Image Picture()
{
    // Seven columns by three rows makes 21 pixels and 84 floats, a row length that is no multiple
    // of 4 or 8.
    mz::Image image = mz::MakeImage(7, 3);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            // Pixel gives a pointer into the picture's own floats in red, green, blue, alpha
            // order, so the writes below change the picture itself.
            float* p = image.Pixel(x, y);
            p[0] = float(x) / 6.0f;
            p[1] = float(y) / 2.0f;
            // Steps of 3 modulo 7 visit each of the seven levels once along a row, and the 5
            // shifts the pattern from row to row. At x = 2, y = 1 it is 11 % 7 = 4, so blue is
            // 4/6.
            p[2] = float((x * 3 + y * 5) % 7) / 6.0f;
            p[3] = x == 3 ? 0.5f : 1.0f;
        }
    // Set after the loop, which would overwrite them. Integer depths must clamp these two to full
    // scale and to 0, while float files must keep them as they are.
    image.Pixel(0, 0)[0] = 1.75f;
    image.Pixel(1, 0)[1] = -0.25f;
    return image;
}

// GoogleTest constructs a new fixture for each test, so folder_ is made anew each time. Path only
// joins a name to it and creates nothing.
class OutputFormats : public ::testing::Test {
protected:
    fs::path Path(const std::string& name) const { return folder_.Path() / name; }
    mz::test::ScratchFolder folder_{"mozaro-formats-"};
};

// The samples of a TIFF as libtiff reads them, with the tags that say what they are.
struct TiffContent {
    // Zeros stay where a tag is absent, so a missing tag fails the comparison with the expected
    // value. The field extra is set only when the file declares exactly one extra sample.
    std::uint16_t bits = 0, format = 0, samples = 0, extra = 0, compression = 0;
    std::vector<unsigned char> data;
    std::vector<unsigned char> profile;
};

// A file that does not open gives the empty struct, so the caller's checks fail on its zeros and
// its empty data.
TiffContent ReadTiff(const fs::path& path)
{
    TiffContent c;
    TIFF* tiff = TIFFOpen(path.string().c_str(), "r");
    if (!tiff) return c;
    std::uint32_t width = 0, height = 0, profile_size = 0;
    std::uint16_t extra_count = 0;
    std::uint16_t* extra = nullptr;
    void* profile = nullptr;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &c.bits);
    TIFFGetField(tiff, TIFFTAG_SAMPLEFORMAT, &c.format);
    TIFFGetField(tiff, TIFFTAG_SAMPLESPERPIXEL, &c.samples);
    TIFFGetField(tiff, TIFFTAG_COMPRESSION, &c.compression);
    // libtiff hands back a count and a pointer into memory it owns, so the value is copied out
    // before TIFFClose.
    if (TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &extra_count, &extra) && extra_count == 1) c.extra = extra[0];
    // The profile too lies in libtiff's memory, valid only while the file is open, hence the copy
    // into a vector.
    if (TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &profile_size, &profile))
        c.profile.assign(static_cast<unsigned char*>(profile), static_cast<unsigned char*>(profile) + profile_size);
    // The size is in bytes and already covers the four interleaved samples: 7 pixels take 28, 56
    // or 112 bytes at 8, 16 or 32 bits.
    const tmsize_t row = TIFFScanlineSize(tiff);
    c.data.resize(size_t(row) * height);
    for (std::uint32_t y = 0; y < height; ++y) TIFFReadScanline(tiff, c.data.data() + size_t(row) * y, y, 0);
    TIFFClose(tiff);
    return c;
}

TEST_F(OutputFormats, TiffHoldsEveryDepthWithStraightAlphaAndTheProfile)
{
    mz::Image image = Picture();
    image.icc_profile = mz::test::IccProfile("RGB ");
    for (const int bits : {8, 16, 32}) {
        SCOPED_TRACE(bits);
        mz::WriteImage(Path("out.tif"), image, bits);
        const TiffContent c = ReadTiff(Path("out.tif"));
        EXPECT_EQ(c.bits, bits);
        EXPECT_EQ(c.format, bits == 32 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
        EXPECT_EQ(c.samples, 4);
        EXPECT_EQ(c.extra, EXTRASAMPLE_UNASSALPHA);
        EXPECT_EQ(c.compression, COMPRESSION_ADOBE_DEFLATE);
        EXPECT_EQ(c.profile, image.icc_profile);
        // An ASSERT, because the loop below indexes c.data by sample and would run past a short
        // buffer. The 84 samples need 84, 168 or 336 bytes.
        ASSERT_EQ(c.data.size(), image.rgba.size() * size_t(bits / 8));
        for (size_t i = 0; i < image.rgba.size(); ++i) {
            const float v = image.rgba[i];
            if (bits == 32) {
                float stored;
                // The bytes carry no alignment for float, so the sample is copied out instead of
                // read through a cast pointer.
                std::memcpy(&stored, c.data.data() + 4 * i, 4);
                EXPECT_EQ(stored, v) << i;  // float keeps what is beyond 0 to 1 too
            } else {
                const float max = bits == 16 ? 65535.0f : 255.0f;
                // Clamp first, then scale and round, with halves going up: alpha 0.5 is 127.5 at 8
                // bits and becomes 128, 1.75 becomes 255 and -0.25 becomes 0.
                const unsigned want = unsigned(std::lround(std::fmin(std::fmax(v, 0.0f), 1.0f) * max));
                // At 8 bits sample i is byte i. At 16 bits this first value is replaced by the
                // pair of bytes at 2 * i.
                std::uint16_t stored = c.data[i];
                if (bits == 16) std::memcpy(&stored, c.data.data() + 2 * i, 2);
                EXPECT_EQ(stored, want) << i;
            }
        }
    }
    EXPECT_THROW(mz::ReadImage(Path("out.tif")), mz::ImageError);  // written, not read
}

TEST_F(OutputFormats, JpegWritesAtTheQualityAskedForOverBlackWithTheProfile)
{
    // A smooth 64 x 64 picture, where quality shows in the size and the error.
    mz::Image image = mz::MakeImage(64, 64);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            float* p = image.Pixel(x, y);
            // Alpha is 1 throughout, so laying the picture over black changes no colour and the
            // error measured below comes from the JPEG coding.
            p[0] = float(x) / 63.0f, p[1] = float(y) / 63.0f, p[2] = float((x * y) % 64) / 63.0f, p[3] = 1.0f;
        }
    image.icc_profile = mz::test::IccProfile("RGB ");
    std::vector<size_t> sizes;
    std::vector<double> errors;
    for (const int quality : {20, 60, 98}) {
        mz::ImageWriteOptions options;
        options.jpeg_quality = quality;
        const std::vector<unsigned char> bytes = mz::EncodeImage(Path("q.jpg"), image, 8, options);
        // The stream is a temporary that closes at the end of this statement, so the bytes are on
        // disk before ReadImage opens the file.
        std::ofstream(Path("q.jpg"), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        const mz::Image back = mz::ReadImage(Path("q.jpg"));
        EXPECT_EQ(back.icc_profile, image.icc_profile) << quality;
        double error = 0;
        for (size_t i = 0; i < image.rgba.size(); ++i) error += std::fabs(image.rgba[i] - back.rgba[i]);
        sizes.push_back(bytes.size());
        errors.push_back(error);
    }
    // Only the order is checked, since exact sizes and errors depend on the JPEG library: more
    // quality must mean more bytes and less error.
    EXPECT_LT(sizes[0], sizes[1]);
    EXPECT_LT(sizes[1], sizes[2]);
    EXPECT_GT(errors[0], errors[1]);
    EXPECT_GT(errors[1], errors[2]);

    // Half-transparent white is written as mid grey; a transparent pixel as black.
    mz::Image see_through = mz::MakeImage(16, 16);
    for (size_t i = 0; i < see_through.rgba.size(); i += 4) {
        see_through.rgba[i] = see_through.rgba[i + 1] = see_through.rgba[i + 2] = 1.0f;
        // The index counts floats, 1024 in all, so the half at 512 falls between rows: rows 0 to 7
        // get alpha 0.5 and rows 8 to 15 get 0.
        see_through.rgba[i + 3] = i < see_through.rgba.size() / 2 ? 0.5f : 0.0f;
    }
    mz::WriteImage(Path("over.jpg"), see_through, 8);
    const mz::Image over = mz::ReadImage(Path("over.jpg"));
    // Rows 2 and 13 lie well away from the edge between the halves at row 8. White at alpha 0.5
    // over black gives 127.5, and two levels of slack cover the rounding and the coding.
    EXPECT_NEAR(over.Pixel(8, 2)[0] * 255.0f, 128.0f, 2.0f);
    EXPECT_NEAR(over.Pixel(8, 13)[0] * 255.0f, 0.0f, 2.0f);
    // JPEG stores no alpha, so even a pixel that was fully transparent reads back opaque.
    EXPECT_EQ(over.Pixel(8, 13)[3], 1.0f);

    mz::ImageWriteOptions bad;
    bad.jpeg_quality = 0;
    EXPECT_THROW(mz::EncodeImage(Path("bad.jpg"), image, 8, bad), mz::ImageError);
    EXPECT_THROW(mz::EncodeImage(Path("bad.jpg"), image, 16), mz::ImageError);
}

TEST_F(OutputFormats, OpenExrWritesHalfOrFloatWithEveryCompression)
{
    const mz::Image image = Picture();
    struct Case {
        const char* name;
        Imf::Compression imf;
        bool lossless_for_float;  // half samples are exact through every lossless one
    };
    // Each name is paired with the value OpenEXR should report in the header. The flag sets the
    // tolerance at both depths, so pxr24 is held to 0.1 for half samples as well.
    const Case cases[] = {
        {"none", Imf::NO_COMPRESSION, true},   {"rle", Imf::RLE_COMPRESSION, true},
        {"zips", Imf::ZIPS_COMPRESSION, true}, {"zip", Imf::ZIP_COMPRESSION, true},
        {"piz", Imf::PIZ_COMPRESSION, true},   {"pxr24", Imf::PXR24_COMPRESSION, false},
        {"b44", Imf::B44_COMPRESSION, false},  {"b44a", Imf::B44A_COMPRESSION, false},
        {"dwaa", Imf::DWAA_COMPRESSION, false}, {"dwab", Imf::DWAB_COMPRESSION, false},
    };
    for (const Case& c : cases) {
        for (const int bits : {16, 32}) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(bits));
            mz::ImageWriteOptions options;
            options.exr_compression = *mz::ExrCompressionNamed(c.name);
            const std::vector<unsigned char> bytes = mz::EncodeImage(Path("out.exr"), image, bits, options);
            std::ofstream(Path("out.exr"), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
            // Opened with OpenEXR itself, so the compression is read from the header without
            // relying on the project's own reader.
            Imf::InputFile file(Path("out.exr").string().c_str());
            EXPECT_EQ(file.header().compression(), c.imf);
            const mz::Image back = mz::ReadImage(Path("out.exr"));
            EXPECT_EQ(back.source_bits, bits);
            ASSERT_EQ(back.rgba.size(), image.rgba.size());
            // Half keeps 11 bits of precision; the lossy compressions stay close (B44 least, on
            // blocks as sharp as these).
            const float tolerance = c.lossless_for_float ? (bits == 32 ? 0.0f : 0.001f) : 0.1f;
            // The tolerance grows with values beyond 1 and is absolute below that: 1.75 as
            // lossless half may be off by 0.00175. Lossless float has tolerance 0 and must match
            // exactly.
            for (size_t i = 0; i < image.rgba.size(); ++i)
                EXPECT_NEAR(back.rgba[i], image.rgba[i], tolerance * std::fmax(1.0f, std::fabs(image.rgba[i]))) << i;
        }
    }
    // A known name with something added is still unknown, so matching the start of a name is not
    // enough.
    EXPECT_FALSE(mz::ExrCompressionNamed("zip2").has_value());
}

// Samples read where another holder keeps them (alpha, red, green, blue, rows padded, as a
// host's float world) give the very bytes the picture of those samples gives, at both depths
// and with every compression, also built in memory given back; the formats encoded from
// pictures only refuse rows.
TEST_F(OutputFormats, OpenExrFromRowsWhereTheyLieIsThePicturesFile)
{
    const mz::Image image = Picture();
    constexpr int kPadFloats = 3;
    // Counted in floats: 7 * 4 + 3 = 31 per row, 93 for the picture.
    const int stride = image.width * 4 + kPadFloats;
    // The padding keeps its NaN after the loop fills the pixels, so an encoder that strayed into
    // it would give different bytes.
    std::vector<float> world(std::size_t(stride) * image.height, std::nanf(""));
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            const float* p = image.Pixel(x, y);
            float* w = &world[std::size_t(y) * stride + std::size_t(x) * 4];
            w[0] = p[3], w[1] = p[0], w[2] = p[1], w[3] = p[2];
        }
    // The pointers go in as red, green, blue, alpha, though alpha lies first in memory. The steps
    // are in bytes, 16 from pixel to pixel and 124 from row to row, and world must outlive rows.
    const mz::FloatRows rows{image.width, image.height, world.data() + 1, world.data() + 2, world.data() + 3,
                             world.data(), 4 * sizeof(float), std::size_t(stride) * sizeof(float)};
    for (const char* name : {"none", "rle", "zips", "zip", "piz", "pxr24", "b44", "b44a", "dwaa", "dwab"}) {
        for (const int bits : {16, 32}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(bits));
            mz::ImageWriteOptions options;
            options.exr_compression = *mz::ExrCompressionNamed(name);
            EXPECT_TRUE(mz::CanEncodeRows(mz::ImageFormat::Exr, bits));
            EXPECT_EQ(mz::EncodeImage(Path("out.exr"), rows, bits, options),
                      mz::EncodeImage(Path("out.exr"), image, bits, options));
            EXPECT_EQ(mz::EncodeImage(Path("out.exr"), mz::RowsOf(image), bits, options),
                      mz::EncodeImage(Path("out.exr"), image, bits, options));
            // Memory handed back from an earlier file, of any size and holding anything.
            for (const size_t given : {size_t(1), size_t(100), size_t(1) << 16}) {
                // The 0xA5 filling would show if old content leaked into the result. 65536 bytes
                // is far more than 21 pixels need, and since vector equality compares sizes too,
                // the result must be cut to the file's length.
                EXPECT_EQ(mz::EncodeImage(Path("out.exr"), rows, bits, options, std::vector<unsigned char>(given, 0xA5)),
                          mz::EncodeImage(Path("out.exr"), image, bits, options))
                    << given << " bytes given";
            }
        }
    }
    for (const char* other : {"out.png", "out.tif", "out.jpg"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(mz::CanEncodeRows(*mz::FormatForPath(other), 8));
        // 8 bits is a depth all three formats are written at elsewhere in these tests, so it is
        // the rows that are refused and not the depth.
        EXPECT_THROW(mz::EncodeImage(Path(other), rows, 8, {}), mz::ImageError);
    }
    // The pointers and steps stay valid in this copy, which leaves the zero height as the only
    // cause for the throw.
    mz::FloatRows empty = rows;
    empty.height = 0;
    EXPECT_THROW(mz::EncodeImage(Path("out.exr"), empty, 32, {}), mz::ImageError);
}

TEST(ColourEncodings, TheSrgbCurveTakesLinearValuesToDisplayAndBack)
{
    struct Case {
        float linear, display;
    };
    // The curve's published points: mid grey, its linear foot, black, white, and beyond white.
    const Case cases[] = {{0.5f, 0.735357f}, {0.18f, 0.461356f}, {0.002f, 0.02584f}, {0.0f, 0.0f}, {1.0f, 1.0f}, {2.0f, 1.353256f}};
    // 0.002 lies on the straight foot, 0.002 * 12.92 = 0.02584. 2.0 follows the power part past
    // white, 1.055 * 2^(1/2.4) - 0.055 = 1.353256, so neither direction may clamp at 1.
    for (const Case& c : cases) {
        mz::Image image = mz::MakeImage(1, 1);
        // Alpha differs from every colour value here and would visibly move if the curve were
        // applied to it.
        image.rgba = {c.linear, c.linear, c.linear, 0.25f};
        mz::ConvertEncoding(image, mz::ColourEncoding::SceneLinear, mz::ColourEncoding::Display);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(image.rgba[size_t(k)], c.display, 2e-6f) << c.linear;
        EXPECT_EQ(image.rgba[3], 0.25f) << "alpha as it is";
        mz::ConvertEncoding(image, mz::ColourEncoding::Display, mz::ColourEncoding::SceneLinear);
        // This starts from the converted value, so it tests the round trip. The slack scales above
        // 1: 2.0 may be off by 4e-6.
        EXPECT_NEAR(image.rgba[0], c.linear, 2e-6f * std::fmax(1.0f, c.linear)) << c.linear;
    }
    // The encoding follows from format and depth together: TIFF counts as scene-linear at 32 bits
    // but as display-encoded at 16.
    EXPECT_EQ(mz::EncodingOf(mz::ImageFormat::Exr, 16), mz::ColourEncoding::SceneLinear);
    EXPECT_EQ(mz::EncodingOf(mz::ImageFormat::Tiff, 32), mz::ColourEncoding::SceneLinear);
    EXPECT_EQ(mz::EncodingOf(mz::ImageFormat::Tiff, 16), mz::ColourEncoding::Display);
    EXPECT_EQ(mz::EncodingOf(mz::ImageFormat::Png, 16), mz::ColourEncoding::Display);
    EXPECT_EQ(mz::EncodingOf(mz::ImageFormat::Jpeg, 8), mz::ColourEncoding::Display);
}

}  // namespace
