// One frame of a frei0r instance: straight-alpha RGBA bytes in, the effect's pixels out.
#pragma once

#include <cstdint>
#include <vector>

#include "frei0r/FreiParams.h"

namespace mz {

// Renders `in` (width x height pixels, R, G, B, A bytes each, rows packed) into `out` through
// the plan and the CPU renderer on the process's worker pool, with the controls of `settings`
// at `seconds`. `in` and `out` may be the same frame. `scratch` is the caller's to keep between
// frames. Returns false, with `out` transparent black, when the frame cannot be rendered (the
// renderer's buffers could not be allocated).
bool RenderFreiFrame(const FreiSettings& settings, int width, int height, double seconds, const uint32_t* in,
                     uint32_t* out, std::vector<uint32_t>& scratch);

}  // namespace mz
