// From the controls of one render and the rectangles of its buffers to the frame record.
#pragma once

#include <cstdint>

#include "kernel/TileTypes.h"
#include "plan/RenderPlan.h"

namespace mz {

struct FramePlan {
    MZ_Frame frame{};        // every field set by BuildFramePlan
    int64_t mip_texels = 0;  // texels of mip levels 1 .. num_levels - 1 together

    // Bytes of the mip buffer this plan needs: four floats per texel.
    int64_t MipBytes() const { return frame.num_levels < 2 ? 0 : mip_texels * 16; }
};

// A: the tile's source rectangle; B: the input world's rectangle; C: the output world's
// rectangle; D: the whole output extent. Returns false, with `plan` all zero, when A or C is
// empty: there is nothing to render.
bool BuildFramePlan(const ParamValues& values, const PF_LRect& A, const PF_LRect& B,
                    const PF_LRect& C, const PF_LRect& D, FramePlan& plan);

}  // namespace mz
