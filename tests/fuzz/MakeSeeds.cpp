// Writes the fuzz targets' seed corpora: small valid PNG, JPEG and OpenEXR files of several
// kinds, plan inputs, and the differential render's cases. Usage: fuzz_seeds FOLDER (makes
// FOLDER/png, jpeg, exr, plan, cpu_diff).
#include <cstdio>

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfOutputFile.h>
#include <ImfTiledOutputFile.h>
#include <half.h>
#include <png.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "standalone/media/ImageFile.h"
#include "standalone/media/TestPicture.h"
#include "tests/support/CpuDiffCase.h"
#include "tests/support/PhotoFiles.h"

namespace fs = std::filesystem;

namespace {

// Fills one folder per fuzz target with small generated files, taking no input but the target
// folder. The main function creates the folders first, because the writers only open files and do
// not make directories. It then loops over the variants of each format and numbers the files from
// zero in each folder. Pixels come from arithmetic patterns and the plan bytes from a generator
// with a fixed seed, so those inputs do not change between runs. JPEG, plan and render cases are
// built in memory and saved through Write, while the other writers open their paths themselves.
void Write(const fs::path& path, const void* data, std::size_t size)
{
    // Binary mode matters on Windows, where text mode would turn each 0x0A byte into two bytes.
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), std::streamsize(size));
}

// libpng straight to a file: every colour type at its depths, plain and interlaced.
void WritePng(const fs::path& path, int width, int height, int colour, int depth, bool interlaced)
{
    FILE* file = std::fopen(path.string().c_str(), "wb");
    // A file that cannot be opened is skipped without a message, and the run goes on to the next
    // seed.
    if (!file) return;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back to this point, where setjmp then returns non-zero;
    // the branch releases the structs and the file.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        return;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), depth, colour,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // Palette and transparency have to be set before png_write_info, which writes their chunks.
    // The palette length follows the depth: 4 entries at depth 2, 256 at depth 8. Blue wraps at a
    // byte, so entry 40 gets 280 - 256 = 24.
    if (colour == PNG_COLOR_TYPE_PALETTE) {
        png_color palette[256];
        for (int i = 0; i < 256; ++i) palette[i] = png_color{png_byte(i), png_byte(255 - i), png_byte(i * 7)};
        png_set_PLTE(png, info, palette, 1 << depth);
        // Only the first two entries get an alpha, fully transparent and about half; PNG treats
        // the entries without one as opaque.
        png_byte alpha[2] = {0, 128};
        png_set_tRNS(png, info, alpha, 2, nullptr);
    }
    png_write_info(png, info);
    // Rows are packed, so libpng is asked for their size: 13 pixels take 2 bytes at 1-bit grey and
    // 78 at 16-bit RGB.
    const std::size_t row_bytes = png_get_rowbytes(png, info);
    std::vector<png_byte> row(row_bytes);
    // Adam7 needs seven passes. Each pass is given every full row and libpng picks the pixels it
    // needs, so a row must hold the same bytes each time; the pattern depends only on i and y for
    // that reason.
    const int passes = interlaced ? png_set_interlace_handling(png) : 1;
    for (int pass = 0; pass < passes; ++pass)
        for (int y = 0; y < height; ++y) {
            for (std::size_t i = 0; i < row_bytes; ++i) row[i] = png_byte((i * 31 + std::size_t(y) * 17) & 0xff);
            png_write_row(png, row.data());
        }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
}

void WriteJpeg(const fs::path& path, int width, int height, int components, bool progressive, bool restarts)
{
    mz::test::JpegLayout layout;
    layout.width = width;
    layout.height = height;
    layout.components = components;
    layout.quality = 80;
    layout.full_chroma = false;
    layout.progressive = progressive;
    layout.restart_every_row = restarts;
    const size_t row_bytes = size_t(width) * size_t(components);
    std::vector<unsigned char> samples(row_bytes * size_t(height));
    // Samples are interleaved and wrap at a byte: i = 10, y = 5 gives 130 + 145 = 275, stored as
    // 19.
    for (size_t y = 0; y < size_t(height); ++y)
        for (size_t i = 0; i < row_bytes; ++i) samples[y * row_bytes + i] = (unsigned char)((i * 13 + y * 29) & 0xff);
    const std::string bytes = mz::test::MakeJpeg(layout, samples);
    Write(path, bytes.data(), bytes.size());
}

void WriteExr(const fs::path& path, Imf::Compression compression, Imf::PixelType type, bool tiled, bool grey)
{
    const int w = 12, h = 9;
    std::vector<float> floats(std::size_t(w) * h * 4);
    // Values run from -0.5 at i = 0 to 22 / 11 - 0.5 = 1.5 at i = 22, so the float and half files
    // hold negative numbers and numbers above 1.
    for (std::size_t i = 0; i < floats.size(); ++i) floats[i] = float(i % 23) / 11.0f - 0.5f;
    std::vector<unsigned> ints(floats.size());
    for (std::size_t i = 0; i < ints.size(); ++i) ints[i] = unsigned(i * 977);
    std::vector<half> halves(floats.begin(), floats.end());
    Imf::Header header(w, h);
    header.compression() = compression;
    const char* names[] = {"R", "G", "B", "A"};
    const int channels = grey ? 1 : 4;
    Imf::FrameBuffer frame;
    for (int c = 0; c < channels; ++c) {
        const char* name = grey ? "Y" : names[c];
        header.channels().insert(name, Imf::Channel(type));
        // All three buffers interleave four values per pixel, and adding c starts the slice at
        // that channel's first sample. The slice type must equal the type put in the header, or
        // OpenEXR throws.
        char* base = type == Imf::UINT    ? reinterpret_cast<char*>(ints.data() + c)
                     : type == Imf::HALF ? reinterpret_cast<char*>(halves.data() + c)
                                         : reinterpret_cast<char*>(floats.data() + c);
        const std::size_t bytes = type == Imf::HALF ? 2 : 4;
        // The pixel stride stays at four samples even for grey, which then reads every fourth
        // value. For half, that is 8 bytes per pixel and 96 per row.
        frame.insert(name, Imf::Slice(type, base, 4 * bytes, std::size_t(w) * 4 * bytes));
    }
    if (tiled) {
        header.setTileDescription(Imf::TileDescription(4, 4, Imf::MIPMAP_LEVELS));
        Imf::TiledOutputFile out(path.string().c_str(), header);
        out.setFrameBuffer(frame);
        // A 12 x 9 image has four levels: 12 x 9, 6 x 4, 3 x 2 and 1 x 1. Each is read from the
        // top left of the same buffer, not from a reduced picture. Tile ranges include their last
        // index, hence the - 1.
        for (int level = 0; level < out.numLevels(); ++level)
            out.writeTiles(0, out.numXTiles(level) - 1, 0, out.numYTiles(level) - 1, level);
    } else {
        Imf::OutputFile out(path.string().c_str(), header);
        out.setFrameBuffer(frame);
        out.writePixels(h);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds FOLDER\n");
        return 2;
    }
    const fs::path root = argv[1];
    for (const char* kind : {"png", "jpeg", "exr", "plan", "cpu_diff"}) fs::create_directories(root / kind);

    int n = 0;
    const struct {
        int colour, depth;
    } pngs[] = {{PNG_COLOR_TYPE_GRAY, 1}, {PNG_COLOR_TYPE_GRAY, 16}, {PNG_COLOR_TYPE_PALETTE, 2},
                {PNG_COLOR_TYPE_PALETTE, 8}, {PNG_COLOR_TYPE_RGB, 8}, {PNG_COLOR_TYPE_RGB, 16},
                {PNG_COLOR_TYPE_GRAY_ALPHA, 8}, {PNG_COLOR_TYPE_RGB_ALPHA, 16}};
    for (const auto& p : pngs)
        for (bool interlaced : {false, true})
            WritePng(root / "png" / ("seed" + std::to_string(n++) + ".png"), 13, 7, p.colour, p.depth, interlaced);
    mz::WriteImage(root / "png" / "picture.png", mz::MakeTestPicture(24, 16), 8);

    // Names start again at seed0 because each kind has its own folder.
    n = 0;
    for (int components : {1, 3})
        for (bool progressive : {false, true})
            for (bool restarts : {false, true})
                WriteJpeg(root / "jpeg" / ("seed" + std::to_string(n++) + ".jpg"), 19, 11, components, progressive,
                          restarts);

    n = 0;
    for (Imf::Compression compression : {Imf::NO_COMPRESSION, Imf::RLE_COMPRESSION, Imf::ZIPS_COMPRESSION,
                                         Imf::ZIP_COMPRESSION, Imf::PIZ_COMPRESSION, Imf::B44_COMPRESSION})
        for (Imf::PixelType type : {Imf::HALF, Imf::FLOAT, Imf::UINT}) {
            WriteExr(root / "exr" / ("seed" + std::to_string(n++) + ".exr"), compression, type, false, false);
            // Only half gets the tiled and the grey variant, so each compression yields five files
            // and the six together thirty.
            if (type == Imf::HALF) {
                WriteExr(root / "exr" / ("seed" + std::to_string(n++) + ".exr"), compression, type, true, false);
                WriteExr(root / "exr" / ("seed" + std::to_string(n++) + ".exr"), compression, type, false, true);
            }
        }

    // The plan target reads its fields from the front of the bytes; random bytes of a few
    // lengths reach every field.
    std::mt19937 random(7);
    // Lengths grow by 48 bytes, from 64 to 784.
    for (int i = 0; i < 16; ++i) {
        std::vector<unsigned char> bytes(std::size_t(64 + 48 * i));
        for (auto& b : bytes) b = (unsigned char)(random() & 0xff);
        Write(root / "plan" / ("seed" + std::to_string(i)), bytes.data(), bytes.size());
    }

    // These are encoded cases, which the differential fuzz target turns back with
    // DecodeCpuDiffCase.
    for (const auto& [name, c] : mz::test::CpuDiffSeeds()) {
        const std::vector<uint8_t> bytes = mz::test::EncodeCpuDiffCase(c);
        Write(root / "cpu_diff" / name, bytes.data(), bytes.size());
    }
    return 0;
}
