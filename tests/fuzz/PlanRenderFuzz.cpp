// Fuzz target: the render and frame plans over raw control values and arbitrary rectangles,
// then a small CPU render of every plan that fits in a few thousand pixels.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cpu/RenderCpu.h"
#include "plan/FramePlan.h"
#include "plan/RenderPlan.h"

namespace {

using mz::ParamValues;

// Any bit pattern (NaN, infinities, subnormals), a small integer, or the field left as it is.
void Fill(FuzzedDataProvider& in, double& v)
{
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: {
        // The bits are copied with memcpy because reading them through a double pointer would
        // break the aliasing rules.
        const uint64_t bits = in.ConsumeIntegral<uint64_t>();
        std::memcpy(&v, &bits, sizeof v);
        break;
    }
    case 1: v = double(in.ConsumeIntegralInRange<int32_t>(-3000, 3000)); break;
    case 2: v = in.ConsumeFloatingPoint<double>(); break;
    default: break;
    }
}

void Fill(FuzzedDataProvider& in, int32_t& v)
{
    // Half the draws cover the whole int32_t range; the others stay within -1 to 12, values that a
    // full-range draw would hardly ever hit.
    if (in.ConsumeBool()) v = in.ConsumeIntegral<int32_t>();
    else v = in.ConsumeIntegralInRange<int32_t>(-1, 12);
}

void Fill(FuzzedDataProvider& in, bool& v) { v = in.ConsumeBool(); }

// The type of each field selects the Fill overload. The comma operator fixes the order of the
// draws, so moving a field changes what existing corpus inputs mean. Once the input is used up,
// the provider returns the low end of each range: remaining doubles become 0.0, integers -1 and
// flags false, not their defaults.
ParamValues Values(FuzzedDataProvider& in)
{
    ParamValues v;
    Fill(in, v.mode), Fill(in, v.shift_x), Fill(in, v.shift_y), Fill(in, v.layer_valid);
    Fill(in, v.center_x), Fill(in, v.center_y), Fill(in, v.layer_w), Fill(in, v.layer_h);
    Fill(in, v.expand_l), Fill(in, v.expand_r), Fill(in, v.expand_t), Fill(in, v.expand_b);
    Fill(in, v.feather), Fill(in, v.feather_style), Fill(in, v.roughness), Fill(in, v.rough_size);
    Fill(in, v.repeat), Fill(in, v.uniform), Fill(in, v.tile_scale), Fill(in, v.tile_width);
    Fill(in, v.tile_height), Fill(in, v.spacing_x), Fill(in, v.spacing_y), Fill(in, v.brick);
    Fill(in, v.brick_dir), Fill(in, v.seed), Fill(in, v.scroll_x), Fill(in, v.scroll_y);
    Fill(in, v.loop), Fill(in, v.loop_dur), Fill(in, v.time), Fill(in, v.outer_feather);
    Fill(in, v.blend), Fill(in, v.sampling), Fill(in, v.show_borders), Fill(in, v.ds_x), Fill(in, v.ds_y);
    return v;
}

// Anywhere in the 32-bit plane, or a few pixels wide at an arbitrary or a nearby corner.
PF_LRect Rect(FuzzedDataProvider& in)
{
    PF_LRect r;
    switch (in.ConsumeIntegralInRange(0, 2)) {
    // The four edges are independent here, so the rectangle may be inverted or empty.
    case 0:
        r.left = in.ConsumeIntegral<int32_t>(), r.top = in.ConsumeIntegral<int32_t>();
        r.right = in.ConsumeIntegral<int32_t>(), r.bottom = in.ConsumeIntegral<int32_t>();
        return r;
    case 1:
        r.left = in.ConsumeIntegral<int32_t>(), r.top = in.ConsumeIntegral<int32_t>();
        break;
    default:
        r.left = in.ConsumeIntegralInRange(-100, 100), r.top = in.ConsumeIntegralInRange(-100, 100);
        break;
    }
    // The sum is made in 64 bits because left can lie near the 32-bit limit. A left of 2147483640
    // plus 70 would overflow; it is clamped to 2147483647, which leaves a width of 7. An extent of
    // 0 gives an empty rectangle.
    const int64_t right = int64_t(r.left) + in.ConsumeIntegralInRange(0, 70);
    const int64_t bottom = int64_t(r.top) + in.ConsumeIntegralInRange(0, 70);
    r.right = right > INT32_MAX ? INT32_MAX : A_long(right);
    r.bottom = bottom > INT32_MAX ? INT32_MAX : A_long(bottom);
    return r;
}

void ExpectFinite(float v)
{
    // Aborting makes libFuzzer treat the input as a crash and keep it.
    if (!std::isfinite(v)) std::abort();
}

// Every float of the record: the kernel must never meet a NaN or an infinity it did not make.
void CheckRecord(const MZ_Frame& f)
{
    for (float v : {f.org_x, f.org_y, f.tile_w, f.tile_h, f.per_x, f.per_y, f.inv_per_x, f.inv_per_y, f.stagger,
                    f.fx, f.fy, f.inv_fx, f.inv_fy, f.ext_x0, f.ext_x1, f.ext_y0, f.ext_y1, f.cand_x0, f.cand_x1,
                    f.cand_y0, f.cand_y1, f.rough, f.inv_rough, f.shear_u, f.shear_v, f.fp_x, f.fp_y, f.fp_xs,
                    f.fp_ys, f.asp_xy, f.asp_yx, f.tex_w, f.tex_h, f.reg_x0, f.reg_y0, f.reg_x1, f.reg_y1,
                    f.of_l, f.of_r, f.of_t, f.of_b, f.blend})
        ExpectFinite(v);
    if (f.out_w <= 0 || f.out_h <= 0 || f.tsw <= 0 || f.tsh <= 0) std::abort();
    if (f.num_levels < 1 || f.num_levels > MZ_MAX_LEVELS) std::abort();
}

// Depth 0, which the target also draws, falls to the last case and gets 16 bytes per pixel like
// depth 32.
int BytesPerPixel(uint32_t depth) { return depth == 8 ? 4 : depth == 16 ? 8 : 16; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const ParamValues values = Values(in);
    const PF_LRect A = Rect(in), B = Rect(in), C = Rect(in);
    // Half the inputs derive D from C through ExpandOutputRect; the others draw it freely, so the
    // plan also meets rectangles that do not belong together.
    const PF_LRect D = in.ConsumeBool() ? mz::ExpandOutputRect(values, C) : Rect(in);
    const uint32_t depth = in.PickValueInArray<uint32_t>({8, 16, 32, 0});

    (void)mz::PlanScrolls(values);
    (void)mz::ExpandOutputRect(values, A);
    mz::FramePlan plan;
    // A refused plan is an ordinary outcome and ends the run without an error.
    if (!mz::BuildFramePlan(values, A, B, C, D, plan)) return 0;
    const MZ_Frame& f = plan.frame;
    CheckRecord(f);

    // A render small enough to run thousands of times a second.
    if (int64_t(f.out_w) * f.out_h > 4096 || int64_t(f.src_w) * f.src_h > 16384 || f.src_w <= 0 || f.src_h <= 0 ||
        plan.mip_texels > (1 << 16))
        return 0;
    // With the limits above, the buffers stay at or below 256 KiB for the source and 64 KiB for
    // the output, even at 16 bytes per pixel.
    const int bpp = BytesPerPixel(depth);
    std::vector<uint8_t> source(size_t(f.src_w) * size_t(f.src_h) * size_t(bpp));
    const std::vector<uint8_t> pattern = in.ConsumeRemainingBytes<uint8_t>();
    // The leftover bytes repeat across the source. With none left, a counter pattern stands in,
    // where byte 7 is 259 - 256 = 3; the check also avoids a modulo by zero.
    for (size_t i = 0; i < source.size(); ++i) source[i] = pattern.empty() ? uint8_t(i * 37) : pattern[i % pattern.size()];
    std::vector<uint8_t> out(size_t(f.out_w) * size_t(f.out_h) * size_t(bpp));
    // Rows are tightly packed, so the stride is width times bytes per pixel: 40 pixels at depth 16
    // give 320 bytes.
    const mz::CpuSrc src{source.data(), uint64_t(f.src_w) * uint64_t(bpp), depth};
    const mz::CpuDst dst{out.data(), uint64_t(f.out_w) * uint64_t(bpp), depth};
    // Nothing reads the rendered pixels afterwards; a run fails only if the render itself crashes
    // or is stopped.
    mz::RenderCPU(plan, src, dst, {});
    return 0;
}
