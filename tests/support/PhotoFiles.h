// JPEG files as cameras write them, for tests: an EXIF orientation and a colour profile.
#pragma once

#include <string>
#include <vector>

namespace mz::test {

// The EXIF block of an APP1 marker holding only the orientation tag, in Intel ("II") or
// Motorola ("MM") byte order.
std::vector<unsigned char> ExifWithOrientation(int orientation, bool big_endian = false);

// A small well-formed ICC profile of `size` bytes (164 or more) for the colour space "RGB " or
// "GRAY": the header and a white point, then pseudo-random padding so that a copy can be told
// from a rewrite.
std::vector<unsigned char> IccProfile(const char* colour_space, size_t size = 1024);

// An RGB profile of 3,144 bytes built by IccProfile whose padding is chosen so that its Adler-32
// and CRC-32 are those of the "sRGB IEC61966-2.1" profile most cameras and phones embed: libpng
// knows that profile by those two sums, its length and its rendering intent, and takes this one
// for it.
std::vector<unsigned char> ProfileLibpngTakesForSrgb();

// What the tests' JPEG files differ in.
struct JpegLayout {
    int width = 16;
    int height = 16;
    int components = 3;
    int colour = 0;          // libjpeg's J_COLOR_SPACE; 0: RGB, or grey for one component
    int quality = 100;
    bool full_chroma = true;  // every component at full resolution, not libjpeg's subsampling
    bool progressive = false;
    bool restart_every_row = false;
    std::vector<unsigned char> exif;  // an APP1 block, when not empty
    std::vector<unsigned char> icc;   // a colour profile, when not empty
};

// A JPEG of `samples` (width x height x components bytes, rows top to bottom).
std::string MakeJpeg(const JpegLayout& layout, const std::vector<unsigned char>& samples);

// An RGB JPEG at quality 100 of `rgb` (width x height x 3 bytes), with the APP1 EXIF block and
// the ICC profile when they are not empty.
std::string MakePhoto(int width, int height, const std::vector<unsigned char>& rgb,
                      const std::vector<unsigned char>& exif, const std::vector<unsigned char>& icc);

}  // namespace mz::test
