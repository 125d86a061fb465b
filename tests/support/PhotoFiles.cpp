// JPEG files with EXIF and ICC markers, written with libjpeg for tests.
#include "tests/support/PhotoFiles.h"

#include <cstdio>  // jpeglib.h needs FILE and size_t declared first

#include <jpeglib.h>

#include <cstdlib>

namespace mz::test {

std::vector<unsigned char> ExifWithOrientation(int orientation, bool big_endian)
{
    std::vector<unsigned char> b = {'E', 'x', 'i', 'f', 0, 0};
    auto u16 = [&](unsigned v) {
        if (big_endian) b.insert(b.end(), {(unsigned char)(v >> 8), (unsigned char)v});
        else b.insert(b.end(), {(unsigned char)v, (unsigned char)(v >> 8)});
    };
    auto u32 = [&](unsigned v) {
        if (big_endian) u16(v >> 16), u16(v & 0xFFFF);
        else u16(v & 0xFFFF), u16(v >> 16);
    };
    const unsigned char order = big_endian ? 'M' : 'I';
    b.push_back(order);
    b.push_back(order);
    u16(42);
    u32(8);       // IFD0 right after the TIFF header
    u16(1);       // one entry
    u16(0x0112);  // Orientation
    u16(3);       // SHORT
    u32(1);
    u16(unsigned(orientation));
    u16(0);
    u32(0);  // no next IFD
    return b;
}

std::vector<unsigned char> IccProfile(const char* colour_space, size_t size)
{
    std::vector<unsigned char> p(size, 0);
    auto put32 = [&](size_t at, unsigned long v) {
        for (int i = 0; i < 4; ++i) p[at + size_t(i)] = (unsigned char)(v >> (24 - 8 * i));
    };
    auto put4 = [&](size_t at, const char* text) {
        for (int i = 0; i < 4; ++i) p[at + size_t(i)] = (unsigned char)text[i];
    };
    put32(0, (unsigned long)size);
    put32(8, 0x02100000);  // version 2.1
    put4(12, "mntr");
    put4(16, colour_space);
    put4(20, "XYZ ");
    put4(36, "acsp");
    // The illuminant D50 in s15Fixed16.
    put32(68, 0x0000F6D6);
    put32(72, 0x00010000);
    put32(76, 0x0000D32D);
    // One tag, the media white point, as an XYZ value; the rest is padding.
    put32(128, 1);
    put4(132, "wtpt");
    put32(136, 144);
    put32(140, 20);
    put4(144, "XYZ ");
    put32(152, 0x0000F6D6);
    put32(156, 0x00010000);
    put32(160, 0x0000D32D);
    // Padding that does not compress away: libpng reads back no iCCP chunk under 92 bytes.
    unsigned state = 12345;
    for (size_t i = 164; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        p[i] = (unsigned char)(state >> 24);
    }
    return p;
}

std::string MakeJpeg(const JpegLayout& layout, const std::vector<unsigned char>& samples)
{
    jpeg_compress_struct c;
    jpeg_error_mgr errors;
    c.err = jpeg_std_error(&errors);
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = JDIMENSION(layout.width);
    c.image_height = JDIMENSION(layout.height);
    c.input_components = layout.components;
    c.in_color_space = layout.colour ? J_COLOR_SPACE(layout.colour) : layout.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, layout.quality, TRUE);
    if (layout.full_chroma)
        for (int i = 0; i < c.num_components; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    if (layout.progressive) jpeg_simple_progression(&c);
    if (layout.restart_every_row) c.restart_in_rows = 1;
    jpeg_start_compress(&c, TRUE);
    if (!layout.exif.empty()) jpeg_write_marker(&c, JPEG_APP0 + 1, layout.exif.data(), unsigned(layout.exif.size()));
    if (!layout.icc.empty()) jpeg_write_icc_profile(&c, layout.icc.data(), unsigned(layout.icc.size()));
    const size_t row_bytes = size_t(layout.width) * size_t(layout.components);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<unsigned char*>(samples.data()) + size_t(c.next_scanline) * row_bytes;
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    std::string bytes(reinterpret_cast<char*>(buffer), size);
    jpeg_destroy_compress(&c);
    std::free(buffer);
    return bytes;
}

std::string MakePhoto(int width, int height, const std::vector<unsigned char>& rgb,
                      const std::vector<unsigned char>& exif, const std::vector<unsigned char>& icc)
{
    JpegLayout layout;
    layout.width = width;
    layout.height = height;
    layout.exif = exif;
    layout.icc = icc;
    return MakeJpeg(layout, rgb);
}

}  // namespace mz::test
