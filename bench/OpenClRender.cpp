// Whole frames on the OpenCL runtime: one mz_mip launch per level, then one mz_render launch.
#include "bench/OpenClRender.h"

#include <CL/cl.h>

#include <algorithm>
#include <vector>

#include "kernel/KernelText.h"

namespace mz::bench {

// Owns each OpenCL handle. They start null so that the destructor can tell which ones set-up
// reached. `f` is the host's copy of the frame: Prepare fills it and uploads it, and Render reads
// its sizes from it.
struct OpenClRender::State {
    cl_device_id device = nullptr;
    cl_context context = nullptr;
    cl_command_queue queue = nullptr;
    cl_program program = nullptr;
    cl_kernel render = nullptr, mip = nullptr;
    cl_mem frame = nullptr, src = nullptr, mips = nullptr, dst = nullptr;
    MZ_Frame f{};

    // Nulls each handle after releasing it, so a second call, or one after only some buffers were
    // created, releases nothing twice.
    void ReleaseBuffers()
    {
        for (cl_mem* m : {&frame, &src, &mips, &dst})
            if (*m) clReleaseMemObject(*m), *m = nullptr;
    }
};

OpenClRender::OpenClRender() : s_(new State)
{
    cl_platform_id platform = nullptr;
    cl_uint platforms = 0;
    cl_int err = clGetPlatformIDs(1, &platform, &platforms);
    if (err != CL_SUCCESS || platforms == 0) {
        error_ = "no OpenCL platform";
        return;
    }
    if (clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &s_->device, nullptr) != CL_SUCCESS) {
        error_ = "no OpenCL device";
        return;
    }
    s_->context = clCreateContext(nullptr, 1, &s_->device, nullptr, nullptr, &err);
    // From here each step runs only while `err` is still CL_SUCCESS, so the first failure skips
    // the rest and its code is the one reported.
    if (err == CL_SUCCESS) s_->queue = clCreateCommandQueue(s_->context, s_->device, 0, &err);
    const char* text = kOpenClProgram;
    const size_t size = kOpenClProgramSize;
    if (err == CL_SUCCESS) s_->program = clCreateProgramWithSource(s_->context, 1, &text, &size, &err);
    if (err == CL_SUCCESS) err = clBuildProgram(s_->program, 1, &s_->device, "", nullptr, nullptr);
    if (err == CL_SUCCESS) s_->render = clCreateKernel(s_->program, "mz_render", &err);
    if (err == CL_SUCCESS) s_->mip = clCreateKernel(s_->program, "mz_mip", &err);
    if (err != CL_SUCCESS) error_ = "OpenCL set-up failed: " + std::to_string(err);
}

OpenClRender::~OpenClRender()
{
    s_->ReleaseBuffers();
    if (s_->render) clReleaseKernel(s_->render);
    if (s_->mip) clReleaseKernel(s_->mip);
    if (s_->program) clReleaseProgram(s_->program);
    if (s_->queue) clReleaseCommandQueue(s_->queue);
    if (s_->context) clReleaseContext(s_->context);
    delete s_;
}

bool OpenClRender::Prepare(const FramePlan& plan, const void* layer, size_t bytes)
{
    s_->ReleaseBuffers();
    s_->f = plan.frame;
    // Rows are packed, so each stride equals its width in pixels. This must come before the frame
    // buffer is created, which copies `f` at that moment.
    s_->f.src_stride = s_->f.src_w;
    s_->f.out_stride = s_->f.out_w;
    cl_int e[4] = {};
    s_->frame = clCreateBuffer(s_->context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, sizeof s_->f, &s_->f, &e[0]);
    s_->src = clCreateBuffer(s_->context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, bytes, const_cast<void*>(layer),
                             &e[1]);
    // OpenCL rejects a buffer of size zero, so a plan without mip bytes still gets 16.
    s_->mips = clCreateBuffer(s_->context, CL_MEM_READ_WRITE, size_t(std::max<int64_t>(plan.MipBytes(), 16)),
                              nullptr, &e[2]);
    // Four floats, 16 bytes, per pixel: 1920 x 1080 takes 33,177,600 bytes.
    s_->dst = clCreateBuffer(s_->context, CL_MEM_WRITE_ONLY, size_t(s_->f.out_w) * size_t(s_->f.out_h) * 16,
                             nullptr, &e[3]);
    for (cl_int err : e)
        if (err != CL_SUCCESS) {
            error_ = "OpenCL buffers: " + std::to_string(err);
            return false;
        }
    return Render();  // the runtime compiles each kernel on its first launch
}

bool OpenClRender::Render()
{
    const MZ_Frame& f = s_->f;
    // Rounds v up to a multiple of m: 1080 with 16 gives 1095 / 16 * 16 = 1088, while 1920 stays
    // as it is.
    auto round_up = [](size_t v, size_t m) { return (v + m - 1) / m * m; };
    cl_int err = CL_SUCCESS;
    // The queue was created without out-of-order execution, so the levels, and then the frame, run
    // in the order they are enqueued without events between them.
    for (cl_int level = 1; level < f.num_levels && err == CL_SUCCESS; ++level) {
        // A level's size is the source tile's divided by 2^level, rounded up: at level 3, 1080
        // gives 1087 >> 3 = 135, launched as 144.
        const size_t global[2] = {round_up(size_t((f.tsw + (1 << level) - 1) >> level), 16),
                                  round_up(size_t((f.tsh + (1 << level) - 1) >> level), 16)};
        clSetKernelArg(s_->mip, 0, sizeof s_->frame, &s_->frame);
        clSetKernelArg(s_->mip, 1, sizeof s_->src, &s_->src);
        clSetKernelArg(s_->mip, 2, sizeof s_->mips, &s_->mips);
        clSetKernelArg(s_->mip, 3, sizeof level, &level);
        err = clEnqueueNDRangeKernel(s_->queue, s_->mip, 2, nullptr, global, nullptr, 0, nullptr, nullptr);
    }
    // A single band starting at row 0 covers the whole output.
    const cl_int band_y0 = 0, band_h = f.out_h;
    const size_t global[2] = {round_up(size_t(f.out_w), 16), round_up(size_t(f.out_h), 16)};
    if (err == CL_SUCCESS) {
        clSetKernelArg(s_->render, 0, sizeof s_->frame, &s_->frame);
        clSetKernelArg(s_->render, 1, sizeof s_->src, &s_->src);
        clSetKernelArg(s_->render, 2, sizeof s_->mips, &s_->mips);
        clSetKernelArg(s_->render, 3, sizeof s_->dst, &s_->dst);
        clSetKernelArg(s_->render, 4, sizeof band_y0, &band_y0);
        clSetKernelArg(s_->render, 5, sizeof band_h, &band_h);
        err = clEnqueueNDRangeKernel(s_->queue, s_->render, 2, nullptr, global, nullptr, 0, nullptr, nullptr);
    }
    // Enqueuing only queues the work; waiting here makes the caller's timing include the
    // execution.
    if (err == CL_SUCCESS) err = clFinish(s_->queue);
    if (err != CL_SUCCESS) error_ = "OpenCL render: " + std::to_string(err);
    return err == CL_SUCCESS;
}

}  // namespace mz::bench
