// Pipe packing: tables for the integer depths, so that a world's pixel packs exactly as its float
// conversion would, without the float pass.
#include "standalone/host/PipePacking.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "standalone/host/HostRows.h"
#include "standalone/host/HostWorld.h"
#include "standalone/host/WideVectors.h"

namespace mz {
namespace {

void Put16(unsigned q, unsigned char* out)
{
    out[0] = (unsigned char)(q & 0xFF);
    out[1] = (unsigned char)(q >> 8);
}

// Each pixel's A, R, G, B samples turned to R, G, B, A, on little-endian memory: 8-bit samples
// (one 32-bit word a pixel) and 16-bit ones (one 64-bit word). `in` may be `out`.
MZ_WIDE_VECTORS void PackArgb8(const std::uint8_t* in, int count, unsigned char* out)
{
    for (int i = 0; i < count; ++i) {
        std::uint32_t w;
        std::memcpy(&w, in + 4 * size_t(i), 4);
        w = (w >> 8) | (w << 24);
        std::memcpy(out + 4 * size_t(i), &w, 4);
    }
}

MZ_WIDE_VECTORS void PackArgb16(const std::uint8_t* in, int count, unsigned char* out)
{
    for (int i = 0; i < count; ++i) {
        std::uint64_t w;
        std::memcpy(&w, in + 8 * size_t(i), 8);
        w = (w >> 16) | (w << 48);
        std::memcpy(out + 8 * size_t(i), &w, 8);
    }
}

// Pipe sample of every level of an integer world, by the same expressions as PixelToRgba and
// PipeSample: 8-bit levels over 255, 16-bit ones over 32768 (the levels above 32768 a world may
// hold clamp as their float values do).
template <int Bits, int Depth>
const std::vector<std::uint16_t>& LevelTable()
{
    static const std::vector<std::uint16_t> table = [] {
        std::vector<std::uint16_t> t(Depth == 8 ? 256 : 65536);
        for (size_t level = 0; level < t.size(); ++level) {
            const float v = float(level) / (Depth == 8 ? 255.0f : 32768.0f);
            t[level] = std::uint16_t(Bits == 8 ? PipeSample8(v) : PipeSample16(v));
        }
        return t;
    }();
    return table;
}

template <int Bits, int Depth>
void PackIntegerPixels(const std::uint8_t* in, int count, unsigned char* out)
{
    // 8-bit levels are their own pipe samples (the table is the identity): the pixels need only
    // turning from A, R, G, B to R, G, B, A, which vectorises.
    if constexpr (Bits == 8 && Depth == 8 && std::endian::native == std::endian::little) {
        PackArgb8(in, count, out);
        return;
    }
    const std::uint16_t* table = LevelTable<Bits, Depth>().data();
    for (int i = 0; i < count; ++i, in += Depth == 8 ? 4 : 8, out += Bits / 2) {
        unsigned a, r, g, b;
        if constexpr (Depth == 8) {
            a = in[0], r = in[1], g = in[2], b = in[3];
        } else {
            PF_Pixel16 p;
            std::memcpy(&p, in, sizeof p);
            a = p.alpha, r = p.red, g = p.green, b = p.blue;
        }
        if constexpr (Bits == 8) {
            out[0] = (unsigned char)table[r], out[1] = (unsigned char)table[g];
            out[2] = (unsigned char)table[b], out[3] = (unsigned char)table[a];
        } else {
            Put16(table[r], out), Put16(table[g], out + 2), Put16(table[b], out + 4), Put16(table[a], out + 6);
        }
    }
}

}  // namespace

MZ_WIDE_VECTORS void PackFloatPixels(const float* rgba, int count, int bits, unsigned char* out)
{
    const size_t samples = size_t(count) * 4;
    if (bits == 8) {
        for (size_t i = 0; i < samples; ++i) out[i] = PipeSample8(rgba[i]);
    } else {
        for (size_t i = 0; i < samples; ++i) Put16(PipeSample16(rgba[i]), out + 2 * i);
    }
}

void PackWorldPixels(const std::uint8_t* pixels, int depth, int count, int bits, unsigned char* out)
{
    switch (depth * 100 + bits) {
    case 808: return PackIntegerPixels<8, 8>(pixels, count, out);
    case 816: return PackIntegerPixels<16, 8>(pixels, count, out);
    case 1608: return PackIntegerPixels<8, 16>(pixels, count, out);
    case 1616: return PackIntegerPixels<16, 16>(pixels, count, out);
    default: break;
    }
    // Float worlds: the samples packed in the world's A, R, G, B order, then each pixel turned
    // to R, G, B, A (two loops that vectorise).
    // Rows may have any padding, so the floats are copied out in pieces before they are read.
    constexpr int kPiece = 256;
    float argb[4 * kPiece];
    for (int done = 0; done < count; done += kPiece) {
        const int n = std::min(kPiece, count - done);
        std::memcpy(argb, pixels + 16 * size_t(done), 16 * size_t(n));
        PackFloatPixels(argb, n, bits, out + size_t(done) * size_t(bits / 2));
    }
    if constexpr (std::endian::native == std::endian::little) {
        if (bits == 8) {
            PackArgb8(out, count, out);
        } else {
            PackArgb16(out, count, out);
        }
    } else {
        const size_t size = size_t(bits / 2);  // bytes a pixel
        for (int i = 0; i < count; ++i) std::rotate(out + size_t(i) * size, out + size_t(i) * size + size / 4, out + size_t(i) * size + size);
    }
}

PackedPicture PackPicture(const Image& image, int bits, PackedPicture storage, const std::atomic<bool>* stop)
{
    const int packed_bits = bits == 8 ? 8 : 16;
    return PackInRowBands(image.width, image.height, packed_bits, std::move(storage), stop,
                          [&](int y, unsigned char* out) { PackFloatPixels(image.Pixel(0, y), image.width, packed_bits, out); });
}

}  // namespace mz
