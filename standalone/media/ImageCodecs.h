// Encoders and decoders of each file format, working on bytes in memory (used by Image.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "standalone/media/ImageFile.h"

namespace mz::codec {

// The bytes are not a valid file of the format (`unsupported` false) or use a feature this
// reader does not handle (`unsupported` true). The message is the reason alone, without the path.
class CodecError : public std::runtime_error {
public:
    CodecError(const std::string& reason, bool unsupported = false)
        : std::runtime_error(reason), unsupported(unsupported)
    {
    }
    bool unsupported;
};

// The declared size is above the limit of pixels the caller set.
class SizeLimitError : public CodecError {
public:
    SizeLimitError(long long width, long long height, std::int64_t limit)
        : CodecError("the image is too large", true), width(width), height(height), limit(limit)
    {
    }
    long long width;
    long long height;
    std::int64_t limit;
};

using Bytes = std::vector<unsigned char>;

// Throws CodecError when the declared size is empty or wider or taller than kMaxImageSide, and
// SizeLimitError when it has more than `max_pixels` pixels.
void CheckImageSize(long long width, long long height, std::int64_t max_pixels);

// The decoders check the declared size before they reserve memory for the pixels.
Image DecodePng(const unsigned char* data, std::size_t size, std::int64_t max_pixels = kMaxImagePixels);
// `level`: zlib's compression level, 0 (none) to 9 (smallest). `stop`, when given, is polled
// between rows; once it is true the encoding ends with CodecError "interrupted".
Bytes EncodePng(const Image& image, int bits, int level = kDefaultPngLevel, const std::atomic<bool>* stop = nullptr);
// Whether EncodePng keeps this colour profile: libpng takes only well-formed RGB profiles.
bool PngTakesProfile(const Bytes& profile);

Image DecodeJpeg(const unsigned char* data, std::size_t size, std::int64_t max_pixels = kMaxImagePixels);

// `quality` 1 to 100; transparency over black.
Bytes EncodeJpeg(const Image& image, int quality);

Image DecodeExr(const unsigned char* data, std::size_t size, std::int64_t max_pixels = kMaxImagePixels);
// `bits` 16 (half) or 32 (float).
Bytes EncodeExr(const Image& image, int bits = 32, ExrCompression compression = ExrCompression::Zip);
// The same from samples where they lie: the same bytes as for a picture of those samples. The
// file is built in `storage`'s memory where it is large enough.
Bytes EncodeExr(const FloatRows& rows, int bits, ExrCompression compression, Bytes storage = {});

// `bits` 8, 16 or 32 (float); RGBA with unassociated alpha, deflated, with the colour profile.
Bytes EncodeTiff(const Image& image, int bits);

}  // namespace mz::codec
