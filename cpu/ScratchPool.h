// Float buffers for mip levels and the level-0 copy, shared by the renderer at every vector width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace mz::cpu {

// A few buffers are kept between frames, so that the next frame of the same size reuses pages
// already mapped instead of faulting in new ones. 64-byte aligned.
float* TakeScratch(size_t count);
void GiveScratch(float* p);

struct GiveBack {
    void operator()(float* p) const { GiveScratch(p); }
};
using FloatBuffer = std::unique_ptr<float[], GiveBack>;

// Nothing for a count that is not positive or cannot be allocated.
inline FloatBuffer AllocateFloats(int64_t count)
{
    if (count <= 0 || uint64_t(count) > SIZE_MAX / sizeof(float)) return nullptr;
    return FloatBuffer(TakeScratch(size_t(count)));
}

}  // namespace mz::cpu
