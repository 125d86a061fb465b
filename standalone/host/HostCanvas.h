// The standalone host's drawing surface for custom UI: device pixels, premultiplied colour, and
// the transform and clip stack the drawing suites work with.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/api/EffectApi.h"
#include "standalone/host/Picture.h"

namespace mz {

// An image made by the supplier from an effect's buffer: premultiplied R, G, B, A floats.
struct CanvasImage {
    int width = 0;
    int height = 0;
    std::vector<float> rgba;
};

// Reads `height` rows of `width` premultiplied 32-bit pixels, `row_bytes` apart, in layout
// kDRAWBOT_PixelLayout_32ARGB_Premul (bytes A, R, G, B) or _32BGRA_Premul (B, G, R, A). False for
// another layout, a size that is not positive, too short a row or no data.
bool ReadCanvasImage(int width, int height, int row_bytes, DRAWBOT_PixelLayout layout, const void* data,
                     CanvasImage& image);

// What a canvas holds once drawing is done.
struct CanvasPixels {
    int width = 0;  // device pixels
    int height = 0;
    float scale = 1;                 // device pixels per logical pixel
    std::vector<float> premultiplied;  // R, G, B, A per pixel, rows from the top

    // The pixels laid over an opaque colour (R, G, B in 0..1): an opaque straight-alpha image.
    Image Over(const float background[3]) const;
};

// A surface of logical_width x logical_height logical pixels shown at `scale` device pixels each.
// Points are mapped to device pixels by the current transform, which starts as the screen scale;
// drawing is cut to the current clip, which starts as the whole surface. Push and Pop save and
// restore both.
class Canvas {
public:
    Canvas(int logical_width, int logical_height, float scale);

    int Width() const { return width_; }
    int Height() const { return height_; }
    float Scale() const { return scale_; }
    int StackDepth() const { return int(stack_.size()); }

    void Push();
    // False when nothing is left to pop.
    bool Pop();
    // Applies `m` before the current transform (row vectors: a point p goes to p * m * current).
    void Transform(const DRAWBOT_MatrixF32& m);
    // Narrows the clip to the rectangle, given in current coordinates.
    void Clip(const DRAWBOT_Rect32& r);
    // Lays the image over the canvas with its top left corner at `origin` (current coordinates)
    // and its pixels mapped by the current transform; each device pixel takes the image pixel
    // under its centre. Nothing is drawn through a transform that cannot be inverted.
    void DrawImage(const CanvasImage& image, DRAWBOT_PointF32 origin, float opacity);

    CanvasPixels Pixels() const;

private:
    // x' = a x + c y + e, y' = b x + d y + f.
    struct Affine {
        double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
    };
    struct State {
        Affine transform;
        int clip_left, clip_top, clip_right, clip_bottom;  // device pixels, right and bottom exclusive
    };

    int width_;
    int height_;
    float scale_;
    State state_;
    std::vector<State> stack_;
    std::vector<float> pixels_;
};

// One custom UI event's drawing: the canvas the effect's references lead to and the images made
// for it, owned here until released.
struct DrawingSession {
    DrawingSession(int logical_width, int logical_height, float scale, bool bgra)
        : canvas(logical_width, logical_height, scale), prefers_bgra(bgra) {}

    Canvas canvas;
    bool prefers_bgra;
    std::map<const void*, std::unique_ptr<CanvasImage>> images;
    int images_made = 0;
    int images_drawn = 0;
    DRAWBOT_PixelLayout last_layout = -1;
    std::vector<std::string> problems;  // misuse noticed by the suites
};

}  // namespace mz
