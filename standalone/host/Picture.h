// The in-memory picture the standalone host hands to the plug-in and gets back: straight-alpha
// RGBA floats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace mz {

// Largest picture the standalone host makes or accepts, in pixels.
inline constexpr std::int64_t kMaxPicturePixels = std::int64_t(1) << 28;

// An allocator whose resize and sized construction leave new samples undefined, as new[] does:
// a large picture is then first touched (page faults and the kernel's zeroing) by the workers
// that write its rows, not zero-filled on one thread just to be overwritten. Values given
// explicitly (assign, resize with a value, push_back) are stored as usual.
template <class T>
struct UndefinedInitAllocator : std::allocator<T> {
    using std::allocator<T>::allocator;
    template <class U>
    struct rebind {
        using other = UndefinedInitAllocator<U>;
    };
    template <class U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// A picture's samples. Every maker of a picture writes all of them (or fills them with a value).
using PictureSamples = std::vector<float, UndefinedInitAllocator<float>>;

// How the host's integer worlds lay out a layer's pixels: `depth` 8 (A, R, G, B bytes) or 16
// (A, R, G, B words of 0..32768), rows `row_padding` bytes longer than their pixels, the padding
// holding `padding_byte`. Depth 0: no such layout.
struct WorldLayout {
    int depth = 0;
    int row_padding = 0;
    std::uint8_t padding_byte = 0;
};

// Pixels are row-major from the top row, four floats per pixel in the order R, G, B, A, with
// straight (not premultiplied) colour. Integer sources map 0..max onto 0..1.
//
// A picture may instead hold its pixels as an integer world holds them (`world.depth` nonzero,
// `rgba` empty): each sample the level the host's float-to-world conversion gives for the float
// the picture would otherwise hold, so that a layer world of that depth is a copy of its rows.
struct Image {
    int width = 0;
    int height = 0;
    // Bits per channel of the samples the image was made from: 8, 16 (16-bit integers or half
    // floats) or 32, and whether they were floating point.
    int source_bits = 32;
    bool source_float = true;
    PictureSamples rgba;
    // The colour profile (ICC) embedded in the file the image was read from; empty when none.
    std::vector<unsigned char> icc_profile;
    // The world layout of `world_bytes`, rows `world.row_padding` bytes apart past their
    // pixels; depth 0 while the pixels are in `rgba`.
    WorldLayout world;
    std::vector<unsigned char, UndefinedInitAllocator<unsigned char>> world_bytes;

    bool InWorldLayout() const { return world.depth != 0; }
    // Bytes from one row of `world_bytes` to the next.
    std::size_t WorldPitch() const
    {
        return std::size_t(width) * (world.depth == 16 ? 8 : 4) + std::size_t(world.row_padding);
    }
    const unsigned char* WorldRow(int y) const { return world_bytes.data() + std::size_t(y) * WorldPitch(); }

    float* Pixel(int x, int y) { return rgba.data() + (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4; }
    const float* Pixel(int x, int y) const
    {
        return rgba.data() + (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4;
    }
};

// A picture as a video encoder's pipe takes it: rows of R, G, B, A samples without padding, 8 bits
// each, or 16 bits each in little-endian order.
struct PackedPicture {
    int width = 0;
    int height = 0;
    int bits = 8;
    std::vector<unsigned char> bytes;
    // Bytes allocated past the last row: ffmpeg's converters read a little past the end of a
    // picture, which its own frames allow for.
    static constexpr std::size_t kReadSlack = 64;
};

// One straight float sample as an integer level of 0 .. `top`: NaN and what lies below 0 go to 0,
// what lies above 1 to `top`, the rest to the nearest level, halves up (the rule of lround). The
// difference of the scaled value and its truncation is exact, so no sum is rounded on the way
// (0.49999997 + 0.5 is 1 as a float); written without branches, so that loops of it vectorise.
inline unsigned QuantizeSample(float v, float top)
{
    const float x = (v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f) * top;
    const int below = int(x);
    return unsigned(below + (x - float(below) >= 0.5f ? 1 : 0));
}

// A pipe's 8- and 16-bit samples.
inline unsigned char PipeSample8(float v) { return (unsigned char)QuantizeSample(v, 255.0f); }
inline unsigned PipeSample16(float v) { return QuantizeSample(v, 65535.0f); }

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
