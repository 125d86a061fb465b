// TIFF writing (RGBA at 8 or 16 bits or 32-bit float, unassociated alpha, deflated, with the
// colour profile) via libtiff, into memory.
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "standalone/media/ImageCodecs.h"

namespace mz::codec {
namespace {

// The file as libtiff writes it, with the position it seeks to.
struct MemoryFile {
    Bytes bytes;
    toff_t pos = 0;
};

// libtiff refuses to open with a null read, write, seek, close or size callback, so this one
// exists although the file is only written.
tmsize_t ReadNothing(thandle_t, void*, tmsize_t) { return 0; }

// Overwrites in place and grows the buffer only by what reaches past its end, because libtiff
// returns to fill in offsets it could not know earlier. With 8 bytes held and pos at 4, writing 4
// bytes replaces the last four and the size stays 8.
tmsize_t WriteAt(thandle_t handle, void* data, tmsize_t size)
{
    MemoryFile& f = *static_cast<MemoryFile*>(handle);
    if (size < 0) return -1;
    if (f.pos + toff_t(size) > f.bytes.size()) f.bytes.resize(std::size_t(f.pos) + std::size_t(size));
    std::memcpy(f.bytes.data() + f.pos, data, std::size_t(size));
    f.pos += toff_t(size);
    return size;
}

toff_t SeekTo(thandle_t handle, toff_t offset, int whence)
{
    MemoryFile& f = *static_cast<MemoryFile*>(handle);
    // toff_t is unsigned, so a step back arrives wrapped and the sum wraps round to the right
    // place: SEEK_END with -4 on 100 bytes gives 96. Seeking past the end leaves the buffer alone
    // until a write follows.
    const toff_t base = whence == SEEK_CUR ? f.pos : whence == SEEK_END ? toff_t(f.bytes.size()) : 0;
    f.pos = base + offset;
    return f.pos;
}

int CloseNothing(thandle_t) { return 0; }
toff_t SizeOf(thandle_t handle) { return toff_t(static_cast<MemoryFile*>(handle)->bytes.size()); }

// libtiff's messages go to standard error unless a handler takes them: the last error is kept
// for the exception, warnings are dropped.
int KeepError(TIFF*, void* user_data, const char* module, const char* format, va_list args)
{
    // Longer messages are cut to 511 characters and still terminated.
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    *static_cast<std::string*>(user_data) = (module && *module ? std::string(module) + ": " : std::string()) + text;
    // Nonzero tells libtiff the message is dealt with, so its global handler is not called as
    // well.
    return 1;
}

int DropWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Samples of one row as the file stores them.
void PackRow(const Image& image, int bits, int y, unsigned char* out)
{
    const float* p = image.Pixel(0, y);
    const std::size_t n = std::size_t(image.width) * 4;
    // Float samples go out unclamped: values below 0 or above 1 survive.
    if (bits == 32) {
        std::memcpy(out, p, n * sizeof(float));
        return;
    }
    const float max = bits == 16 ? 65535.0f : 255.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float v = p[i] >= 1.0f ? 1.0f : (p[i] > 0.0f ? p[i] : 0.0f);  // NaN: 0
        // Rounds to the nearest level, halves upwards: 0.5 becomes 128 at 8 bits and 32768 at 16.
        const unsigned q = unsigned(std::lround(v * max));
        if (bits == 16) {
            const std::uint16_t s = std::uint16_t(q);
            // Native byte order, which is how libtiff expects samples in memory; memcpy because
            // `out` promises no alignment.
            std::memcpy(out + 2 * i, &s, 2);
        } else {
            out[i] = (unsigned char)q;
        }
    }
}

}  // namespace

Bytes EncodeTiff(const Image& image, int bits)
{
    if (bits != 8 && bits != 16 && bits != 32) throw CodecError("TIFF takes 8, 16 or 32 bits, not " + std::to_string(bits));
    // `file` and `error` are declared before the guard so that they outlive it: closing during an
    // exception still writes through both pointers.
    MemoryFile file;
    std::string error;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) throw std::bad_alloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, KeepError, &error);
    TIFFOpenOptionsSetWarningHandlerExtR(options, DropWarning, nullptr);
    TIFF* tiff = TIFFClientOpenExt("memory", "w", &file, ReadNothing, WriteAt, SeekTo, CloseNothing, SizeOf, nullptr,
                                   nullptr, options);
    // libtiff has copied the handlers out of the options by now, so they are freed whether or not
    // the open succeeded.
    TIFFOpenOptionsFree(options);
    if (!tiff) throw CodecError(error.empty() ? "libtiff could not start the file" : error);
    struct Guard {
        TIFF* tiff;
        ~Guard()
        {
            if (tiff) TIFFClose(tiff);
        }
    } guard{tiff};
    const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    // The order matters: EXTRASAMPLES is checked against the samples per pixel, PREDICTOR exists
    // only once the deflate codec is chosen, and the default strip size is worked out from the
    // row's layout. The chain stops at the first tag refused.
    bool ok = TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, std::uint32_t(image.width)) &&
              TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, std::uint32_t(image.height)) &&
              TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(4)) &&
              TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, std::uint16_t(bits)) &&
              TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, std::uint16_t(bits == 32 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT)) &&
              TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, std::uint16_t(PHOTOMETRIC_RGB)) &&
              TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, std::uint16_t(1), extra) &&
              TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, std::uint16_t(PLANARCONFIG_CONTIG)) &&
              TIFFSetField(tiff, TIFFTAG_ORIENTATION, std::uint16_t(ORIENTATION_TOPLEFT)) &&
              TIFFSetField(tiff, TIFFTAG_COMPRESSION, std::uint16_t(COMPRESSION_ADOBE_DEFLATE)) &&
              TIFFSetField(tiff, TIFFTAG_PREDICTOR, std::uint16_t(bits == 32 ? PREDICTOR_FLOATINGPOINT : PREDICTOR_HORIZONTAL)) &&
              TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));
    if (ok && !image.icc_profile.empty())
        ok = TIFFSetField(tiff, TIFFTAG_ICCPROFILE, std::uint32_t(image.icc_profile.size()), image.icc_profile.data());
    if (!ok) throw CodecError(error.empty() ? "libtiff refused the header" : error);
    // One packed row, reused: 100 pixels at 16 bits take 100 * 4 * 2 = 800 bytes. The predictor
    // may difference it in place, so PackRow must refill it each time.
    Bytes row(std::size_t(image.width) * 4 * std::size_t(bits / 8));
    // Rows go from top to bottom, since a compressed strip can only be written in sequence.
    for (int y = 0; y < image.height; ++y) {
        PackRow(image, bits, y, row.data());
        if (TIFFWriteScanline(tiff, row.data(), std::uint32_t(y), 0) < 0)
            throw CodecError(error.empty() ? "libtiff could not write a row" : error);
    }
    // Released first, or the guard would close the handle a second time.
    guard.tiff = nullptr;
    TIFFClose(tiff);  // writes the directory
    // TIFFClose returns nothing, so a failure to flush the last strip or the directory shows only
    // in the kept message.
    if (!error.empty()) throw CodecError(error);
    // A member of a local is not moved implicitly; without std::move the whole file would be
    // copied.
    return std::move(file.bytes);
}

}  // namespace mz::codec
