// Reading and writing pictures as PNG, JPEG or OpenEXR files.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "standalone/host/Picture.h"

namespace mz {

// Largest image ReadImage accepts: at most kMaxImageSide on a side, and by default at most
// kMaxImagePixels pixels (4 GiB as float RGBA), a limit the caller may raise.
inline constexpr int kMaxImageSide = 65535;
inline constexpr std::int64_t kMaxImagePixels = kMaxPicturePixels;

// Every failure to read or write an image file; the message names the file and says what was
// wrong or expected, ready to be shown to a person.
class ImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The file declares more pixels than ImageReadOptions::max_pixels allows.
class ImageTooLarge : public ImageError {
public:
    ImageTooLarge(const std::string& message, long long width, long long height, std::int64_t limit)
        : ImageError(message), width(width), height(height), limit(limit)
    {
    }
    long long width;
    long long height;
    std::int64_t limit;
};

struct ImageReadOptions {
    std::int64_t max_pixels = kMaxImagePixels;
};

enum class ImageFormat { Png, Jpeg, Exr, Tiff };

// The format named by the file's extension (case-insensitive .png, .jpg, .jpeg, .exr, .tif,
// .tiff).
std::optional<ImageFormat> FormatForPath(const std::filesystem::path& path);

// "PNG", "JPEG", "OpenEXR" or "TIFF".
const char* FormatName(ImageFormat format);

// Whether WriteImage can write this format at this many bits per channel: PNG at 8 or 16,
// JPEG at 8, OpenEXR at 16 (half) or 32 (float), TIFF at 8, 16 or 32 (float). TIFF is write
// only.
bool CanWrite(ImageFormat format, int bits);

// The bits a format writes for pictures of `depth` bits a channel: the depth where the format
// holds it, else the nearest it has (JPEG 8; PNG 16 for float; OpenEXR float).
int BitsFor(ImageFormat format, int depth);

enum class ExrCompression { None, Rle, Zips, Zip, Piz, Pxr24, B44, B44a, Dwaa, Dwab };

// The compression named as OpenEXR names it in lower case ("zip", "piz", "dwaa"); empty when
// there is none of that name.
std::optional<ExrCompression> ExrCompressionNamed(const std::string& name);

// How WriteImage encodes beyond the format and the bits.
struct ImageWriteOptions {
    int png_level = 4;      // zlib's level, 0 (fastest, largest) to 9 (slowest, smallest)
    int jpeg_quality = 92;  // 1 to 100
    ExrCompression exr_compression = ExrCompression::Zip;
};

// Whether WriteImage keeps the image's colour profile (Image::icc_profile) in this format: PNG
// does when the profile is a well-formed RGB one (one libpng knows as sRGB as the sRGB chunk),
// JPEG and TIFF always; OpenEXR files never carry one.
bool KeepsColourProfile(ImageFormat format, const Image& image);

// Reads a PNG (any colour type, 1 to 16 bits), a baseline or progressive JPEG (grey or colour),
// or a scan-line or tiled OpenEXR file (half, float or integer R, G, B, A or Y channels). The
// extension chooses the format and the file's first bytes must agree with it. A JPEG comes
// turned upright by its EXIF orientation; the colour profile of a JPEG or PNG comes in
// Image::icc_profile. A file is read only when every block of pixel data its header implies is
// present; memory for the pixels grows with the rows decoded or is bounded by what the file's
// data can expand to.
Image ReadImage(const std::filesystem::path& path, const ImageReadOptions& options = {});

// Writes PNG at 8 or 16 bits (RGBA, straight alpha; values clamped to 0..1 and rounded), JPEG
// at 8 (RGB), TIFF at 8, 16 or 32 bits (RGBA, straight alpha, deflated) or OpenEXR at 16 or 32
// bits (RGBA half or float, the values as given). The colour profile is kept where
// KeepsColourProfile says so. The file appears complete or not
// at all: it is written under a temporary name in the same folder and renamed on success, and a
// failure removes the temporary file and leaves any earlier file of that name untouched.
// `png_level` is the PNG compression level, 0 (fastest, largest) to 9 (slowest, smallest).
// `stop`, when given, is polled as PNG rows are encoded; once it is true the write ends with
// ImageError and nothing is written.
inline constexpr int kDefaultPngLevel = 4;  // as small as libpng's default (6) makes them, in less time
void WriteImage(const std::filesystem::path& path, const Image& image, int bits, int png_level = kDefaultPngLevel,
                const std::atomic<bool>* stop = nullptr);

// Straight float samples laid out as some other holder of a picture keeps them (a host's world:
// alpha, red, green, blue, rows padded): where R, G, B and A of pixel (0, 0) lie, and the steps
// in bytes from a pixel to the next and from a row to the next.
struct FloatRows {
    int width = 0;
    int height = 0;
    const float* red = nullptr;
    const float* green = nullptr;
    const float* blue = nullptr;
    const float* alpha = nullptr;
    std::size_t pixel_step = 0;
    std::size_t row_step = 0;

    // Channel `first` (one of the four pointers) of pixel (x, y).
    const float* At(const float* first, int x, int y) const
    {
        return reinterpret_cast<const float*>(reinterpret_cast<const char*>(first) + std::size_t(y) * row_step +
                                              std::size_t(x) * pixel_step);
    }
};

// A picture's samples as rows.
inline FloatRows RowsOf(const Image& image)
{
    const float* p = image.rgba.data();
    return {image.width, image.height, p, p + 1, p + 2, p + 3, 4 * sizeof(float),
            std::size_t(image.width) * 4 * sizeof(float)};
}

// The checks and the encoding of WriteImage, without the write: the file's bytes.
std::vector<unsigned char> EncodeImage(const std::filesystem::path& path, const Image& image, int bits,
                                       int png_level = kDefaultPngLevel, const std::atomic<bool>* stop = nullptr);
// The same with every encoding option. JPEG holds no transparency: a picture with some is
// written over black (its colour multiplied by its alpha).
std::vector<unsigned char> EncodeImage(const std::filesystem::path& path, const Image& image, int bits,
                                       const ImageWriteOptions& options, const std::atomic<bool>* stop = nullptr);
// The same from samples where they lie, for the formats that can take them that way
// (CanEncodeRows): the bytes EncodeImage gives for a picture of those samples, without making
// the picture. The bytes are written into `storage`'s memory where it is large enough (a caller
// encoding many frames hands back the last one's bytes, already paged in).
bool CanEncodeRows(ImageFormat format, int bits);
std::vector<unsigned char> EncodeImage(const std::filesystem::path& path, const FloatRows& rows, int bits,
                                       const ImageWriteOptions& options, std::vector<unsigned char> storage = {});

}  // namespace mz
