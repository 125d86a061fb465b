// Per-command bookkeeping of the standalone host: suites held, the layer's worlds, balance checks.
#include "standalone/host/HostCommand.h"

#include <utility>

#include "standalone/host/HostRows.h"

namespace mz {

std::unique_ptr<HostWorld> LayerWorld(const LayerAtResolution& layer, const PF_LRect& rect, int depth,
                                      bool zero_origin, int padding, const std::atomic<bool>* stop)
{
    auto world = std::make_unique<HostWorld>(rect.right - rect.left, rect.bottom - rect.top, depth,
                                             zero_origin ? 0 : rect.left, zero_origin ? 0 : rect.top, padding);
    // Every pixel is stored, so only the padding needs the poison that shows writes past the row
    // ends.
    HostWorld& w = *world;
    const bool whole = ForRowBands(w.Height(), stop, [&](int y0, int y1) {
        float rgba[4];
        for (int y = y0; y < y1; ++y) {
            for (int x = 0; x < w.Width(); ++x) {
                layer.Sample(rect.left + x, rect.top + y, rgba);
                w.Store(x, y, rgba);
            }
            w.FillPadding(y, kPoison);
        }
    });
    return whole ? std::move(world) : nullptr;
}

bool StandaloneHost::Command::SuiteAvailable(std::string_view name, int32_t version)
{
    const bool ok = !host.faults_.SuiteWithdrawn(name, version);
    if (!ok) host.Record([](HostTrace& t) { ++t.suite_refusals; });
    return ok;
}

void StandaloneHost::Command::SuiteCounted(std::string_view name, int delta)
{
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
    params_out = 0;
    for (const auto& [name, n] : held)
        if (n > 0) host.Problem("\"" + name + "\" still held after the command" + Where());
    held.clear();
    if (!device_memory.empty()) {
        host.Problem(std::to_string(device_memory.size()) + " blocks of device memory not freed" + Where());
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
