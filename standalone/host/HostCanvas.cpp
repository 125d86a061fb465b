// The standalone host's custom UI canvas: reading effect images, transforms, clipping, drawing.
#include "standalone/host/HostCanvas.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace mz {
namespace {

// Composites images onto a premultiplied float RGBA picture through a current transform and clip.
// ReadCanvasImage turns 8-bit pixels into the float form that DrawImage samples; Push, Pop,
// Transform and Clip change the state that DrawImage reads. The clip is kept in device pixels, so
// a later Transform does not move it. Pixels hands out the result and CanvasPixels::Over flattens
// it onto an opaque colour.
struct Bounds {
    double left, top, right, bottom;
};

// The device-space box around a rectangle's four corners mapped by the transform t.
template <class Transform>
Bounds MappedBounds(const Transform& t, double x0, double y0, double width, double height)
{
    // Starts inside out, so the first corner sets all four edges.
    Bounds b{INFINITY, INFINITY, -INFINITY, -INFINITY};
    for (const double x : {x0, x0 + width})
        for (const double y : {y0, y0 + height}) {
            const double dx = t.a * x + t.c * y + t.e, dy = t.b * x + t.d * y + t.f;
            b.left = std::min(b.left, dx), b.right = std::max(b.right, dx);
            b.top = std::min(b.top, dy), b.bottom = std::max(b.bottom, dy);
        }
    return b;
}

}  // namespace

bool ReadCanvasImage(int width, int height, int row_bytes, DRAWBOT_PixelLayout layout, const void* data,
                     CanvasImage& image)
{
    // Rows may be padded but not shorter than their pixels; the 64-bit product keeps width * 4
    // from overflowing.
    if (width <= 0 || height <= 0 || !data || int64_t(row_bytes) < int64_t(width) * 4) return false;
    if (int64_t(width) * height > kMaxPicturePixels) return false;
    // Byte positions of R, G, B and A in a pixel.
    int r, g, b, a;
    if (layout == kDRAWBOT_PixelLayout_32ARGB_Premul)
        a = 0, r = 1, g = 2, b = 3;
    else if (layout == kDRAWBOT_PixelLayout_32BGRA_Premul)
        b = 0, g = 1, r = 2, a = 3;
    else
        return false;
    // Written only after every check has passed, so a refused image leaves the caller's as it was.
    image.width = width;
    image.height = height;
    image.rgba.resize(size_t(width) * size_t(height) * 4);
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = bytes + size_t(y) * size_t(row_bytes);
        float* out = &image.rgba[size_t(y) * size_t(width) * 4];
        for (int x = 0; x < width; ++x, row += 4, out += 4) {
            out[0] = row[r] / 255.0f;
            out[1] = row[g] / 255.0f;
            out[2] = row[b] / 255.0f;
            out[3] = row[a] / 255.0f;
        }
    }
    return true;
}

Image CanvasPixels::Over(const float background[3]) const
{
    Image image = MakeImage(width, height);
    for (size_t i = 0; i < premultiplied.size(); i += 4) {
        const float a = premultiplied[i + 3];
        // The colour already carries its alpha, so only the background is weighted: 0.25 at alpha
        // 0.25 over 0.5 gives 0.25 + 0.75 * 0.5 = 0.625.
        for (int k = 0; k < 3; ++k) image.rgba[i + size_t(k)] = premultiplied[i + size_t(k)] + (1 - a) * background[k];
        image.rgba[i + 3] = 1.0f;
    }
    return image;
}

Canvas::Canvas(int logical_width, int logical_height, float scale)
    : width_(std::max(0, int(std::lround(logical_width * double(scale))))),
      height_(std::max(0, int(std::lround(logical_height * double(scale))))), scale_(scale)
{
    // Callers draw in logical units; the first transform takes them to device pixels.
    state_.transform = {scale, 0, 0, scale, 0, 0};
    state_.clip_left = state_.clip_top = 0;
    state_.clip_right = width_;
    state_.clip_bottom = height_;
    pixels_.assign(size_t(width_) * size_t(height_) * 4, 0.0f);
}

void Canvas::Push() { stack_.push_back(state_); }

// With nothing pushed, returns false and keeps the current state. Pixels already drawn are not
// part of the state and stay.
bool Canvas::Pop()
{
    if (stack_.empty()) return false;
    state_ = stack_.back();
    stack_.pop_back();
    return true;
}

void Canvas::Transform(const DRAWBOT_MatrixF32& m)
{
    const Affine& t = state_.transform;
    const double a = m.mat[0][0], b = m.mat[0][1], c = m.mat[1][0], d = m.mat[1][1], e = m.mat[2][0], f = m.mat[2][1];
    // m applies first, then the current transform: at scale 2, a move by 10 shifts by 20 device
    // pixels.
    state_.transform = {a * t.a + b * t.c,     a * t.b + b * t.d,     c * t.a + d * t.c,
                        c * t.b + d * t.d,     e * t.a + f * t.c + t.e, e * t.b + f * t.d + t.f};
}

void Canvas::Clip(const DRAWBOT_Rect32& r)
{
    const Affine& t = state_.transform;
    // A rotated rectangle clips to the upright box around it, not to its own edges.
    const auto [left, top, right, bottom] = MappedBounds(t, r.left, r.top, r.width, r.height);
    // Clamped first, since converting a double beyond int's range is undefined.
    auto edge = [](double v) { return int(std::clamp(std::round(v), -1e9, 1e9)); };
    // Clips only intersect, so just Pop can widen one. Right and bottom are exclusive; crossed
    // edges draw nothing.
    state_.clip_left = std::max(state_.clip_left, edge(left));
    state_.clip_top = std::max(state_.clip_top, edge(top));
    state_.clip_right = std::min(state_.clip_right, edge(right));
    state_.clip_bottom = std::min(state_.clip_bottom, edge(bottom));
}

void Canvas::DrawImage(const CanvasImage& image, DRAWBOT_PointF32 origin, float opacity)
{
    const Affine& t = state_.transform;
    const double det = t.a * t.d - t.b * t.c;
    // Written as a negation so that a NaN determinant is refused along with a transform that has
    // no inverse.
    if (!(std::fabs(det) > 1e-12) || image.width <= 0 || image.height <= 0) return;
    opacity = std::clamp(opacity, 0.0f, 1.0f);
    // Device pixels the image can reach: its corners mapped, within the clip.
    const auto [left, top, right, bottom] = MappedBounds(t, origin.x, origin.y, image.width, image.height);
    // The clip starts as the whole canvas and only shrinks, which keeps the indices into pixels_
    // in range.
    const int x0 = std::max(state_.clip_left, int(std::max(std::floor(left), -1e9)));
    const int y0 = std::max(state_.clip_top, int(std::max(std::floor(top), -1e9)));
    const int x1 = std::min(state_.clip_right, int(std::min(std::ceil(right), 1e9)));
    const int y1 = std::min(state_.clip_bottom, int(std::min(std::ceil(bottom), 1e9)));
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            // The device pixel's centre back in the image's pixels.
            const double dx = x + 0.5 - t.e, dy = y + 0.5 - t.f;
            // Inverse transform, then nearest pixel without blending: at scale 2 and origin 3,
            // device column 10 gives 10.5 / 2 - 3 = 2.25, image column 2.
            const double ux = (t.d * dx - t.c * dy) / det - origin.x;
            const double uy = (-t.b * dx + t.a * dy) / det - origin.y;
            // Tested before the cast, which would turn -0.4 into column 0.
            if (ux < 0 || uy < 0 || ux >= image.width || uy >= image.height) continue;
            const float* s = &image.rgba[(size_t(uy) * size_t(image.width) + size_t(ux)) * 4];
            float* p = &pixels_[(size_t(y) * size_t(width_) + size_t(x)) * 4];
            // Source-over on premultiplied values: opacity scales colour and alpha alike, and the
            // same formula updates the canvas's alpha.
            const float keep = 1 - s[3] * opacity;
            for (int k = 0; k < 4; ++k) p[k] = s[k] * opacity + keep * p[k];
        }
}

CanvasPixels Canvas::Pixels() const { return {width_, height_, scale_, pixels_}; }

}  // namespace mz
