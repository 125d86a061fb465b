// Controls as the host reads them for a layer of a given size at full resolution, defaults kept.
#pragma once

#include "plan/RenderPlan.h"

namespace mz::test {

// The tile's centre on the layer's centre, which is where the host puts "Shift Center To".
inline ParamValues LayerValues(int w, int h)
{
    ParamValues v;
    v.layer_valid = true;
    v.layer_w = w, v.layer_h = h;
    v.center_x = v.shift_x = w * 0.5;
    v.center_y = v.shift_y = h * 0.5;
    return v;
}

}  // namespace mz::test
