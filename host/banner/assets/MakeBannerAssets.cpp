// Build-time generator of the banner's artwork: the three coverage masks rasterised from a font
// with FreeType, and the logo drawn as antialiased vector shapes, at 1x and 2x.
//
// make_banner_assets OUT_DIR BOLD_FONT REGULAR_FONT DOMAIN
// writes OUT_DIR/banner_{text,dimmed,link}_{1,2}.bin (one byte per pixel, rows back to back) and
// OUT_DIR/banner_logo_{1,2}.bin (R, G, B, A bytes, straight alpha).
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/PluginInfo.h"
#include "host/banner/BannerLayout.h"

namespace {

using mz::BannerBox;
using mz::BannerMask;

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One byte of coverage per pixel.
struct Mask {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;

    Mask(int w, int h) : width(w), height(h), pixels(size_t(w) * size_t(h), 0) {}
    // Coverage is added like paint: two shapes over one pixel cover it more, never past full.
    void Add(int x, int y, int value) {
        if (x < 0 || y < 0 || x >= width || y >= height || value <= 0) return;
        uint8_t& p = pixels[size_t(y) * size_t(width) + size_t(x)];
        p = uint8_t(std::min(255, p + value - p * value / 255));
    }
};

// Code points of a UTF-8 text; a malformed byte stands for itself.
std::vector<uint32_t> CodePoints(const std::string& text) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < text.size();) {
        const auto b = uint8_t(text[i]);
        int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
        if (i + size_t(extra) >= text.size()) extra = 0;
        uint32_t cp = extra == 0 ? b : b & (0x3Fu >> extra);
        for (int k = 1; k <= extra; ++k) cp = cp << 6 | (uint8_t(text[i + size_t(k)]) & 0x3Fu);
        out.push_back(cp);
        i += size_t(extra) + 1;
    }
    return out;
}

class Font {
public:
    Font(FT_Library library, const std::string& path) {
        if (FT_New_Face(library, path.c_str(), 0, &face_) != 0) throw Failure("cannot open the font " + path);
    }
    ~Font() { FT_Done_Face(face_); }
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;

    // Draws `text` with its pen starting at (pen_x, baseline) into a coverage list of
    // (x, y, value); glyphs sit at their exact fractional advance, rendered with light hinting so
    // that stems stay crisp across the line.
    struct Dot {
        int x, y, value;
    };
    std::vector<Dot> Draw(const std::string& text, double pixel_size, double pen_x, int baseline) const {
        if (FT_Set_Char_Size(face_, 0, FT_F26Dot6(std::lround(pixel_size * 64)), 72, 72) != 0)
            throw Failure("cannot size the font");
        std::vector<Dot> dots;
        FT_UInt previous = 0;
        double pen = pen_x;
        for (uint32_t cp : CodePoints(text)) {
            const FT_UInt glyph = FT_Get_Char_Index(face_, cp);
            if (previous && glyph && FT_HAS_KERNING(face_)) {
                FT_Vector kern{};
                if (FT_Get_Kerning(face_, previous, glyph, FT_KERNING_UNFITTED, &kern) == 0) pen += kern.x / 64.0;
            }
            if (FT_Load_Glyph(face_, glyph, FT_LOAD_NO_BITMAP | FT_LOAD_TARGET_LIGHT) != 0)
                throw Failure("cannot load a glyph");
            FT_GlyphSlot slot = face_->glyph;
            const double whole = std::floor(pen);
            FT_Outline_Translate(&slot->outline, FT_Pos(std::lround((pen - whole) * 64)), 0);
            if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) throw Failure("cannot render a glyph");
            const FT_Bitmap& bm = slot->bitmap;
            for (unsigned row = 0; row < bm.rows; ++row)
                for (unsigned col = 0; col < bm.width; ++col) {
                    const int value = bm.buffer[int(row) * bm.pitch + int(col)];
                    if (value)
                        dots.push_back({int(whole) + slot->bitmap_left + int(col), baseline - slot->bitmap_top + int(row), value});
                }
            pen += slot->linearHoriAdvance / 65536.0;
            previous = glyph;
        }
        return dots;
    }

private:
    FT_Face face_ = nullptr;
};

// One text of a mask: its font, its size at 1x and its baseline (the pixel line under its last
// row above the baseline) at 1x. The text starts at its box's left edge and is made smaller until
// its ink fits the box.
struct TextItem {
    const char* element;
    const Font* font;
    std::string text;
    double size;
    int baseline;
};

const mz::BannerElement& Element(const char* what) {
    for (const mz::BannerElement& e : mz::kBannerElements)
        if (std::string(e.what) == what) return e;
    throw Failure(std::string("no banner element ") + what);
}

void DrawText(Mask& mask, const TextItem& item, int scale) {
    const BannerBox box = Element(item.element).box.Scaled(scale);
    const int baseline = item.baseline * scale;
    for (double size = item.size * scale; size >= 4.0 * scale; size -= 0.125) {
        std::vector<Font::Dot> dots = item.font->Draw(item.text, size, 0.0, baseline);
        if (dots.empty()) throw Failure(std::string("no ink for ") + item.element);
        int left = dots[0].x, right = left, top = dots[0].y, bottom = top;
        for (const Font::Dot& d : dots) {
            left = std::min(left, d.x), right = std::max(right, d.x);
            top = std::min(top, d.y), bottom = std::max(bottom, d.y);
        }
        const int shift = box.left - left;
        if (right + shift > box.right || top < box.top || bottom > box.bottom) continue;
        for (const Font::Dot& d : dots) mask.Add(d.x + shift, d.y, d.value);
        std::printf("banner %dx %-10s %5.2f px, x %d..%d, y %d..%d\n", scale, item.element, size,
                    left + shift, right + shift, top, bottom);
        return;
    }
    throw Failure(std::string("the text of ") + item.element + " does not fit its box");
}

// Fraction of the pixel (x, y) inside the shape, from a grid of samples at their centres.
template <typename Inside>
double Coverage(int x, int y, int samples, Inside inside) {
    int hits = 0;
    for (int j = 0; j < samples; ++j)
        for (int i = 0; i < samples; ++i)
            if (inside(x + (i + 0.5) / samples, y + (j + 0.5) / samples)) ++hits;
    return double(hits) / (samples * samples);
}

// A dot: a disc at the centre of its box, cut to the box's rows.
void DrawDot(Mask& mask, const char* element, int scale) {
    const BannerBox box = Element(element).box.Scaled(scale);
    const double cx = (box.left + box.right + 1) / 2.0, cy = (box.top + box.bottom + 1) / 2.0;
    const double r = 0.65 * scale;
    for (int y = box.top; y <= box.bottom; ++y)
        for (int x = box.left; x <= box.right; ++x) {
            const double c = Coverage(x, y, 16, [&](double px, double py) {
                return (px - cx) * (px - cx) + (py - cy) * (py - cy) <= r * r;
            });
            mask.Add(x, y, int(c * 255 + 0.5));
        }
}

// ---------------------------------------------------------------------------------------------
// The logo: six rounded tiles laid like bricks, two rows with the second shifted by half a tile,
// each tile carrying a quarter disc turned a different way, as the effect lays out copies.
// Coordinates are logical pixels of the 49 x 28 logo.

struct Rgb {
    double r, g, b;
};

constexpr double kTile = 13.0;
constexpr double kGap = 2.0;
constexpr double kRadius = 3.0;
constexpr double kMotif = 8.5;
constexpr double kRowShift = 6.0;

bool InRoundedSquare(double x, double y, double left, double top) {
    const double dx = std::max({left + kRadius - x, 0.0, x - (left + kTile - kRadius)});
    const double dy = std::max({top + kRadius - y, 0.0, y - (top + kTile - kRadius)});
    if (x < left || x > left + kTile || y < top || y > top + kTile) return false;
    return dx * dx + dy * dy <= kRadius * kRadius;
}

// The colour of the logo at a point, or nothing (alpha 0).
bool LogoAt(double x, double y, Rgb& colour) {
    const Rgb tiles[2] = {{0.16, 0.45, 0.89}, {0.07, 0.64, 0.62}};
    const Rgb motif{0.98, 0.73, 0.24};
    for (int row = 0; row < 2; ++row)
        for (int col = 0; col < 3; ++col) {
            const double left = col * (kTile + kGap) + row * kRowShift;
            const double top = row * (kTile + kGap);
            if (!InRoundedSquare(x, y, left, top)) continue;
            // The quarter disc's corner goes round the tile from one copy to the next.
            const int turn = (row * 3 + col * (row ? 3 : 1)) % 4;
            const double cx = left + ((turn == 1 || turn == 2) ? kTile : 0.0);
            const double cy = top + (turn >= 2 ? kTile : 0.0);
            const bool in_motif = (x - cx) * (x - cx) + (y - cy) * (y - cy) <= kMotif * kMotif;
            colour = in_motif ? motif : tiles[(row + col) % 2];
            return true;
        }
    return false;
}

std::vector<uint8_t> DrawLogo(int scale) {
    const int w = mz::kBannerLogoBox.Width() * scale, h = mz::kBannerLogoBox.Height() * scale;
    std::vector<uint8_t> rgba(size_t(w) * size_t(h) * 4, 0);
    constexpr int kSamples = 16;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Premultiplied sums, then back to straight colour.
            double r = 0, g = 0, b = 0, a = 0;
            for (int j = 0; j < kSamples; ++j)
                for (int i = 0; i < kSamples; ++i) {
                    Rgb c{};
                    if (!LogoAt((x + (i + 0.5) / kSamples) / scale, (y + (j + 0.5) / kSamples) / scale, c)) continue;
                    r += c.r, g += c.g, b += c.b, a += 1;
                }
            uint8_t* p = &rgba[(size_t(y) * size_t(w) + size_t(x)) * 4];
            if (a == 0) continue;
            auto byte = [](double v) { return uint8_t(std::clamp(v * 255.0 + 0.5, 0.0, 255.0)); };
            p[0] = byte(r / a), p[1] = byte(g / a), p[2] = byte(b / a);
            p[3] = byte(a / (kSamples * kSamples));
        }
    return rgba;
}

void Write(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) throw Failure("cannot write " + path);
}

void Generate(const std::string& dir, const Font& bold, const Font& regular, const std::string& domain) {
    const TextItem texts[] = {
        {"name", &bold, "Mozaro", 16.5, 22},
        {"version", &regular, std::string("v") + mz::kVersionText, 11.0, 20},
        {"maker", &regular, "by Velloran", 10.0, 36},
        {"domain", &regular, domain, 10.0, 36},
        {"about", &regular, "About", 10.0, 36},
    };
    for (int scale = 1; scale <= mz::kBannerMaxScale; ++scale) {
        std::vector<Mask> masks(mz::kBannerMaskCount, Mask(mz::kBannerWidth * scale, mz::kBannerHeight * scale));
        for (const TextItem& t : texts) DrawText(masks[size_t(Element(t.element).mask)], t, scale);
        for (const char* dot : {"first dot", "second dot"}) DrawDot(masks[size_t(BannerMask::kDimmed)], dot, scale);
        const std::string n = std::to_string(scale);
        Write(dir + "/banner_text_" + n + ".bin", masks[size_t(BannerMask::kText)].pixels);
        Write(dir + "/banner_dimmed_" + n + ".bin", masks[size_t(BannerMask::kDimmed)].pixels);
        Write(dir + "/banner_link_" + n + ".bin", masks[size_t(BannerMask::kLink)].pixels);
        Write(dir + "/banner_logo_" + n + ".bin", DrawLogo(scale));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: make_banner_assets OUT_DIR BOLD_FONT REGULAR_FONT DOMAIN\n");
        return 2;
    }
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) {
        std::fprintf(stderr, "make_banner_assets: cannot start FreeType\n");
        return 1;
    }
    int status = 0;
    try {
        const Font bold(library, argv[2]);
        const Font regular(library, argv[3]);
        Generate(argv[1], bold, regular, argv[4]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_banner_assets: %s\n", e.what());
        status = 1;
    }
    FT_Done_FreeType(library);
    return status;
}
