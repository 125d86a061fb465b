// A rendered picture as the bare 8-bit samples the page puts into its canvas.
#pragma once

#include <string>

#include "standalone/host/Picture.h"

namespace mz {

// The image's straight RGBA as 8-bit samples, row by row from the top, rounded to the nearest
// value as the 8-bit PNG writer rounds them; values outside 0..1 are clamped and NaN is 0.
std::string PackRgba8(const Image& image);

}  // namespace mz
