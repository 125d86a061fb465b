// Float buffers for mip levels and the level-0 copy, shared by the renderer at every vector width,
// a few kept between frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace mz::cpu {

// What is kept between frames, at most: buffers, bytes, and idle time before they go back.
constexpr size_t kScratchMaxKept = 4;
constexpr size_t kScratchMaxKeptBytes = size_t(256) << 20;
constexpr int64_t kScratchIdleNanoseconds = 5'000'000'000;

// A buffer of at least `count` floats, 64-byte aligned, reused from those kept when one fits
// (no more than twice the size asked for); null when it cannot be allocated.
float* TakeScratch(size_t count);

// Hands a buffer of TakeScratch back: kept for the next frame within the limits above, else
// freed. Keeping one starts a thread that frees every kept buffer once none has been taken or
// given for the idle time.
void GiveScratch(float* p);

// Frees every kept buffer now and joins the idle thread (global set-down). Buffers taken and not
// yet given back are freed when they are given back.
void ReleaseScratch();

// What the idle thread does when it wakes: frees every kept buffer when none has been taken or
// given for the idle time on the monotonic clock.
void ReleaseIdleScratch();

// Bytes kept now.
size_t KeptScratchBytes();

// Tests: the idle time after which kept buffers go back (kScratchIdleNanoseconds unless set).
void SetScratchIdleTime(int64_t nanoseconds);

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
