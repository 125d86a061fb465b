// PNG reading (every colour type and depth, to RGBA float) and writing (RGBA, 8 or 16 bits), both
// with the colour profile (iCCP), via libpng.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "standalone/media/ImageCodecs.h"

namespace mz::codec {
namespace {

// libpng reports errors by longjmp: every function below that calls setjmp holds only plain
// data, so that jumping out of libpng skips no destructor.
struct PngState {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    std::size_t pos = 0;
    Bytes* out = nullptr;
    char error[256] = {};
};

PngState& StateOf(png_structp png) { return *static_cast<PngState*>(png_get_error_ptr(png)); }

void OnError(png_structp png, png_const_charp message)
{
    PngState& s = StateOf(png);
    if (!s.error[0]) std::snprintf(s.error, sizeof s.error, "%s", message ? message : "unknown error");
    png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

void ReadBytes(png_structp png, png_bytep dst, png_size_t count)
{
    PngState& s = StateOf(png);
    if (count > s.size - s.pos) {
        std::snprintf(s.error, sizeof s.error, "the file ends early (truncated)");
        png_longjmp(png, 1);
    }
    std::memcpy(dst, s.data + s.pos, count);
    s.pos += count;
}

void WriteBytes(png_structp png, png_bytep src, png_size_t count)
{
    PngState& s = StateOf(png);
    try {
        s.out->insert(s.out->end(), src, src + count);
    } catch (...) {
        std::snprintf(s.error, sizeof s.error, "out of memory");
        png_longjmp(png, 1);
    }
}

void FlushBytes(png_structp) {}

struct PngHeader {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int file_bits = 0;  // bit depth stored in the file
    int bits = 0;       // after expansion: 8 or 16
    png_size_t rowbytes = 0;
    int channels = 0;
};

// Reads the header and asks libpng for 8- or 16-bit RGBA rows whatever the file holds.
bool ReadHeader(png_structp png, png_infop info, PngHeader* h)
{
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_user_limits(png, png_uint_32(kMaxImageSide), png_uint_32(kMaxImageSide));
    png_read_info(png, info);
    h->width = png_get_image_width(png, info);
    h->height = png_get_image_height(png, info);
    h->file_bits = png_get_bit_depth(png, info);
    const int colour = png_get_color_type(png, info);
    png_set_expand(png);
    if (!(colour & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(png);
    if (!(colour & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS))
        png_set_filler(png, 0xffff, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    h->bits = png_get_bit_depth(png, info);
    h->channels = png_get_channels(png, info);
    h->rowbytes = png_get_rowbytes(png, info);
    return true;
}

bool ReadRows(png_structp png, png_infop info, png_bytepp rows)
{
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_image(png, rows);
    png_read_end(png, info);
    return true;
}

// Whether libpng takes the profile for an RGBA picture, as WriteRows would give it.
bool ProfileFits(png_structp png, png_infop info, const Bytes* profile)
{
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_benign_errors(png, 1);
    png_set_IHDR(png, info, 1, 1, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, profile->data(), png_uint_32(profile->size()));
    return png_get_valid(png, info, PNG_INFO_iCCP) != 0;
}

bool WriteRows(png_structp png, png_infop info, const Image* image, int bits, png_bytep row)
{
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_IHDR(png, info, png_uint_32(image->width), png_uint_32(image->height), bits,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // libpng checks the profile; one it refuses is left out (PngTakesProfile tells beforehand).
    if (!image->icc_profile.empty()) {
        png_set_benign_errors(png, 1);
        png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, image->icc_profile.data(),
                     png_uint_32(image->icc_profile.size()));
        png_set_benign_errors(png, 0);
    }
    png_write_info(png, info);
    const float max = bits == 16 ? 65535.0f : 255.0f;
    const std::size_t count = std::size_t(image->width) * 4;
    for (int y = 0; y < image->height; ++y) {
        const float* src = image->Pixel(0, y);
        for (std::size_t i = 0; i < count; ++i) {
            const float v = src[i];
            // NaN fails both comparisons and becomes 0.
            const float clamped = v >= 1.0f ? 1.0f : (v > 0.0f ? v : 0.0f);
            const unsigned q = unsigned(std::lround(clamped * max));
            if (bits == 16) {
                row[2 * i] = png_byte(q >> 8);  // PNG stores 16-bit samples big-endian
                row[2 * i + 1] = png_byte(q & 0xff);
            } else {
                row[i] = png_byte(q);
            }
        }
        png_write_row(png, row);
    }
    png_write_end(png, info);
    return true;
}

}  // namespace

bool PngTakesProfile(const Bytes& profile)
{
    if (profile.empty() || profile.size() > 0x7FFFFFFF) return false;
    PngState state;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, OnError, OnWarning);
    if (!png) throw std::bad_alloc();
    png_infop info = png_create_info_struct(png);
    struct Guard {
        png_structp* png;
        png_infop* info;
        ~Guard() { png_destroy_write_struct(png, info); }
    } guard{&png, &info};
    if (!info) throw std::bad_alloc();
    return ProfileFits(png, info, &profile);
}

Image DecodePng(const unsigned char* data, std::size_t size)
{
    PngState state;
    state.data = data;
    state.size = size;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, OnError, OnWarning);
    if (!png) throw std::bad_alloc();
    png_infop info = png_create_info_struct(png);
    struct Guard {
        png_structp* png;
        png_infop* info;
        ~Guard() { png_destroy_read_struct(png, info, nullptr); }
    } guard{&png, &info};
    if (!info) throw std::bad_alloc();
    png_set_read_fn(png, &state, ReadBytes);

    PngHeader h;
    if (!ReadHeader(png, info, &h)) throw CodecError(state.error);
    CheckImageSize(h.width, h.height);
    if (h.channels != 4 || (h.bits != 8 && h.bits != 16) || h.rowbytes != std::size_t(h.width) * 4 * (h.bits / 8))
        throw CodecError("cannot convert this colour type to RGBA", true);

    Bytes profile;
    png_charp profile_name = nullptr;
    int profile_compression = 0;
    png_bytep profile_data = nullptr;
    png_uint_32 profile_length = 0;
    if (png_get_iCCP(png, info, &profile_name, &profile_compression, &profile_data, &profile_length) && profile_data)
        profile.assign(profile_data, profile_data + profile_length);

    Bytes pixels(h.rowbytes * h.height);
    std::vector<png_bytep> rows(h.height);
    for (png_uint_32 y = 0; y < h.height; ++y) rows[y] = pixels.data() + std::size_t(y) * h.rowbytes;
    if (!ReadRows(png, info, rows.data())) throw CodecError(state.error);

    Image image = MakeImage(int(h.width), int(h.height));
    image.source_bits = h.file_bits == 16 ? 16 : 8;
    image.source_float = false;
    image.icc_profile = std::move(profile);
    const std::size_t count = image.rgba.size();
    if (h.bits == 16) {
        for (std::size_t i = 0; i < count; ++i)
            image.rgba[i] = float((unsigned(pixels[2 * i]) << 8) | pixels[2 * i + 1]) / 65535.0f;
    } else {
        for (std::size_t i = 0; i < count; ++i) image.rgba[i] = float(pixels[i]) / 255.0f;
    }
    return image;
}

Bytes EncodePng(const Image& image, int bits)
{
    Bytes out;
    PngState state;
    state.out = &out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, OnError, OnWarning);
    if (!png) throw std::bad_alloc();
    png_infop info = png_create_info_struct(png);
    struct Guard {
        png_structp* png;
        png_infop* info;
        ~Guard() { png_destroy_write_struct(png, info); }
    } guard{&png, &info};
    if (!info) throw std::bad_alloc();
    png_set_write_fn(png, &state, WriteBytes, FlushBytes);

    Bytes row(std::size_t(image.width) * 4 * std::size_t(bits / 8));
    if (!WriteRows(png, info, &image, bits, row.data())) throw CodecError(state.error);
    return out;
}

}  // namespace mz::codec
