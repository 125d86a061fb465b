// Colour, depth, alpha and turn of a video stream's pictures, from the names and numbers ffmpeg's libraries give.
#include "standalone/media/VideoFormat.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "standalone/media/Video.h"

namespace mz {
namespace {

// The scale filter's name for a matrix by its tag name; empty for one it has no name for.
std::string ScaleMatrix(const std::string& matrix)
{
    if (matrix == "bt709") return "bt709";
    if (matrix == "smpte170m" || matrix == "bt470bg") return "bt601";
    if (matrix == "bt2020nc" || matrix == "bt2020c") return "bt2020";
    if (matrix == "smpte240m" || matrix == "fcc") return matrix;
    return {};
}

bool Known(const std::string& tag) { return !tag.empty() && tag != "unknown" && tag != "reserved"; }

bool EndsWith(std::string_view s, std::string_view end)
{
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

}  // namespace

VideoColour DecodingColour(const VideoColour& tagged, int width, int height)
{
    const bool hd = height >= 720 || width >= 1280;
    VideoColour c;
    c.matrix = !ScaleMatrix(tagged.matrix).empty() ? tagged.matrix : (hd ? "bt709" : "smpte170m");
    c.range = tagged.range == "pc" || tagged.range == "tv" ? tagged.range : "tv";
    c.transfer = Known(tagged.transfer) ? tagged.transfer : (hd ? "bt709" : "smpte170m");
    c.primaries = Known(tagged.primaries) ? tagged.primaries : (hd ? "bt709" : "smpte170m");
    return c;
}

VideoColour EncodingColour(const VideoColour* source)
{
    // Limited range, the encoders' usual one: the values are converted to it.
    VideoColour c = {"bt709", "tv", "bt709", "bt709"};
    if (!source) return c;
    if (!ScaleMatrix(source->matrix).empty()) c.matrix = source->matrix;
    if (Known(source->transfer)) c.transfer = source->transfer;
    if (Known(source->primaries)) c.primaries = source->primaries;
    return c;
}

std::string DecodingScale(const VideoColour& colour)
{
    const std::string matrix = ScaleMatrix(colour.matrix);
    return "scale=in_color_matrix=" + (matrix.empty() ? std::string("bt709") : matrix) +
           ":in_range=" + (colour.range == "pc" ? "pc" : "tv");
}

std::string EncodingScale(const VideoColour& colour)
{
    const std::string matrix = ScaleMatrix(colour.matrix);
    return "scale=out_color_matrix=" + (matrix.empty() ? std::string("bt709") : matrix) +
           ":out_range=" + (colour.range == "pc" ? "pc" : "tv");
}

std::vector<std::string> ColourTags(const VideoColour& colour, bool yuv)
{
    std::vector<std::string> tags;
    if (yuv) {
        if (!ScaleMatrix(colour.matrix).empty()) tags.insert(tags.end(), {"-colorspace", colour.matrix});
        tags.insert(tags.end(), {"-color_range", colour.range == "pc" ? "pc" : "tv"});
    }
    if (Known(colour.primaries)) tags.insert(tags.end(), {"-color_primaries", colour.primaries});
    if (Known(colour.transfer)) tags.insert(tags.end(), {"-color_trc", colour.transfer});
    return tags;
}

int PixelFormatBits(const std::string& pix_fmt)
{
    std::string_view name = pix_fmt;
    if (EndsWith(name, "le") || EndsWith(name, "be")) name.remove_suffix(2);
    if (name.find("f32") != std::string_view::npos || name.find("f16") != std::string_view::npos) return 32;
    // NV12, NV16 and the like name their chroma layout, not a depth.
    if (name.rfind("nv", 0) == 0) return 8;
    size_t digits = name.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1]))) --digits;
    if (digits == name.size()) return 8;
    int n = std::atoi(std::string(name.substr(digits)).c_str());
    // p010, p016, p210, p410: the depth is in the last two digits.
    if (name.size() - digits == 3 && digits == 1 && name[0] == 'p') n %= 100;
    // rgb48, rgba64, bgr48 ...: bits per pixel of four or three 16-bit samples.
    if ((name.rfind("rgb", 0) == 0 || name.rfind("bgr", 0) == 0) && (n == 48 || n == 64)) return 16;
    return n >= 9 && n <= 16 ? n : 8;
}

bool PixelFormatHasAlpha(const std::string& pix_fmt)
{
    for (const char* start : {"yuva", "rgba", "bgra", "argb", "abgr", "gbrap", "ya", "ayuv", "vuya"})
        if (pix_fmt.rfind(start, 0) == 0) return true;
    return false;
}

int DisplayOrientation(const std::vector<long long>& matrix)
{
    if (matrix.size() != 9) throw VideoError("the display matrix does not have nine numbers");
    // Pixel (x, y) as coded is shown at (a x + c y, b x + d y), moved into view.
    int unit[4];
    const long long at[4] = {matrix[0], matrix[1], matrix[3], matrix[4]};
    for (int i = 0; i < 4; ++i) {
        const double v = double(at[i]) / 65536.0;
        unit[i] = int(std::lround(v));
        if (std::fabs(v - unit[i]) > 0.01 || unit[i] < -1 || unit[i] > 1)
            throw VideoError("the display matrix turns the picture by an angle that is not a multiple of 90 degrees");
    }
    const int a = unit[0], b = unit[1], c = unit[2], d = unit[3];
    struct Turn {
        int a, b, c, d, orientation;
    };
    constexpr Turn kTurns[] = {
        {1, 0, 0, 1, 1},  {-1, 0, 0, 1, 2}, {-1, 0, 0, -1, 3}, {1, 0, 0, -1, 4},
        {0, 1, 1, 0, 5},  {0, 1, -1, 0, 6}, {0, -1, -1, 0, 7}, {0, -1, 1, 0, 8},
    };
    for (const Turn& t : kTurns)
        if (t.a == a && t.b == b && t.c == c && t.d == d) return t.orientation;
    throw VideoError("the display matrix turns the picture by an angle that is not a multiple of 90 degrees");
}

}  // namespace mz
