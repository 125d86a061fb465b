// The sRGB transfer curve both ways, applied to whole pictures between file formats.
#include "standalone/media/ColourEncoding.h"

#include <algorithm>
#include <cmath>

#include "platform/Processors.h"
#include "standalone/media/Parallel.h"

namespace mz {
namespace {

// Picks the encoding a file format implies and rewrites a picture's colour samples in place from
// one to the other. ConvertEncoding chooses one of the two curves once, then runs it over the rows
// in parallel. The curves' linear pieces also take negative samples, which pow could not.
float Encode(float v) { return v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f; }
float Decode(float v) { return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f); }

}  // namespace

ColourEncoding EncodingOf(ImageFormat format, int bits)
{
    if (format == ImageFormat::Exr) return ColourEncoding::SceneLinear;
    if (format == ImageFormat::Tiff && bits == 32) return ColourEncoding::SceneLinear;
    return ColourEncoding::Display;
}

const char* EncodingName(ColourEncoding encoding)
{
    return encoding == ColourEncoding::SceneLinear ? "scene-linear" : "display-encoded (sRGB)";
}

void ConvertEncoding(Image& image, ColourEncoding from, ColourEncoding to)
{
    if (from == to) return;
    // As the encodings differ here and there are only two, the target alone decides the curve:
    // linear 0.5 becomes about 0.735 for Display.
    float (*curve)(float) = to == ColourEncoding::Display ? Encode : Decode;
    codec::RunParallel(image.height, std::max(1, ActiveProcessorCount()), [&](int y) {
        float* p = image.Pixel(0, y);
        for (int x = 0; x < image.width; ++x, p += 4)
            for (int c = 0; c < 3; ++c) p[c] = curve(p[c]);
    });
}

}  // namespace mz
