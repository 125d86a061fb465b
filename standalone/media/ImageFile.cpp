// Image file reading and writing: format choice by extension, signature checks, error messages.
#include "standalone/media/ImageFile.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <new>
#include <string_view>
#include <system_error>

#include "standalone/media/AtomicFile.h"
#include "standalone/media/ImageCodecs.h"

namespace mz {
namespace fs = std::filesystem;
namespace {

struct Signature {
    ImageFormat format;
    // Views a string literal, so nothing is owned or freed. The table gives each length
    // explicitly, so a prefix is exactly that many raw bytes.
    std::string_view bytes;
};

// The first bytes every file of the format starts with.
constexpr std::array<Signature, 3> kSignatures = {{
    {ImageFormat::Png, std::string_view("\x89PNG\r\n\x1a\n", 8)},
    {ImageFormat::Jpeg, std::string_view("\xff\xd8\xff", 3)},
    {ImageFormat::Exr, std::string_view("\x76\x2f\x31\x01", 4)},
}};

// Gives an empty view for a format with no table entry, which is the case for TIFF. ReadImage
// turns TIFF away before it asks, so the signature it compares against has bytes in it.
std::string_view SignatureOf(ImageFormat format)
{
    for (const Signature& s : kSignatures)
        if (s.format == format) return s.bytes;
    return {};
}

bool StartsWith(const codec::Bytes& bytes, std::string_view prefix)
{
    // The size test must come first: it stops memcmp from reading past the end of a file shorter
    // than the prefix.
    return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

// Looks at content alone and ignores the file name. The three signatures differ in their first
// byte, so at most one can match and the table order does not matter. TIFF data gives nullopt.
std::optional<ImageFormat> SniffFormat(const codec::Bytes& bytes)
{
    for (const Signature& s : kSignatures)
        if (StartsWith(bytes, s.bytes)) return s.format;
    return std::nullopt;
}

codec::Bytes ReadFileBytes(const fs::path& path)
{
    const std::string name = PathText(path);
    std::error_code ec;
    // The error_code overload does not throw, so a missing path reaches the checks below and gets
    // a message that names the file.
    const fs::file_status status = fs::status(path, ec);
    if (!fs::exists(status)) throw ImageError(name + ": no such file");
    if (fs::is_directory(status)) throw ImageError(name + ": is a folder, not an image file");
    // Cleared so that a value left by an earlier call is not reported as the reason this open
    // failed. If the open leaves errno at 0, the message omits the bracketed reason.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const int err = errno;
        throw ImageError(name + ": cannot open for reading" +
                         (err ? " (" + std::error_code(err, std::generic_category()).message() + ")" : ""));
    }
    codec::Bytes bytes;
    // The size is only a hint for reserving memory. The loop reads until the stream ends, so a
    // file that changes length, or a path that is not a regular file, does not depend on it.
    const std::uintmax_t expected = fs::is_regular_file(status) ? fs::file_size(path, ec) : 0;
    if (!ec && expected > 0) bytes.reserve(std::size_t(expected));
    char chunk[1 << 16];
    // A short final read sets the fail state but still delivers bytes, which is why gcount is
    // checked too. A 100000-byte file gives 65536 bytes, then 34464 with end of file set; without
    // the gcount test that tail would be lost.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        bytes.insert(bytes.end(), chunk, chunk + in.gcount());
        if (in.eof()) break;
    }
    if (in.bad()) throw ImageError(name + ": reading failed");
    return bytes;
}

// "a PNG", "a JPEG", "an OpenEXR".
std::string WithArticle(ImageFormat format)
{
    return std::string(format == ImageFormat::Exr ? "an " : "a ") + FormatName(format);
}

// Shared by the messages of reading and writing.
const char* Extensions(ImageFormat format)
{
    switch (format) {
    case ImageFormat::Png: return ".png";
    case ImageFormat::Jpeg: return ".jpg or .jpeg";
    case ImageFormat::Exr: return ".exr";
    case ImageFormat::Tiff: return ".tif or .tiff";
    }
    return "";
}

}  // namespace

// Takes the dimensions as signed 64-bit values and throws unless both are at least 1, neither
// exceeds kMaxImageSide, and the product is within max_pixels. The limits are inclusive.
void codec::CheckImageSize(long long width, long long height, std::int64_t max_pixels)
{
    if (width < 1 || height < 1)
        throw CodecError("the header gives an empty size (" + std::to_string(width) + " x " + std::to_string(height) + ")");
    if (width > kMaxImageSide || height > kMaxImageSide)
        throw CodecError("the image is too large (" + std::to_string(width) + " x " + std::to_string(height) +
                             " pixels; at most " + std::to_string(kMaxImageSide) + " on a side)",
                         true);
    // Multiplied only after both sides are known to be positive and bounded. With a limit of
    // 12000000, 4000 x 3000 passes; with 11999999 it throws, and the error carries the three
    // numbers that ReadImage puts in its message.
    if (width * height > max_pixels) throw SizeLimitError(width, height, max_pixels);
}

// Decides by the last extension alone and never touches the disk, so it serves paths still to be
// written as well. "Photo.JPG" gives Jpeg; "shot.png.bak" and a name without an extension give
// nullopt.
std::optional<ImageFormat> FormatForPath(const fs::path& path)
{
    std::string ext = PathText(path.extension());
    // Lowers ASCII letters only, independent of the locale, and leaves other bytes as they are.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    if (ext == ".png") return ImageFormat::Png;
    if (ext == ".jpg" || ext == ".jpeg") return ImageFormat::Jpeg;
    if (ext == ".exr") return ImageFormat::Exr;
    if (ext == ".tif" || ext == ".tiff") return ImageFormat::Tiff;
    return std::nullopt;
}

const char* FormatName(ImageFormat format)
{
    switch (format) {
    case ImageFormat::Png: return "PNG";
    case ImageFormat::Jpeg: return "JPEG";
    case ImageFormat::Exr: return "OpenEXR";
    case ImageFormat::Tiff: return "TIFF";
    }
    // Reached only by a value outside the enumerators listed above.
    return "?";
}

// The bit depths accepted for each format; CheckWritable enforces this table before any encoder
// runs. It must stay in step with BitsFor, whose results all have to pass here.
bool CanWrite(ImageFormat format, int bits)
{
    switch (format) {
    case ImageFormat::Png: return bits == 8 || bits == 16;
    case ImageFormat::Exr: return bits == 16 || bits == 32;
    case ImageFormat::Jpeg: return bits == 8;
    case ImageFormat::Tiff: return bits == 8 || bits == 16 || bits == 32;
    }
    return false;
}

// Maps a source depth to one the format can store. A depth of 32 becomes 16 for PNG and 8 for
// JPEG; a depth of 10 becomes 16 for PNG and 32 for TIFF. EXR gets 32 whatever the depth, although
// CanWrite also accepts 16 there.
int BitsFor(ImageFormat format, int depth)
{
    switch (format) {
    case ImageFormat::Png: return depth == 8 ? 8 : 16;
    case ImageFormat::Jpeg: return 8;
    case ImageFormat::Exr: return 32;
    case ImageFormat::Tiff: return depth == 8 || depth == 16 ? depth : 32;
    }
    return depth;
}

// Matches the exact lower-case spelling: "zip" is found, while "ZIP" and an empty name give
// nullopt.
std::optional<ExrCompression> ExrCompressionNamed(const std::string& name)
{
    static const std::pair<const char*, ExrCompression> kNames[] = {
        {"none", ExrCompression::None}, {"rle", ExrCompression::Rle},     {"zips", ExrCompression::Zips},
        {"zip", ExrCompression::Zip},   {"piz", ExrCompression::Piz},     {"pxr24", ExrCompression::Pxr24},
        {"b44", ExrCompression::B44},   {"b44a", ExrCompression::B44a},   {"dwaa", ExrCompression::Dwaa},
        {"dwab", ExrCompression::Dwab}};
    for (const auto& [n, c] : kNames)
        if (name == n) return c;
    return std::nullopt;
}

bool KeepsColourProfile(ImageFormat format, const Image& image)
{
    switch (format) {
    // For PNG a profile being present does not settle it; the codec judges the profile itself.
    case ImageFormat::Png: return codec::PngTakesProfile(image.icc_profile);
    case ImageFormat::Jpeg:
    case ImageFormat::Tiff: return !image.icc_profile.empty();
    case ImageFormat::Exr: return false;
    }
    return false;
}

// Works from cheap checks to costly ones: extension, file bytes, signature, then decoding. The
// decoder is chosen by extension, but only once the content has been shown to agree with it.
Image ReadImage(const fs::path& path, const ImageReadOptions& options)
{
    const std::string name = PathText(path);
    const std::optional<ImageFormat> format = FormatForPath(path);
    if (!format) throw ImageError(name + ": expected a PNG, JPEG or OpenEXR file (.png, .jpg, .jpeg or .exr)");
    if (*format == ImageFormat::Tiff)
        throw ImageError(name + ": TIFF files are written, not read; expected a PNG, JPEG or OpenEXR file");
    const char* kind = FormatName(*format);

    const codec::Bytes bytes = ReadFileBytes(path);
    const std::optional<ImageFormat> actual = SniffFormat(bytes);
    if (!actual) {
        const std::string_view signature = SignatureOf(*format);
        // Tested before the prefix comparison, since comparing zero bytes counts as equal and an
        // empty file would be called truncated.
        if (bytes.empty()) throw ImageError(name + ": not " + WithArticle(*format) + " file (it is empty)");
        // A file shorter than the signature that agrees with it as far as it goes was cut off.
        // Three bytes 89 50 4E in a .png count as truncated; three other bytes count as not a PNG.
        if (bytes.size() < signature.size() &&
            std::memcmp(bytes.data(), signature.data(), bytes.size()) == 0)
            throw ImageError(name + ": corrupt " + kind + ": the file ends early (truncated)");
        throw ImageError(name + ": not " + WithArticle(*format) + " file (it does not start with the " + kind +
                         " signature)");
    }
    // Valid data under the wrong extension is refused rather than decoded. JPEG bytes in "a.png"
    // produce advice to rename the file to .jpg or .jpeg.
    if (*actual != *format)
        throw ImageError(name + ": named as " + WithArticle(*format) + " file but holds " + FormatName(*actual) +
                         " data; rename it to " + Extensions(*actual));
    try {
        switch (*format) {
        case ImageFormat::Png: return codec::DecodePng(bytes.data(), bytes.size(), options.max_pixels);
        case ImageFormat::Jpeg: return codec::DecodeJpeg(bytes.data(), bytes.size(), options.max_pixels);
        case ImageFormat::Exr: return codec::DecodeExr(bytes.data(), bytes.size(), options.max_pixels);
        case ImageFormat::Tiff: break;  // refused above
        }
    } catch (const codec::SizeLimitError& e) {
        throw ImageTooLarge(name + ": " + kind + " image declares " + std::to_string(e.width) + " x " +
                                std::to_string(e.height) + ", above the limit of " + std::to_string(e.limit) +
                                " pixels",
                            e.width, e.height, e.limit);
    } catch (const codec::CodecError& e) {
        throw ImageError(name + (e.unsupported ? ": unsupported " : ": corrupt ") + kind + ": " + e.what());
    } catch (const std::bad_alloc&) {
        throw ImageError(name + ": not enough memory to read this " + kind + " image");
    }
    throw ImageError(name + ": unknown format");
}

// Shorthand for callers that set only the PNG level; the other options keep their defaults.
std::vector<unsigned char> EncodeImage(const fs::path& path, const Image& image, int bits, int png_level,
                                       const std::atomic<bool>* stop)
{
    ImageWriteOptions options;
    options.png_level = png_level;
    return EncodeImage(path, image, bits, options, stop);
}

namespace {

// The checks EncodeImage makes before encoding; the format.
ImageFormat CheckWritable(const fs::path& path, int width, int height, bool samples_match, int bits)
{
    const std::string name = PathText(path);
    const std::optional<ImageFormat> format = FormatForPath(path);
    if (!format) throw ImageError(name + ": cannot write: expected a .png, .jpg, .tif or .exr file name");
    if (!CanWrite(*format, bits)) {
        const char* takes = *format == ImageFormat::Png    ? "PNG output takes 8 or 16 bits per channel, not "
                            : *format == ImageFormat::Jpeg ? "JPEG output takes 8 bits per channel, not "
                            : *format == ImageFormat::Tiff ? "TIFF output takes 8, 16 or 32 (float) bits per channel, not "
                                                           : "OpenEXR output is 16-bit half or 32-bit float, not ";
        throw ImageError(name + ": cannot write: " + takes + std::to_string(bits) + (bits == 1 ? " bit" : " bits"));
    }
    if (width < 1 || height < 1 || !samples_match)
        throw ImageError(name + ": cannot write: the image is empty or its pixels do not match its size");
    return *format;
}

// Runs an encoder, its failures as ImageError naming the file.
template <class Encode>
std::vector<unsigned char> Encoding(const fs::path& path, ImageFormat format, const std::atomic<bool>* stop,
                                    Encode&& encode)
{
    const std::string name = PathText(path);
    try {
        return encode();
    } catch (const codec::CodecError& e) {
        // A stopped encoder also ends in a CodecError, so the flag is what tells an interruption
        // from a real failure. A null stop means the call cannot be interrupted.
        if (stop && *stop) throw ImageError(name + ": not written: interrupted");
        throw ImageError(name + ": cannot write: " + FormatName(format) + " encoding failed: " + e.what());
    } catch (const std::bad_alloc&) {
        throw ImageError(name + ": cannot write: not enough memory to encode the image");
    }
}

}  // namespace

std::vector<unsigned char> EncodeImage(const fs::path& path, const Image& image, int bits,
                                       const ImageWriteOptions& options, const std::atomic<bool>* stop)
{
    const ImageFormat format =
        CheckWritable(path, image.width, image.height,
                      image.rgba.size() == std::size_t(image.width) * std::size_t(image.height) * 4, bits);
    return Encoding(path, format, stop, [&]() -> std::vector<unsigned char> {
        switch (format) {
        // Only the PNG encoder receives stop; the other formats run to completion once started.
        case ImageFormat::Png: return codec::EncodePng(image, bits, options.png_level, stop);
        case ImageFormat::Jpeg: return codec::EncodeJpeg(image, options.jpeg_quality);
        case ImageFormat::Exr: return codec::EncodeExr(image, bits, options.exr_compression);
        case ImageFormat::Tiff: return codec::EncodeTiff(image, bits);
        }
        throw ImageError(PathText(path) + ": cannot write: unknown format");
    });
}

bool CanEncodeRows(ImageFormat format, int bits) { return format == ImageFormat::Exr && CanWrite(format, bits); }

std::vector<unsigned char> EncodeImage(const fs::path& path, const FloatRows& rows, int bits,
                                       const ImageWriteOptions& options, std::vector<unsigned char> storage)
{
    const ImageFormat format =
        CheckWritable(path, rows.width, rows.height, rows.red && rows.green && rows.blue && rows.alpha, bits);
    if (!CanEncodeRows(format, bits))
        throw ImageError(PathText(path) + ": cannot write: " + FormatName(format) + " is encoded from pictures only");
    return Encoding(path, format, nullptr,
                    [&] { return codec::EncodeExr(rows, bits, options.exr_compression, std::move(storage)); });
}

void WriteImage(const fs::path& path, const Image& image, int bits, int png_level, const std::atomic<bool>* stop)
{
    // Encoding finishes in memory before the destination is touched, so a failed or interrupted
    // encode leaves an existing file as it was.
    const codec::Bytes bytes = EncodeImage(path, image, bits, png_level, stop);
    try {
        WriteFileAtomically(path, bytes.data(), bytes.size());
    } catch (const FileError& e) {
        // Rethrown as ImageError so that callers handle one type for encoding and file failures
        // alike.
        throw ImageError(e.what());
    }
}

}  // namespace mz
