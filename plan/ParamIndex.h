// The one table of parameter indices: the plug-in adds its parameters in this order and the
// planner, the UI updates and the tests read them by these names.
#pragma once

#include "host/api/EffectApi.h"

namespace mz {

// Index of each parameter in the host's array, the order in which they are added. Index 0 is
// the input layer, which the host supplies.
enum ParamIndex : PF_ParamIndex {
    kParamInput = 0,
    kParamBanner = 1,
    kParamTiling = 2,
    kParamShiftCenter = 3,
    kParamExpandRight = 4,
    kParamExpandLeft = 5,
    kParamExpandDown = 6,
    kParamExpandUp = 7,
    kParamSeamFeather = 8,
    kParamFeatherStyle = 9,
    kParamSeamRoughness = 10,
    kParamRoughnessSize = 11,
    kParamTileLayoutStart = 12,
    kParamRepeat = 13,
    kParamUniformScaling = 14,
    kParamTileScale = 15,
    kParamTileWidth = 16,
    kParamTileHeight = 17,
    kParamSpacingX = 18,
    kParamSpacingY = 19,
    kParamBrickOffset = 20,
    kParamBrickDirection = 21,
    kParamRandomSeed = 22,
    kParamTileLayoutEnd = 23,
    kParamMotionStart = 24,
    kParamScrollX = 25,
    kParamScrollY = 26,
    kParamLoop = 27,
    kParamLoopDuration = 28,
    kParamMotionEnd = 29,
    kParamOutputStart = 30,
    kParamOuterFeather = 31,
    kParamBlend = 32,
    kParamSampling = 33,
    kParamShowBorders = 34,
    kParamOutputEnd = 35,
    kParamCount = 36,
};

}  // namespace mz
