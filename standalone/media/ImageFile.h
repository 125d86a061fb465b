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

enum class ImageFormat { Png, Jpeg, Exr };

// The format named by the file's extension (case-insensitive .png, .jpg, .jpeg, .exr).
std::optional<ImageFormat> FormatForPath(const std::filesystem::path& path);

// "PNG", "JPEG" or "OpenEXR".
const char* FormatName(ImageFormat format);

// Whether WriteImage can write this format at this many bits per channel: PNG at 8 or 16,
// OpenEXR at 32 (float). JPEG is read only.
bool CanWrite(ImageFormat format, int bits);

// Whether WriteImage keeps the image's colour profile (Image::icc_profile) in this format: PNG
// does when the profile is a well-formed RGB one; OpenEXR files never carry one.
bool KeepsColourProfile(ImageFormat format, const Image& image);

// Reads a PNG (any colour type, 1 to 16 bits), a baseline or progressive JPEG (grey or colour),
// or a scan-line or tiled OpenEXR file (half, float or integer R, G, B, A or Y channels). The
// extension chooses the format and the file's first bytes must agree with it. A JPEG comes
// turned upright by its EXIF orientation; the colour profile of a JPEG or PNG comes in
// Image::icc_profile. A file is read only when every block of pixel data its header implies is
// present; memory for the pixels grows with the rows decoded or is bounded by what the file's
// data can expand to.
Image ReadImage(const std::filesystem::path& path, const ImageReadOptions& options = {});

// Writes PNG at 8 or 16 bits (RGBA, straight alpha; values clamped to 0..1 and rounded) or
// OpenEXR at 32 bits (RGBA float, the values exactly as given). PNG keeps the colour profile
// where KeepsColourProfile says so. The file appears complete or not
// at all: it is written under a temporary name in the same folder and renamed on success, and a
// failure removes the temporary file and leaves any earlier file of that name untouched.
// `png_level` is the PNG compression level, 0 (fastest, largest) to 9 (slowest, smallest).
// `stop`, when given, is polled as PNG rows are encoded; once it is true the write ends with
// ImageError and nothing is written.
inline constexpr int kDefaultPngLevel = 4;  // as small as libpng's default (6) makes them, in less time
void WriteImage(const std::filesystem::path& path, const Image& image, int bits, int png_level = kDefaultPngLevel,
                const std::atomic<bool>* stop = nullptr);

// The checks and the encoding of WriteImage, without the write: the file's bytes.
std::vector<unsigned char> EncodeImage(const std::filesystem::path& path, const Image& image, int bits,
                                       int png_level = kDefaultPngLevel, const std::atomic<bool>* stop = nullptr);

}  // namespace mz
