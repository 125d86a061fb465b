// PNG reading (every colour type and depth, to RGBA float) via libpng, and writing (RGBA, 8 or
// 16 bits) with the rows filtered and deflated in parallel stripes; both keep the colour profile.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/Processors.h"
#include "standalone/media/ImageCodecs.h"
#include "standalone/media/Parallel.h"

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

// A libpng reading or writing struct with its info struct, made for `state` and destroyed
// together on every path out; std::bad_alloc when libpng cannot make them.
template <bool kWriting>
struct PngStructs {
    png_structp png = nullptr;
    png_infop info = nullptr;

    explicit PngStructs(PngState& state)
    {
        png = kWriting ? png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, OnError, OnWarning)
                       : png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, OnError, OnWarning);
        if (!png) throw std::bad_alloc();
        info = png_create_info_struct(png);
        if (!info) {
            Destroy();
            throw std::bad_alloc();
        }
    }
    ~PngStructs() { Destroy(); }
    PngStructs(const PngStructs&) = delete;
    PngStructs& operator=(const PngStructs&) = delete;

private:
    void Destroy()
    {
        if constexpr (kWriting)
            png_destroy_write_struct(&png, &info);
        else
            png_destroy_read_struct(&png, &info, nullptr);
    }
};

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
    int file_channels = 0;
    bool interlaced = false;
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
    h->file_channels = png_get_channels(png, info);
    h->interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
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

bool ReadRows(png_structp png, png_bytepp rows)
{
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_image(png, rows);
    return true;
}

bool ReadRow(png_structp png, png_bytep row)
{
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_row(png, row, nullptr);
    return true;
}

bool ReadEnd(png_structp png, png_infop info)
{
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_end(png, info);
    return true;
}

// Whether libpng takes the profile for an RGBA picture, as WriteChunks would give it.
bool ProfileFits(png_structp png, png_infop info, const Bytes* profile)
{
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_benign_errors(png, 1);
    png_set_IHDR(png, info, 1, 1, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, profile->data(), png_uint_32(profile->size()));
    return png_get_valid(png, info, PNG_INFO_iCCP) != 0;
}

// Bytes of compressed image data (IDAT chunks) in the file, counting a chunk cut short by the
// end of the file by what is there.
std::size_t CompressedBytes(const unsigned char* data, std::size_t size)
{
    std::size_t total = 0;
    for (std::size_t at = 8; size >= 12 && at <= size - 12;) {
        const std::size_t length = (std::size_t(data[at]) << 24) | (std::size_t(data[at + 1]) << 16) |
                                   (std::size_t(data[at + 2]) << 8) | data[at + 3];
        const bool idat = std::memcmp(data + at + 4, "IDAT", 4) == 0;
        const std::size_t available = size - at - 8;
        if (idat) total += std::min(length, available);
        if (length > available || std::memcmp(data + at + 4, "IEND", 4) == 0) break;
        at += 8 + length + std::min<std::size_t>(4, available - length);
    }
    return total;
}

// zlib's deflate stream expands by at most 1032 to 1.
constexpr std::size_t kMaxInflation = 1032;

void Convert(const unsigned char* from, float* to, std::size_t count, int bits)
{
    if (bits == 16) {
        for (std::size_t i = 0; i < count; ++i) to[i] = float((unsigned(from[2 * i]) << 8) | from[2 * i + 1]) / 65535.0f;
    } else {
        for (std::size_t i = 0; i < count; ++i) to[i] = float(from[i]) / 255.0f;
    }
}

// The samples of row y as PNG stores them: 8-bit, or 16-bit big-endian.
void QuantizeRow(const Image& image, int bits, int y, unsigned char* row)
{
    const float max = bits == 16 ? 65535.0f : 255.0f;
    const float* src = image.Pixel(0, y);
    const std::size_t count = std::size_t(image.width) * 4;
    for (std::size_t i = 0; i < count; ++i) {
        const float v = src[i];
        // NaN fails both comparisons and becomes 0.
        const float clamped = v >= 1.0f ? 1.0f : (v > 0.0f ? v : 0.0f);
        const unsigned q = unsigned(std::lround(clamped * max));
        if (bits == 16) {
            row[2 * i] = png_byte(q >> 8);
            row[2 * i + 1] = png_byte(q & 0xff);
        } else {
            row[i] = png_byte(q);
        }
    }
}

int PaethPredictor(int a, int b, int c)
{
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// Filters one row (`prev` is the row above, zeros for the first) into out[0] (the filter type)
// and out[1 ..]. Of the five filters it keeps the one whose bytes, read as signed, have the
// smallest sum of magnitudes: the heuristic libpng applies by default.
void FilterRow(const unsigned char* row, const unsigned char* prev, std::size_t n, std::size_t bpp,
               unsigned char* out, unsigned char* trial)
{
    unsigned long best_sum = ~0ul;
    for (int type = 0; type < 5; ++type) {
        unsigned long sum = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const int x = row[i], a = i >= bpp ? row[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
            int predicted = 0;
            switch (type) {
            case 1: predicted = a; break;
            case 2: predicted = b; break;
            case 3: predicted = (a + b) >> 1; break;
            case 4: predicted = PaethPredictor(a, b, c); break;
            default: break;
            }
            const unsigned char v = static_cast<unsigned char>(x - predicted);
            trial[i] = v;
            sum += v < 128 ? v : 256 - v;
        }
        if (sum < best_sum) {
            best_sum = sum;
            out[0] = static_cast<unsigned char>(type);
            std::memcpy(out + 1, trial, n);
        }
    }
}

// One stripe of rows, filtered and deflated on its own thread. Each stripe after the first
// starts from the last 32 KiB of the one before as its dictionary, the window a decoder has at
// that point, and ends on a byte boundary without a final block, so that the stripes
// concatenate into one deflate stream that compresses as well as a single pass.
struct Stripe {
    int y0 = 0, y1 = 0;
    Bytes filtered;
    Bytes deflated;
    uLong adler = 0;
    bool ok = false;
};

constexpr std::size_t kWindow = 32768;

bool Stopped(const std::atomic<bool>* stop) { return stop && stop->load(std::memory_order_relaxed); }

// A stop request ends the stripe between rows.
void FilterStripe(const Image& image, int bits, Stripe& s, const std::atomic<bool>* stop)
{
    const std::size_t n = std::size_t(image.width) * 4 * std::size_t(bits / 8), bpp = std::size_t(bits / 2);
    Bytes prev(n, 0), row(n), trial(n);
    if (s.y0 > 0) QuantizeRow(image, bits, s.y0 - 1, prev.data());
    s.filtered.resize(std::size_t(s.y1 - s.y0) * (n + 1));
    for (int y = s.y0; y < s.y1; ++y) {
        if (Stopped(stop)) return;
        QuantizeRow(image, bits, y, row.data());
        FilterRow(row.data(), prev.data(), n, bpp, &s.filtered[std::size_t(y - s.y0) * (n + 1)], trial.data());
        row.swap(prev);
    }
    s.adler = adler32(adler32(0, nullptr, 0), s.filtered.data(), uInt(s.filtered.size()));
}

void DeflateStripe(const Stripe* before, Stripe& s, int level, bool last)
{
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_FILTERED) != Z_OK) return;
    if (before) {
        const std::size_t dict = std::min(kWindow, before->filtered.size());
        deflateSetDictionary(&z, before->filtered.data() + before->filtered.size() - dict, uInt(dict));
    }
    s.deflated.resize(deflateBound(&z, uLong(s.filtered.size())) + 16);
    z.next_in = s.filtered.data();
    z.avail_in = uInt(s.filtered.size());
    z.next_out = s.deflated.data();
    z.avail_out = uInt(s.deflated.size());
    const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    s.ok = last ? rc == Z_STREAM_END : (rc == Z_OK && z.avail_in == 0 && z.avail_out > 0);
    s.deflated.resize(s.deflated.size() - z.avail_out);
    deflateEnd(&z);
}

// The image's filtered rows as one zlib stream, stripes compressed in parallel. A stop request
// ends it with CodecError "interrupted".
Bytes CompressImage(const Image& image, int bits, int level, const std::atomic<bool>* stop)
{
    const std::size_t n = std::size_t(image.width) * 4 * std::size_t(bits / 8) + 1;
    const int workers = std::max(1, ActiveProcessorCount());
    // Stripes of at least 256 KiB, and a few per worker so that uneven ones even out.
    const int min_rows = int(std::max<std::size_t>(1, (std::size_t(256) << 10) / n));
    const int rows = std::max(min_rows, (image.height + 4 * workers - 1) / (4 * workers));
    std::vector<Stripe> stripes(std::size_t((image.height + rows - 1) / rows));
    for (std::size_t k = 0; k < stripes.size(); ++k) {
        stripes[k].y0 = int(k) * rows;
        stripes[k].y1 = std::min(image.height, stripes[k].y0 + rows);
    }
    RunParallel(int(stripes.size()), workers, [&](int k) { FilterStripe(image, bits, stripes[std::size_t(k)], stop); });
    if (Stopped(stop)) throw CodecError("interrupted");
    RunParallel(int(stripes.size()), workers, [&](int k) {
        if (Stopped(stop)) return;
        DeflateStripe(k > 0 ? &stripes[std::size_t(k) - 1] : nullptr, stripes[std::size_t(k)], level,
                      std::size_t(k) + 1 == stripes.size());
    });
    if (Stopped(stop)) throw CodecError("interrupted");

    std::size_t total = 6;
    uLong adler = adler32(0, nullptr, 0);
    for (const Stripe& s : stripes) {
        if (!s.ok) throw CodecError("compression failed");
        total += s.deflated.size();
        adler = adler32_combine(adler, s.adler, z_off_t(s.filtered.size()));
    }
    Bytes out;
    out.reserve(total);
    // The zlib header: deflate with a 32 KiB window, the level class, and the check bits.
    const unsigned cmf = 0x78, flevel = level <= 1 ? 0 : level <= 5 ? 1 : level == 6 ? 2 : 3;
    unsigned flg = flevel << 6;
    flg += 31 - (cmf * 256 + flg) % 31;
    out.push_back(static_cast<unsigned char>(cmf));
    out.push_back(static_cast<unsigned char>(flg));
    for (const Stripe& s : stripes) out.insert(out.end(), s.deflated.begin(), s.deflated.end());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(adler >> shift));
    return out;
}

// The header through libpng, the compressed rows as IDAT chunks of at most 1 MiB, then IEND.
bool WriteChunks(png_structp png, png_infop info, const Image* image, int bits, const Bytes* idat)
{
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_IHDR(png, info, png_uint_32(image->width), png_uint_32(image->height), bits,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // libpng checks the profile; one it refuses is left out (PngTakesProfile tells beforehand).
    // One it knows as an sRGB profile (most cameras and phones embed one) is written as the sRGB
    // chunk, which says the same exactly, instead of the profile libpng would refuse to write.
    if (!image->icc_profile.empty()) {
        png_set_benign_errors(png, 1);
        png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, image->icc_profile.data(),
                     png_uint_32(image->icc_profile.size()));
        png_set_benign_errors(png, 0);
        if (png_get_valid(png, info, PNG_INFO_sRGB)) png_set_invalid(png, info, PNG_INFO_iCCP);
    }
    png_write_info(png, info);
    constexpr std::size_t kChunk = std::size_t(1) << 20;
    for (std::size_t at = 0; at < idat->size(); at += kChunk)
        png_write_chunk(png, reinterpret_cast<png_const_bytep>("IDAT"), idat->data() + at,
                        std::min(kChunk, idat->size() - at));
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
    return true;
}

}  // namespace

bool PngTakesProfile(const Bytes& profile)
{
    if (profile.empty() || profile.size() > 0x7FFFFFFF) return false;
    PngState state;
    PngStructs<true> structs(state);
    png_structp png = structs.png;
    png_infop info = structs.info;
    return ProfileFits(png, info, &profile);
}

Image DecodePng(const unsigned char* data, std::size_t size, std::int64_t max_pixels)
{
    PngState state;
    state.data = data;
    state.size = size;
    PngStructs<false> structs(state);
    png_structp png = structs.png;
    png_infop info = structs.info;
    png_set_read_fn(png, &state, ReadBytes);

    PngHeader h;
    if (!ReadHeader(png, info, &h)) throw CodecError(state.error);
    CheckImageSize(h.width, h.height, max_pixels);
    if (h.channels != 4 || (h.bits != 8 && h.bits != 16) || h.rowbytes != std::size_t(h.width) * 4 * (h.bits / 8))
        throw CodecError("cannot convert this colour type to RGBA", true);
    // Nothing is reserved for more pixels than the file's compressed data can expand to.
    const std::size_t stored = (std::size_t(h.width) * std::size_t(h.file_channels) * std::size_t(h.file_bits) + 7) / 8 *
                               std::size_t(h.height);
    if (stored / kMaxInflation > CompressedBytes(data, size))
        throw CodecError("the file ends early (truncated): its image data cannot hold " + std::to_string(h.width) +
                         " x " + std::to_string(h.height) + " pixels");

    Bytes profile;
    png_charp profile_name = nullptr;
    int profile_compression = 0;
    png_bytep profile_data = nullptr;
    png_uint_32 profile_length = 0;
    if (png_get_iCCP(png, info, &profile_name, &profile_compression, &profile_data, &profile_length) && profile_data)
        profile.assign(profile_data, profile_data + profile_length);

    Image image;
    image.width = int(h.width);
    image.height = int(h.height);
    image.source_bits = h.file_bits == 16 ? 16 : 8;
    image.source_float = false;
    image.icc_profile = std::move(profile);
    const std::size_t count = std::size_t(h.width) * 4;
    image.rgba.reserve(count * h.height);
    if (h.interlaced) {
        // Every pass adds pixels to every row: the rows are whole before the last pass.
        std::unique_ptr<png_byte[]> pixels(new png_byte[h.rowbytes * h.height]);
        std::vector<png_bytep> rows(h.height);
        for (png_uint_32 y = 0; y < h.height; ++y) rows[y] = pixels.get() + std::size_t(y) * h.rowbytes;
        if (!ReadRows(png, rows.data())) throw CodecError(state.error);
        image.rgba.resize(count * h.height);
        Convert(pixels.get(), image.rgba.data(), image.rgba.size(), h.bits);
    } else {
        Bytes row(h.rowbytes);
        for (png_uint_32 y = 0; y < h.height; ++y) {
            if (!ReadRow(png, row.data())) throw CodecError(state.error);
            const std::size_t at = image.rgba.size();
            image.rgba.resize(at + count);
            Convert(row.data(), image.rgba.data() + at, count, h.bits);
        }
    }
    if (!ReadEnd(png, info)) throw CodecError(state.error);
    return image;
}

Bytes EncodePng(const Image& image, int bits, int level, const std::atomic<bool>* stop)
{
    if (level < 0 || level > 9) throw CodecError("compression level " + std::to_string(level) + " is not 0 to 9");
    const Bytes idat = CompressImage(image, bits, level, stop);
    Bytes out;
    out.reserve(idat.size() + 1024);
    PngState state;
    state.out = &out;
    PngStructs<true> structs(state);
    png_structp png = structs.png;
    png_infop info = structs.info;
    png_set_write_fn(png, &state, WriteBytes, FlushBytes);
    if (!WriteChunks(png, info, &image, bits, &idat)) throw CodecError(state.error);
    return out;
}

}  // namespace mz::codec
