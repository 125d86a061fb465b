// The effect's input layer as the standalone host holds it, at any render resolution.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "host/api/EffectApi.h"
#include "standalone/host/Picture.h"

namespace mz {

// The picture under the effect: a straight RGBA float image, or one laid out as the layer worlds
// hold pixels (Image::world), placed in full-resolution layer coordinates. The layer is `width` x `height`; the picture may cover more than that, as when
// an earlier effect on the layer enlarged it (its pixel (0, 0) then sits at a negative origin).
struct LayerInput {
    Image picture;
    // When set, the picture's pixels, shared instead of copied (`picture` is then not used).
    std::shared_ptr<const Image> shared_picture{};
    int width = -1;  // layer size at full resolution; negative: the picture's size
    int height = -1;
    int origin_x = 0;  // layer coordinates of the picture's pixel (0, 0)
    int origin_y = 0;

    const Image& Picture() const { return shared_picture ? *shared_picture : picture; }
};

// The layer at one render resolution: 1/`factor_x` horizontally, 1/`factor_y` vertically.
struct LayerAtResolution {
    // Different for every layer made: the same id is the same pixels.
    std::uint64_t id = 0;
    int factor_x = 1;
    int factor_y = 1;
    PF_LRect bounds;  // the layer itself, (0, 0, ceil(w / fx), ceil(h / fy))
    PF_LRect extent;  // where the picture has pixels; empty when there is no picture
    std::shared_ptr<const Image> picture;  // the pixels of `extent`; at full resolution the input's own

    // Straight RGBA at a point in layer render coordinates; transparent outside the extent.
    void Sample(int x, int y, float* rgba) const;
};

class HostLayer {
public:
    // Throws HostError for a negative size or an image whose pixel count does not match.
    void Set(LayerInput input);

    int Width() const { return width_; }    // full resolution
    int Height() const { return height_; }
    // The layer at a resolution, (0, 0, ceil(w / fx), ceil(h / fy)).
    PF_LRect Bounds(int factor_x, int factor_y) const;

    // The layer scaled down by whole factors, each render pixel the average of the full-
    // resolution pixels it covers (in premultiplied colour, so that transparent pixels add no
    // colour); the last one is kept. Safe from several threads.
    std::shared_ptr<const LayerAtResolution> At(int factor_x, int factor_y) const;

private:
    int width_ = 0;
    int height_ = 0;
    std::shared_ptr<const LayerInput> input_;
    mutable std::mutex lock_;
    mutable std::shared_ptr<const LayerAtResolution> cached_;
};

}  // namespace mz
