// Host-owned pixel worlds: allocation, the registry the World suite reads, depth conversions.
#include "standalone/host/HostWorld.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "standalone/host/HostError.h"
#include "standalone/host/HostRows.h"
#include "standalone/host/PipePacking.h"
#include "standalone/host/WideVectors.h"

namespace mz {
namespace {

// Pixel buffers of the live worlds and their depths. The World suite's call carries no host
// context, only the world, so the registry is process-wide.
std::mutex& RegistryLock()
{
    // Built on first use, so a world made during static initialisation already finds it.
    static std::mutex lock;
    return lock;
}

// The depth of the worlds over each buffer and how many there are: several worlds may be over
// one picture's rows.
struct Registered {
    // Worlds sharing a buffer agree on this, as each takes its depth from the picture that owns
    // the rows.
    int depth = 0;
    // The entry is erased when this falls to zero, not when the first of several worlds goes.
    int worlds = 0;
};

std::unordered_map<const void*, Registered>& Registry()
{
    // Reached with RegistryLock held, as worlds are made, destroyed and looked up on different
    // threads.
    static std::unordered_map<const void*, Registered> registry;
    return registry;
}

// `one` is the level that stands for 1.0. At 16 bits it is 32768, which fits an unsigned 16-bit
// channel but not a signed one.
template <typename T>
T Quantize(float v, float one)
{
    return T(QuantizeSample(v, one));
}

}  // namespace

bool IsWorldDepth(int depth) { return depth == 8 || depth == 16 || depth == 32; }

// Four channels of 1, 2 or 4 bytes. Any depth but 8 and 16 counts as 32 here, so callers check it
// with IsWorldDepth first.
int PixelBytes(int depth) { return depth == 8 ? 4 : depth == 16 ? 8 : 16; }

// Worlds hold alpha first, floats hold it last: the 8-bit pixel 255, 51, 0, 0 becomes 0.2, 0, 0,
// 1. The wider pixels are copied out with memcpy, so `pixel` needs no alignment.
void PixelToRgba(const uint8_t* pixel, int depth, float* rgba)
{
    switch (depth) {
    case 8:
        rgba[0] = float(pixel[1]) / 255.0f;
        rgba[1] = float(pixel[2]) / 255.0f;
        rgba[2] = float(pixel[3]) / 255.0f;
        rgba[3] = float(pixel[0]) / 255.0f;
        break;
    case 16: {
        PF_Pixel16 p;
        std::memcpy(&p, pixel, sizeof p);
        rgba[0] = float(p.red) / 32768.0f;
        rgba[1] = float(p.green) / 32768.0f;
        rgba[2] = float(p.blue) / 32768.0f;
        rgba[3] = float(p.alpha) / 32768.0f;
        break;
    }
    default: {
        PF_PixelFloat p;
        std::memcpy(&p, pixel, sizeof p);
        rgba[0] = p.red, rgba[1] = p.green, rgba[2] = p.blue, rgba[3] = p.alpha;
        break;
    }
    }
}

// The reverse of PixelToRgba: a 16-bit channel of 0.5 is stored as 16384. At 32 bits the floats
// are only reordered, so values below 0 or above 1 survive.
void RgbaToPixel(const float* rgba, int depth, uint8_t* pixel)
{
    switch (depth) {
    case 8:
        pixel[0] = Quantize<uint8_t>(rgba[3], 255.0f);
        pixel[1] = Quantize<uint8_t>(rgba[0], 255.0f);
        pixel[2] = Quantize<uint8_t>(rgba[1], 255.0f);
        pixel[3] = Quantize<uint8_t>(rgba[2], 255.0f);
        break;
    case 16: {
        const PF_Pixel16 p{Quantize<uint16_t>(rgba[3], 32768.0f), Quantize<uint16_t>(rgba[0], 32768.0f),
                           Quantize<uint16_t>(rgba[1], 32768.0f), Quantize<uint16_t>(rgba[2], 32768.0f)};
        std::memcpy(pixel, &p, sizeof p);
        break;
    }
    default: {
        const PF_PixelFloat p{rgba[3], rgba[0], rgba[1], rgba[2]};
        std::memcpy(pixel, &p, sizeof p);
        break;
    }
    }
}

// Negative sizes and padding count as zero. A world of 100 x 50 at 8 bits with 12 bytes of padding
// has rows of 412 bytes and 20600 bytes in all, plus the slack.
HostWorld::HostWorld(int width, int height, int depth, int origin_x, int origin_y, int row_padding)
    : depth_(depth), row_padding_(std::max(row_padding, 0))
{
    if (!IsWorldDepth(depth)) throw HostError("no world of " + std::to_string(depth) + " bits per channel");
    width = std::max(width, 0);
    height = std::max(height, 0);
    Describe(width, height, origin_x, origin_y);
    if (width > 0 && height > 0) {
        const size_t rows = size_t(world_.rowbytes) * size_t(height);
        bytes_.reset(new uint8_t[rows + kReadSlack]);  // left undefined, see the class
        std::memset(bytes_.get() + rows, 0, kReadSlack);  // but what lies past the rows
        data_ = bytes_.get();
        readable_ = rows + kReadSlack;
        Register();
    }
}

// The depth and padding are read from `picture` before it is moved from. Members initialise in the
// order the class declares them, so picture_ must stay declared after those two. The pointer must
// not be null.
HostWorld::HostWorld(std::shared_ptr<const Image> picture, int origin_x, int origin_y)
    : depth_(picture->world.depth), row_padding_(picture->world.row_padding), picture_(std::move(picture))
{
    if (depth_ != 8 && depth_ != 16) throw HostError("a picture not laid out as an integer world");
    // Row and the methods built on it check no bounds, so a buffer too short for its rows has to
    // be refused here.
    if (row_padding_ < 0 || picture_->world_bytes.size() < picture_->WorldPitch() * size_t(std::max(picture_->height, 0)))
        throw HostError("a picture's world layout does not match its size");
    Describe(std::max(picture_->width, 0), std::max(picture_->height, 0), origin_x, origin_y);
    if (world_.width > 0 && world_.height > 0) {
        // The effect reads an input world only; the host never writes this one.
        data_ = const_cast<uint8_t*>(picture_->world_bytes.data());
        // Just the picture's own bytes; no slack beyond them is promised.
        readable_ = picture_->world_bytes.size();
        Register();
    }
}

// Fills in everything but the data pointer, which stays null for an empty world. The row length is
// computed in 64 bits so that the limit can be tested: 134217728 pixels at 32 bits would need
// 2147483648 bytes, one more than INT32_MAX, and end as an allocation failure.
void HostWorld::Describe(int width, int height, int origin_x, int origin_y)
{
    const int64_t row = int64_t(width) * PixelBytes(depth_) + row_padding_;
    if (row > INT32_MAX) throw std::bad_alloc();
    world_.world_flags = PF_WorldFlag_WRITEABLE | (depth_ == 16 ? PF_WorldFlag_DEEP : 0);
    world_.rowbytes = A_long(row);
    world_.width = width;
    world_.height = height;
    world_.extent_hint = {0, 0, width, height};
    world_.origin_x = origin_x;
    world_.origin_y = origin_y;
}

// Needs data_ set. Two worlds over one picture share the buffer address and so one entry, with a
// count of 2.
void HostWorld::Register()
{
    world_.data = reinterpret_cast<PF_PixelPtr>(data_);
    std::lock_guard guard(RegistryLock());
    Registered& r = Registry()[data_];
    r.depth = depth_;
    ++r.worlds;
}

// An empty world was never registered. The entry goes before the members are destroyed, so the
// address is out of the registry by the time the buffer is freed and may be handed to a new world.
HostWorld::~HostWorld()
{
    if (!data_) return;
    std::lock_guard guard(RegistryLock());
    const auto it = Registry().find(data_);
    if (it != Registry().end() && --it->second.worlds == 0) Registry().erase(it);
}

// A world over a picture is skipped because its rows belong to the picture, which others may
// share. The slack after the last row is not touched and stays zero.
void HostWorld::Fill(uint8_t byte)
{
    if (!data_ || picture_) return;
    ForRowBands(world_.height, nullptr, [&](int y0, int y1) {
        // One memset covers a whole band, padding included; 100 rows make a band of 64 and one of
        // 36.
        std::memset(Row(y0), byte, size_t(world_.rowbytes) * size_t(y1 - y0));
    });
}

void HostWorld::FillPadding(int y, uint8_t byte)
{
    if (!data_ || picture_) return;
    // The pixels' share of the row: 100 pixels at 16 bits use 800 bytes, and what is left of
    // rowbytes is padding.
    const size_t used = size_t(world_.width) * size_t(PixelBytes(depth_));
    std::memset(Row(y) + used, byte, size_t(world_.rowbytes) - used);
}

// Stops at the first byte that differs. Without padding there is nothing to compare and the answer
// is true.
bool HostWorld::PaddingHolds(uint8_t byte) const
{
    const size_t used = size_t(world_.width) * size_t(PixelBytes(depth_));
    for (int y = 0; y < world_.height; ++y) {
        const uint8_t* row = Row(y);
        for (size_t i = used; i < size_t(world_.rowbytes); ++i)
            if (row[i] != byte) return false;
    }
    return true;
}

// The position is not checked; x and y must lie inside a world that has pixels.
void HostWorld::Store(int x, int y, const float* rgba)
{
    RgbaToPixel(rgba, depth_, Row(y) + size_t(x) * size_t(PixelBytes(depth_)));
}

void HostWorld::Load(int x, int y, float* rgba) const
{
    PixelToRgba(Row(y) + size_t(x) * size_t(PixelBytes(depth_)), depth_, rgba);
}

namespace {

// Rows of pixels, each pixel converted as RgbaToPixel and PixelToRgba do. The integer depths are
// quantized in the picture's R, G, B, A order and each pixel then turned to A, R, G, B, two loops
// that vectorise.
MZ_WIDE_VECTORS void StorePixels(const float* rgba, int depth, int count, uint8_t* out)
{
    // Widened before multiplying, so that a long run cannot overflow an int.
    const size_t samples = size_t(count) * 4;
    switch (depth) {
    case 8:
        // Leaves the bytes in R, G, B, A order for the moment; the loop below puts alpha first.
        for (size_t i = 0; i < samples; ++i) out[i] = Quantize<uint8_t>(rgba[i], 255.0f);
        if constexpr (std::endian::native == std::endian::little) {
            for (int i = 0; i < count; ++i) {
                uint32_t w;
                std::memcpy(&w, out + 4 * size_t(i), 4);
                // Bytes 11 22 33 44 (hex) load as 0x44332211 on a little-endian machine; the
                // rotation gives 0x33221144, stored as 44 11 22 33, which moves alpha to the
                // front.
                w = (w << 8) | (w >> 24);
                std::memcpy(out + 4 * size_t(i), &w, 4);
            }
        } else {
            // Works on the bytes in memory order, so it needs no particular endianness: the fourth
            // byte moves to the front and the other three shift up.
            for (int i = 0; i < count; ++i) std::rotate(out + 4 * size_t(i), out + 4 * size_t(i) + 3, out + 4 * size_t(i) + 4);
        }
        break;
    case 16: {
        for (size_t i = 0; i < samples; ++i) {
            const uint16_t level = Quantize<uint16_t>(rgba[i], 32768.0f);
            // Copied bytewise because `out` is a byte pointer that need not be aligned for 16-bit
            // values.
            std::memcpy(out + 2 * i, &level, 2);
        }
        for (int i = 0; i < count; ++i) {
            uint16_t p[4];
            std::memcpy(p, out + 8 * size_t(i), 8);
            // Built from a copy of the pixel, since the result overwrites the same eight bytes.
            const uint16_t argb[4] = {p[3], p[0], p[1], p[2]};
            std::memcpy(out + 8 * size_t(i), argb, 8);
        }
        break;
    }
    default:
        for (int i = 0; i < count; ++i, rgba += 4, out += 16) {
            const PF_PixelFloat p{rgba[3], rgba[0], rgba[1], rgba[2]};
            std::memcpy(out, &p, sizeof p);
        }
        break;
    }
}

// Repeats the arithmetic of PixelToRgba with the depth chosen once, outside the loops. The two
// must change together, or a run would differ from the same pixels loaded one by one.
MZ_WIDE_VECTORS void LoadPixels(const uint8_t* in, int depth, int count, float* rgba)
{
    switch (depth) {
    case 8:
        for (int i = 0; i < count; ++i, rgba += 4, in += 4) {
            rgba[0] = float(in[1]) / 255.0f;
            rgba[1] = float(in[2]) / 255.0f;
            rgba[2] = float(in[3]) / 255.0f;
            rgba[3] = float(in[0]) / 255.0f;
        }
        break;
    case 16:
        for (int i = 0; i < count; ++i, rgba += 4, in += 8) {
            PF_Pixel16 p;
            std::memcpy(&p, in, sizeof p);
            rgba[0] = float(p.red) / 32768.0f;
            rgba[1] = float(p.green) / 32768.0f;
            rgba[2] = float(p.blue) / 32768.0f;
            rgba[3] = float(p.alpha) / 32768.0f;
        }
        break;
    default:
        for (int i = 0; i < count; ++i, rgba += 4, in += 16) {
            PF_PixelFloat p;
            std::memcpy(&p, in, sizeof p);
            rgba[0] = p.red, rgba[1] = p.green, rgba[2] = p.blue, rgba[3] = p.alpha;
        }
        break;
    }
}

}  // namespace

void PixelsToRgba(const uint8_t* pixels, int depth, int count, float* rgba) { LoadPixels(pixels, depth, count, rgba); }

// The run must end within the row; a longer one would write into the padding or the next row
// unnoticed.
void HostWorld::StoreRun(int x, int y, int count, const float* rgba)
{
    StorePixels(rgba, depth_, count, Row(y) + size_t(x) * size_t(PixelBytes(depth_)));
}

void HostWorld::LoadRun(int x, int y, int count, float* rgba) const
{
    LoadPixels(Row(y) + size_t(x) * size_t(PixelBytes(depth_)), depth_, count, rgba);
}

// At equal depth the bytes are copied, so nothing is rounded. `pixels` must not overlap the
// target, as memcpy does not allow it.
void HostWorld::StoreWorldRun(int x, int y, int count, const uint8_t* pixels, int depth)
{
    uint8_t* out = Row(y) + size_t(x) * size_t(PixelBytes(depth_));
    if (depth == depth_) {
        std::memcpy(out, pixels, size_t(count) * size_t(PixelBytes(depth)));
        return;
    }
    // Conversion goes through a fixed buffer on the stack, whatever the length of the run: 600
    // pixels pass as 256, 256 and 88.
    constexpr int kPiece = 256;
    float rgba[kPiece * 4];
    for (int done = 0; done < count; done += kPiece) {
        const int n = std::min(kPiece, count - done);
        // Source and target advance by their own pixel sizes: after 256 pixels from 8 to 16 bits,
        // 1024 bytes have been read and 2048 written.
        LoadPixels(pixels + size_t(done) * size_t(PixelBytes(depth)), depth, n, rgba);
        StorePixels(rgba, depth_, n, out + size_t(done) * size_t(PixelBytes(depth_)));
    }
}

void HostWorld::ClearRun(int x, int y, int count)
{
    // Transparent black is all zero bytes at every depth.
    std::memset(Row(y) + size_t(x) * size_t(PixelBytes(depth_)), 0, size_t(count) * size_t(PixelBytes(depth_)));
}

// Of `storage` only the sample memory is taken over; its size and other fields are dropped. An
// empty world makes no bands and gives an empty image even if a stop is requested.
Image HostWorld::ToImage(const std::atomic<bool>* stop, Image storage) const
{
    Image image;
    image.rgba = std::move(storage.rgba);
    image.width = world_.width;
    image.height = world_.height;
    image.source_bits = depth_;
    image.source_float = depth_ == 32;
    // Sized before the bands start, because the workers write straight into this memory and a
    // later resize could move it.
    image.rgba.resize(size_t(image.width) * size_t(image.height) * 4);
    const bool whole = ForRowBands(image.height, stop, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) LoadRun(0, y, image.width, image.Pixel(0, y));
    });
    if (!whole) return Image();
    return image;
}

PackedPicture HostWorld::ToPacked(int bits, const std::atomic<bool>* stop, PackedPicture storage) const
{
    // Settled here because the row packer must use the same depth by which PackInRowBands sizes
    // the rows.
    const int packed_bits = bits == 8 ? 8 : 16;
    return PackInRowBands(world_.width, world_.height, packed_bits, std::move(storage), stop,
                          [&](int y, unsigned char* out) { PackWorldPixels(Row(y), depth_, world_.width, packed_bits, out); });
}

// Matches the address of the first row only; a pointer further into a world's pixels gives 0. The
// depth is read under the lock, as another thread may be erasing entries.
int DepthOfPixels(const void* data)
{
    if (!data) return 0;
    std::lock_guard guard(RegistryLock());
    const auto it = Registry().find(data);
    return it == Registry().end() ? 0 : it->second.depth;
}

}  // namespace mz
