// The GPU frame render: mip levels, then bands of rows sized by the device's throughput, through
// the OpenCL or CUDA back end; host-device copies and the CPU fallback.
#include "gpu/RenderGpu.h"

#include <algorithm>
#include <memory>
#include <new>

#include "cpu/RenderCpu.h"
#include "gpu/CudaBackend.h"
#include "gpu/opencl/ClDevice.h"
#include "platform/MonotonicClock.h"

namespace mz {
namespace {

// Renders a frame by launching the mip levels in order, each built from the one before, and then
// the output in bands of rows. RenderGPU checks the buffers and picks the back end. Both back ends
// wait after every band, which gives NoteBand a true duration and a point to poll for an abort.
// BandRows sizes the next band from the estimate NoteBand keeps in the device, shared by all
// renders on it. CpuFallbackForGpu instead copies the worlds to host memory, renders there and
// copies the output back.
struct LevelSize {
    int w;
    int h;
};

// Level k of the tile's source rectangle: ceil(tsw / 2^k) x ceil(tsh / 2^k).
LevelSize LevelOf(const MZ_Frame& f, int k)
{
    // Adding 2^k - 1 before the shift rounds up: a width of 1921 gives 961 at level 1 and 481 at
    // level 2.
    return {(f.tsw + (1 << k) - 1) >> k, (f.tsh + (1 << k) - 1) >> k};
}

// Returns the failure status itself, so that a caller can store the reason and leave in one
// statement.
int Fail(std::string* why, std::string text)
{
    if (why) *why = std::move(text);
    return kGpuFailed;
}

// An empty check never stops the render.
bool Stop(const AbortCheck& abort) { return abort && abort(); }

// `t0` is taken before the launch and this runs after the wait, so the time covers the whole band.
void NoteBand(GpuDevice& device, int out_w, int rows, int64_t t0)
{
    const int64_t ns = MonotonicNanoseconds() - t0;
    const double current = device.px_per_ms.load();
    device.px_per_ms.exchange(NextThroughput(current, int64_t(out_w) * rows, ns));
}

int RenderOpenCl(GpuDevice& device, ClQueue queue, const MZ_Frame& f, const GpuBuffers& b, const AbortCheck& abort,
                 std::string* why)
{
    const ClApi* cl = GetClApi();
    if (!cl) return Fail(why, "OpenCL gone");
    const bool out_of_order = ClQueueOutOfOrder(queue);

    ClInt err = kClSuccess;
    // The frame record is copied into the buffer at creation; the cast is there only because the
    // call takes a non-const pointer.
    const ClMem params = cl->CreateBuffer(static_cast<ClContext>(device.cl_context), kClMemReadOnly | kClMemCopyHostPtr,
                                          sizeof(MZ_Frame), const_cast<MZ_Frame*>(&f), &err);
    if (err != kClSuccess || !params) {
        if (params) cl->ReleaseMemObject(params);
        return Fail(why, "clCreateBuffer(params) " + std::to_string(err));
    }
    // Releases the parameter buffer on every return below.
    const std::unique_ptr<_cl_mem, ClInt(MZ_CL_CALL*)(ClMem)> guard(params, cl->ReleaseMemObject);

    const ClMem src = static_cast<ClMem>(b.src);
    const ClMem dst = static_cast<ClMem>(b.dst);
    // Without a mip buffer the source stands in, so that the kernel argument is still a memory
    // object. RenderGPU lets that happen only when there are fewer than two levels.
    const ClMem mips = static_cast<ClMem>(b.mip ? b.mip : b.src);
    const auto mip_kernel = static_cast<ClKernel>(device.cl_mip);
    const auto render_kernel = static_cast<ClKernel>(device.cl_render);

    for (int k = 1; k < f.num_levels; ++k) {
        const LevelSize size = LevelOf(f, k);
        const ClArg args[] = {ClArg::Mem(params), ClArg::Mem(src), ClArg::Mem(mips), ClArg::Int(k)};
        if (const ClInt code = ClEnqueueKernel(device, queue, mip_kernel, args, 4, size.w, size.h); code != kClSuccess) {
            // Earlier levels may still be running on the host's buffers, so they are waited for
            // before returning.
            ClFinish(queue);
            return Fail(why, "mz_mip launch " + std::to_string(code));
        }
        // Level k reads level k - 1: an out-of-order queue is drained between levels, an
        // in-order one runs them back to back.
        if (out_of_order || k == f.num_levels - 1) {
            // The last level is waited for on either kind of queue, which keeps mip work out of
            // the first band's time. With four levels an in-order queue waits once, after level 3,
            // and an out-of-order one after levels 1, 2 and 3.
            if (const ClInt code = ClFinish(queue); code != kClSuccess)
                return Fail(why, "clFinish(mip) " + std::to_string(code));
        }
        if (Stop(abort)) {
            // On an in-order queue the levels launched so far may not have been waited for yet.
            ClFinish(queue);
            return kGpuAborted;
        }
    }

    for (int y0 = 0; y0 < f.out_h;) {
        // The estimate is read again for each band, so a slow first band already shrinks the
        // second.
        const int h = BandRows(f.out_w, f.out_h, y0, device.px_per_ms.load());
        const int64_t t0 = MonotonicNanoseconds();
        const ClArg args[] = {ClArg::Mem(params), ClArg::Mem(src), ClArg::Mem(mips),
                              ClArg::Mem(dst),    ClArg::Int(y0), ClArg::Int(h)};
        if (const ClInt code = ClEnqueueKernel(device, queue, render_kernel, args, 6, f.out_w, h); code != kClSuccess) {
            ClFinish(queue);
            return Fail(why, "mz_render launch " + std::to_string(code));
        }
        if (const ClInt code = ClFinish(queue); code != kClSuccess)
            return Fail(why, "clFinish(render) " + std::to_string(code));
        NoteBand(device, f.out_w, h, t0);
        y0 += h;
        // No poll after the last band: a finished frame counts as rendered.
        if (y0 < f.out_h && Stop(abort)) return kGpuAborted;
    }
    return kGpuRendered;
}

// Pops the context pushed for the frame on every way out.
struct CuContextScope {
    ~CuContextScope() { CuPopContext(); }
};

int RenderCuda(GpuDevice& device, void* stream, const MZ_Frame& frame, const GpuBuffers& b, const AbortCheck& abort,
               std::string* why)
{
    if (!GetCuApi()) return Fail(why, "CUDA gone");
    if (const int r = CuPushContext(device); r != 0) return Fail(why, "cuCtxPushCurrent: " + CuErrorText(r));
    // Declared only after the push succeeded, since a failed push leaves nothing to pop.
    const CuContextScope scope;
    const MZ_Frame f = frame;  // the launches pass it by value
    void* mips = b.mip ? b.mip : b.src;

    if (f.num_levels >= 2) {
        // A CUDA stream runs its work in order, so the levels are launched back to back and waited
        // for once.
        for (int k = 1; k < f.num_levels; ++k) {
            const LevelSize size = LevelOf(f, k);
            if (const int r = CuLaunchMip(device, stream, f, b.src, mips, k, size.w, size.h); r != 0) {
                CuSynchronize(stream);
                return Fail(why, "mz_mip launch: " + CuErrorText(r));
            }
        }
        if (const int r = CuSynchronize(stream); r != 0) return Fail(why, "mip sync: " + CuErrorText(r));
        if (Stop(abort)) return kGpuAborted;
    }

    for (int y0 = 0; y0 < f.out_h;) {
        const int h = BandRows(f.out_w, f.out_h, y0, device.px_per_ms.load());
        const int64_t t0 = MonotonicNanoseconds();
        if (const int r = CuLaunchRender(device, stream, f, b.src, mips, b.dst, y0, h, f.out_w, h); r != 0) {
            CuSynchronize(stream);
            return Fail(why, "mz_render launch: " + CuErrorText(r));
        }
        if (const int r = CuSynchronize(stream); r != 0) return Fail(why, "render sync: " + CuErrorText(r));
        NoteBand(device, f.out_w, h, t0);
        y0 += h;
        if (y0 < f.out_h && Stop(abort)) return kGpuAborted;
    }
    return kGpuRendered;
}

}  // namespace

int BandRows(int out_w, int out_h, int y0, double px_per_ms)
{
    // At a width of 1920 with no estimate, 524288 pixels give 273 rows, so 1080 rows take bands of
    // 273, 273, 273 and 261. At 100000 pixels per ms the budget is 3000000 pixels, or 1562 rows,
    // cut to one band of 1080.
    double budget = px_per_ms > 0.0 ? px_per_ms * kBandTargetMs : double(kBandPixelsFirst);
    budget = std::min(std::max(budget, double(kBandPixelsMin)), double(kBandPixelsMax));
    int64_t rows = int64_t(budget / double(std::max(out_w, 1)));
    // At least one row, even when a row is wider than the budget; otherwise the band loops would
    // not advance.
    rows = std::max<int64_t>(std::min<int64_t>(rows, out_h), 1);
    return int(std::min<int64_t>(rows, int64_t(out_h) - y0));
}

double NextThroughput(double px_per_ms, int64_t pixels, int64_t ns)
{
    // The floor keeps a time of zero from dividing by zero and a very short one from inflating the
    // estimate.
    const double ms = std::max(double(ns) / 1000000.0, kBandShortestMs);
    const double sample = double(pixels) / ms;
    // The first sample is taken whole, later ones count half: 100000 followed by a sample of
    // 200000 gives 150000.
    return px_per_ms > 0.0 ? 0.5 * px_per_ms + 0.5 * sample : sample;
}

int RenderGPU(GpuDevice* device, void* queue, const MZ_Frame& frame, const GpuBuffers& buffers,
              const AbortCheck& abort, std::string* why)
{
    if (!device || !buffers.src || !buffers.dst) return Fail(why, "missing GPU buffers");
    if (frame.num_levels >= 2 && !buffers.mip) return Fail(why, "missing mip buffer");
    // An empty output is a success without any launch.
    if (frame.out_w < 1 || frame.out_h < 1) return kGpuRendered;
    switch (device->framework) {
    case kGpuFrameworkOpenCl:
        return RenderOpenCl(*device, static_cast<ClQueue>(queue), frame, buffers, abort, why);
    case kGpuFrameworkCuda:
        return RenderCuda(*device, queue, frame, buffers, abort, why);
    default:
        return Fail(why, "unsupported framework");
    }
}

bool GpuToHost(GpuDevice* device, void* queue, void* buffer, size_t bytes, void* host)
{
    if (!device || !buffer || !host) return false;
    switch (device->framework) {
    case kGpuFrameworkOpenCl:
        // The runtime is checked first, so the copy is not attempted without it.
        return GetClApi() && ClCopyToHost(static_cast<ClQueue>(queue), static_cast<ClMem>(buffer), bytes, host);
    case kGpuFrameworkCuda:
        return GetCuApi() && CuCopyToHost(*device, queue, buffer, bytes, host);
    default:
        return false;
    }
}

bool HostToGpu(GpuDevice* device, void* queue, void* buffer, size_t bytes, const void* host)
{
    if (!device || !buffer || !host) return false;
    switch (device->framework) {
    case kGpuFrameworkOpenCl:
        return GetClApi() && ClCopyToDevice(static_cast<ClQueue>(queue), static_cast<ClMem>(buffer), bytes, host);
    case kGpuFrameworkCuda:
        return GetCuApi() && CuCopyToDevice(*device, queue, buffer, bytes, host);
    default:
        return false;
    }
}

// The output's device memory is written only by the last copy, so a cancelled or failed render
// leaves it as it was.
PF_Err CpuFallbackForGpu(const PF_InData* in_data, GpuDevice* device, void* queue, const PF_EffectWorld& input,
                         void* input_data, const PF_EffectWorld& output, void* output_data, const FramePlan& plan)
{
    // Rows shorter than the world is wide would make the CPU renderer reach past the copies.
    auto holds_rows = [](const PF_EffectWorld& w) {
        // A pixel is four floats, 16 bytes, so a width of 1920 needs rows of at least 30720 bytes.
        // The product is 64-bit so that a large width cannot overflow it.
        return w.rowbytes > 0 && w.width >= 0 && w.height >= 0 && int64_t(w.rowbytes) >= int64_t(w.width) * 16;
    };
    if (!holds_rows(input) || !holds_rows(output)) return PF_Err_INTERNAL_STRUCT_DAMAGED;
    const size_t in_bytes = size_t(input.rowbytes) * size_t(input.height);
    const size_t out_bytes = size_t(output.rowbytes) * size_t(output.height);
    std::unique_ptr<uint8_t[]> in_copy, out_copy;
    try {
        if (in_bytes) in_copy.reset(new uint8_t[in_bytes]());
        if (out_bytes) out_copy.reset(new uint8_t[out_bytes]());
    } catch (const std::bad_alloc&) {
        return PF_Err_OUT_OF_MEMORY;
    }
    if (!GpuToHost(device, queue, input_data, in_bytes, in_copy.get())) return PF_Err_INTERNAL_STRUCT_DAMAGED;
    // The output's own bytes first: the renderer writes only the pixels of each row, and the
    // bytes past them stay as the host left them when the copy goes back.
    if (!GpuToHost(device, queue, output_data, out_bytes, out_copy.get())) return PF_Err_INTERNAL_STRUCT_DAMAGED;

    // Depth 0: the GPU world layout, BGRA float with straight alpha.
    const CpuSrc source{in_copy.get(), uint64_t(input.rowbytes), 0};
    const CpuDst destination{out_copy.get(), uint64_t(output.rowbytes), 0};
    AbortCheck abort;
    // Without a host callback the check stays empty.
    if (in_data && in_data->inter.abort)
        abort = [in_data] { return in_data->inter.abort(in_data->effect_ref) != PF_Err_NONE; };
    const int status = RenderCPU(plan, source, destination, abort);
    if (status == kRenderAborted) return PF_Interrupt_CANCEL;
    // Any other status than done or aborted is reported as lack of memory.
    if (status != kRenderDone) return PF_Err_OUT_OF_MEMORY;
    return HostToGpu(device, queue, output_data, out_bytes, out_copy.get()) ? PF_Err_NONE
                                                                          : PF_Err_INTERNAL_STRUCT_DAMAGED;
}

}  // namespace mz
