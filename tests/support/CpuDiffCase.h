// One case of the differential check of the CPU frame render against the kernel: a layer, its
// rectangles, controls, record edits and pixels, read from (and written to) plain bytes, so that
// a fuzzer's inputs and hand-made seeds are the same thing.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace mz::test {

// Controls a case may set, each from one float (any bit pattern: the plan sanitises).
enum class Control : uint8_t {
    kMode, kShiftX, kShiftY, kExpandL, kExpandR, kExpandT, kExpandB, kFeather, kFeatherStyle,
    kRoughness, kRoughSize, kRepeat, kUniform, kTileScale, kTileWidth, kTileHeight, kSpacingX,
    kSpacingY, kBrick, kBrickDir, kSeed, kScrollX, kScrollY, kLoop, kLoopDur, kTime,
    kOuterFeather, kBlend, kSampling, kShowBorders, kDsX, kDsY, kCenterX, kCenterY, kLayerW,
    kLayerH, kLayerValid,
    kCount
};

// Fields of the planned record a case may change afterwards, each within what a plan can hold
// (see ApplyRecordEdit): a record as the plan makes it for other controls or buffers.
enum class RecordField : uint8_t {
    kFilter, kMaxAniso, kLevels, kShowBorders, kBlend, kSeed, kLoopTi, kLoopTj, kTsx, kTsy,
    kSrcX0, kSrcY0, kMode, kRepX, kRepY,
    kCount
};

struct CpuDiffCase {
    int layer_w = 16, layer_h = 16;    // 1 .. 64: the layer and the input world, in render px
    uint32_t src_depth = 32;           // a PixelDepth
    uint32_t dst_depth = 32;
    int dst_pad = 0;                   // 0 .. 31 bytes after each output row; rows start at pad & 12
    int out_cut[4] = {0, 0, 0, 0};     // output sides moved inward from the expanded layer: l t r b
    int src_grow[4] = {0, 0, 0, 0};    // the tile's source sides moved outward from the layer
    int in_cut[4] = {0, 0, 0, 0};      // the input world's sides moved inward from the layer
    std::vector<std::pair<Control, float>> controls;
    std::vector<std::pair<RecordField, int32_t>> record;
    std::vector<uint8_t> pixels;       // the input world's bytes, repeated to fill it
};

// Reads a case from the front of the bytes; what is missing keeps its default.
CpuDiffCase DecodeCpuDiffCase(const uint8_t* data, size_t size);
std::vector<uint8_t> EncodeCpuDiffCase(const CpuDiffCase& c);

// Renders the case with RenderCPU at every vector width the processor runs and through the
// kernel's mz_shade and mz_mip_texel, and compares the bytes (the padding of the output rows
// included). Empty when they agree or the case plans nothing to render (then *rendered is
// false); else the width and where and how the first pixel or texel differs.
std::string CheckCpuMatchesKernel(const CpuDiffCase& c, bool* rendered = nullptr);

// Hand-made cases, each reaching a region of the CPU render that the fuzzer should start from.
std::vector<std::pair<std::string, CpuDiffCase>> CpuDiffSeeds();

}  // namespace mz::test
