// The differential check of the CPU frame render against the kernel's per-pixel functions:
// the byte form of a case, the check itself and the hand-made seed cases.
#include "tests/support/CpuDiffCase.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "cpu/RenderCpu.h"
#include "plan/FramePlan.h"
#include "tests/support/KernelReference.h"
#include "tests/support/LayerValues.h"

namespace mz::test {
namespace {

constexpr uint32_t kDepths[] = {kDepthArgb8, kDepthArgb16, kDepthArgbFloat, kDepthBgraFloat};
constexpr int kMaxSide = 64;  // layer and output: small enough for thousands of cases a minute

int DepthIndex(uint32_t depth)
{
    for (int k = 0; k < 4; ++k)
        if (kDepths[k] == depth) return k;
    return 2;
}

// Reads fields one after another from the front; past the end every read gives 0.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    int Signed() { return int(int8_t(Byte())); }
    uint32_t Word()
    {
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) v |= uint32_t(Byte()) << (8 * k);
        return v;
    }
    float Float()
    {
        const uint32_t bits = Word();
        float v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    std::vector<uint8_t> Rest() { return at_ < size_ ? std::vector<uint8_t>(data_ + at_, data_ + size_) : std::vector<uint8_t>{}; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

void PutWord(std::vector<uint8_t>& out, uint32_t v)
{
    for (int k = 0; k < 4; ++k) out.push_back(uint8_t(v >> (8 * k)));
}

// A control's float as an integer control reads it: out-of-range and NaN values become -1,
// which every enumeration's sanitising refuses.
int32_t AsInt(float v)
{
    return (v >= -2147483648.0f && v < 2147483648.0f) ? int32_t(v) : -1;
}

void SetControl(ParamValues& v, Control c, float x)
{
    switch (c) {
    case Control::kMode: v.mode = AsInt(x); break;
    case Control::kShiftX: v.shift_x = x; break;
    case Control::kShiftY: v.shift_y = x; break;
    case Control::kExpandL: v.expand_l = x; break;
    case Control::kExpandR: v.expand_r = x; break;
    case Control::kExpandT: v.expand_t = x; break;
    case Control::kExpandB: v.expand_b = x; break;
    case Control::kFeather: v.feather = x; break;
    case Control::kFeatherStyle: v.feather_style = AsInt(x); break;
    case Control::kRoughness: v.roughness = x; break;
    case Control::kRoughSize: v.rough_size = x; break;
    case Control::kRepeat: v.repeat = AsInt(x); break;
    case Control::kUniform: v.uniform = x != 0.0f; break;
    case Control::kTileScale: v.tile_scale = x; break;
    case Control::kTileWidth: v.tile_width = x; break;
    case Control::kTileHeight: v.tile_height = x; break;
    case Control::kSpacingX: v.spacing_x = x; break;
    case Control::kSpacingY: v.spacing_y = x; break;
    case Control::kBrick: v.brick = x; break;
    case Control::kBrickDir: v.brick_dir = AsInt(x); break;
    case Control::kSeed: v.seed = AsInt(x); break;
    case Control::kScrollX: v.scroll_x = x; break;
    case Control::kScrollY: v.scroll_y = x; break;
    case Control::kLoop: v.loop = x != 0.0f; break;
    case Control::kLoopDur: v.loop_dur = x; break;
    case Control::kTime: v.time = x; break;
    case Control::kOuterFeather: v.outer_feather = x; break;
    case Control::kBlend: v.blend = x; break;
    case Control::kSampling: v.sampling = AsInt(x); break;
    case Control::kShowBorders: v.show_borders = x != 0.0f; break;
    case Control::kDsX: v.ds_x = x; break;
    case Control::kDsY: v.ds_y = x; break;
    case Control::kCenterX: v.center_x = x; break;
    case Control::kCenterY: v.center_y = x; break;
    case Control::kLayerW: v.layer_w = x; break;
    case Control::kLayerH: v.layer_h = x; break;
    case Control::kLayerValid: v.layer_valid = x != 0.0f; break;
    case Control::kCount: break;
    }
}

int Mod(int32_t v, int n) { return int(uint32_t(v) % uint32_t(n)); }

// Changes one field of a planned record to another value some plan could give it: another
// filter, mode, seed or blend; fewer mip levels than planned (the buffer stays large enough);
// any tap limit; a loop's travel; the tile's source or the input world moved a little (the
// kernel reads only the world's pixels, transparent beyond).
void ApplyRecordEdit(FramePlan& plan, RecordField field, int32_t v)
{
    MZ_Frame& f = plan.frame;
    switch (field) {
    case RecordField::kFilter: f.filter = Mod(v, 3); break;
    case RecordField::kMaxAniso: f.max_aniso = 1 + Mod(v, 64); break;
    case RecordField::kLevels: f.num_levels = 1 + Mod(v, f.num_levels); break;
    case RecordField::kShowBorders: f.show_borders = v & 1; break;
    case RecordField::kBlend: f.blend = float(Mod(v, 1001)) / 1000.0f; break;
    case RecordField::kSeed: f.seed = Mod(v, 1000001); break;
    case RecordField::kLoopTi:
        f.loop_ti = Mod(v, 16);
        if (f.loop_ti == 0 && f.loop_tj < 0) f.loop_tj = -f.loop_tj;
        break;
    case RecordField::kLoopTj:
        f.loop_tj = Mod(v, 31) - 15;
        if (f.loop_ti == 0 && f.loop_tj < 0) f.loop_tj = -f.loop_tj;
        break;
    case RecordField::kTsx: f.tsx += Mod(v, 65) - 32; break;
    case RecordField::kTsy: f.tsy += Mod(v, 65) - 32; break;
    case RecordField::kSrcX0: f.src_x0 += Mod(v, 65) - 32; break;
    case RecordField::kSrcY0: f.src_y0 += Mod(v, 65) - 32; break;
    case RecordField::kMode: f.mode = Mod(v, MZ_MODE_COUNT); break;
    case RecordField::kRepX: f.rep_x = v & 1; break;
    case RecordField::kRepY: f.rep_y = v & 1; break;
    case RecordField::kCount: break;
    }
}

// The input world's bytes: the case's pixels repeated, or without any the exactness table's
// layer (ramps, hard and soft alpha edges, and in float NaN and colour beyond 0 .. 1).
std::vector<uint8_t> World(const CpuDiffCase& c, const MZ_Frame& f)
{
    if (c.pixels.empty()) return Layer(f.src_w, f.src_h, c.src_depth);
    std::vector<uint8_t> bytes(size_t(f.src_w) * size_t(f.src_h) * Bpp(c.src_depth));
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = c.pixels[i % c.pixels.size()];
    return bytes;
}

std::string Hex(const uint8_t* p, size_t n)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

std::string Describe(const MZ_Frame& f, const CpuDiffCase& c)
{
    char b[256];
    std::snprintf(b, sizeof b,
                  " (output %d x %d at %d,%d, source %d x %d at %d,%d of a %d x %d world, %d levels, "
                  "depth %u to %u, row pad %d)",
                  f.out_w, f.out_h, f.out_x0, f.out_y0, f.tsw, f.tsh, f.tsx, f.tsy, f.src_w, f.src_h,
                  f.num_levels, c.src_depth, c.dst_depth, c.dst_pad);
    return b;
}

}  // namespace

CpuDiffCase DecodeCpuDiffCase(const uint8_t* data, size_t size)
{
    Reader in(data, size);
    CpuDiffCase c;
    c.layer_w = 1 + in.Byte() % kMaxSide;
    c.layer_h = 1 + in.Byte() % kMaxSide;
    c.src_depth = kDepths[in.Byte() % 4];
    c.dst_depth = kDepths[in.Byte() % 4];
    c.dst_pad = in.Byte() % 32;
    for (int* side : {c.out_cut, c.src_grow, c.in_cut})
        for (int k = 0; k < 4; ++k) side[k] = in.Signed();
    for (int n = in.Byte() % 48; n > 0; --n) {
        const auto control = Control(in.Byte() % uint8_t(Control::kCount));
        c.controls.emplace_back(control, in.Float());
    }
    for (int n = in.Byte() % 16; n > 0; --n) {
        const auto field = RecordField(in.Byte() % uint8_t(RecordField::kCount));
        c.record.emplace_back(field, int32_t(in.Word()));
    }
    c.pixels = in.Rest();
    return c;
}

std::vector<uint8_t> EncodeCpuDiffCase(const CpuDiffCase& c)
{
    std::vector<uint8_t> out;
    out.push_back(uint8_t(c.layer_w - 1));
    out.push_back(uint8_t(c.layer_h - 1));
    out.push_back(uint8_t(DepthIndex(c.src_depth)));
    out.push_back(uint8_t(DepthIndex(c.dst_depth)));
    out.push_back(uint8_t(c.dst_pad));
    for (const int* side : {c.out_cut, c.src_grow, c.in_cut})
        for (int k = 0; k < 4; ++k) out.push_back(uint8_t(int8_t(side[k])));
    out.push_back(uint8_t(c.controls.size()));
    for (const auto& [control, value] : c.controls) {
        out.push_back(uint8_t(control));
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        PutWord(out, bits);
    }
    out.push_back(uint8_t(c.record.size()));
    for (const auto& [field, value] : c.record) {
        out.push_back(uint8_t(field));
        PutWord(out, uint32_t(value));
    }
    out.insert(out.end(), c.pixels.begin(), c.pixels.end());
    return out;
}

std::string CheckCpuMatchesKernel(const CpuDiffCase& c, bool* rendered)
{
    if (rendered) *rendered = false;
    ParamValues v = LayerValues(c.layer_w, c.layer_h);
    for (const auto& [control, value] : c.controls) SetControl(v, control, value);
    const PF_LRect layer{0, 0, c.layer_w, c.layer_h};
    const PF_LRect source{-c.src_grow[0], -c.src_grow[1], c.layer_w + c.src_grow[2], c.layer_h + c.src_grow[3]};
    const PF_LRect input{c.in_cut[0], c.in_cut[1], c.layer_w - c.in_cut[2], c.layer_h - c.in_cut[3]};
    if (input.right <= input.left || input.bottom <= input.top) return {};
    const PF_LRect extent = ExpandOutputRect(v, layer);
    PF_LRect output{extent.left + c.out_cut[0], extent.top + c.out_cut[1], extent.right - c.out_cut[2],
                    extent.bottom - c.out_cut[3]};
    output.right = std::min<int64_t>(output.right, int64_t(output.left) + kMaxSide);
    output.bottom = std::min<int64_t>(output.bottom, int64_t(output.top) + kMaxSide);
    FramePlan plan;
    if (!BuildFramePlan(v, source, input, output, extent, plan)) return {};
    for (const auto& [field, value] : c.record) ApplyRecordEdit(plan, field, value);
    const MZ_Frame& f = plan.frame;
    if (rendered) *rendered = true;

    const std::vector<uint8_t> world = World(c, f);
    const CpuSrc src{world.data(), uint64_t(f.src_w) * Bpp(c.src_depth), c.src_depth};

    std::vector<float> want_mips(size_t(std::max<int64_t>(plan.mip_texels, 1)) * 4);
    ReferenceMips(&f, src, want_mips.data());
    // Rows start at an offset of 0, 4, 8 or 12 bytes, so float rows are not always 16-aligned.
    const size_t bpp = Bpp(c.dst_depth), offset = size_t(c.dst_pad & 12);
    const size_t row_bytes = size_t(f.out_w) * bpp + size_t(c.dst_pad);
    std::vector<uint8_t> want(offset + row_bytes * size_t(f.out_h), 0xA5);
    WriteReference(ShadeReference(plan, src, want_mips.data()), f.out_w, c.dst_depth, want.data() + offset, row_bytes);

    // Every vector width this processor runs, each against the same reference.
    auto check = [&](SimdWidth width) -> std::string {
        if (f.num_levels >= 2) {
            std::vector<float> got_mips(want_mips.size(), -7.0f);
            if (!BuildMipsCPUAt(width, f, src, got_mips.data(), {})) return "BuildMipsCPU failed" + Describe(f, c);
            // The levels the record asks for, which may be fewer than the buffer was planned for.
            for (size_t i = 0; i < size_t(mz_level_off(&f, f.num_levels)); ++i)
                if (std::memcmp(&got_mips[i * 4], &want_mips[i * 4], 16) != 0)
                    return "mip texel " + std::to_string(i) + " is " +
                           Hex(reinterpret_cast<const uint8_t*>(&got_mips[i * 4]), 16) + ", the kernel's " +
                           Hex(reinterpret_cast<const uint8_t*>(&want_mips[i * 4]), 16) + Describe(f, c);
        }

        std::vector<uint8_t> got(want.size(), 0xA5);
        const CpuDst dst{got.data() + offset, row_bytes, c.dst_depth};
        const int status = RenderCPUAt(width, plan, src, dst, {});
        if (status != kRenderDone) return "RenderCPU returned " + std::to_string(status) + Describe(f, c);
        for (int y = 0; y < f.out_h; ++y) {
            const size_t row = offset + size_t(y) * row_bytes;
            if (std::memcmp(&got[row], &want[row], row_bytes) == 0) continue;
            size_t i = 0;
            while (got[row + i] == want[row + i]) ++i;
            if (i >= size_t(f.out_w) * bpp) return "row " + std::to_string(y) + " written beyond its pixels" + Describe(f, c);
            const size_t x = i / bpp;
            return "pixel " + std::to_string(x) + "," + std::to_string(y) + " is " + Hex(&got[row + x * bpp], bpp) +
                   ", the kernel's " + Hex(&want[row + x * bpp], bpp) + Describe(f, c);
        }
        if (std::memcmp(got.data(), want.data(), offset) != 0) return "written before the first row" + Describe(f, c);
        return {};
    };
    for (SimdWidth width : SupportedSimdWidths()) {
        const std::string difference = check(width);
        if (!difference.empty()) return std::string("at ") + SimdWidthName(width) + ": " + difference;
    }
    return {};
}

namespace {

// Float pixels A, R, G, B in the host's order (B, G, R, A for the GPU layout), as bytes.
std::vector<uint8_t> FloatPixels(std::initializer_list<float> values)
{
    std::vector<uint8_t> bytes(values.size() * sizeof(float));
    std::memcpy(bytes.data(), values.begin(), bytes.size());
    return bytes;
}

CpuDiffCase Case(int w, int h, uint32_t src_depth, uint32_t dst_depth,
                 std::vector<std::pair<Control, float>> controls)
{
    CpuDiffCase c;
    c.layer_w = w, c.layer_h = h, c.src_depth = src_depth, c.dst_depth = dst_depth;
    c.controls = std::move(controls);
    return c;
}

}  // namespace

std::vector<std::pair<std::string, CpuDiffCase>> CpuDiffSeeds()
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    std::vector<std::pair<std::string, CpuDiffCase>> seeds;
    auto add = [&](const char* name, CpuDiffCase c) { seeds.emplace_back(name, std::move(c)); };
    using C = Control;

    // A small output (or region) of a larger source: level 0 read without the premultiplied copy.
    for (float sampling : {0.0f, 1.0f}) {
        CpuDiffCase c = Case(64, 48, kDepthArgb8, kDepthArgbFloat,
                             {{C::kSampling, sampling}, {C::kTileScale, 130}, {C::kShiftX, 24.37f}, {C::kShiftY, 19.8f}});
        c.out_cut[0] = 20, c.out_cut[1] = 16, c.out_cut[2] = 20, c.out_cut[3] = 18;
        add(sampling == 0 ? "small_output_bicubic" : "small_output_bilinear", c);
    }
    // The tile's source reaching beyond the input world, magnified and minified.
    for (float scale : {120.0f, 35.0f}) {
        CpuDiffCase c = Case(40, 30, kDepthArgb8, kDepthArgb16, {{C::kTileScale, scale}, {C::kShiftX, 20.3f}});
        c.in_cut[0] = 6, c.in_cut[1] = 5, c.in_cut[2] = 7, c.in_cut[3] = 4;
        c.src_grow[2] = 5, c.src_grow[3] = 3;
        add(scale > 100 ? "source_beyond_world_magnified" : "source_beyond_world_minified", c);
    }
    // More anisotropic taps than the limit: the plan's 16 and a record's 40.
    {
        CpuDiffCase c = Case(64, 32, kDepthArgb16, kDepthArgbFloat,
                             {{C::kUniform, 0}, {C::kTileWidth, 2}, {C::kTileHeight, 100}, {C::kSampling, 1}});
        add("anisotropy_above_16", c);
        c.record = {{RecordField::kMaxAniso, 39}};
        c.controls.back().second = 0;
        add("anisotropy_above_the_cpu_table", c);
    }
    // Anisotropy along y, plain and in tiles turned by 90 degrees.
    add("anisotropy_along_y",
        Case(40, 48, kDepthArgbFloat, kDepthArgbFloat, {{C::kUniform, 0}, {C::kTileWidth, 100}, {C::kTileHeight, 6}}));
    add("anisotropy_turned",
        Case(48, 40, kDepthArgb8, kDepthArgbFloat,
             {{C::kMode, MZ_MODE_CHECKER_90CW}, {C::kUniform, 0}, {C::kTileWidth, 8}, {C::kTileHeight, 60}}));
    // A feathered seam along one axis only.
    add("vertical_only_feathered",
        Case(40, 30, kDepthArgbFloat, kDepthArgb16,
             {{C::kRepeat, 2}, {C::kFeather, 6}, {C::kRoughness, 40}, {C::kShiftY, 11.5f}}));
    add("horizontal_only_mirror_blend",
        Case(30, 40, kDepthArgb8, kDepthArgbFloat, {{C::kRepeat, 1}, {C::kFeather, 5}, {C::kFeatherStyle, 1}}));
    // The footprint beyond the coarsest level, and a minified tile with one level only.
    add("beyond_the_coarsest_level", Case(64, 64, kDepthArgbFloat, kDepthArgbFloat, {{C::kTileScale, 1}}));
    {
        CpuDiffCase c = Case(40, 40, kDepthArgbFloat, kDepthArgb8, {{C::kTileScale, 30}});
        c.record = {{RecordField::kLevels, 0}};
        add("minified_one_level", c);
    }
    // Random copies looping along y only: from the plan, and the travel set in the record.
    add("random_loop_along_y",
        Case(24, 20, kDepthArgb8, kDepthArgb8,
             {{C::kMode, MZ_MODE_RANDOM_TURN}, {C::kLoop, 1}, {C::kScrollY, 40}, {C::kLoopDur, 1}, {C::kTime, 0.4f},
              {C::kTileScale, 25}}));
    {
        CpuDiffCase c = Case(24, 20, kDepthArgb8, kDepthArgbFloat, {{C::kMode, MZ_MODE_RANDOM_FLIP}, {C::kTileScale, 20}});
        c.record = {{RecordField::kLoopTi, 0}, {RecordField::kLoopTj, 18}};
        add("random_travel_along_y", c);
    }
    // NaN alpha and colour, infinities and values beyond +-1e30, in both float layouts, blended too.
    for (uint32_t depth : {kDepthArgbFloat, kDepthBgraFloat}) {
        CpuDiffCase c = Case(20, 18, depth, depth, {{C::kTileScale, 140}, {C::kShiftX, 10.3f}, {C::kBlend, 40}});
        c.pixels = FloatPixels({nan, 0.5f, 0.2f, 0.1f, 1.0f, nan, 1e35f, -1e35f, 0.5f, inf, -inf, 0.3f,
                                1.0f, 0.2f, 0.4f, 0.6f, 0.7f, 3e30f, -2e30f, 0.0f});
        add(depth == kDepthArgbFloat ? "non_finite_layer" : "non_finite_layer_gpu_layout", c);
    }
    // Float rows that are not 16-byte aligned, over feathered seams and spans of one tile.
    for (uint32_t depth : {kDepthArgbFloat, kDepthBgraFloat}) {
        CpuDiffCase c = Case(32, 24, kDepthArgb8, depth, {{C::kMode, MZ_MODE_UNFOLD}, {C::kFeather, 4}, {C::kTileScale, 60}});
        c.dst_pad = depth == kDepthArgbFloat ? 4 : 20;
        add(depth == kDepthArgbFloat ? "unaligned_float_rows" : "unaligned_gpu_layout_rows", c);
    }
    add("borders_blend_outer_feather",
        Case(32, 24, kDepthArgb16, kDepthArgb8,
             {{C::kShowBorders, 1}, {C::kBlend, 30}, {C::kFeather, 3}, {C::kTileScale, 50}, {C::kExpandR, 12},
              {C::kExpandB, 9}, {C::kOuterFeather, 6}}));
    add("brick_columns", Case(30, 30, kDepthArgbFloat, kDepthArgb16, {{C::kBrick, 30}, {C::kBrickDir, 1}, {C::kTileScale, 70}}));
    add("downsampled_rosette",
        Case(40, 40, kDepthArgb8, kDepthArgb8, {{C::kMode, MZ_MODE_ROSETTE}, {C::kDsX, 0.5f}, {C::kDsY, 0.5f}, {C::kFeather, 6}}));
    add("random_turn_nearest", Case(36, 28, kDepthArgb16, kDepthArgb16,
                                    {{C::kMode, MZ_MODE_RANDOM_TURN}, {C::kSampling, 2}, {C::kTileScale, 30}}));
    return seeds;
}

}  // namespace mz::test
