// Pixel worlds the standalone host hands to the plug-in, at 8, 16 and 32 bits per channel.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "host/api/EffectApi.h"
#include "standalone/host/Picture.h"

namespace mz {

// How many rows the host converts between two looks at a stop request: a large frame stops
// within a fraction of a second, a small one is converted whole.
inline constexpr int kStopCheckRows = 64;

// Whether the host makes worlds of this depth (8, 16 or 32 bits per channel).
bool IsWorldDepth(int depth);

// Bytes of one pixel at a depth: 4, 8 or 16.
int PixelBytes(int depth);

// One world: pixels the host owns, described by the PF_EffectWorld it hands over. Rows are
// `row_padding` bytes longer than the pixels, as a real host's often are, so that an effect
// which assumes packed rows is caught. The pixel buffer is known to the World suite for as long
// as the world lives, whichever copy of its PF_EffectWorld the effect asks about. An empty size
// gives a world without pixels (data null). The bytes start undefined: the maker fills them
// (Fill) or stores every pixel and fills the padding (FillPadding) before anyone reads them.
class HostWorld {
public:
    // Bytes past the last row's padding, zeros, that may be read too in a world the host
    // allocates: ffmpeg's converters read a little past the end of a picture, which its own
    // frames allow for.
    static constexpr std::size_t kReadSlack = PackedPicture::kReadSlack;

    HostWorld(int width, int height, int depth, int origin_x, int origin_y, int row_padding = 0);
    // A world over a picture laid out as this world's depth and row padding hold pixels
    // (Image::world): its rows are the picture's, held for as long as the world lives, and never
    // written by the host. The picture's layout must match `depth` and `row_padding`.
    HostWorld(std::shared_ptr<const Image> picture, int origin_x, int origin_y);
    ~HostWorld();
    HostWorld(const HostWorld&) = delete;
    HostWorld& operator=(const HostWorld&) = delete;

    PF_EffectWorld* World() { return &world_; }
    const PF_EffectWorld& World() const { return world_; }
    int Depth() const { return depth_; }
    int Width() const { return world_.width; }
    int Height() const { return world_.height; }
    // Whether the world is of this size, depth and row padding.
    bool Is(int width, int height, int depth, int row_padding) const
    {
        return world_.width == width && world_.height == height && depth_ == depth && row_padding_ == row_padding;
    }
    // Whether the pixels are a picture's, not the world's own.
    bool OverPicture() const { return picture_ != nullptr; }

    // Every byte of the buffer, padding included (large worlds on several threads).
    void Fill(uint8_t byte);
    // The padding bytes of row y.
    void FillPadding(int y, uint8_t byte);
    // Whether the row padding still holds the byte it was filled with.
    bool PaddingHolds(uint8_t byte) const;

    // Straight RGBA float of one pixel, converted from or to the world's depth.
    void Store(int x, int y, const float* rgba);
    void Load(int x, int y, float* rgba) const;
    // The same for `count` pixels of row y from x on, as Store and Load convert them.
    void StoreRun(int x, int y, int count, const float* rgba);
    void LoadRun(int x, int y, int count, float* rgba) const;
    // `count` pixels of a world of `depth` bits into row y from x on: copied at this world's
    // depth, else converted through float as Load and Store do.
    void StoreWorldRun(int x, int y, int count, const uint8_t* pixels, int depth);
    // Transparent black in `count` pixels of row y from x on.
    void ClearRun(int x, int y, int count);
    // Where the world lies (its pixel (0, 0) in layer coordinates), for a world reused.
    void MoveOrigin(int origin_x, int origin_y)
    {
        world_.origin_x = origin_x;
        world_.origin_y = origin_y;
    }

    // The whole world as a straight RGBA float image. When `stop` is given it is polled every
    // kStopCheckRows rows; once it is true the conversion ends with an empty image. Large worlds
    // are converted on several threads.
    // `storage`'s memory is reused where it is large enough.
    Image ToImage(const std::atomic<bool>* stop = nullptr, Image storage = {}) const;
    // The same packed for a video encoder's pipe at `bits` (8 or 16), in one pass: the bytes
    // PackPicture gives for ToImage's picture.
    PackedPicture ToPacked(int bits, const std::atomic<bool>* stop = nullptr, PackedPicture storage = {}) const;
    // The bytes that may be read from the first row's first pixel on: the rows, and kReadSlack
    // more where the host allocated them.
    std::size_t ReadableBytes() const { return readable_; }

private:
    uint8_t* Row(int y) const { return data_ + size_t(y) * size_t(world_.rowbytes); }
    void Describe(int width, int height, int origin_x, int origin_y);
    void Register();

    PF_EffectWorld world_{};
    int depth_;
    int row_padding_;
    std::unique_ptr<uint8_t[]> bytes_;
    std::shared_ptr<const Image> picture_;  // whose rows the world is, when it is over one
    uint8_t* data_ = nullptr;               // the first row
    std::size_t readable_ = 0;

};

// Depth of the world whose pixels start at `data`, for as long as a HostWorld owns them; 0 for
// pixels the host did not make.
int DepthOfPixels(const void* data);

// Converts one pixel of a given depth to or from straight RGBA float. 8 and 16 bits clamp to
// 0..1 and round to nearest; 16 bits run from 0 to 32768.
void PixelToRgba(const uint8_t* pixel, int depth, float* rgba);
void RgbaToPixel(const float* rgba, int depth, uint8_t* pixel);
// `count` pixels of a world of `depth` bits as straight RGBA float, as PixelToRgba gives each.
void PixelsToRgba(const uint8_t* pixels, int depth, int count, float* rgba);

}  // namespace mz
