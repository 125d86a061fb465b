// The page's frames: packed by the host straight from the output world, into memory kept for
// the next frames.
#include "standalone/preview/FramePixels.h"

#include <utility>

namespace mz {

PackedPicture SampleBuffers::Take()
{
    std::lock_guard guard(spares_->lock);
    if (spares_->pictures.empty()) return {};
    PackedPicture spare = std::move(spares_->pictures.back());
    spares_->pictures.pop_back();
    return spare;
}

std::shared_ptr<const std::vector<unsigned char>> SampleBuffers::Share(PackedPicture packed)
{
    // The deleter holds the spares, not the pool.
    std::shared_ptr<PackedPicture> owner(new PackedPicture(std::move(packed)), [spares = spares_](PackedPicture* p) {
        std::unique_ptr<PackedPicture> owned(p);
        std::lock_guard guard(spares->lock);
        if (spares->pictures.size() < kMostSpares) spares->pictures.push_back(std::move(*owned));
    });
    return std::shared_ptr<const std::vector<unsigned char>>(owner, &owner->bytes);
}

}  // namespace mz
