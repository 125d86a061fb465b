// Pictures and worlds packed as a video encoder's pipe takes them, on the host's workers.
#pragma once

#include <atomic>
#include <cstdint>

#include "standalone/host/Picture.h"

namespace mz {

// `count` straight RGBA float pixels as pipe samples of `bits` (8 or 16), as PipeSample8 and
// PipeSample16 give them.
void PackFloatPixels(const float* rgba, int count, int bits, unsigned char* out);

// `count` pixels of a world of `depth` bits (the host's ARGB layouts) as pipe samples: the bytes
// PackFloatPixels gives for the same pixels converted to float first (PixelToRgba), in one pass.
void PackWorldPixels(const std::uint8_t* pixels, int depth, int count, int bits, unsigned char* out);

// The whole picture packed, on the host's workers; `storage`'s memory reused where it is large
// enough. Polls `stop` (when given) every kStopCheckRows rows; once it is true the result is
// empty.
PackedPicture PackPicture(const Image& image, int bits, PackedPicture storage = {},
                          const std::atomic<bool>* stop = nullptr);

}  // namespace mz
