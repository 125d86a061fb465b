// What a video stream's pictures are (colour tags, sample depth, alpha, display turn) and the
// ffmpeg arguments that decode and encode them the way players show them.
#pragma once

#include <string>
#include <vector>

namespace mz {

// A stream's colour as ffmpeg names it ("bt709", "smpte170m", "tv"); empty where the
// stream does not say.
struct VideoColour {
    std::string matrix;     // color_space
    std::string range;      // color_range: "tv" (limited) or "pc" (full)
    std::string transfer;   // color_transfer
    std::string primaries;  // color_primaries
};

// The colour to decode a stream with: its own tags where it has them, else what players assume:
// BT.709 for HD (720 lines and more), BT.601 below, limited range.
VideoColour DecodingColour(const VideoColour& tagged, int width, int height);

// The colour to encode an output with: a video input's own (as decoded), else (and for what
// the input does not say) BT.709 limited, the primaries and transfer of the sRGB pictures the
// command otherwise works with.
VideoColour EncodingColour(const VideoColour* source);

// The scale filter that turns the decoded pictures into RGB with the stream's matrix and range.
std::string DecodingScale(const VideoColour& colour);
// The scale filter that turns RGB into the encoder's YUV with the output's matrix and range.
std::string EncodingScale(const VideoColour& colour);
// ffmpeg's output options that tag the stream with the colour it holds; `yuv` false for an RGB
// codec, which takes no matrix or range.
std::vector<std::string> ColourTags(const VideoColour& colour, bool yuv);

// Bits per sample of a pixel format ffmpeg names ("yuv420p10le": 10, "rgba64le": 16, "nv12":
// 8); 32 for floating point formats.
int PixelFormatBits(const std::string& pix_fmt);
// Whether the pixel format carries alpha ("yuva444p10le", "rgba", "gbrap16le", "ya8").
bool PixelFormatHasAlpha(const std::string& pix_fmt);

// How a player turns the coded pictures, as an EXIF orientation (1 upright as coded, 2 to 8 as
// Upright takes them), from the nine numbers of a display matrix in storage order (16.16
// fixed point for the first two columns). Throws VideoError for a matrix that is no turn by a
// multiple of 90 degrees, mirrored or not.
int DisplayOrientation(const std::vector<long long>& matrix);

// Whether the orientation swaps width and height.
inline bool SwapsSides(int orientation) { return orientation >= 5 && orientation <= 8; }

}  // namespace mz
