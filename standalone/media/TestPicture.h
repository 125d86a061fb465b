// The built-in test picture: a drawn RGBA image whose every mirrored or turned copy looks different.
#pragma once

#include "standalone/media/ImageFile.h"

namespace mz {

inline constexpr int kTestPictureWidth = 640;
inline constexpr int kTestPictureHeight = 360;

// Four differently coloured quadrants brightening from left to right, a white border, an "F"
// (top left) and an arrow pointing right (bottom left) made of rectangles, a zone plate (top
// right) and a patch of one-pixel checks and lines (bottom right) that show filtering, and a top
// right corner that fades to transparent. Shapes scale with the smaller side, so they keep their
// proportions at any size. Throws std::invalid_argument for a side below 1 or beyond what
// ReadImage accepts.
Image MakeTestPicture(int width = kTestPictureWidth, int height = kTestPictureHeight);

}  // namespace mz
