// Image files and the test picture: exact round trips, hand-made inputs, bad files, failed writes.
#include <gtest/gtest.h>

#include <cstdio>  // jpeglib.h needs FILE and size_t declared first

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfOutputFile.h>
#include <ImfRgbaFile.h>
#include <ImfTiledOutputFile.h>
#include <jpeglib.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "standalone/media/AtomicFile.h"
#include "standalone/media/ImageFile.h"
#include "standalone/media/TestPicture.h"
#include "tests/support/PhotoFiles.h"

#if defined(__linux__)
#include <csignal>
#include <sys/resource.h>
#endif

// Every C++ allocation of this program is counted, so that a test can see how much memory a
// reader took at most (libpng and libjpeg allocate through malloc and are not counted).
namespace {
// The bytes asked for and not yet freed, without the headers. It is atomic because a library may
// allocate from its own threads.
std::atomic<std::size_t> g_live_bytes{0};
// The highest value that the live count has reached. A test that measures sets it back to the live
// count first, so that earlier peaks do not count.
std::atomic<std::size_t> g_peak_bytes{0};
constexpr std::size_t kAllocHeader = 16;  // keeps the block aligned for any fundamental type

// The requested size is kept in front of the block, where CountedFree finds it again. A request
// for 100 bytes takes 116 from malloc, stores 100 at the start, adds 100 to the live count and
// returns the address 16 bytes in.
void* CountedAlloc(std::size_t n)
{
    void* block = std::malloc(n + kAllocHeader);
    // Null is passed up so that each form of operator new can answer in its own way, by throwing
    // or by returning null. Nothing has been counted at this point.
    if (!block) return nullptr;
    *static_cast<std::size_t*>(block) = n;
    // fetch_add returns the value from before, so n is added once more to get the total that
    // includes this block.
    const std::size_t live = g_live_bytes.fetch_add(n) + n;
    // Raises the peak without a lock. If another thread changed it first, the exchange fails and
    // loads the new value into `peak`: with live 500 and peak 300, a rival who stores 600 ends the
    // loop, and the higher value stands. The weak form may fail for no reason, which the loop also
    // covers.
    for (std::size_t peak = g_peak_bytes.load(); live > peak && !g_peak_bytes.compare_exchange_weak(peak, live);) {
    }
    return static_cast<char*>(block) + kAllocHeader;
}

void CountedFree(void* p) noexcept
{
    // Deleting null has to do nothing, and there is no header in front of it to read.
    if (!p) return;
    char* block = static_cast<char*>(p) - kAllocHeader;
    // The size has to be read before the block is freed. Because it comes from the header, the
    // forms of delete that get no size work as well.
    g_live_bytes.fetch_sub(*reinterpret_cast<std::size_t*>(block));
    std::free(block);
}
}  // namespace

// The replacements belong together. A pointer from these forms lies 16 bytes inside its malloc
// block, so handing it to the standard library's own delete would free a wrong address. The forms
// for over-aligned types are left to the library, which pairs them with each other, and are not
// counted.
void* operator new(std::size_t n)
{
    if (void* p = CountedAlloc(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n)
{
    if (void* p = CountedAlloc(n)) return p;
    throw std::bad_alloc();
}
// The non-throwing forms hand the null from a failed malloc to the caller, as the language
// requires of them.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
// The size passed by the compiler is not needed, since the header holds the same number.
void operator delete(void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { CountedFree(p); }

namespace {

namespace fs = std::filesystem;
using mz::Image;
using mz::ImageError;
using Rgba = std::array<float, 4>;

// Binary mode keeps each byte as it is on disk. A file that cannot be opened gives an empty
// string, not an error, so a comparison with the expected bytes then fails.
std::string ReadBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces whatever the file held. The stream is closed when the function returns, so a reader
// started afterwards sees all the bytes.
void WriteBytes(const fs::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

// Copies the four floats into an array, which can be compared with == and printed as a whole,
// unlike the bare pointer from Pixel.
Rgba PixelAt(const Image& image, int x, int y)
{
    const float* p = image.Pixel(x, y);
    return {p[0], p[1], p[2], p[3]};
}

// Each test gets an empty folder of its own, so that leftovers of a write can be listed.
class ImageFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Two random numbers in the name keep test programs that run at the same time out of each
        // other's folders.
        std::random_device random;
        dir_ = fs::temp_directory_path() / ("mz_image_test_" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(dir_);
    }
    void TearDown() override
    {
        // With an error code the removal does not throw, so a file that cannot be deleted does not
        // turn a passed test into a failed one.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    fs::path Path(const std::string& name) const { return dir_ / name; }
    // The order in which a folder is walked is not specified, so the names are sorted to make two
    // listings comparable.
    std::vector<std::string> Listing(const fs::path& folder) const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> Listing() const { return Listing(dir_); }

    // The message of the ImageError that `action` throws, or a note that it threw none.
    static std::string ErrorOf(const std::function<void()>& action)
    {
        // Other kinds of exception are not caught here and fail the test by themselves, so each
        // use also checks that the reader or writer reports through ImageError.
        try {
            action();
        } catch (const ImageError& e) {
            return e.what();
        }
        // This text contains none of the messages that the tests look for, so a missing error
        // shows up as a failed search that prints it.
        return "<no ImageError>";
    }

    fs::path dir_;
};

// ---------------------------------------------------------------------------------------------
// Round trips

// A picture in which every channel of every pixel differs from its neighbours, so a swapped
// channel, a flipped row order or a wrong stride cannot survive the round trip.
Image QuantisedPattern(int width, int height, int max)
{
    // The values are whole levels divided by `max`, and that is what makes an exact round trip
    // possible: 51/255 is stored as 51 and read back as the same float. The fixed seed gives the
    // same picture on each run, so a failure can be repeated.
    Image image = mz::MakeImage(width, height);
    std::mt19937 random(1234);
    for (std::size_t i = 0; i < image.rgba.size(); ++i) image.rgba[i] = float(random() % unsigned(max + 1)) / float(max);
    // The extremes must be kept exactly too.
    image.rgba[0] = 0.0f;
    image.rgba[1] = 1.0f;
    return image;
}

// One row for each format and depth; `bits` is both what is asked of the writer and what the
// reader must report as the source's depth.
struct RoundTripCase {
    const char* name;
    const char* file;
    int bits;
};
// GoogleTest calls this to print a parameter. Without it a failure would show the struct as raw
// bytes.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class RoundTrip : public ImageFiles, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(RoundTrip, ReadsBackExactlyWhatWasWrittenAndLeavesOnlyTheFile)
{
    const RoundTripCase& c = GetParam();
    // Width and height differ and both are odd, so swapped sides or rows padded to an even length
    // change the result. The 32-bit case starts from the 16-bit pattern and then gets its special
    // values.
    Image image = QuantisedPattern(37, 23, c.bits == 8 ? 255 : 65535);
    if (c.bits == 32) {
        // Floats beyond 0..1, signed zero, a subnormal, infinities and colour under zero alpha
        // must all come back bit for bit.
        const float specials[] = {-0.0f, 1e-42f, -3.5f, 1e30f, std::numeric_limits<float>::infinity(),
                                  -std::numeric_limits<float>::infinity(), 0.1f, 7.25f};
        // Eight floats in is the third pixel, so the extremes that the pattern put at the very
        // start stay. The eight values fill pixels 2 and 3 of the first row.
        std::copy(std::begin(specials), std::end(specials), image.rgba.begin() + 8);
        // Colour under zero alpha is lost if a file goes through premultiplied values, since
        // multiplying by 0 cannot be undone.
        float* hidden = image.Pixel(5, 5);
        hidden[0] = 0.7f, hidden[1] = 0.2f, hidden[2] = 0.1f, hidden[3] = 0.0f;
    }
    // Written twice: the second write replaces the first without leaving anything beside it.
    mz::WriteImage(Path(c.file), mz::MakeImage(3, 3), c.bits);
    // The first picture was 3 x 3 and this one is 37 x 23, so reading back the old file would fail
    // on the size.
    mz::WriteImage(Path(c.file), image, c.bits);
    // The folder must hold the one name and nothing else, which also rules out a temporary file
    // left from either write.
    EXPECT_EQ(Listing(), std::vector<std::string>{c.file});

    const Image back = mz::ReadImage(Path(c.file));
    ASSERT_EQ(back.width, image.width);
    ASSERT_EQ(back.height, image.height);
    EXPECT_EQ(back.source_bits, c.bits);
    EXPECT_EQ(back.source_float, c.bits == 32);
    ASSERT_EQ(back.rgba.size(), image.rgba.size());
    // The bits are compared, not the values: -0.0 equals 0.0 as a number, so a lost sign would go
    // unnoticed with ==.
    for (std::size_t i = 0; i < image.rgba.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(back.rgba[i]), std::bit_cast<std::uint32_t>(image.rgba[i]))
            << "float " << i << ": wrote " << image.rgba[i] << ", read " << back.rgba[i];
}

// The names mix upper and lower case on purpose, so the extension has to be recognised either way.
// The last argument turns the short name of a row into the name of its test.
INSTANTIATE_TEST_SUITE_P(Formats, RoundTrip,
                         ::testing::Values(RoundTripCase{"png8", "Out.png", 8}, RoundTripCase{"png16", "out16.PNG", 16},
                                           RoundTripCase{"exr", "out.Exr", 32}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// PNG, checked against bytes made by hand

std::string BigEndian32(std::uint32_t v)
{
    // The conversion to char keeps the low eight bits of each shifted value, so 0x01020304 becomes
    // the bytes 01 02 03 04.
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// Builds one PNG chunk: length, type, data, checksum. The length counts the data alone, while the
// checksum covers the type as well, so a chunk without data still takes 12 bytes.
std::string PngChunk(const std::string& type, const std::string& data)
{
    const std::string body = type + data;
    const auto crc = std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size())));
    return BigEndian32(std::uint32_t(data.size())) + body + BigEndian32(crc);
}

// Width, height, depth and colour type are followed by compression, filter and interlace method,
// all 0. With 13 bytes of data the chunk is 25 long, so it ends at byte 33 of a file, which is
// where other tests cut to replace it.
std::string PngHeader(std::uint32_t width, std::uint32_t height, int depth, int colour)
{
    return PngChunk("IHDR", BigEndian32(width) + BigEndian32(height) + std::string{char(depth), char(colour), 0, 0, 0});
}

// A one-row PNG; `row` holds the samples without the filter byte.
std::string MakePng(int width, int depth, int colour, const std::string& row, const std::string& plte = "",
                    const std::string& trns = "")
{
    // Each row in a PNG starts with a byte naming its filter; 0 means that the samples are stored
    // unchanged.
    const std::string raw = std::string(1, '\0') + row;
    // compressBound gives the largest size that the result can have. compress then sets `size` to
    // what it really used, and the string is cut to that.
    std::string packed(compressBound(uLong(raw.size())), '\0');
    uLongf size = uLongf(packed.size());
    compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()));
    packed.resize(size);
    std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + PngHeader(std::uint32_t(width), 1, depth, colour);
    // The order matters: the format wants the palette before the transparency, and both before the
    // picture data.
    if (!plte.empty()) png += PngChunk("PLTE", plte);
    if (!trns.empty()) png += PngChunk("tRNS", trns);
    return png + PngChunk("IDAT", packed) + PngChunk("IEND", "");
}

// `pixels` holds the expected result, and its length is also the expected width, as these pictures
// have one row.
struct PngInput {
    const char* name;
    std::string bytes;
    std::vector<Rgba> pixels;
    int source_bits;
};
void PrintTo(const PngInput& c, std::ostream* os) { *os << c.name; }

// The expected values are written in the file's own levels and scaled here, so the table can be
// compared with the bytes by eye.
constexpr float k8(int v) { return float(v) / 255.0f; }
constexpr float k16(int v) { return float(v) / 65535.0f; }

class PngInputs : public ImageFiles, public ::testing::WithParamInterface<PngInput> {};

TEST_P(PngInputs, EveryColourTypeBecomesStraightRgbaScaledToOne)
{
    const PngInput& c = GetParam();
    WriteBytes(Path("in.png"), c.bytes);
    const Image image = mz::ReadImage(Path("in.png"));
    // Fatal, because the loop below uses the image's width to index the list of expected pixels.
    ASSERT_EQ(image.width, int(c.pixels.size()));
    ASSERT_EQ(image.height, 1);
    EXPECT_EQ(image.source_bits, c.source_bits);
    EXPECT_FALSE(image.source_float);
    for (int x = 0; x < image.width; ++x)
        for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(PixelAt(image, x, 0)[k], c.pixels[x][k]) << "pixel " << x << " channel " << k;
}

// Samples narrower than a byte are packed from the top bit down. In "grey1", a0 starts with the
// bits 1, 0, 1. In "palette2", 84 is 10 00 01 and a rest, so the entries are 2, 0, 1. In
// "palette_with_alpha" the transparency covers entry 0 alone and entry 1 stays opaque. Depths
// below eight count as 8 source bits.
INSTANTIATE_TEST_SUITE_P(
    ColourTypes, PngInputs,
    ::testing::Values(
        PngInput{"grey1", MakePng(3, 1, 0, "\xa0"), {{1, 1, 1, 1}, {0, 0, 0, 1}, {1, 1, 1, 1}}, 8},
        PngInput{"grey8_transparent_key", MakePng(2, 8, 0, std::string("\x00\x33", 2), "", std::string("\x00\x33", 2)),
                 {{0, 0, 0, 1}, {k8(0x33), k8(0x33), k8(0x33), 0}}, 8},
        PngInput{"grey_alpha16", MakePng(1, 16, 4, std::string("\x12\x34\x80\x00", 4)),
                 {{k16(0x1234), k16(0x1234), k16(0x1234), k16(0x8000)}}, 16},
        PngInput{"rgb8", MakePng(2, 8, 2, "\x0a\x14\x1e\x28\x32\x3c"),
                 {{k8(10), k8(20), k8(30), 1}, {k8(40), k8(50), k8(60), 1}}, 8},
        PngInput{"rgb16_big_endian", MakePng(1, 16, 2, "\x01\x02\x03\x04\xff\xfe"),
                 {{k16(0x0102), k16(0x0304), k16(0xfffe), 1}}, 16},
        PngInput{"palette_with_alpha", MakePng(2, 8, 3, std::string("\x01\x00", 2), std::string("\xff\x00\x00\x00\x00\xff", 6), "\x80"),
                 {{0, 0, 1, 1}, {1, 0, 0, k8(0x80)}}, 8},
        PngInput{"palette2", MakePng(3, 2, 3, "\x84", std::string("\x10\x20\x30\x40\x50\x60\x70\x80\x90", 9)),
                 {{k8(0x70), k8(0x80), k8(0x90), 1}, {k8(0x10), k8(0x20), k8(0x30), 1}, {k8(0x40), k8(0x50), k8(0x60), 1}}, 8},
        PngInput{"rgba8", MakePng(1, 8, 6, "\x01\x02\x03\x04"), {{k8(1), k8(2), k8(3), k8(4)}}, 8}),
    [](const auto& info) { return std::string(info.param.name); });

// The samples of a one-pixel PNG as stored: with a single pixel every PNG filter leaves them as
// they are, so the inflated row after its filter byte is the raw samples.
std::string StoredSamples(const std::string& png)
{
    // The picture data may be spread over several IDAT chunks that together form one zlib stream,
    // so they are joined before being inflated.
    std::string idat;
    // Starts after the 8-byte signature. The condition makes sure that a chunk's fixed 12 bytes
    // are still there before its length is read.
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const auto* b = reinterpret_cast<const unsigned char*>(png.data() + at);
        const std::size_t length = (std::size_t(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
        if (png.compare(at + 4, 4, "IDAT") == 0) idat += png.substr(at + 8, length);
        // The length counts the data; the other 12 bytes are the length field, the type and the
        // checksum.
        at += length + 12;
    }
    // Ample for the one pixel: the filter byte and four 16-bit samples make 9 bytes. uncompress
    // sets `size` to the number it wrote.
    std::string raw(64, '\0');
    uLongf size = uLongf(raw.size());
    if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &size, reinterpret_cast<const Bytef*>(idat.data()),
                   uLong(idat.size())) != Z_OK)
        return "<bad IDAT>";
    // Leaves out the filter byte at the front.
    return raw.substr(1, size - 1);
}

// `stored` is the sample bytes expected in the file, so what is tested is the writer alone,
// without help from the reader.
struct PngSampleCase {
    const char* name;
    int bits;
    Rgba value;
    std::string stored;
};
void PrintTo(const PngSampleCase& c, std::ostream* os) { *os << c.name; }

class PngSamples : public ImageFiles, public ::testing::WithParamInterface<PngSampleCase> {};

TEST_P(PngSamples, WritesRgbaSamplesClampedRoundedStraightAndBigEndian)
{
    const PngSampleCase& c = GetParam();
    Image image = mz::MakeImage(1, 1);
    std::copy(c.value.begin(), c.value.end(), image.rgba.begin());
    mz::WriteImage(Path("one.png"), image, c.bits);
    const std::string png = ReadBytes(Path("one.png"));
    // IHDR: 1 x 1, the depth asked for, colour type 6 (RGBA).
    ASSERT_GE(png.size(), 33u);
    // The header's data starts at byte 16, after the signature, the chunk's length and its type.
    // Ten bytes cover width, height, depth and colour type.
    EXPECT_EQ(png.substr(16, 10), (BigEndian32(1) + BigEndian32(1) + std::string{char(c.bits), 6}));
    EXPECT_EQ(StoredSamples(png), c.stored);
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Values are clamped to 0..1 and rounded to the nearest level: 0.25 * 255 = 63.75 becomes 64 (40
// in hex), 0.5 * 255 = 127.5 becomes 128 (80), and 0.5 * 65535 = 32767.5 becomes 32768 (8000). NaN
// has no nearest level and is expected as 0.
INSTANTIATE_TEST_SUITE_P(
    Values, PngSamples,
    ::testing::Values(
        // 0.8 under half alpha stays 0.8 (204), not the premultiplied 0.4.
        PngSampleCase{"straight8", 8, {0.8f, 0.0f, 1.0f, 0.5f}, std::string("\xcc\x00\xff\x80", 4)},
        PngSampleCase{"clamped8", 8, {-0.5f, 1.7f, kNaN, 0.25f}, std::string("\x00\xff\x00\x40", 4)},
        PngSampleCase{"big_endian16", 16, {0x0102 / 65535.0f, 0x8000 / 65535.0f, 1.0f, 0.5f},
                      std::string("\x01\x02\x80\x00\xff\xff\x80\x00", 8)},
        PngSampleCase{"clamped16", 16, {2.0f, -1.0f, kNaN, 1.0f}, std::string("\xff\xff\x00\x00\x00\x00\xff\xff", 8)}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// JPEG, written here with libjpeg

using mz::test::JpegLayout;
using mz::test::MakeJpeg;

// 16 x 16, each 8 x 8 quadrant one colour; `grey` uses the red value as the grey level.
struct Quadrants {
    // The colours are in the order top left, top right, bottom left, bottom right, as At counts
    // them. Their red values are 200, 30, 30 and 220.
    std::array<std::array<int, 3>, 4> colour = {{{200, 30, 30}, {30, 200, 30}, {30, 30, 200}, {220, 220, 40}}};
    // The lower half adds 2 and the right half adds 1, so the pixel at (9, 2) is in quadrant 1 and
    // the one at (3, 12) in quadrant 2.
    int At(int x, int y) const { return (y >= 8 ? 2 : 0) + (x >= 8 ? 1 : 0); }
    // Samples go row by row with the components of a pixel side by side. With one component only
    // the red value is taken, which is how the grey picture arises.
    std::vector<unsigned char> Samples(int components) const
    {
        std::vector<unsigned char> s;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                for (int k = 0; k < components; ++k) s.push_back((unsigned char)colour[At(x, y)][k]);
        return s;
    }
};

struct JpegCase {
    const char* name;
    bool grey;
    bool progressive;
};
void PrintTo(const JpegCase& c, std::ostream* os) { *os << c.name; }

class JpegInputs : public ImageFiles, public ::testing::WithParamInterface<JpegCase> {};

// Blocks of one colour at the borders of JPEG's own 8 x 8 blocks compress with almost no loss, so
// the place and the order of the channels can be checked with a narrow tolerance.
TEST_P(JpegInputs, DecodesToOpaqueRgbaInTheRightPlaces)
{
    const JpegCase& c = GetParam();
    const Quadrants q;
    JpegLayout layout;
    layout.progressive = c.progressive;
    // Both fields have to change together, because libjpeg expects one component for the greyscale
    // colour space.
    if (c.grey) layout.components = 1, layout.colour = JCS_GRAYSCALE;
    WriteBytes(Path("in.jpeg"), MakeJpeg(layout, q.Samples(layout.components)));

    const Image image = mz::ReadImage(Path("in.jpeg"));
    ASSERT_EQ(image.width, 16);
    ASSERT_EQ(image.height, 16);
    EXPECT_EQ(image.source_bits, 8);
    EXPECT_FALSE(image.source_float);
    // Solid 8 x 8 blocks at the highest quality keep their colour to a step or two.
    const float tolerance = 3.0f / 255.0f;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const Rgba p = PixelAt(image, x, y);
            const auto& want = q.colour[q.At(x, y)];
            // A grey file must come back with the same value in all three channels, so each of
            // them is compared with the red value that was stored.
            for (int k = 0; k < 3; ++k) ASSERT_NEAR(p[k], k8(want[c.grey ? 0 : k]), tolerance) << x << "," << y << " channel " << k;
            ASSERT_EQ(p[3], 1.0f);
        }
}

INSTANTIATE_TEST_SUITE_P(Kinds, JpegInputs,
                         ::testing::Values(JpegCase{"baseline", false, false}, JpegCase{"progressive", false, true},
                                           JpegCase{"grey", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The samples are all the same value, since the refusal depends on the colour space and not on the
// picture. The message has to name CMYK so that the user knows what to convert.
TEST_F(ImageFiles, CmykJpegIsReportedAsUnsupported)
{
    JpegLayout layout;
    layout.components = 4;
    layout.colour = JCS_CMYK;
    WriteBytes(Path("cmyk.jpg"), MakeJpeg(layout, std::vector<unsigned char>(16 * 16 * 4, 100)));
    const std::string message = ErrorOf([&] { mz::ReadImage(Path("cmyk.jpg")); });
    EXPECT_NE(message.find("unsupported JPEG"), std::string::npos) << message;
    EXPECT_NE(message.find("CMYK"), std::string::npos) << message;
}

// ---------------------------------------------------------------------------------------------
// OpenEXR, written here with OpenEXR

TEST_F(ImageFiles, HalfFloatExrIsReadAtFullValueAndReportedAsSixteenBits)
{
    // Values exactly representable in half precision, so they must come back unchanged.
    const float values[2][4] = {{0.5f, -2.0f, 1024.0f, 0.25f}, {0.125f, 3.0f, 0.0f, 1.0f}};
    Imf::Rgba pixels[2];
    for (int i = 0; i < 2; ++i) pixels[i] = Imf::Rgba(values[i][0], values[i][1], values[i][2], values[i][3]);
    {
        // The inner block closes the file: OpenEXR finishes it in the destructor, and reading
        // before that would find it incomplete.
        Imf::RgbaOutputFile out(Path("half.exr").c_str(), 2, 1, Imf::WRITE_RGBA);
        // The strides are counted in pixels here: 1 to the next column and 2, the width, to the
        // next row.
        out.setFrameBuffer(pixels, 1, 2);
        out.writePixels(1);
    }
    const Image image = mz::ReadImage(Path("half.exr"));
    ASSERT_EQ(image.width, 2);
    ASSERT_EQ(image.height, 1);
    // Sixteen bits alone would also fit a 16-bit PNG; together with the float flag it means half
    // precision.
    EXPECT_EQ(image.source_bits, 16);
    EXPECT_TRUE(image.source_float);
    for (int x = 0; x < 2; ++x)
        for (int k = 0; k < 4; ++k) EXPECT_EQ(PixelAt(image, x, 0)[k], values[x][k]);
}

// An EXR with the given float channels over `data` (channel-interleaved, row-major).
void WriteFloatExr(const fs::path& path, const Imath::Box2i& display, const Imath::Box2i& window,
                   const std::vector<const char*>& names, std::vector<float>& data)
{
    // The display window is the full frame and the data window the part that has pixels. Both may
    // lie anywhere, and the tests use that to move the data away from the origin.
    Imf::Header header(display, window);
    // Both ends of a window belong to it, hence the + 1: from 4 to 6 is 3 pixels.
    const int width = window.max.x - window.min.x + 1;
    const std::size_t n = names.size();
    Imf::FrameBuffer frame;
    for (std::size_t c = 0; c < n; ++c) {
        header.channels().insert(names[c], Imf::Channel(Imf::FLOAT));
        // Channel c starts c floats into the data and steps over all n channels to reach its next
        // pixel. Slice::Make is given the window so that its first pixel lands at the start of the
        // data even when it is not at (0, 0).
        frame.insert(names[c], Imf::Slice::Make(Imf::FLOAT, data.data() + c, window, n * sizeof(float),
                                                std::size_t(width) * n * sizeof(float)));
    }
    Imf::OutputFile out(path.c_str(), header);
    out.setFrameBuffer(frame);
    // Writes all rows of the window, counted with both ends: from 5 to 6 is 2 rows.
    out.writePixels(window.max.y - window.min.y + 1);
}

TEST_F(ImageFiles, LuminanceOnlyExrBecomesOpaqueGrey)
{
    std::vector<float> y = {0.25f, 2.5f};
    // Both corners are part of the box, so this is two pixels wide and one high.
    const Imath::Box2i box({0, 0}, {1, 0});
    WriteFloatExr(Path("grey.exr"), box, box, {"Y"}, y);
    const Image image = mz::ReadImage(Path("grey.exr"));
    ASSERT_EQ(image.width, 2);
    EXPECT_EQ(image.source_bits, 32);
    EXPECT_EQ(PixelAt(image, 0, 0), (Rgba{0.25f, 0.25f, 0.25f, 1.0f}));
    // The second value lies above 1 and must come through unchanged, since scene-linear values
    // have no upper end.
    EXPECT_EQ(PixelAt(image, 1, 0), (Rgba{2.5f, 2.5f, 2.5f, 1.0f}));
}

TEST_F(ImageFiles, ExrDataWindowAwayFromTheOriginIsTheImage)
{
    // 3 x 2 pixels at (4, 5) inside a 10 x 10 display window; R numbers the pixels, no alpha.
    std::vector<float> rgb;
    // Red counts the pixels from 0 to 5, so the value at (x, y) must be y * 3 + x. A shift by the
    // window's corner or swapped sides would break the count.
    for (int i = 0; i < 6; ++i) rgb.insert(rgb.end(), {float(i), 0.5f, -1.0f});
    WriteFloatExr(Path("window.exr"), Imath::Box2i({0, 0}, {9, 9}), Imath::Box2i({4, 5}, {6, 6}), {"R", "G", "B"}, rgb);
    const Image image = mz::ReadImage(Path("window.exr"));
    ASSERT_EQ(image.width, 3);
    ASSERT_EQ(image.height, 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) EXPECT_EQ(PixelAt(image, x, y), (Rgba{float(y * 3 + x), 0.5f, -1.0f, 1.0f}));
}

// A file may hold depth alone. There is then no picture to show, and naming the channel tells the
// user what the file contains.
TEST_F(ImageFiles, ExrWithoutColourChannelsIsUnsupportedAndNamesWhatItHas)
{
    std::vector<float> z = {1.0f};
    const Imath::Box2i box({0, 0}, {0, 0});
    WriteFloatExr(Path("depth.exr"), box, box, {"Z"}, z);
    const std::string message = ErrorOf([&] { mz::ReadImage(Path("depth.exr")); });
    EXPECT_NE(message.find("unsupported OpenEXR"), std::string::npos) << message;
    EXPECT_NE(message.find("Z"), std::string::npos) << message;
}

TEST_F(ImageFiles, ExrIsWrittenAsFloatRgbaChannels)
{
    Image image = mz::MakeImage(2, 1);
    image.rgba = {0.1f, 0.2f, 0.3f, 0.4f, 5.0f, 6.0f, 7.0f, 0.0f};
    mz::WriteImage(Path("out.exr"), image, 32);

    // The file is read with OpenEXR itself and not with ReadImage, so an error made alike in the
    // writer and the reader cannot cancel out.
    Imf::InputFile in(Path("out.exr").c_str());
    const char* names[] = {"R", "G", "B", "A"};
    Imf::FrameBuffer frame;
    float read[2][4] = {};
    for (int c = 0; c < 4; ++c) {
        // findChannel returns null for a name that is not there, so this has to be checked before
        // the type is read.
        const Imf::Channel* channel = in.header().channels().findChannel(names[c]);
        ASSERT_NE(channel, nullptr) << names[c];
        EXPECT_EQ(channel->type, Imf::FLOAT) << names[c];
        // One pixel is a row of `read`, 16 bytes, and a line of the picture is the whole array, 32
        // bytes. Each channel fills its own column.
        frame.insert(names[c], Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(&read[0][c]), sizeof read[0], sizeof read));
    }
    in.setFrameBuffer(frame);
    in.readPixels(0, 0);
    for (int x = 0; x < 2; ++x)
        for (int c = 0; c < 4; ++c) EXPECT_EQ(read[x][c], image.rgba[std::size_t(x * 4 + c)]);
}

// ---------------------------------------------------------------------------------------------
// Bad inputs

// A valid file of each format to damage.
std::string ValidFile(const fs::path& folder, const std::string& ext)
{
    // Returns the bytes, not a file, so that a test can change them before they are written under
    // the name it wants.
    const fs::path path = folder / ("valid" + ext);
    if (ext == ".jpg") {
        WriteBytes(path, MakeJpeg(JpegLayout{}, Quadrants().Samples(3)));
    } else {
        // The depth follows the format: the writer takes 32 bits for OpenEXR and refuses them for
        // PNG.
        mz::WriteImage(path, mz::MakeTestPicture(64, 48), ext == ".exr" ? 32 : 8);
    }
    std::string bytes = ReadBytes(path);
    // The whole file is removed, so that the test's folder holds only the damaged one.
    fs::remove(path);
    return bytes;
}

// `damage` gets the bytes of a valid file and returns those to test, so each row says in one place
// what is wrong with its file.
struct BadInput {
    const char* name;
    const char* ext;
    std::function<std::string(std::string)> damage;
    const char* expected;
};
void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

class BadInputs : public ImageFiles, public ::testing::WithParamInterface<BadInput> {};

TEST_P(BadInputs, AreReportedWithThePathAndTheReason)
{
    const BadInput& c = GetParam();
    const fs::path path = Path(std::string("bad") + c.ext);
    // The valid file is made in the same format as the name of the damaged one, so the error comes
    // from the damage and not from a wrong extension.
    WriteBytes(path, c.damage(ValidFile(dir_, c.ext)));
    const std::string message = ErrorOf([&] { mz::ReadImage(path); });
    // The message has to name the file, as a user with many inputs needs to know which one is bad.
    EXPECT_NE(message.find(mz::PathText(path)), std::string::npos) << message;
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
}

std::string Truncate(std::string bytes, std::size_t size) { return bytes.substr(0, size); }

std::string FlipBit(std::string bytes, std::size_t at)
{
    // An offset past the end leaves the bytes unchanged instead of writing outside the string.
    if (at < bytes.size()) bytes[at] = char(bytes[at] ^ 1);
    return bytes;
}

// The first IDAT's compressed data with a byte changed, its CRC fixed so that zlib finds the fault.
std::string SpoilPngData(std::string png)
{
    // `at` is the chunk's type, with its length in the four bytes before it and its data in those
    // after it.
    const std::size_t at = png.find("IDAT");
    const auto* b = reinterpret_cast<const unsigned char*>(png.data() + at - 4);
    const std::size_t length = (std::size_t(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
    std::string data = png.substr(at + 4, length);
    // The first two bytes are zlib's header and stay, so the fault lies in the compressed data
    // itself. From there every seventh byte is changed.
    for (std::size_t i = 2; i < data.size(); i += 7) data[i] = char(data[i] ^ 0x5a);
    // The rest starts after the type, the data and the old checksum, which together take 8 +
    // length bytes from `at`.
    return png.substr(0, at - 4) + PngChunk("IDAT", data) + png.substr(at + 8 + length);
}

// Cutting 12 bytes takes off the whole end chunk. Byte 18 lies in the width, so flipping a bit
// there breaks the header's checksum. The huge header has a correct checksum and so gets as far as
// the size check, where 60000 * 60000 = 3600000000 is above the limit.
INSTANTIATE_TEST_SUITE_P(
    Damage, BadInputs,
    ::testing::Values(
        BadInput{"png_half", ".png", [](std::string b) { return Truncate(b, b.size() / 2); }, "corrupt PNG: the file ends early"},
        BadInput{"png_without_end", ".png", [](std::string b) { return Truncate(b, b.size() - 12); }, "corrupt PNG"},
        BadInput{"png_signature_only_in_part", ".png", [](std::string b) { return Truncate(b, 5); }, "corrupt PNG: the file ends early"},
        BadInput{"png_header_crc", ".png", [](std::string b) { return FlipBit(b, 18); }, "corrupt PNG"},
        BadInput{"png_bad_data", ".png", SpoilPngData, "corrupt PNG"},
        BadInput{"png_huge_header", ".png",
                 [](std::string b) { return b.substr(0, 8) + PngHeader(60000, 60000, 8, 6) + b.substr(33); },
                 "PNG image declares 60000 x 60000, above the limit of 268435456 pixels"},
        BadInput{"png_empty", ".png", [](std::string) { return std::string(); }, "not a PNG file (it is empty)"},
        BadInput{"jpeg_half", ".jpg", [](std::string b) { return Truncate(b, b.size() / 2); }, "corrupt JPEG: the file ends early"},
        BadInput{"jpeg_garbage_after_start", ".jpg", [](std::string b) { return b.substr(0, 3) + std::string(200, '\x37'); }, "corrupt JPEG"},
        BadInput{"exr_half", ".exr", [](std::string b) { return Truncate(b, b.size() / 2); }, "corrupt OpenEXR"},
        BadInput{"exr_header_only", ".exr", [](std::string b) { return Truncate(b, 40); }, "corrupt OpenEXR"},
        BadInput{"exr_garbage_after_magic", ".exr", [](std::string b) { return b.substr(0, 4) + std::string(300, '\x11'); }, "corrupt OpenEXR"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Hostile files: headers that disagree with the data after them

// The offset of the little-endian box2i value of an OpenEXR header attribute.
std::size_t ExrBoxAt(const std::string& exr, const std::string& attribute)
{
    // An attribute is stored as its name, a zero byte, its type, a zero byte, its size and its
    // value. The literal contains zero bytes, so its length of 7 has to be given, or the string
    // would end at the first.
    const std::string key = attribute + std::string("\0box2i\0", 7);
    const std::size_t at = exr.find(key);
    return at == std::string::npos ? at : at + key.size() + 4;  // past the attribute's size
}

std::int32_t ReadLe32(const std::string& bytes, std::size_t at)
{
    std::uint32_t v = 0;
    // Goes from the last byte to the first, since the last is the highest: 0f 00 00 00 gives 15.
    // The cast to an unsigned byte keeps values from 80 on from being extended with their sign.
    for (int i = 3; i >= 0; --i) v = (v << 8) | std::uint8_t(bytes[at + std::size_t(i)]);
    return std::int32_t(v);
}

std::string PutLe32(std::string bytes, std::size_t at, std::int32_t value)
{
    // Writes over four bytes and so keeps the length and all other offsets. The low byte goes
    // first.
    for (int i = 0; i < 4; ++i) bytes[at + std::size_t(i)] = char(std::uint32_t(value) >> (8 * i));
    return bytes;
}

// The data window's max.x (component 2) or max.y (3) moved by `by`.
std::string GrowExrWindow(std::string exr, int component, int by)
{
    const std::size_t box = ExrBoxAt(exr, "dataWindow");
    // An empty string says that there was nothing to change, and the test of the hostile files
    // checks for it before it goes on.
    if (box == std::string::npos) return {};
    // The box is four 32-bit numbers in the order min.x, min.y, max.x, max.y, so component 2 lies
    // 8 bytes in. For the small file max.x is 15, and growing it by 2 declares 18 columns where 16
    // are stored.
    const std::size_t at = box + 4 * std::size_t(component);
    return PutLe32(exr, at, ReadLe32(exr, at) + by);
}

// A small OpenEXR file: 16 x 8 float RGBA, scan lines or 8 x 8 tiles.
std::string SmallExr(const fs::path& folder, Imf::Compression compression, bool tiled)
{
    const int w = 16, h = 8;
    std::vector<float> rgba(std::size_t(w) * h * 4);
    // Neighbouring samples differ, and the values stay below 1.
    for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = float(i % 97) / 97.0f;
    Imf::Header header(w, h);
    header.compression() = compression;
    const char* names[] = {"R", "G", "B", "A"};
    Imf::FrameBuffer frame;
    for (int c = 0; c < 4; ++c) {
        header.channels().insert(names[c], Imf::Channel(Imf::FLOAT));
        frame.insert(names[c], Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(rgba.data() + c), 4 * sizeof(float),
                                          w * 4 * sizeof(float)));
    }
    const fs::path path = folder / "small.exr";
    if (tiled) {
        // The tile size has to be in the header before the file is opened, because the header is
        // written at that moment. Tiles of 8 x 8 cover the 16 x 8 picture with two side by side.
        header.setTileDescription(Imf::TileDescription(8, 8, Imf::ONE_LEVEL));
        Imf::TiledOutputFile out(path.c_str(), header);
        out.setFrameBuffer(frame);
        // Both ends of each range are included, hence the - 1.
        out.writeTiles(0, out.numXTiles() - 1, 0, out.numYTiles() - 1);
    } else {
        Imf::OutputFile out(path.c_str(), header);
        out.setFrameBuffer(frame);
        out.writePixels(h);
    }
    std::string bytes = ReadBytes(path);
    fs::remove(path);
    return bytes;
}

// Where a single-part OpenEXR file's table of block offsets starts: after the header's
// attributes (name, type, size, value), which end with an empty name.
std::size_t ExrOffsetTableAt(const std::string& exr)
{
    // The attributes start after the magic number and the version, four bytes each.
    std::size_t at = 8;
    // A zero byte where a name should start is the empty name that ends the header.
    while (at < exr.size() && exr[at] != '\0') {
        at = exr.find('\0', at) + 1;  // name
        at = exr.find('\0', at) + 1;  // type
        // `at` stands at the size field here, so the step covers the field's own four bytes and
        // the value after it.
        at += 4 + std::size_t(ReadLe32(exr, at));
    }
    // One more byte, to get past the empty name.
    return at + 1;
}

// The first scan-line block's size field (after its line number) set to `size`.
std::string SetFirstExrBlockSize(std::string exr, std::int32_t size)
{
    // An entry of the table is a 64-bit offset. Its low half is enough, because this file is tiny
    // and the upper half is 0.
    const std::size_t block = std::size_t(ReadLe32(exr, ExrOffsetTableAt(exr)));
    // The block starts with its line number, so the size field lies four bytes in.
    return PutLe32(exr, block + 4, size);
}

// The size field of the attribute `name` of type `type` set to `size`.
std::string SetExrAttributeSize(std::string exr, const std::string& name, const std::string& type, std::int32_t size)
{
    // Adding the zero bytes as characters keeps them in the string; inside a plain literal the
    // first of them would end it.
    const std::string key = name + '\0' + type + '\0';
    const std::size_t at = exr.find(key);
    return at == std::string::npos ? std::string() : PutLe32(exr, at + key.size(), size);
}

// The tile description's height (after its width) set to `height`.
std::string SetExrTileHeight(std::string exr, std::int32_t height)
{
    const std::string key = std::string("tiles\0tiledesc\0", 15);
    const std::size_t at = exr.find(key);
    // Skips the attribute's size and the tile's width, four bytes each.
    return at == std::string::npos ? std::string() : PutLe32(exr, at + key.size() + 4 + 4, height);
}

// A JPEG frame header's height (`height` true) or width set to `value`.
std::string SetJpegSize(std::string jpeg, bool height, int value)
{
    // These are the start markers of a baseline and of a progressive frame; a file has one or the
    // other, so the first one found is changed.
    for (const char* sof : {"\xff\xc0", "\xff\xc2"}) {
        const std::size_t at = jpeg.find(sof);
        if (at == std::string::npos) continue;
        // After the two bytes of the marker come two for the segment's length and one for the
        // sample precision, then the height and the width with two bytes each.
        const std::size_t field = at + 5 + (height ? 0 : 2);
        // JPEG stores the high byte first: 16384 is written as 40 00.
        jpeg[field] = char(value >> 8);
        jpeg[field + 1] = char(value & 0xff);
        return jpeg;
    }
    return {};
}

// A restart marker dropped into the middle of the entropy-coded data, where none belongs.
std::string MarkerInJpegData(std::string jpeg)
{
    // The scan header is the last marker of this kind. The middle is taken between it and the two
    // bytes of the end marker, which puts the new marker inside the coded data.
    const std::size_t sos = jpeg.rfind("\xff\xda");
    const std::size_t at = sos + (jpeg.size() - 2 - sos) / 2;
    return jpeg.substr(0, at) + "\xff\xd3" + jpeg.substr(at);
}

struct HostileFile {
    const char* name;
    const char* ext;
    std::function<std::string(const fs::path&)> make;
    const char* expected;
};
void PrintTo(const HostileFile& c, std::ostream* os) { *os << c.name; }

class HostileFiles : public ImageFiles, public ::testing::WithParamInterface<HostileFile> {};

// Under AddressSanitizer, a read past the file's bytes stops the test; elsewhere the picture
// would come back with bytes from beyond them.
TEST_P(HostileFiles, AreCorruptNeverAPicture)
{
    const HostileFile& c = GetParam();
    const std::string bytes = c.make(dir_);
    // The functions that change a file return an empty string when they do not find their field.
    // Without this check an empty file would be tested, and it could be refused for quite another
    // reason.
    ASSERT_FALSE(bytes.empty());
    const fs::path path = Path(std::string("hostile") + c.ext);
    WriteBytes(path, bytes);
    const std::string message = ErrorOf([&] { mz::ReadImage(path); });
    EXPECT_NE(message.find(mz::PathText(path)), std::string::npos) << message;
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
}

// The folder is not needed, but the parameter is there so that the function has the form that the
// tables call.
std::string BaselineJpeg(const fs::path&) { return MakeJpeg(JpegLayout{}, Quadrants().Samples(3)); }
std::string ProgressiveJpeg(const fs::path&)
{
    JpegLayout layout;
    layout.progressive = true;
    return MakeJpeg(layout, Quadrants().Samples(3));
}

// In each file a declaration disagrees with the data. An uncompressed row of the small file holds
// 16 * 4 * 4 = 256 bytes; two more columns would need 288, and three fewer only 208. A window that
// is too small is refused as well, since the rows then have a different length from the one
// declared.
INSTANTIATE_TEST_SUITE_P(
    Readers, HostileFiles,
    ::testing::Values(
        HostileFile{"exr_window_two_wider", ".exr",
                    [](const fs::path& d) { return GrowExrWindow(SmallExr(d, Imf::NO_COMPRESSION, false), 2, 2); },
                    "corrupt OpenEXR"},
        HostileFile{"exr_window_far_wider", ".exr",
                    [](const fs::path& d) { return GrowExrWindow(SmallExr(d, Imf::NO_COMPRESSION, false), 2, 4000); },
                    "corrupt OpenEXR"},
        HostileFile{"exr_window_narrower", ".exr",
                    [](const fs::path& d) { return GrowExrWindow(SmallExr(d, Imf::NO_COMPRESSION, false), 2, -3); },
                    "corrupt OpenEXR"},
        HostileFile{"exr_window_taller", ".exr",
                    [](const fs::path& d) { return GrowExrWindow(SmallExr(d, Imf::NO_COMPRESSION, false), 3, 3); },
                    "corrupt OpenEXR"},
        HostileFile{"exr_zip_window_wider", ".exr",
                    [](const fs::path& d) { return GrowExrWindow(SmallExr(d, Imf::ZIP_COMPRESSION, false), 2, 2); },
                    "corrupt OpenEXR"},
        HostileFile{"exr_tiled_window_wider", ".exr",
                    [](const fs::path& d) { return GrowExrWindow(SmallExr(d, Imf::NO_COMPRESSION, true), 2, 2); },
                    "corrupt OpenEXR"},
        HostileFile{"exr_block_size_past_the_end", ".exr",
                    [](const fs::path& d) { return SetFirstExrBlockSize(SmallExr(d, Imf::NO_COMPRESSION, false), 1 << 30); },
                    "corrupt OpenEXR"},
        HostileFile{"exr_block_size_short", ".exr",
                    [](const fs::path& d) { return SetFirstExrBlockSize(SmallExr(d, Imf::NO_COMPRESSION, false), 16); },
                    "corrupt OpenEXR"},
        // The core library goes by the declared size, the decoder by the type's own: the two
        // would read different headers (found by fuzzing).
        HostileFile{"exr_fixed_size_attribute_declared_larger", ".exr",
                    [](const fs::path& d) { return SetExrAttributeSize(SmallExr(d, Imf::ZIP_COMPRESSION, false), "lineOrder", "lineOrder", 2049); },
                    "corrupt OpenEXR: a header attribute of type lineOrder declares 2049 bytes where its value takes 1"},
        HostileFile{"jpeg_taller_frame_header", ".jpg",
                    [](const fs::path& d) { return SetJpegSize(BaselineJpeg(d), true, 40); }, "corrupt JPEG"},
        HostileFile{"jpeg_progressive_wider_frame_header", ".jpg",
                    [](const fs::path& d) { return SetJpegSize(ProgressiveJpeg(d), false, 48); }, "corrupt JPEG"},
        HostileFile{"jpeg_marker_inside_data", ".jpg", [](const fs::path& d) { return MarkerInJpegData(BaselineJpeg(d)); },
                    "corrupt JPEG"}),
    [](const auto& info) { return std::string(info.param.name); });

// Bytes from their hexadecimal digits.
std::string FromHex(const std::string& hex)
{
    std::string bytes;
    // Takes two digits at a time, so "76" becomes the byte 76 in hex. A single digit left at the
    // end would be dropped.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// Found by fuzzing: a 564-byte file whose header, valid as far as OpenEXR's core library reads
// it, goes on to an attribute of 1792 MiB, which the decoder allocates before reading it.
std::string ExrWithHugeAttribute(const fs::path&)
{
    return FromHex(
        "762f3101020000006368616e6e656c730063686c69737400130000005900010000000000000001000000010000000063"
        "6f6d7072657373696f6e00636f6d7072657373696f6e0001000000046461746157696e646f7700626f78326900100000"
        "0000000000000000000b00000008000000646973706c617957696e646f7700626f783269001000000000000000000000"
        "000b000000080000006c696e654f72646572046c696e654f72646572000100000000706978656c417370656374526174"
        "696f00666c6f617400040000000000803f73637265656e57696e646f7743656e74657200763266000800000000000000"
        "0000000073637265656e57696e646f77576964746800666c6f617400040000000000803f001d01000000000000000000"
        "00d800000000b85db04633ba38a33b463d8cb6d1a9173574392f3c5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b"
        "5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b"
        "5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5ba33d17b5d1298c362f3a"
        "8c3c003e46b35d300038e93ae93c00b85db04633ba38a33b463d8cb6d1a9173574392f3ca33d17b5d1298c362f3a8c3c"
        "003e46b35d300038e93ae93c00b85db04633ba38a33b463d8cb6d1a9173574392f3ca33d17b5d1298c362f3a8c3c003e"
        "46762f3101020000006368616e6e656c730063686c697374001300b35d00005930000100");
}

// Found by fuzzing too: a channel list whose declared size runs past the attributes after it.
// The decoder reads the list to its end, not by that size, and goes on to an attribute of
// 1792 MiB that a walk by the declared sizes never sees.
std::string ExrWithHugeAttributeAfterChannels(const fs::path&)
{
    return FromHex(
        "762f3101020000006368616e6e656c730063686c69737400a30000005800010000000000000001000000010000000063"
        "6f6d7072657373696f6e00636f6d7072657373696f6e0001000000066461746157696e646f7700626f78326900100000"
        "0000000000000000000b00000008000000646973706c617957696e646f7700626f783269001000000000000000000000"
        "000b000000080000006c696e654f72646572fd6c696e654f72646572000100000000706978656c417370656374526174"
        "696f00666c6f617400040000000000803f73637265656e57696e646f7743656e74657200763266000800000000000000"
        "0000000073637265656e57696e646f77576964746800666c6f617400040000000000803f001d01000000000000000000"
        "007e000000488c2a18768b7e63e63861861861ba002a18208600c40c48f98f9e21b5a32a18208608618618038030e1b2"
        "002a18608a18218218608600c448e9aa18b78f9e22e22861861860bda32a08038030e10e1e39e398e2bd462a08206374"
        "526174696f00666c6f617400040071aebaeb9a69a64a2f2a0820e38e388e38e3861861");
}

// A few bytes that declare a picture of 16384 x 16384 (4 GiB as float RGBA) must fail on the
// missing data, not first take the memory of the picture.
struct DeclaredSize {
    // No expected text is kept here: all rows must be called corrupt, and what the test adds is
    // the memory taken on the way there.
    const char* name;
    const char* ext;
    std::function<std::string(const fs::path&)> make;
};
void PrintTo(const DeclaredSize& c, std::ostream* os) { *os << c.name; }

class DeclaredSizes : public ImageFiles, public ::testing::WithParamInterface<DeclaredSize> {};

TEST_P(DeclaredSizes, TakeMemoryForTheDataThereIsNotForTheSizeDeclared)
{
    const DeclaredSize& c = GetParam();
    const fs::path path = Path(std::string("declared") + c.ext);
    WriteBytes(path, c.make(dir_));
    // Memory that is already in use, by the test program itself for example, is subtracted, so
    // only what the reader takes is measured.
    const std::size_t before = g_live_bytes.load();
    // The peak is set back to the present level. Otherwise the highest value of an earlier test
    // would be counted against this one.
    g_peak_bytes.store(before);
    const std::string message = ErrorOf([&] { mz::ReadImage(path); });
    const std::size_t taken = g_peak_bytes.load() - before;
    EXPECT_NE(message.find("corrupt"), std::string::npos) << message;
    // The bound is 64 MiB, far below the 4 GiB of the declared picture and yet enough for buffers
    // and library state.
    EXPECT_LT(taken, std::size_t(64) << 20) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Readers, DeclaredSizes,
    ::testing::Values(
        DeclaredSize{"png_16bit_rgba_69_bytes", ".png",
                     [](const fs::path&) {
                         const std::string png = MakePng(1, 16, 6, std::string(8, '\x40'));
                         // The genuine header is replaced by one for 16384 x 16384 with a correct
                         // checksum. That is exactly 268435456 pixels, the limit itself and not
                         // above it, so the size check lets it pass and the missing data has to
                         // stop it.
                         return (png.substr(0, 8) + PngHeader(16384, 16384, 16, 6) + png.substr(33)).substr(0, 69);
                     }},
        DeclaredSize{"png_8bit_grey_whole_data", ".png",
                     [](const fs::path&) {
                         const std::string png = MakePng(1, 8, 0, std::string(1, '\x40'));
                         // The chunks are all complete here, but the data inflates to a single row
                         // of one pixel, so the shortage shows only after inflating.
                         return png.substr(0, 8) + PngHeader(16384, 16384, 8, 0) + png.substr(33);
                     }},
        DeclaredSize{"jpeg_baseline", ".jpg",
                     [](const fs::path& d) {
                         std::string j = SetJpegSize(SetJpegSize(BaselineJpeg(d), true, 16384), false, 16384);
                         // Keeps three quarters of the bytes, so the coded data also breaks off
                         // before its end.
                         return j.substr(0, j.size() * 3 / 4);
                     }},
        DeclaredSize{"jpeg_progressive", ".jpg",
                     [](const fs::path& d) { return SetJpegSize(SetJpegSize(ProgressiveJpeg(d), true, 16384), false, 16384); }},
        DeclaredSize{"exr_attribute_of_1792_MiB", ".exr", ExrWithHugeAttribute},
        DeclaredSize{"exr_attribute_of_1792_MiB_after_the_channels", ".exr", ExrWithHugeAttributeAfterChannels},
        // Tile buffers for every decoding thread, of tiles 8 x 12 million (found by fuzzing).
        DeclaredSize{"exr_tiles_far_larger_than_the_picture", ".exr",
                     [](const fs::path& d) { return SetExrTileHeight(SmallExr(d, Imf::ZIP_COMPRESSION, true), 12255236); }},
        DeclaredSize{"exr_window", ".exr",
                     [](const fs::path& d) {
                         // The window grows from 16 to 16384 columns and from 8 to 16384 rows: 16
                         // + 16368 and 8 + 16376.
                         return GrowExrWindow(GrowExrWindow(SmallExr(d, Imf::ZIP_COMPRESSION, false), 2, 16368), 3, 16376);
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

// Ctrl-C during the encoding of a large PNG: the encoder looks at the stop request row by row.
TEST_F(ImageFiles, AStopRequestEndsThePngEncodingAndWritesNothing)
{
    // Narrow but 300 rows high, so there are many rows between which the encoder can look at the
    // flag.
    const Image image = mz::MakeTestPicture(32, 300);
    // The request is there before the writing begins, so the outcome does not depend on timing.
    std::atomic<bool> stop{true};
    const std::string message = ErrorOf([&] { mz::WriteImage(Path("big.png"), image, 16, mz::kDefaultPngLevel, &stop); });
    EXPECT_NE(message.find("big.png: not written: interrupted"), std::string::npos) << message;
    // The folder must be empty: neither the target nor a temporary file may remain.
    EXPECT_TRUE(Listing().empty());
    // The same flag, now cleared, lets the write finish. This shows that the value is what counts
    // and not that a flag was passed.
    stop = false;
    mz::WriteImage(Path("big.png"), image, 16, mz::kDefaultPngLevel, &stop);
    EXPECT_EQ(mz::ReadImage(Path("big.png")).height, 300);
}

TEST_F(ImageFiles, SizeLimitIsTheCallersAndTheMessageSaysTheSizeAndTheLimit)
{
    mz::WriteImage(Path("wide.png"), mz::MakeTestPicture(40, 30), 8);
    mz::ImageReadOptions options;
    // The picture has 40 * 30 = 1200 pixels, so this limit is one too small and the 1200 used
    // further down is just enough. The limit itself is still allowed.
    options.max_pixels = 1199;
    try {
        mz::ReadImage(Path("wide.png"), options);
        ADD_FAILURE() << "no error";
    } catch (const mz::ImageTooLarge& e) {
        EXPECT_EQ(std::string(e.what()), mz::PathText(Path("wide.png")) +
                                             ": PNG image declares 40 x 30, above the limit of 1199 pixels");
        // The limit is also in the exception as a number, so a caller can use it without taking
        // the message apart.
        EXPECT_EQ(e.limit, 1199);
    }
    options.max_pixels = 1200;
    EXPECT_EQ(mz::ReadImage(Path("wide.png"), options).width, 40);
}

struct Mislabelled {
    const char* name;
    const char* content_ext;  // the file's real format, or "" for text
    const char* file;
    const char* expected;
};
void PrintTo(const Mislabelled& c, std::ostream* os) { *os << c.name; }

class MislabelledFiles : public ImageFiles, public ::testing::WithParamInterface<Mislabelled> {};

TEST_P(MislabelledFiles, SayWhatTheNameExpectsAndWhatTheBytesAre)
{
    const Mislabelled& c = GetParam();
    // An empty extension stands for plain text, which is recognised by its first character being
    // the end of the string.
    WriteBytes(Path(c.file), *c.content_ext ? ValidFile(dir_, c.content_ext) : std::string("just some text\n"));
    const std::string message = ErrorOf([&] { mz::ReadImage(Path(c.file)); });
    EXPECT_NE(message.find(mz::PathText(Path(c.file))), std::string::npos) << message;
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
}

// The last two rows hold valid PNG data under names that are not accepted. The name decides which
// format is read, and the content is used to explain what is wrong.
INSTANTIATE_TEST_SUITE_P(
    Names, MislabelledFiles,
    ::testing::Values(Mislabelled{"png_as_jpeg", ".png", "photo.jpg", "named as a JPEG file but holds PNG data"},
                      Mislabelled{"jpeg_as_exr", ".jpg", "render.exr", "named as an OpenEXR file but holds JPEG data"},
                      Mislabelled{"exr_as_png", ".exr", "picture.png", "named as a PNG file but holds OpenEXR data"},
                      Mislabelled{"text_as_png", "", "notes.png", "not a PNG file"},
                      Mislabelled{"png_as_tiff", ".png", "scan.tif", "expected a PNG, JPEG or OpenEXR file"},
                      Mislabelled{"png_without_extension", ".png", "picture", "expected a PNG, JPEG or OpenEXR file"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImageFiles, MissingFilesAndFoldersAreNamedAsSuch)
{
    EXPECT_NE(ErrorOf([&] { mz::ReadImage(Path("absent.png")); }).find("no such file"), std::string::npos);
    // The folder gets an accepted extension, so that the error is about its being a folder and not
    // about its name.
    fs::create_directory(Path("folder.png"));
    EXPECT_NE(ErrorOf([&] { mz::ReadImage(Path("folder.png")); }).find("is a folder"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Failed writes

struct BadWrite {
    const char* name;
    std::function<fs::path(const fs::path& dir)> prepare;  // makes the obstacle, returns the target
    int bits;
    const char* expected;
};
void PrintTo(const BadWrite& c, std::ostream* os) { *os << c.name; }

class BadWrites : public ImageFiles, public ::testing::WithParamInterface<BadWrite> {};

TEST_P(BadWrites, ReportWhyAndLeaveNothingBehind)
{
    const BadWrite& c = GetParam();
    const fs::path target = c.prepare(dir_);
    // Listed after the obstacle was made, so that the obstacle counts as part of what must remain
    // unchanged.
    const std::vector<std::string> before = Listing();
    const bool folder = fs::is_directory(target);
    // When the target is a folder, something could also be left inside it, so its content is
    // listed before and after.
    const std::vector<std::string> inside = folder ? Listing(target) : std::vector<std::string>{};
    const std::string message = ErrorOf([&] { mz::WriteImage(target, mz::MakeTestPicture(32, 16), c.bits); });
    EXPECT_NE(message.find(mz::PathText(target)), std::string::npos) << message;
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    EXPECT_EQ(Listing(), before);
    if (folder) {
        EXPECT_EQ(Listing(target), inside);
    }
}

// The first three rows are obstacles in the file system; the others ask for a depth or an
// extension that no writer takes. The folder used as a target has content, so that it could not
// simply be replaced by the file.
INSTANTIATE_TEST_SUITE_P(
    Obstacles, BadWrites,
    ::testing::Values(
        BadWrite{"missing_folder", [](const fs::path& d) { return d / "nowhere" / "out.png"; }, 8, "does not exist"},
        BadWrite{"folder_is_a_file",
                 [](const fs::path& d) {
                     WriteBytes(d / "plain", "x");
                     return d / "plain" / "out.png";
                 },
                 8, "is not a folder"},
        // The rename is what fails here, after the temporary file was written in full.
        BadWrite{"target_is_a_folder",
                 [](const fs::path& d) {
                     fs::create_directories(d / "taken.exr" / "inside");
                     return d / "taken.exr";
                 },
                 32, "is a folder"},
        BadWrite{"jpeg_at_16_bits", [](const fs::path& d) { return d / "out.jpg"; }, 16, "JPEG output takes 8 bits"},
        BadWrite{"tiff_at_12_bits", [](const fs::path& d) { return d / "out.tif"; }, 12, "TIFF output takes 8, 16 or 32"},
        BadWrite{"unknown_extension", [](const fs::path& d) { return d / "out.bmp"; }, 8, "expected a .png, .jpg, .tif or .exr"},
        BadWrite{"png_at_32_bits", [](const fs::path& d) { return d / "out.png"; }, 32, "8 or 16 bits"},
        BadWrite{"exr_at_8_bits", [](const fs::path& d) { return d / "out.exr"; }, 8, "32-bit float"}),
    [](const auto& info) { return std::string(info.param.name); });

#if defined(__linux__)
// A file size limit makes the system refuse the write part-way, as a full disk would; running as
// root, permissions cannot be used for that.
class FileSizeLimit {
public:
    // Sets the limit for as long as the object lives. It applies to the whole process, so the
    // object should be around the one write and nothing else.
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        // Going over the limit sends a signal that would end the process. Once it is ignored, the
        // write returns an error instead, so this has to be done before the limit is lowered.
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        // Only the soft limit is changed. A process may raise that again up to the hard limit,
        // which the destructor depends on.
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        // The limit goes back first and the handler second, so there is no moment at which the low
        // limit is in force and the signal could end the process.
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit saved_{};
    void (*old_handler_)(int) = nullptr;
};

TEST_F(ImageFiles, WriteFailingPartWayLeavesNoPartialFileAndKeepsTheOldOne)
{
    WriteBytes(Path("kept.png"), "old");
    Image noise = mz::MakeImage(128, 128);
    std::mt19937 random(7);
    // Random 16-bit samples hardly compress, so the PNG stays near 128 * 128 * 8 = 131072 bytes
    // and must run into the limit of 4096.
    for (float& v : noise.rgba) v = float(random() % 65536) / 65535.0f;

    std::string message;
    {
        // The limit ends with this block, so the checks below and the test framework's own output
        // are not subject to it.
        FileSizeLimit limit(4096);
        message = ErrorOf([&] { mz::WriteImage(Path("kept.png"), noise, 16); });
    }
    EXPECT_NE(message.find("writing failed"), std::string::npos) << message;
    EXPECT_EQ(Listing(), std::vector<std::string>{"kept.png"});
    // The old content must still be there, which holds only if the new file replaces it after
    // having been written in full.
    EXPECT_EQ(ReadBytes(Path("kept.png")), "old");
}
#endif

// ---------------------------------------------------------------------------------------------
// The test picture

// Maps an output pixel of a w x h copy to the pixel of the original it shows. Turns by 90
// degrees and mirrors about a diagonal keep the size only for a square picture.
struct Turn {
    const char* name;
    bool square_only;
    // Plain function pointers are enough, because the lambdas in the table capture nothing.
    std::pair<int, int> (*source)(int x, int y, int w, int h);
};

// The seven ways to lay a square on itself other than leaving it as it is. For "turn_90" at a
// width of 240 the output's top left (0, 0) shows the pixel (0, 239), the bottom left, so the
// picture is turned clockwise.
const Turn kTurns[] = {
    {"mirror_left_right", false, [](int x, int y, int w, int) { return std::pair{w - 1 - x, y}; }},
    {"mirror_top_bottom", false, [](int x, int y, int, int h) { return std::pair{x, h - 1 - y}; }},
    {"turn_180", false, [](int x, int y, int w, int h) { return std::pair{w - 1 - x, h - 1 - y}; }},
    {"turn_90", true, [](int x, int y, int w, int) { return std::pair{y, w - 1 - x}; }},
    {"turn_270", true, [](int x, int y, int, int h) { return std::pair{h - 1 - y, x}; }},
    {"mirror_main_diagonal", true, [](int x, int y, int, int) { return std::pair{y, x}; }},
    {"mirror_other_diagonal", true, [](int x, int y, int w, int h) { return std::pair{h - 1 - y, w - 1 - x}; }},
};

// Fraction of pixels whose colour or alpha differ clearly between the picture and its copy.
double ChangedFraction(const Image& image, const Turn& turn)
{
    int changed = 0;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            const auto [sx, sy] = turn.source(x, y, image.width, image.height);
            const Rgba a = PixelAt(image, x, y), b = PixelAt(image, sx, sy);
            bool differs = false;
            // A channel has to differ by more than 0.1, about 25 levels of 255, so that soft
            // gradients do not count as a clear difference. One such channel is enough.
            for (int k = 0; k < 4; ++k) differs |= std::fabs(a[k] - b[k]) > 0.1f;
            changed += differs;
        }
    // The product is formed in double, which avoids both an overflow for large sizes and a
    // division of whole numbers, which would give 0.
    return double(changed) / (double(image.width) * image.height);
}

TEST(TestPicture, EveryTurnOrMirrorOfASquarePictureLooksClearlyDifferent)
{
    // The sides are equal, so all seven maps stay inside the picture.
    const Image picture = mz::MakeTestPicture(240, 240);
    for (const Turn& turn : kTurns) EXPECT_GT(ChangedFraction(picture, turn), 0.3) << turn.name;
}

TEST(TestPicture, EveryMirrorOfTheDefaultPictureLooksClearlyDifferent)
{
    const Image picture = mz::MakeTestPicture();
    ASSERT_EQ(picture.width, mz::kTestPictureWidth);
    ASSERT_EQ(picture.height, mz::kTestPictureHeight);
    for (const Turn& turn : kTurns) {
        // The default picture is tested with those maps that keep its size for any shape; the
        // others could look up pixels outside it when its sides differ.
        if (!turn.square_only) {
            EXPECT_GT(ChangedFraction(picture, turn), 0.3) << turn.name;
        }
    }
}

TEST(TestPicture, FadesToTransparentInTheTopRightCornerOnly)
{
    const Image picture = mz::MakeTestPicture(200, 100);
    // The fade is checked at the corner itself, and the three other corners must be fully opaque,
    // so a fade along a whole side would be found.
    EXPECT_LT(PixelAt(picture, 199, 0)[3], 0.05f);
    EXPECT_EQ(PixelAt(picture, 0, 0)[3], 1.0f);
    EXPECT_EQ(PixelAt(picture, 0, 99)[3], 1.0f);
    EXPECT_EQ(PixelAt(picture, 199, 99)[3], 1.0f);
    int soft = 0;
    // Counts the pixels that are neither nearly clear nor nearly opaque. A hard edge would have
    // almost none among the 20000 pixels.
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 200; ++x) soft += PixelAt(picture, x, y)[3] > 0.1f && PixelAt(picture, x, y)[3] < 0.9f;
    EXPECT_GT(soft, 100) << "the fade should be gradual, not a hard edge";
}

TEST(TestPicture, AnySizeGivesFiniteValuesWithinZeroToOne)
{
    // The sizes include a single pixel, where a formula that divides by the width less one would
    // divide by 0, and shapes that are much higher or wider than the default.
    const std::pair<int, int> sizes[] = {{1, 1}, {2, 3}, {37, 500}, {640, 360}};
    for (auto [w, h] : sizes) {
        const Image picture = mz::MakeTestPicture(w, h);
        ASSERT_EQ(picture.width, w);
        ASSERT_EQ(picture.height, h);
        ASSERT_EQ(picture.rgba.size(), std::size_t(w) * h * 4);
        // A NaN fails both comparisons, so this one check covers values that are not finite as
        // well as those out of range.
        for (float v : picture.rgba) ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << w << "x" << h << ": " << v;
    }
}

TEST(TestPicture, RejectsSizesOutOfRange)
{
    // Zero and negative sides are tried, and the first side that is too long. The sizes come from
    // the calling code and not from a file, and the error is std::invalid_argument instead of
    // ImageError.
    const std::pair<int, int> sizes[] = {{0, 10}, {10, 0}, {-1, 5}, {mz::kMaxImageSide + 1, 1}};
    for (auto [w, h] : sizes) EXPECT_THROW(mz::MakeTestPicture(w, h), std::invalid_argument) << w << "x" << h;
}

}  // namespace
