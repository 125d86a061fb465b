// The EXIF orientation of a photo and turning its pixels upright.
#pragma once

#include <cstddef>

#include "standalone/host/Picture.h"

namespace mz {

// The orientation tag (1 to 8) of an EXIF block as a JPEG's APP1 marker holds it ("Exif\0\0"
// and the TIFF structure); 1, upright as stored, when the block has none or is damaged.
int ExifOrientation(const unsigned char* data, std::size_t size);

// The picture as it is meant to be seen, from its pixels as stored and the orientation tag:
// 2 mirrored, 3 turned 180 degrees, 4 flipped, 5 transposed, 6 turned 90 degrees clockwise,
// 7 transversed, 8 turned 90 degrees anticlockwise. 1 and unknown values leave it as it is.
Image Upright(Image stored, int orientation);

}  // namespace mz
