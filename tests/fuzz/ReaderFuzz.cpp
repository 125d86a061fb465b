// Fuzz target of one image reader (MZ_FUZZ_PNG, MZ_FUZZ_JPEG or MZ_FUZZ_EXR): any bytes are a
// picture of the declared size or a reader error, never a crash, a leak or undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "standalone/media/ImageCodecs.h"

namespace {

// Large enough for every seed, small enough that a hostile header cannot ask for much.
constexpr std::int64_t kMaxPixels = std::int64_t(1) << 20;

mz::Image Decode(const unsigned char* data, std::size_t size)
{
#if defined(MZ_FUZZ_PNG)
    return mz::codec::DecodePng(data, size, kMaxPixels);
#elif defined(MZ_FUZZ_JPEG)
    return mz::codec::DecodeJpeg(data, size, kMaxPixels);
#elif defined(MZ_FUZZ_EXR)
    return mz::codec::DecodeExr(data, size, kMaxPixels);
#else
#error "MZ_FUZZ_PNG, MZ_FUZZ_JPEG or MZ_FUZZ_EXR"
#endif
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    try {
        const mz::Image image = Decode(data, size);
        // A picture is whole: its declared size, every sample read.
        if (image.width < 1 || image.height < 1 ||
            image.rgba.size() != std::size_t(image.width) * std::size_t(image.height) * 4)
            std::abort();
        float sum = 0;
        for (float v : image.rgba) sum += v;  // reads every sample, so that uninitialised ones show
        if (sum == 12345.678f) return 1;
    } catch (const mz::codec::CodecError&) {
    } catch (const std::bad_alloc&) {
    }
    return 0;
}
