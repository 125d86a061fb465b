// The input layer: placement of the picture in layer coordinates and its box downsampling.
#include "standalone/host/HostLayer.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "standalone/host/HostError.h"
#include "standalone/host/HostWorld.h"

namespace mz {
namespace {

// Floor and ceiling of a / b for b > 0, right for negative a too.
int FloorDiv(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
// Uses ceil(a / b) = -floor(-a / b): CeilDiv(5, 2) is -FloorDiv(-5, 2) = 3, and CeilDiv(-3, 2) is
// -1.
int CeilDiv(int a, int b) { return -FloorDiv(-a, b); }

// Straight RGBA float of a picture's pixel, from its floats or its world layout.
void PicturePixel(const Image& picture, int x, int y, float* rgba)
{
    if (picture.InWorldLayout()) {
        PixelToRgba(picture.WorldRow(y) + size_t(x) * size_t(PixelBytes(picture.world.depth)), picture.world.depth, rgba);
        return;
    }
    const float* p = picture.Pixel(x, y);
    std::copy(p, p + 4, rgba);
}

// Averages boxes of fx by fy picture pixels aligned to the layer's origin, not to the picture's
// corner. The bounds are set before the early returns, so a layer without a picture still has its
// size.
std::shared_ptr<LayerAtResolution> Downsample(const std::shared_ptr<const LayerInput>& input, int w, int h, int fx,
                                              int fy)
{
    // Shared by all layers, whose locks are separate, so the counter is atomic and each result
    // gets its own id.
    static std::atomic<std::uint64_t> made{0};
    auto out = std::make_shared<LayerAtResolution>();
    out->id = ++made;
    out->factor_x = fx;
    out->factor_y = fy;
    out->bounds = {0, 0, CeilDiv(w, fx), CeilDiv(h, fy)};
    if (!input) return out;
    const LayerInput& in = *input;
    const Image& src = in.Picture();
    if (src.width <= 0 || src.height <= 0) return out;
    // Rounded outwards to keep partly covered pixels: origin_x = -3, width 10 and fx = 2 give
    // columns -2 up to 4, six in all.
    const PF_LRect extent{FloorDiv(in.origin_x, fx), FloorDiv(in.origin_y, fy),
                          CeilDiv(in.origin_x + src.width, fx), CeilDiv(in.origin_y + src.height, fy)};
    out->extent = extent;
    if (fx == 1 && fy == 1) {
        // Shares ownership of the whole input while pointing at its picture, so the pixels stay
        // alive without a copy even after Set replaces the input.
        out->picture = std::shared_ptr<const Image>(input, &src);  // full resolution: the pixels as given
        return out;
    }
    auto picture = std::make_shared<Image>();
    Image& dst = *picture;
    dst.width = extent.right - extent.left;
    dst.height = extent.bottom - extent.top;
    dst.source_bits = src.source_bits;
    dst.source_float = src.source_float;
    // Zeros matter here: pixels skipped below for having no alpha stay transparent black.
    dst.rgba.assign(size_t(dst.width) * size_t(dst.height) * 4, 0.0f);
    const double area = double(fx) * double(fy);
    // A picture in a world's layout: the rows under each render row as floats first.
    std::vector<float> floats(src.InWorldLayout() ? size_t(src.width) * 4 * size_t(fy) : 0);
    for (int y = 0; y < dst.height; ++y) {
        // Picture rows covered by this render row.
        const int y0 = std::max((extent.top + y) * fy - in.origin_y, 0);
        const int y1 = std::min((extent.top + y + 1) * fy - in.origin_y, src.height);
        if (src.InWorldLayout())
            for (int sy = y0; sy < y1; ++sy)
                PixelsToRgba(src.WorldRow(sy), src.world.depth, src.width, floats.data() + size_t(sy - y0) * size_t(src.width) * 4);
        // The converted rows are stored from y0 on, so sy is taken relative to it; y0 is already
        // clamped to the picture.
        const auto pixel = [&](int sx, int sy) {
            return src.InWorldLayout() ? floats.data() + (size_t(sy - y0) * size_t(src.width) + size_t(sx)) * 4 : src.Pixel(sx, sy);
        };
        for (int x = 0; x < dst.width; ++x) {
            // Clamped to the picture: with origin_x = -3, fx = 2 and extent.left = -2, column 0
            // would cover -1 to 1 and keeps only picture column 0.
            const int x0 = std::max((extent.left + x) * fx - in.origin_x, 0);
            const int x1 = std::min((extent.left + x + 1) * fx - in.origin_x, src.width);
            double sum[4] = {0, 0, 0, 0};
            for (int sy = y0; sy < y1; ++sy)
                for (int sx = x0; sx < x1; ++sx) {
                    const float* p = pixel(sx, sy);
                    // Colours are weighted by alpha, so transparent pixels do not tint the
                    // average.
                    sum[0] += double(p[0]) * p[3];
                    sum[1] += double(p[1]) * p[3];
                    sum[2] += double(p[2]) * p[3];
                    sum[3] += p[3];
                }
            float* q = dst.Pixel(x, y);
            // Also avoids dividing by zero.
            if (sum[3] <= 0.0) continue;
            q[0] = float(sum[0] / sum[3]);
            q[1] = float(sum[1] / sum[3]);
            q[2] = float(sum[2] / sum[3]);
            // Divided by the full box, not by the pixels found, so edges fade: one opaque pixel in
            // a 2 by 1 box gives alpha 0.5 with its colour unchanged.
            q[3] = float(sum[3] / area);
        }
    }
    out->picture = std::move(picture);
    return out;
}

}  // namespace

void LayerAtResolution::Sample(int x, int y, float* rgba) const
{
    // Right and bottom are exclusive, and anything outside the extent reads as transparent black.
    if (x < extent.left || x >= extent.right || y < extent.top || y >= extent.bottom) {
        std::fill(rgba, rgba + 4, 0.0f);
        return;
    }
    PicturePixel(*picture, x - extent.left, y - extent.top, rgba);
}

// Checks the picture before taking the lock, so a rejected one leaves the current layer in place.
void HostLayer::Set(LayerInput input)
{
    const Image& p = input.Picture();
    // Either layout must hold exactly the data its size needs; a picture in world layout must also
    // leave its float array empty.
    const bool matches = p.InWorldLayout()
                             ? IsWorldDepth(p.world.depth) && p.world.depth != 32 && p.world.row_padding >= 0 && p.rgba.empty() &&
                                   p.world_bytes.size() == p.WorldPitch() * size_t(std::max(p.height, 0))
                             : p.rgba.size() == size_t(p.width) * size_t(p.height) * 4;
    if (p.width < 0 || p.height < 0 || !matches) throw HostError("layer picture: pixel data does not match its size");
    // A negative layer size means the picture's own size.
    if (input.width < 0) input.width = p.width;
    if (input.height < 0) input.height = p.height;
    std::lock_guard guard(lock_);
    width_ = input.width;
    height_ = input.height;
    input_ = std::make_shared<const LayerInput>(std::move(input));
    // The cache is matched by factors alone, so it must go when the input changes. Results already
    // handed out remain valid for their holders.
    cached_.reset();
}

// Keeps only the latest resolution, so alternating factors rebuild it each time. The build runs
// under the lock, and callers waiting for the same factors then share its result.
std::shared_ptr<const LayerAtResolution> HostLayer::At(int factor_x, int factor_y) const
{
    if (factor_x < 1 || factor_y < 1) throw HostError("downsampling factors start at 1");
    std::lock_guard guard(lock_);
    if (cached_ && cached_->factor_x == factor_x && cached_->factor_y == factor_y) return cached_;
    cached_ = Downsample(input_, width_, height_, factor_x, factor_y);
    return cached_;
}

PF_LRect HostLayer::Bounds(int factor_x, int factor_y) const
{
    if (factor_x < 1 || factor_y < 1) throw HostError("downsampling factors start at 1");
    std::lock_guard guard(lock_);
    // Same rounding as in Downsample, without building pixels: a width of 101 at factor 2 gives
    // 51.
    return {0, 0, CeilDiv(width_, factor_x), CeilDiv(height_, factor_y)};
}

}  // namespace mz
