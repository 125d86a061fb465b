// Per-command bookkeeping of the standalone host: suites held, the layer's worlds, balance checks.
#include "standalone/host/HostCommand.h"

#include <algorithm>
#include <utility>

#include "standalone/host/HostRows.h"

namespace mz {

// Lays a layer's pixels out in worlds, keeps worlds from one frame to the next, and settles at the
// end of a command what the effect still holds. LayerWorld fills a one-off world through
// FillFromLayer, and FrameCache::Input fills a kept one the same way; both drop the world when a
// fill is stopped, since it is then only part written. Input worlds sit behind the cache's own
// lock, free output worlds behind a second lock shared with the worlds handed out. SuiteCounted
// gathers the suite counts that CheckBalanced later reports and clears.
bool FillFromLayer(HostWorld& w, const LayerAtResolution& layer, const PF_LRect& rect, const std::atomic<bool>* stop)
{
    // Every pixel is stored, so only the padding needs the poison that shows writes past the row
    // ends. Each row is the picture's run where the rectangle meets its extent, transparent
    // around it.
    const PF_LRect& e = layer.extent;
    const int width = w.Width();
    // Columns of the world that the picture covers. With an extent from 10 to 50 and a rectangle
    // from 0 to 30, the width is 30 and the covered run is 10 to 30. Clamping the right end from
    // inside_left up keeps the run from turning negative when the two don't meet; it is then empty
    // and the row is cleared whole.
    const int inside_left = std::clamp(e.left - rect.left, 0, width);
    const int inside_right = std::clamp(e.right - rect.left, inside_left, width);
    return ForRowBands(w.Height(), stop, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const int ly = rect.top + y;
            if (ly < e.top || ly >= e.bottom || inside_left == inside_right) {
                w.ClearRun(0, y, width);
            } else {
                const Image& picture = *layer.picture;
                // The picture column under the first covered world column. For an extent starting
                // at 10, a rectangle starting at 0 gives 0 + 10 - 10 = 0, and one starting at 20
                // gives 20 + 0 - 10 = 10.
                const int x = rect.left + inside_left - e.left, count = inside_right - inside_left;
                w.ClearRun(0, y, inside_left);
                if (picture.InWorldLayout())
                    w.StoreWorldRun(inside_left, y, count,
                                    picture.WorldRow(ly - e.top) + size_t(x) * size_t(PixelBytes(picture.world.depth)),
                                    picture.world.depth);
                else
                    w.StoreRun(inside_left, y, count, picture.Pixel(x, ly - e.top));
                w.ClearRun(inside_right, y, width - inside_right);
            }
            w.FillPadding(y, kPoison);
        }
    });
}

std::unique_ptr<HostWorld> LayerWorld(const LayerAtResolution& layer, const PF_LRect& rect, int depth,
                                      bool zero_origin, int padding, const std::atomic<bool>* stop)
{
    auto world = std::make_unique<HostWorld>(rect.right - rect.left, rect.bottom - rect.top, depth,
                                             zero_origin ? 0 : rect.left, zero_origin ? 0 : rect.top, padding);
    return FillFromLayer(*world, layer, rect, stop) ? std::move(world) : nullptr;
}

std::shared_ptr<HostWorld> StandaloneHost::FrameCache::Output(int width, int height, int depth, int origin_x,
                                                               int origin_y, int padding)
{
    std::unique_ptr<HostWorld> world;
    {
        // Held only for the search, so that making and poisoning a new world doesn't keep other
        // frames from taking or returning theirs.
        std::lock_guard guard(outputs_->lock);
        auto& free = outputs_->worlds;
        // Searched from the back, so the world returned last is taken first.
        const auto fits = std::find_if(free.rbegin(), free.rend(),
                                       [&](const auto& w) { return w->Is(width, height, depth, padding); });
        if (fits != free.rend()) {
            world = std::move(*fits);
            // A reverse iterator's base() is one past its element, so stepping on by one first
            // makes base() point at the element itself, here the slot just emptied by the move.
            free.erase(std::next(fits).base());
        } else {
            free.clear();  // worlds of another size go before the new one is made
        }
    }
    if (!world) {
        world = std::make_unique<HostWorld>(width, height, depth, origin_x, origin_y, padding);
        for (int y = 0; y < height; ++y) world->FillPadding(y, kPoison);
    }
    // Needed for a world taken from the list, which still has the origin of its earlier frame.
    world->MoveOrigin(origin_x, origin_y);
    // The deleter puts the world back instead of freeing it. When the list is full, `back` frees
    // it, and since `guard` is destroyed before `back`, that happens after the lock is let go.
    return std::shared_ptr<HostWorld>(world.release(), [free = outputs_](HostWorld* w) {
        std::unique_ptr<HostWorld> back(w);
        std::lock_guard guard(free->lock);
        if (free->worlds.size() < kMostOutputs) free->worlds.push_back(std::move(back));
    });
}

std::shared_ptr<HostWorld> StandaloneHost::FrameCache::Input(const LayerAtResolution& layer, const PF_LRect& rect,
                                                              int depth, bool zero_origin, int padding,
                                                              const std::atomic<bool>* stop, bool& converted)
{
    converted = false;
    // Held through the conversion as well, so two frames that ask for the same pixels at once
    // convert them once: the second waits and then finds the kept world.
    std::lock_guard guard(lock_);
    const int width = rect.right - rect.left, height = rect.bottom - rect.top;
    // The rectangle alone is not enough: the same rectangle may be kept at another depth or
    // padding, which the world itself is asked about.
    const auto same = [&](const Kept& k) {
        return k.layer == layer.id && k.zero_origin == zero_origin && k.rect.left == rect.left &&
               k.rect.top == rect.top && k.rect.right == rect.right && k.rect.bottom == rect.bottom &&
               k.world->Is(width, height, depth, padding);
    };
    const auto found = std::find_if(inputs_.begin(), inputs_.end(), same);
    // A picture laid out as this world would be, poison in its padding, and covering just the
    // rectangle, is the world's pixels: nothing to convert or copy.
    const Image* picture = layer.picture.get();
    const bool over_picture = picture && picture->InWorldLayout() && picture->world.depth == depth &&
                              picture->world.row_padding == padding && (padding == 0 || picture->world.padding_byte == kPoison) &&
                              rect.left == layer.extent.left && rect.top == layer.extent.top &&
                              rect.right == layer.extent.right && rect.bottom == layer.extent.bottom;
    Kept kept;
    if (found != inputs_.end()) {
        // A hit is taken out here and put back at the end, which keeps the list in order of use.
        // With A, B, C, D kept, a hit on B leaves A, C, D, B, and A is the first to be evicted.
        kept = std::move(*found);
        inputs_.erase(found);
    } else if (over_picture) {
        // Eviction drops only the cache's reference; a frame still holding that world keeps it
        // alive.
        if (inputs_.size() >= kMostInputs) inputs_.erase(inputs_.begin());
        kept.world = std::make_shared<HostWorld>(layer.picture, zero_origin ? 0 : rect.left, zero_origin ? 0 : rect.top);
        kept.layer = layer.id;
        kept.rect = rect;
        kept.zero_origin = zero_origin;
        // Set although no pixel was copied: it says that no kept world served the request.
        converted = true;
    } else {
        // A world of the same size and depth that no one holds is filled again, else a new one.
        const auto reusable = std::find_if(inputs_.begin(), inputs_.end(), [&](const Kept& k) {
            // A count of 1 means only this list refers to the world, and new references to it are
            // handed out under the lock held here, so no one can be reading it. A world over a
            // picture is passed over because filling it would write into that picture's pixels.
            return k.world.use_count() == 1 && !k.world->OverPicture() && k.world->Is(width, height, depth, padding);
        });
        if (reusable != inputs_.end()) {
            kept.world = std::move(reusable->world);
            inputs_.erase(reusable);
            kept.world->MoveOrigin(zero_origin ? 0 : rect.left, zero_origin ? 0 : rect.top);
        } else {
            if (inputs_.size() >= kMostInputs) inputs_.erase(inputs_.begin());
            kept.world = std::make_shared<HostWorld>(width, height, depth, zero_origin ? 0 : rect.left,
                                                     zero_origin ? 0 : rect.top, padding);
        }
        converted = true;
        // The entry is not in the list at this point, so a stopped fill can't later be found as
        // this layer's pixels. A reused world is lost with it.
        if (!FillFromLayer(*kept.world, layer, rect, stop)) return nullptr;
        kept.layer = layer.id;
        kept.rect = rect;
        kept.zero_origin = zero_origin;
    }
    inputs_.push_back(kept);
    return kept.world;
}

void StandaloneHost::SetFrameCache(bool on)
{
    // Turning the cache on again keeps the worlds it already has.
    if (on && !frame_cache_) frame_cache_ = std::make_unique<FrameCache>();
    if (!on) frame_cache_.reset();
}

bool StandaloneHost::Command::SuiteAvailable(std::string_view name, int32_t version)
{
    const bool ok = !host.faults_.SuiteWithdrawn(name, version);
    if (!ok) host.Record([](HostTrace& t) { ++t.suite_refusals; });
    return ok;
}

void StandaloneHost::Command::SuiteCounted(std::string_view name, int delta)
{
    // A name not seen before starts at 0, so a release without an acquisition gives 0 - 1 = -1 and
    // is reported, with both the count and the trace left as they were.
    int& n = held[std::string(name)];
    if (n + delta < 0) {
        std::string text = "\"";
        text.append(name).append("\" released without being held").append(Where());
        host.Problem(std::move(text));
        return;
    }
    n += delta;
    host.Record([&](HostTrace& t) {
        t.suites_held[std::string(name)] += delta;
        if (delta > 0) ++t.suite_acquisitions;
    });
}

void StandaloneHost::Command::CheckBalanced()
{
    if (params_out > 0) host.Problem(std::to_string(params_out) + " parameters not checked back in" + Where());
    // Counts are cleared once reported, so a second check on the same Command doesn't report them
    // again.
    params_out = 0;
    for (const auto& [name, n] : held)
        if (n > 0) host.Problem("\"" + name + "\" still held after the command" + Where());
    held.clear();
    if (!device_memory.empty()) {
        host.Problem(std::to_string(device_memory.size()) + " blocks of device memory not freed" + Where());
        // Blocks the effect left behind are given back to the device here, so they don't outlast
        // the command.
        for (void* m : device_memory) host.gpu_->Release(m);
        device_memory.clear();
    }
}

void StandaloneHost::Command::CheckPadding(const HostWorld* world, const char* what)
{
    if (world && settings.row_padding > 0 && !world->PaddingHolds(kPoison))
        host.Problem(std::string("the effect wrote past the row ends of the ") + what + Where());
}

}  // namespace mz
