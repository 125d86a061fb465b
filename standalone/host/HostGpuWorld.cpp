// GPU worlds of the standalone host: device memory in BGRA float with straight alpha.
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "standalone/host/HostGpu.h"
#include "standalone/host/HostRows.h"

namespace mz {

// Keeps an image in device memory as BGRA floats, 16 bytes a pixel, and converts it from and to
// RGBA. The constructor fills in the world's sizes before it allocates, because Bytes() is
// computed from them; a width of 100 with 32 bytes of padding gives rows of 1632 bytes. Fill,
// Store and Load each use a host buffer of that full size and move it in one transfer, padding
// included.
GpuWorld::GpuWorld(HostGpu& gpu, int width, int height, int origin_x, int origin_y, int row_padding) : gpu_(gpu)
{
    world_.width = width;
    world_.height = height;
    world_.rowbytes = width * 16 + row_padding;
    world_.origin_x = origin_x;
    world_.origin_y = origin_y;
    world_.world_flags = PF_WorldFlag_WRITEABLE;
    world_.extent_hint = PF_UnionableRect{0, 0, width, height};
    memory_ = gpu_.Allocate(Bytes());
    if (!memory_) throw std::bad_alloc();
}

GpuWorld::~GpuWorld() { gpu_.Release(memory_); }

bool GpuWorld::Fill(unsigned char byte)
{
    const std::vector<unsigned char> bytes(Bytes(), byte);
    return gpu_.Upload(memory_, bytes.data(), bytes.size());
}

bool GpuWorld::Store(const std::vector<float>& rgba, unsigned char padding)
{
    // Every pixel is written, so only the padding gets the byte.
    const std::unique_ptr<unsigned char[]> bytes(new unsigned char[Bytes()]);
    const size_t used = size_t(world_.width) * 16;
    ForRowBands(world_.height, nullptr, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            unsigned char* row = &bytes[size_t(y) * size_t(world_.rowbytes)];
            for (int x = 0; x < world_.width; ++x) {
                const float* p = &rgba[(size_t(y) * size_t(world_.width) + size_t(x)) * 4];
                // Swapping red and blue is the whole conversion; alpha stays last and the colours
                // stay straight.
                const float bgra[4] = {p[2], p[1], p[0], p[3]};
                // Copied as bytes, since a row padding that is not a multiple of 4 leaves later
                // rows unaligned for float access.
                std::memcpy(row + size_t(x) * 16, bgra, sizeof bgra);
            }
            std::memset(row + used, padding, size_t(world_.rowbytes) - used);
        }
    });
    return gpu_.Upload(memory_, bytes.get(), Bytes());
}

bool GpuWorld::Load(Image& image, unsigned char byte, bool& padding_holds) const
{
    const std::unique_ptr<unsigned char[]> bytes(new unsigned char[Bytes()]);  // the download fills it
    // A failed download returns before image and padding_holds are touched.
    if (!gpu_.Download(memory_, bytes.get(), Bytes())) return false;
    image = MakeImage(world_.width, world_.height);
    // Shared by the bands, which only ever change it to false, so the order in which they finish
    // does not matter.
    std::atomic<bool> holds{true};
    ForRowBands(world_.height, nullptr, [&](int y0, int y1) {
        bool band_holds = true;
        for (int y = y0; y < y1; ++y) {
            const unsigned char* row = &bytes[size_t(y) * size_t(world_.rowbytes)];
            for (int x = 0; x < world_.width; ++x) {
                float bgra[4];
                std::memcpy(bgra, row + size_t(x) * 16, sizeof bgra);
                float* p = image.Pixel(x, y);
                p[0] = bgra[2], p[1] = bgra[1], p[2] = bgra[0], p[3] = bgra[3];
            }
            // Without row padding this loop has nothing to check and the padding counts as intact.
            for (size_t i = size_t(world_.width) * 16; i < size_t(world_.rowbytes); ++i)
                if (row[i] != byte) band_holds = false;
        }
        if (!band_holds) holds.store(false);
    });
    padding_holds = holds.load();
    return true;
}

}  // namespace mz
