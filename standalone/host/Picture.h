// The in-memory picture the standalone host hands to the plug-in and gets back: straight-alpha
// RGBA floats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mz {

// Largest picture the standalone host makes or accepts, in pixels.
inline constexpr std::int64_t kMaxPicturePixels = std::int64_t(1) << 28;

// Pixels are row-major from the top row, four floats per pixel in the order R, G, B, A, with
// straight (not premultiplied) colour. Integer sources map 0..max onto 0..1.
struct Image {
    int width = 0;
    int height = 0;
    // Bits per channel of the samples the image was made from: 8, 16 (16-bit integers or half
    // floats) or 32, and whether they were floating point.
    int source_bits = 32;
    bool source_float = true;
    std::vector<float> rgba;
    // The colour profile (ICC) embedded in the file the image was read from; empty when none.
    std::vector<unsigned char> icc_profile;

    float* Pixel(int x, int y) { return rgba.data() + (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4; }
    const float* Pixel(int x, int y) const
    {
        return rgba.data() + (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4;
    }
};

// A transparent black image of the given size (negative sizes count as 0).
inline Image MakeImage(int width, int height)
{
    Image image;
    image.width = width > 0 ? width : 0;
    image.height = height > 0 ? height : 0;
    image.rgba.assign(std::size_t(image.width) * std::size_t(image.height) * 4, 0.0f);
    return image;
}

}  // namespace mz
