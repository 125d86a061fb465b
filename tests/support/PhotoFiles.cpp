// JPEG files with EXIF and ICC markers, written with libjpeg for tests.
#include "tests/support/PhotoFiles.h"

#include <cstdio>  // jpeglib.h needs FILE and size_t declared first

#include <jpeglib.h>

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <unordered_map>

namespace mz::test {

std::vector<unsigned char> ExifWithOrientation(int orientation, bool big_endian)
{
    std::vector<unsigned char> b = {'E', 'x', 'i', 'f', 0, 0};
    auto u16 = [&](unsigned v) {
        if (big_endian) b.insert(b.end(), {(unsigned char)(v >> 8), (unsigned char)v});
        else b.insert(b.end(), {(unsigned char)v, (unsigned char)(v >> 8)});
    };
    auto u32 = [&](unsigned v) {
        if (big_endian) u16(v >> 16), u16(v & 0xFFFF);
        else u16(v & 0xFFFF), u16(v >> 16);
    };
    const unsigned char order = big_endian ? 'M' : 'I';
    b.push_back(order);
    b.push_back(order);
    u16(42);
    u32(8);       // IFD0 right after the TIFF header
    u16(1);       // one entry
    u16(0x0112);  // Orientation
    u16(3);       // SHORT
    u32(1);
    u16(unsigned(orientation));
    u16(0);
    u32(0);  // no next IFD
    return b;
}

std::vector<unsigned char> IccProfile(const char* colour_space, size_t size)
{
    std::vector<unsigned char> p(size, 0);
    auto put32 = [&](size_t at, unsigned long v) {
        for (int i = 0; i < 4; ++i) p[at + size_t(i)] = (unsigned char)(v >> (24 - 8 * i));
    };
    auto put4 = [&](size_t at, const char* text) {
        for (int i = 0; i < 4; ++i) p[at + size_t(i)] = (unsigned char)text[i];
    };
    put32(0, (unsigned long)size);
    put32(8, 0x02100000);  // version 2.1
    put4(12, "mntr");
    put4(16, colour_space);
    put4(20, "XYZ ");
    put4(36, "acsp");
    // The illuminant D50 in s15Fixed16.
    put32(68, 0x0000F6D6);
    put32(72, 0x00010000);
    put32(76, 0x0000D32D);
    // One tag, the media white point, as an XYZ value; the rest is padding.
    put32(128, 1);
    put4(132, "wtpt");
    put32(136, 144);
    put32(140, 20);
    put4(144, "XYZ ");
    put32(152, 0x0000F6D6);
    put32(156, 0x00010000);
    put32(160, 0x0000D32D);
    // Padding that does not compress away: libpng reads back no iCCP chunk under 92 bytes.
    unsigned state = 12345;
    for (size_t i = 164; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        p[i] = (unsigned char)(state >> 24);
    }
    return p;
}

namespace {

// The reflected CRC-32 of zlib, one byte at a time, on the register without its final inversion.
std::uint32_t CrcStep(std::uint32_t r, unsigned char byte)
{
    r ^= byte;
    for (int k = 0; k < 8; ++k) r = (r >> 1) ^ (0xEDB88320u & (0u - (r & 1u)));
    return r;
}

std::uint32_t CrcRegister(const std::vector<unsigned char>& p, size_t end)
{
    std::uint32_t r = 0xFFFFFFFFu;
    for (size_t i = 0; i < end; ++i) r = CrcStep(r, p[i]);
    return r;
}

// The four bytes at `at`, the last of `p`, that give its CRC-32 the value `crc`: four zero-byte
// steps run backwards from the register wanted (each step's low byte is found from the top
// byte its table entry leaves), less the register before them.
void ForceCrcAtEnd(std::vector<unsigned char>& p, size_t at, std::uint32_t crc)
{
    std::uint32_t table[256];
    for (unsigned i = 0; i < 256; ++i) table[i] = CrcStep(0, (unsigned char)i);
    std::uint32_t r = ~crc;
    for (int step = 0; step < 4; ++step) {
        unsigned index = 0;
        while ((table[index] >> 24) != (r >> 24)) ++index;
        r = ((r ^ table[index]) << 8) | index;
    }
    const std::uint32_t x = r ^ CrcRegister(p, at);
    for (int i = 0; i < 4; ++i) p[at + size_t(i)] = (unsigned char)(x >> (8 * i));
}

constexpr std::uint32_t kAdlerBase = 65521;

// The change of Adler-32's two sums when bytes [at, at + n) become `bytes`.
std::pair<std::uint32_t, std::uint32_t> AdlerChange(const std::vector<unsigned char>& p, size_t at,
                                                    const unsigned char* bytes, size_t n)
{
    long long a = 0, b = 0;
    for (size_t i = 0; i < n; ++i) {
        const long long d = (long long)bytes[i] - p[at + i];
        a += d;
        b += d * (long long)(p.size() - (at + i));
    }
    const long long m = kAdlerBase;
    return {std::uint32_t(((a % m) + m) % m), std::uint32_t(((b % m) + m) % m)};
}

// A patch of three free bytes and four that keep the CRC: the XOR of the four is a linear
// function of the XOR of the three, found bit by bit.
struct CrcNeutralPatch {
    size_t at;
    std::uint32_t fix[24];  // the four bytes' XOR for each bit of the three

    CrcNeutralPatch(const std::vector<unsigned char>& p, size_t at) : at(at)
    {
        const std::uint32_t base = CrcRegister(p, p.size());
        // The CRC change of each of the 32 bits of the four bytes, then solved for each of the
        // 24 bits of the three by Gaussian elimination over GF(2).
        std::uint32_t effect[32];
        for (int k = 0; k < 32; ++k) {
            std::vector<unsigned char> q = p;
            q[at + 3 + size_t(k / 8)] ^= (unsigned char)(1u << (k % 8));
            effect[k] = CrcRegister(q, q.size()) ^ base;
        }
        for (int j = 0; j < 24; ++j) {
            std::vector<unsigned char> q = p;
            q[at + size_t(j / 8)] ^= (unsigned char)(1u << (j % 8));
            fix[j] = Solve(effect, CrcRegister(q, q.size()) ^ base);
        }
    }
    // The bits of x with XOR of effect[k] over the set bits k equal to `want`; the map is one to
    // one, since four bytes in a row can give a CRC any value.
    static std::uint32_t Solve(const std::uint32_t effect[32], std::uint32_t want)
    {
        std::uint32_t basis[32] = {}, combination[32] = {};  // basis[bit]: highest set bit `bit`
        for (int k = 0; k < 32; ++k) {
            std::uint32_t v = effect[k], c = 1u << k;
            for (int bit = 31; bit >= 0 && v; --bit) {
                if (!(v >> bit & 1u)) continue;
                if (!basis[bit]) {
                    basis[bit] = v;
                    combination[bit] = c;
                    break;
                }
                v ^= basis[bit];
                c ^= combination[bit];
            }
        }
        std::uint32_t chosen = 0;
        for (int bit = 31; bit >= 0; --bit)
            if (want >> bit & 1u) {
                want ^= basis[bit];
                chosen ^= combination[bit];
            }
        return chosen;
    }
    // The seven bytes the patch writes for the change `d` of the three.
    void Bytes(const std::vector<unsigned char>& p, std::uint32_t d, unsigned char out[7]) const
    {
        std::uint32_t e = 0;
        for (int j = 0; j < 24; ++j)
            if (d >> j & 1u) e ^= fix[j];
        for (int i = 0; i < 3; ++i) out[i] = p[at + size_t(i)] ^ (unsigned char)(d >> (8 * i));
        for (int i = 0; i < 4; ++i) out[3 + i] = p[at + 3 + size_t(i)] ^ (unsigned char)(e >> (8 * i));
    }
};

}  // namespace

std::vector<unsigned char> ProfileLibpngTakesForSrgb()
{
    constexpr std::uint32_t kAdler = 0xF784F3FBu, kCrc = 0x182EA552u;
    std::vector<unsigned char> p = IccProfile("RGB ", 3144);
    // The sum of the bytes first, to Adler's first sum: the patches below move it only a little.
    {
        const long long m = kAdlerBase;
        long long need = (((long long)(kAdler & 0xFFFF) - (long long)(adler32(1, p.data(), uInt(p.size())) & 0xFFFF)) % m + m) % m;
        if (need > m / 2) need -= m;
        for (size_t i = 2000; i < 2800 && need != 0; ++i) {
            const long long moved = std::clamp(need, -(long long)p[i], 255 - (long long)p[i]);
            p[i] = (unsigned char)(p[i] + moved);
            need -= moved;
        }
    }
    ForceCrcAtEnd(p, p.size() - 4, kCrc);
    // Two patches that keep the CRC, met in the middle: one's changes of the Adler sums in a
    // table, the other's looked up against what is still missing.
    const CrcNeutralPatch first(p, 400), second(p, 1600);
    const std::uint32_t a0 = std::uint32_t(adler32(1, p.data(), uInt(p.size()))) & 0xFFFF;
    const std::uint32_t b0 = std::uint32_t(adler32(1, p.data(), uInt(p.size()))) >> 16;
    const std::uint32_t need_a = ((kAdler & 0xFFFF) + kAdlerBase - a0) % kAdlerBase;
    const std::uint32_t need_b = ((kAdler >> 16) + kAdlerBase - b0) % kAdlerBase;
    std::unordered_map<std::uint64_t, std::uint32_t> table;
    constexpr std::uint32_t kTabled = 1u << 16;
    table.reserve(kTabled);
    unsigned char bytes[7];
    for (std::uint32_t d = 0; d < kTabled; ++d) {
        first.Bytes(p, d, bytes);
        const auto [a, b] = AdlerChange(p, first.at, bytes, 7);
        table.emplace((std::uint64_t(a) << 32) | b, d);
    }
    for (std::uint32_t d = 0; d < (1u << 24); ++d) {
        second.Bytes(p, d, bytes);
        const auto [a, b] = AdlerChange(p, second.at, bytes, 7);
        const std::uint64_t key = (std::uint64_t((need_a + kAdlerBase - a) % kAdlerBase) << 32) |
                                  ((need_b + kAdlerBase - b) % kAdlerBase);
        const auto hit = table.find(key);
        if (hit == table.end()) continue;
        std::copy(bytes, bytes + 7, p.begin() + long(second.at));
        first.Bytes(p, hit->second, bytes);
        std::copy(bytes, bytes + 7, p.begin() + long(first.at));
        break;
    }
    if (crc32(0, p.data(), uInt(p.size())) != kCrc || adler32(1, p.data(), uInt(p.size())) != kAdler)
        throw std::logic_error("the profile's sums could not be matched");
    return p;
}

std::string MakeJpeg(const JpegLayout& layout, const std::vector<unsigned char>& samples)
{
    jpeg_compress_struct c;
    jpeg_error_mgr errors;
    c.err = jpeg_std_error(&errors);
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = JDIMENSION(layout.width);
    c.image_height = JDIMENSION(layout.height);
    c.input_components = layout.components;
    c.in_color_space = layout.colour ? J_COLOR_SPACE(layout.colour) : layout.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, layout.quality, TRUE);
    if (layout.full_chroma)
        for (int i = 0; i < c.num_components; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    if (layout.progressive) jpeg_simple_progression(&c);
    if (layout.restart_every_row) c.restart_in_rows = 1;
    jpeg_start_compress(&c, TRUE);
    if (!layout.exif.empty()) jpeg_write_marker(&c, JPEG_APP0 + 1, layout.exif.data(), unsigned(layout.exif.size()));
    if (!layout.icc.empty()) jpeg_write_icc_profile(&c, layout.icc.data(), unsigned(layout.icc.size()));
    const size_t row_bytes = size_t(layout.width) * size_t(layout.components);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<unsigned char*>(samples.data()) + size_t(c.next_scanline) * row_bytes;
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    std::string bytes(reinterpret_cast<char*>(buffer), size);
    jpeg_destroy_compress(&c);
    std::free(buffer);
    return bytes;
}

std::string MakePhoto(int width, int height, const std::vector<unsigned char>& rgb,
                      const std::vector<unsigned char>& exif, const std::vector<unsigned char>& icc)
{
    JpegLayout layout;
    layout.width = width;
    layout.height = height;
    layout.exif = exif;
    layout.icc = icc;
    return MakeJpeg(layout, rgb);
}

}  // namespace mz::test
