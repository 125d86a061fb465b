// The embedded OpenCL program, compiled on the machine's OpenCL runtime, gives the CPU build's pixels.
#include <CL/cl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "cpu/RenderCpu.h"
#include "kernel/KernelText.h"
#include "plan/FramePlan.h"
#include "tests/support/AgreementConfigs.h"
#include "tests/support/LayerValues.h"

namespace {

// Every field of the record, to compare its layout as the OpenCL compiler sees it.
#define MZ_FRAME_FIELDS(X)                                                                      \
    X(out_w) X(out_h) X(out_stride) X(out_x0) X(out_y0) X(src_w) X(src_h) X(src_stride)         \
    X(src_x0) X(src_y0) X(tsx) X(tsy) X(tsw) X(tsh) X(num_levels) X(transposed) X(org_x)       \
    X(org_y) X(tile_w) X(tile_h) X(per_x) X(per_y) X(inv_per_x) X(inv_per_y) X(stagger)        \
    X(off_i) X(off_j) X(rep_x) X(rep_y) X(mode) X(seed) X(loop_ti) X(loop_tj) X(style)         \
    X(soft_x) X(soft_y) X(fx) X(fy) X(inv_fx) X(inv_fy) X(ext_x0) X(ext_x1) X(ext_y0)          \
    X(ext_y1) X(cand_x0) X(cand_x1) X(cand_y0) X(cand_y1) X(rough) X(inv_rough) X(noise_kx)    \
    X(noise_ky) X(filter) X(addr_u) X(addr_v) X(shear_u) X(shear_v) X(fp_x) X(fp_y) X(fp_xs)   \
    X(fp_ys) X(asp_xy) X(asp_yx) X(tex_w) X(tex_h) X(max_aniso) X(reg_x0) X(reg_y0) X(reg_x1)  \
    X(reg_y1) X(of_l) X(of_r) X(of_t) X(of_b) X(blend) X(show_borders)

constexpr int kW = mz::test::kAgreementW, kH = mz::test::kAgreementH;
using Config = mz::test::AgreementConfig;
const auto& kConfigs = mz::test::kAgreementConfigs;

std::vector<float> TestPicture() { return mz::test::AgreementPicture(); }

// The handles are static, so a suite's tests share one context and one built program. Setup stops
// quietly at the first failure and leaves later handles null; SetUp turns that into a failed
// assertion in the test that runs next.
class OpenCl : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        cl_uint platforms = 0;
        cl_platform_id platform = nullptr;
        // One entry is requested, so the tests run on the first device of the first platform,
        // whatever its type.
        if (clGetPlatformIDs(1, &platform, &platforms) != CL_SUCCESS || platforms == 0) return;
        if (clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device_, nullptr) != CL_SUCCESS) return;
        cl_int err = 0;
        context_ = clCreateContext(nullptr, 1, &device_, nullptr, nullptr, &err);
        if (err != CL_SUCCESS) return;
        queue_ = clCreateCommandQueue(context_, device_, 0, &err);
        if (err != CL_SUCCESS) return;
        const char* text = mz::kOpenClProgram;
        const size_t size = mz::kOpenClProgramSize;
        program_ = clCreateProgramWithSource(context_, 1, &text, &size, &err);
        if (err != CL_SUCCESS) return;
        // The result is kept instead of asserted here, so that SetUp can print the compiler's log
        // with the failure.
        build_error_ = clBuildProgram(program_, 1, &device_, "", nullptr, nullptr);
        if (build_error_ != CL_SUCCESS) {
            size_t log_size = 0;
            // The first call asks for the log's length alone, the second fills the string resized
            // to it.
            clGetProgramBuildInfo(program_, device_, CL_PROGRAM_BUILD_LOG, 0, nullptr, &log_size);
            build_log_.resize(log_size);
            clGetProgramBuildInfo(program_, device_, CL_PROGRAM_BUILD_LOG, log_size, build_log_.data(), nullptr);
            return;
        }
        render_ = clCreateKernel(program_, "mz_render", &err);
        mip_ = clCreateKernel(program_, "mz_mip", &err);
    }

    static void TearDownTestSuite()
    {
        // Each suite of this fixture sets the runtime up anew, so nothing stale may remain.
        if (render_) clReleaseKernel(render_);
        if (mip_) clReleaseKernel(mip_);
        if (program_) clReleaseProgram(program_);
        if (queue_) clReleaseCommandQueue(queue_);
        if (context_) clReleaseContext(context_);
        // The members belong to the base fixture and outlive a suite. If a later setup returned
        // early, a released handle left here would pass SetUp's null checks. The largest
        // difference is not reset, so it carries over to the next suite.
        render_ = mip_ = nullptr;
        program_ = nullptr;
        queue_ = nullptr;
        context_ = nullptr;
        build_error_ = CL_SUCCESS;
        std::printf("largest CPU/OpenCL difference over all configurations: %.3g\n", largest_difference_);
    }

    void SetUp() override
    {
        // The queue is created after the device and context are obtained, so a non-null queue
        // vouches for them too.
        ASSERT_NE(queue_, nullptr) << "no OpenCL device";
        ASSERT_EQ(build_error_, CL_SUCCESS) << build_log_;
        // If creating the program fails, build_error_ is still CL_SUCCESS, and this null check is
        // what reports it.
        ASSERT_NE(render_, nullptr);
        ASSERT_NE(mip_, nullptr);
    }

    // Creates a buffer of at least 16 bytes, which the caller must release. With data given, the
    // copy reads that raised size, so the host block must hold 16 bytes even when fewer are asked
    // for.
    cl_mem Buffer(cl_mem_flags flags, size_t bytes, const void* data)
    {
        cl_int err = 0;
        cl_mem m = clCreateBuffer(context_, flags | (data ? CL_MEM_COPY_HOST_PTR : 0), std::max<size_t>(bytes, 16),
                                  const_cast<void*>(data), &err);
        EXPECT_EQ(err, CL_SUCCESS);
        return m;
    }

    // Renders the plan the way the GPU path does: one mz_mip launch per level, then mz_render in
    // two bands, with index spaces rounded up past the image so the surplus items are exercised.
    std::vector<float> RenderOpenCl(const mz::FramePlan& plan, const std::vector<float>& src)
    {
        const MZ_Frame& f = plan.frame;
        cl_mem frame = Buffer(CL_MEM_READ_ONLY, sizeof f, &f);
        cl_mem src0 = Buffer(CL_MEM_READ_ONLY, src.size() * sizeof(float), src.data());
        // Four floats per texel. A plan without mip texels still gets one, which is exactly the 16
        // bytes that Buffer reads at least.
        std::vector<float> zeros(size_t(std::max<int64_t>(plan.mip_texels, 1)) * 4, 0.0f);
        cl_mem mips = Buffer(CL_MEM_READ_WRITE, zeros.size() * sizeof(float), zeros.data());
        // The fill of -1 is copied to the device, and RenderCpu starts from the same value, so a
        // pixel that one renderer skips shows up as a difference.
        std::vector<float> out(size_t(f.out_w) * f.out_h * 4, -1.0f);
        cl_mem dst = Buffer(CL_MEM_WRITE_ONLY, out.size() * sizeof(float), out.data());

        // Rounds v up to a multiple of m: 17 with m = 16 gives 32 / 16 * 16 = 32, while 16 gives
        // 31 / 16 * 16 = 16.
        auto round_up = [](size_t v, size_t m) { return (v + m - 1) / m * m; };
        // Launches start at level 1, so a plan with num_levels of 1 makes none and the mip buffer
        // keeps its zeros.
        for (cl_int level = 1; level < f.num_levels; ++level) {
            // A level's size is the full size divided by 2^level, rounded up: a width of 100 at
            // level 3 is (100 + 7) >> 3 = 13, launched as 16 items.
            const size_t global[2] = {round_up(size_t((f.tsw + (1 << level) - 1) >> level), 8),
                                      round_up(size_t((f.tsh + (1 << level) - 1) >> level), 8)};
            // A buffer argument is passed as its handle, so the size is that of the cl_mem and not
            // of the record behind it.
            EXPECT_EQ(clSetKernelArg(mip_, 0, sizeof frame, &frame), CL_SUCCESS);
            clSetKernelArg(mip_, 1, sizeof src0, &src0);
            clSetKernelArg(mip_, 2, sizeof mips, &mips);
            clSetKernelArg(mip_, 3, sizeof level, &level);
            EXPECT_EQ(clEnqueueNDRangeKernel(queue_, mip_, 2, nullptr, global, nullptr, 0, nullptr, nullptr),
                      CL_SUCCESS);
            // Finishes this level before the next one is launched.
            clFinish(queue_);
        }
        // A band is a first row and a row count, not an end row. An output 65 rows high splits
        // into {0, 32} and {32, 33}; one row gives {0, 0}, which is skipped, and {0, 1}.
        const cl_int half = f.out_h / 2;
        const cl_int bands[2][2] = {{0, half}, {half, f.out_h - half}};
        for (const auto& band : bands) {
            if (band[1] <= 0) continue;
            // With 40 rows, the first band's 20 become 32 items, and the surplus 12 fall on rows
            // of the second band. The kernel is therefore also given the exact count.
            const size_t global[2] = {round_up(size_t(f.out_w), 16), round_up(size_t(band[1]), 16)};
            clSetKernelArg(render_, 0, sizeof frame, &frame);
            clSetKernelArg(render_, 1, sizeof src0, &src0);
            clSetKernelArg(render_, 2, sizeof mips, &mips);
            clSetKernelArg(render_, 3, sizeof dst, &dst);
            clSetKernelArg(render_, 4, sizeof(cl_int), &band[0]);
            clSetKernelArg(render_, 5, sizeof(cl_int), &band[1]);
            EXPECT_EQ(clEnqueueNDRangeKernel(queue_, render_, 2, nullptr, global, nullptr, 0, nullptr, nullptr),
                      CL_SUCCESS);
        }
        // The read blocks, and the queue runs in order, so both bands have finished before the
        // pixels arrive and the buffers are released.
        EXPECT_EQ(clEnqueueReadBuffer(queue_, dst, CL_TRUE, 0, out.size() * sizeof(float), out.data(), 0, nullptr,
                                      nullptr),
                  CL_SUCCESS);
        for (cl_mem m : {frame, src0, mips, dst}) clReleaseMemObject(m);
        return out;
    }

    static std::vector<float> RenderCpu(const mz::FramePlan& plan, const std::vector<float>& src,
                                        mz::SimdWidth width = mz::ActiveSimdWidth())
    {
        std::vector<float> out(size_t(plan.frame.out_w) * plan.frame.out_h * 4, -1.0f);
        // Rows are tightly packed at 16 bytes a pixel, four floats of four bytes, so a width of
        // 100 makes 1600 bytes a row.
        const mz::CpuSrc s{reinterpret_cast<const uint8_t*>(src.data()), uint64_t(plan.frame.src_w) * 16, 0};
        const mz::CpuDst d{reinterpret_cast<uint8_t*>(out.data()), uint64_t(plan.frame.out_w) * 16, 0};
        EXPECT_EQ(mz::RenderCPUAt(width, plan, s, d, {}), mz::kRenderDone);
        return out;
    }

    // Plans the whole layer and its whole expanded output, with no partial region. The function
    // returns a value, which rules out ASSERT_TRUE, so a refused plan is recorded as a failure and
    // still returned.
    static mz::FramePlan Plan(const mz::ParamValues& v)
    {
        const PF_LRect layer{0, 0, kW, kH};
        const PF_LRect out = mz::ExpandOutputRect(v, layer);
        mz::FramePlan plan;
        EXPECT_TRUE(mz::BuildFramePlan(v, layer, layer, out, out, plan));
        return plan;
    }

    static inline cl_device_id device_ = nullptr;
    static inline cl_context context_ = nullptr;
    static inline cl_command_queue queue_ = nullptr;
    static inline cl_program program_ = nullptr;
    static inline cl_kernel render_ = nullptr, mip_ = nullptr;
    static inline cl_int build_error_ = CL_SUCCESS;
    static inline std::string build_log_;
    static inline double largest_difference_ = 0.0;
};

// Appends a kernel to the real program that writes the offset of each listed field and then the
// record's size, and compares these with the host's offsetof. A difference in padding or order
// would make the kernels read wrong parameters.
TEST_F(OpenCl, RecordLayoutMatchesTheHost)
{
    std::string probe(mz::kOpenClProgram, mz::kOpenClProgramSize);
    probe += "\n__kernel void mz_layout(__constant MZ_Frame* f, __global int* out) {\n";
    int count = 0;
// For the first field this generates out[0] = (int)((__constant char*)&f->out_w - (__constant
// char*)f). The counter ends at the number of fields, which is the slot for the size.
#define MZ_PROBE_FIELD(name)                                                                        \
    probe += "  out[" + std::to_string(count++) + "] = (int)((__constant char*)&f->" #name         \
             " - (__constant char*)f);\n";
    MZ_FRAME_FIELDS(MZ_PROBE_FIELD)
#undef MZ_PROBE_FIELD
    probe += "  out[" + std::to_string(count) + "] = (int)sizeof(MZ_Frame);\n}\n";

    cl_int err = 0;
    const char* text = probe.c_str();
    cl_program program = clCreateProgramWithSource(context_, 1, &text, nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    ASSERT_EQ(clBuildProgram(program, 1, &device_, "", nullptr, nullptr), CL_SUCCESS);
    cl_kernel kernel = clCreateKernel(program, "mz_layout", &err);
    ASSERT_EQ(err, CL_SUCCESS);
    // The kernel takes addresses within the record and never reads its values, so zeros will do.
    MZ_Frame zero{};
    cl_mem frame = Buffer(CL_MEM_READ_ONLY, sizeof zero, &zero);
    // No offset is negative, so a slot the kernel failed to write cannot match.
    std::vector<cl_int> got(size_t(count) + 1, -1);
    cl_mem out = Buffer(CL_MEM_WRITE_ONLY, got.size() * sizeof(cl_int), got.data());
    clSetKernelArg(kernel, 0, sizeof frame, &frame);
    clSetKernelArg(kernel, 1, sizeof out, &out);
    const size_t one = 1;
    ASSERT_EQ(clEnqueueNDRangeKernel(queue_, kernel, 1, nullptr, &one, nullptr, 0, nullptr, nullptr), CL_SUCCESS);
    ASSERT_EQ(clEnqueueReadBuffer(queue_, out, CL_TRUE, 0, got.size() * sizeof(cl_int), got.data(), 0, nullptr,
                                  nullptr),
              CL_SUCCESS);
    int index = 0;
// Expands the same field list in the same order as the probe, which keeps index in step with the
// slots.
#define MZ_CHECK_FIELD(name) EXPECT_EQ(got[size_t(index++)], int(offsetof(MZ_Frame, name))) << #name;
    MZ_FRAME_FIELDS(MZ_CHECK_FIELD)
#undef MZ_CHECK_FIELD
    EXPECT_EQ(got[size_t(count)], 304);
    clReleaseMemObject(frame);
    clReleaseMemObject(out);
    clReleaseKernel(kernel);
    clReleaseProgram(program);
}

// GoogleTest treats this as a suite of its own, so the base's setup and teardown run again for it
// on the same static members.
class OpenClConfigs : public OpenCl, public ::testing::WithParamInterface<Config> {};

// One OpenCL rendering is compared with the CPU rendering at each supported SIMD width, so the
// widths are also held to one another.
TEST_P(OpenClConfigs, RendersTheCpuPixels)
{
    mz::ParamValues v = mz::test::LayerValues(kW, kH);
    GetParam().set(v);
    const mz::FramePlan plan = Plan(v);
    const std::vector<float> src = TestPicture();
    const std::vector<float> gpu = RenderOpenCl(plan, src);
    for (mz::SimdWidth width : mz::SupportedSimdWidths()) {
        const std::vector<float> cpu = RenderCpu(plan, src, width);
        ASSERT_EQ(cpu.size(), gpu.size());

        const mz::test::PixelDifference diff = mz::test::LargestDifference(cpu, gpu);
        const double worst = diff.largest;
        const size_t worst_at = diff.pixel;
        // Recorded before the exact comparison, so the teardown summary also covers configurations
        // that fail.
        largest_difference_ = std::max(largest_difference_, worst);
        // The same bytes, not nearly the same values: both run the kernel's operations in its order.
        size_t first = 0;
        while (first < cpu.size() && std::memcmp(&cpu[first], &gpu[first], sizeof(float)) == 0) ++first;
        // Turns a float index into a pixel: with w = 100, float 1234 is pixel 308, at x = 8, y =
        // 3. The byte comparison also tells -0 from +0, which compare equal as floats.
        const size_t w = size_t(plan.frame.out_w);
        EXPECT_EQ(first, cpu.size()) << mz::SimdWidthName(width) << ": first different float at pixel "
                                     << first / 4 % w << "," << first / 4 / w << "; largest difference " << worst
                                     << " at pixel " << worst_at % w << "," << worst_at / w;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryFeature, OpenClConfigs, ::testing::ValuesIn(kConfigs),
                         [](const ::testing::TestParamInfo<Config>& info) { return std::string(info.param.name); });

// A shift by whole pixels should need no blending of neighbours, so opaque pixels must come back
// exactly from both renderers.
TEST_F(OpenCl, WholePixelOffsetReproducesOpaquePixelsExactly)
{
    mz::ParamValues v = mz::test::LayerValues(kW, kH);
    v.shift_x += 7;
    v.shift_y -= 3;
    const mz::FramePlan plan = Plan(v);
    const std::vector<float> src = TestPicture();
    const std::vector<float> cpu = RenderCpu(plan, src);
    const std::vector<float> gpu = RenderOpenCl(plan, src);
    int checked = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            // Finds the source pixel, wrapping at the edges. The remainder of a negative number is
            // negative in C++, hence the added size: x = 0 gives -7, then kW - 7.
            const int sx = ((x - 7) % kW + kW) % kW, sy = ((y + 3) % kH + kH) % kH;
            const float* in = &src[(size_t(sy) * kW + sx) * 4];
            if (in[3] != 1.0f) continue;
            // Uses the layer's width as the output's row length, which holds as long as these
            // values do not expand the output rectangle.
            const size_t o = (size_t(y) * kW + x) * 4;
            for (int c = 0; c < 4; ++c) {
                ASSERT_EQ(cpu[o + size_t(c)], in[c]) << "CPU " << x << "," << y;
                ASSERT_EQ(gpu[o + size_t(c)], in[c]) << "OpenCL " << x << "," << y;
            }
            ++checked;
        }
    // Guards against a pass with little compared: more than half of the pixels must have been
    // opaque.
    EXPECT_GT(checked, kW * kH / 2);
}

}  // namespace
