// A rendered picture as the bare 8-bit samples the page puts into its canvas.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "standalone/host/HostWorld.h"
#include "standalone/host/Picture.h"

namespace mz {

// The image's straight RGBA as 8-bit samples, row by row from the top, rounded to the nearest
// value as the 8-bit PNG writer rounds them; values outside 0..1 are clamped and NaN is 0.
std::string PackRgba8(const Image& image);
// The same into `to`, which holds width x height x 4 bytes. Runs on the host's workers.
void PackRgba8(const Image& image, unsigned char* to);

// The same samples of a world as PackRgba8 gives for the world's ToImage, without the float
// picture between them (an 8-bit world's samples are only reordered), into `to`, which holds
// width x height x 4 bytes. Runs on the host's workers.
void PackRgba8(const HostWorld& world, unsigned char* to);

// Buffers for the samples of frames on their way to the page, each given back when its last
// holder lets go, so that a frame of the same size as an earlier one neither allocates nor
// clears its bytes.
class SampleBuffers {
public:
    // A buffer of `bytes` bytes, of undefined content.
    std::shared_ptr<std::string> Take(std::size_t bytes);

private:
    static constexpr std::size_t kMostSpares = 3;
    std::shared_ptr<std::mutex> lock_ = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::unique_ptr<std::string>>> spares_ =
        std::make_shared<std::vector<std::unique_ptr<std::string>>>();
};

}  // namespace mz
