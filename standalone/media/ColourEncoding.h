// How a file's numbers stand for light: scene-linear (OpenEXR, float TIFF) or display-encoded
// with the sRGB curve (PNG, JPEG, 8 and 16-bit TIFF, video), and the conversion between them.
#pragma once

#include "standalone/host/Picture.h"
#include "standalone/media/ImageFile.h"

namespace mz {

enum class ColourEncoding { Display, SceneLinear };

// What compositing applications take a file of the format and depth to hold.
ColourEncoding EncodingOf(ImageFormat format, int bits);

// "display-encoded (sRGB)" or "scene-linear".
const char* EncodingName(ColourEncoding encoding);

// The colour channels through the sRGB curve or its inverse; alpha as it is. Values beyond 0
// to 1 follow the curve's formula (a linear 2.0 is above 1 encoded too); NaN stays NaN.
void ConvertEncoding(Image& image, ColourEncoding from, ColourEncoding to);

}  // namespace mz
