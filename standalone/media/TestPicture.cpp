// Draws the built-in test picture procedurally: no fonts or files needed.
#include "standalone/media/TestPicture.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace mz {
namespace {

// Computes an RGBA float picture one pixel at a time, with no state kept between calls. Each pixel
// starts with its shaded quadrant colour, then the letter, arrow, rings, detail patch and border
// are tested in that order, so a later shape covers an earlier one. Alpha is worked out last, from
// the distance to the top-right corner, and leaves the colour unmultiplied. Shapes are tested at
// pixel centres, without antialiasing of their outlines.
struct Rgb {
    float r, g, b;
};

constexpr Rgb kWhite{0.97f, 0.97f, 0.97f};
constexpr Rgb kBlack{0.04f, 0.04f, 0.04f};

// Half-open, so rectangles sharing an edge never both claim a pixel.
bool Inside(double x, double y, double x0, double y0, double x1, double y1)
{
    return x >= x0 && x < x1 && y >= y0 && y < y1;
}

double SmoothStep(double edge0, double edge1, double t)
{
    const double u = std::clamp((t - edge0) / (edge1 - edge0), 0.0, 1.0);
    return u * u * (3.0 - 2.0 * u);
}

}  // namespace

Image MakeTestPicture(int width, int height)
{
    // The product is widened before multiplying, so it cannot overflow int.
    if (width < 1 || height < 1 || width > kMaxImageSide || height > kMaxImageSide ||
        (long long)width * height > kMaxImagePixels)
        throw std::invalid_argument("test picture size " + std::to_string(width) + " x " + std::to_string(height) +
                                    " is out of range (1 to " + std::to_string(kMaxImageSide) + " on a side)");
    Image image = MakeImage(width, height);
    image.source_bits = 32;
    image.source_float = true;

    const double w = width, h = height;
    const double s = std::min(w, h);
    const double border = std::max(1.0, std::round(s * 0.02));

    // "F" centred in the top-left quadrant.
    const double stroke = 0.07 * s;
    // Half the letter's box of 0.24 s by 0.36 s is taken off the quadrant's centre.
    const double fx = 0.25 * w - 0.12 * s, fy = 0.25 * h - 0.18 * s;
    // Arrow centred in the bottom-left quadrant.
    const double ax = 0.25 * w, ay = 0.75 * h;
    // Zone plate in the top-right quadrant: rings whose frequency reaches the pixel grid's limit
    // at the rim, so any filtering shows as softened or aliased rings.
    const double zx = 0.75 * w, zy = 0.27 * h, zr = 0.16 * s;
    // One-pixel detail in the bottom-right quadrant.
    const double px0 = 0.58 * w, px1 = 0.92 * w, py0 = 0.60 * h, py1 = 0.90 * h;
    const double third = (py1 - py0) / 3.0;
    // Transparent top-right corner.
    const double fade = 0.3 * s;

    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double cx = x + 0.5, cy = y + 0.5;
            const bool right = cx >= 0.5 * w, bottom = cy >= 0.5 * h;
            Rgb c = !bottom ? (!right ? Rgb{0.85f, 0.18f, 0.15f} : Rgb{0.15f, 0.65f, 0.25f})
                            : (!right ? Rgb{0.15f, 0.30f, 0.85f} : Rgb{0.95f, 0.75f, 0.10f});
            const float shade = float(0.45 + 0.55 * (cx / w));
            c = {c.r * shade, c.g * shade, c.b * shade};

            if (Inside(cx, cy, fx, fy, fx + stroke, fy + 0.36 * s) ||
                Inside(cx, cy, fx, fy, fx + 0.24 * s, fy + stroke) ||
                Inside(cx, cy, fx, fy + 0.15 * s, fx + 0.18 * s, fy + 0.15 * s + stroke))
                c = kWhite;

            // The head's half-height shrinks linearly from 0.11 s at head0 to nothing at the tip,
            // head1.
            const double head0 = ax + 0.04 * s, head1 = ax + 0.16 * s;
            if (Inside(cx, cy, ax - 0.16 * s, ay - 0.035 * s, head0, ay + 0.035 * s) ||
                (cx >= head0 && cx < head1 && std::fabs(cy - ay) < 0.11 * s * (head1 - cx) / (head1 - head0)))
                c = kBlack;

            const double dx = cx - zx, dy = cy - zy, r2 = dx * dx + dy * dy;
            if (r2 < zr * zr) {
                // The phase grows by pi * r / zr per pixel outwards, which reaches pi at the rim:
                // half a cycle per pixel.
                const float v = float(0.5 + 0.5 * std::cos(3.14159265358979 * r2 / (2.0 * zr)));
                c = {v, v, v};
            }

            if (Inside(cx, cy, px0, py0, px1, py1)) {
                const int lx = int(cx - px0), ly = int(cy - py0);
                bool on;
                if (cy < py0 + third) {
                    on = ((x + y) & 1) != 0;
                } else if (cy < py0 + 2 * third) {
                    // Vertical lines 1, 2, 3 and 4 pixels wide from left to right.
                    const int period = 1 + int(4.0 * lx / (px1 - px0));
                    // `period` is the width of one line. On a patch 217.6 pixels wide, lx = 54
                    // still gives 1 and lx = 55 gives 2; lx stays below the patch's width, so 5 is
                    // never reached.
                    on = ((lx / period) & 1) != 0;
                } else {
                    on = (ly & 1) != 0;
                }
                c = on ? kWhite : kBlack;
            }

            // `border` is a whole number and centres lie on halves, so both sides get equally many
            // pixels: 7 when s is 360.
            if (cx < border || cy < border || cx > w - border || cy > h - border) c = kWhite;

            // Distance from the corner in units of `fade`. With s = 360, fade is 108: fully
            // transparent within 27 pixels, opaque from 108 on.
            const double corner = std::hypot(w - cx, cy) / fade;
            float* p = image.Pixel(x, y);
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
            p[3] = float(SmoothStep(0.25, 1.0, corner));
        }
    }
    return image;
}

}  // namespace mz
