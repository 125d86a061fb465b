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

// `source`: the tile's source rectangle; `input`: where the input world's pixels lie;
// `output`: where the output world's pixels lie; `extent`: the whole output extent (empty means
// the output world's). Returns false, with `plan` all zero, when the source or the output is
// empty: there is nothing to render; and when a rectangle reaches beyond 2^28 pixels from the
// layer's origin, where the kernel's positions and indices would no longer hold.
bool BuildFramePlan(const ParamValues& values, const PF_LRect& source, const PF_LRect& input,
                    const PF_LRect& output, const PF_LRect& extent, FramePlan& plan);

}  // namespace mz
