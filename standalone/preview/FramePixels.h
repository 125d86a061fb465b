// Frames on their way to the page as the bare 8-bit samples it puts into its canvas.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "standalone/host/Picture.h"

namespace mz {

// The memory of frames packed for the page, given back when the last holder of a frame lets go,
// so that a frame of the same size as an earlier one neither allocates nor clears its bytes.
class SampleBuffers {
public:
    // Storage to pack the next frame into: a spare's memory, or none.
    PackedPicture Take();
    // The frame's bytes, shared; its memory comes back here when the last holder lets go (which
    // may be after the pool is gone).
    std::shared_ptr<const std::vector<unsigned char>> Share(PackedPicture packed);

private:
    static constexpr std::size_t kMostSpares = 3;
    struct Spares {
        std::mutex lock;
        std::vector<PackedPicture> pictures;
    };
    std::shared_ptr<Spares> spares_ = std::make_shared<Spares>();
};

}  // namespace mz
