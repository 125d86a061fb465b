// A stand-in OpenCL runtime for tests: built as libOpenCL.so.1, it forwards every call to the
// machine's real runtime and can be told to fail chosen calls or to answer queries otherwise.
#include <CL/cl.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

// A planned failure of one entry point. With skip 2 and times 1 the first two calls pass, the
// third returns `code`, and later ones pass again.
struct Fault {
    cl_int code = CL_SUCCESS;
    long skip = 0;    // calls that still pass first
    long times = 0;   // calls that fail after those; < 0: all
};

struct State {
    std::mutex lock;
    // Keyed by entry point name, or by "clCreateKernel:" and a kernel name for one kernel. There
    // is one fault per key.
    std::map<std::string, Fault> faults;
    // Counts the calls that reach Check, those made to fail included.
    std::map<std::string, long> calls;
    long long fp_config = -1;          // -1: the device's own; -2: the query fails
    size_t work_group_size = 0;        // 0: the kernel's own
    bool out_of_order = false;         // queues report out-of-order execution
    std::string build_log;             // empty: the runtime's own
    size_t build_log_size = 0;         // the build log's size as reported; 0: the log's own
    std::string build_options;         // options of every build, separated by '|'
    // The sizes of the last enqueue. A reset leaves them as they are, so they mean something only
    // after a launch.
    size_t last_global[2] = {0, 0};
    size_t last_local[2] = {0, 0};
    bool last_had_local = false;
};

// The one State of the process, made on first use; the language makes that safe when several
// threads arrive at once.
State& S()
{
    static State* state = new State;  // never destroyed: calls may come during exit
    return *state;
}

// Looks up an entry point in the real runtime, which is loaded once, on the first call. There is
// no way to go on without the function, so a failed lookup ends the process.
void* Real(const char* name)
{
    static void* runtime = [] {
        // RTLD_LOCAL keeps the real runtime's symbols out of the global scope, where they have the
        // same names as the functions defined here. They are reached through this handle alone.
        void* h = dlopen(MZ_REAL_OPENCL, RTLD_NOW | RTLD_LOCAL);
        if (!h) std::fprintf(stderr, "ClShim: cannot load %s: %s\n", MZ_REAL_OPENCL, dlerror());
        return h;
    }();
    void* f = runtime ? dlsym(runtime, name) : nullptr;
    if (!f) {
        std::fprintf(stderr, "ClShim: the real runtime lacks %s\n", name);
        std::abort();
    }
    return f;
}

// Counts the call; the error to return instead of forwarding, or CL_SUCCESS.
cl_int Check(const char* name)
{
    std::lock_guard guard(S().lock);
    // Counted before the fault is looked up, so a failed call is counted like one that passes.
    ++S().calls[name];
    auto it = S().faults.find(name);
    if (it == S().faults.end()) return CL_SUCCESS;
    Fault& f = it->second;
    // A skipped call uses up one of the skips and leaves `times` alone.
    if (f.skip > 0) {
        --f.skip;
        return CL_SUCCESS;
    }
    // A used-up fault stays in the map and lets calls pass. A negative `times` is never counted
    // down, so it fails each call from then on.
    if (f.times == 0) return CL_SUCCESS;
    if (f.times > 0) --f.times;
    return f.code;
}

template <typename F>
F Fn(const char* name)
{
    // dlsym returns an untyped pointer; the caller supplies the function's type.
    return reinterpret_cast<F>(Real(name));
}

}  // namespace

// Takes both the type and the name from one token, so the pointer has the signature declared in
// the OpenCL header and cannot be paired with another function's name.
#define MZ_FORWARD(name) Fn<decltype(&::name)>(#name)

extern "C" {

// ---- control of the stand-in, for the tests
__attribute__((visibility("default"))) void mz_shim_reset()
{
    // Returns the settings to their defaults and empties the counts and the options. fp_config
    // goes to -1 and not 0, because 0 is an answer of its own: a device with no capability bits.
    std::lock_guard guard(S().lock);
    S().faults.clear();
    S().calls.clear();
    S().fp_config = -1;
    S().work_group_size = 0;
    S().out_of_order = false;
    S().build_log.clear();
    S().build_log_size = 0;
    S().build_options.clear();
}
// Plans a fault for `entry`, replacing an earlier one with whatever was left of it. Skips count
// from this call on, not from the last reset, and the call counts are not touched.
__attribute__((visibility("default"))) void mz_shim_fail(const char* entry, int code, long skip, long times)
{
    std::lock_guard guard(S().lock);
    S().faults[entry] = Fault{code, skip, times};
}
__attribute__((visibility("default"))) long mz_shim_calls(const char* entry)
{
    std::lock_guard guard(S().lock);
    // A name that was never called is added with 0, so asking about it is harmless.
    return S().calls[entry];
}
__attribute__((visibility("default"))) void mz_shim_fp_config(long long config)
{
    std::lock_guard guard(S().lock);
    S().fp_config = config;
}
// 0 gives the kernel's real limit again.
__attribute__((visibility("default"))) void mz_shim_work_group_size(size_t size)
{
    std::lock_guard guard(S().lock);
    S().work_group_size = size;
}
__attribute__((visibility("default"))) void mz_shim_out_of_order(int on)
{
    std::lock_guard guard(S().lock);
    S().out_of_order = on != 0;
}
// Null or an empty text brings back the runtime's own log.
__attribute__((visibility("default"))) void mz_shim_build_log(const char* text)
{
    std::lock_guard guard(S().lock);
    S().build_log = text ? text : "";
}
// Changes the reported size only. The text handed out is still that of build_log, or the
// runtime's.
__attribute__((visibility("default"))) void mz_shim_build_log_size(size_t size)
{
    std::lock_guard guard(S().lock);
    S().build_log_size = size;
}
// Copies the options of every build since the reset, separated by '|', into `out`.
__attribute__((visibility("default"))) void mz_shim_build_options(char* out, size_t size)
{
    // Cuts the text to fit and ends it with a zero, provided `size` is not 0.
    std::lock_guard guard(S().lock);
    std::snprintf(out, size, "%s", S().build_options.c_str());
}
// The global and local sizes of the last enqueue; local {0, 0} when none was given.
__attribute__((visibility("default"))) void mz_shim_last_range(size_t* global, size_t* local)
{
    std::lock_guard guard(S().lock);
    // Both pointers must have room for two values.
    global[0] = S().last_global[0], global[1] = S().last_global[1];
    local[0] = S().last_had_local ? S().last_local[0] : 0;
    local[1] = S().last_had_local ? S().last_local[1] : 0;
}

// ---- the sixteen entry points of the plug-in
CL_API_ENTRY cl_program CL_API_CALL clCreateProgramWithSource(cl_context c, cl_uint n, const char** s,
                                                              const size_t* l, cl_int* e)
{
    // __func__ is the entry point's own name, which is the key the tests use in mz_shim_fail and
    // mz_shim_calls. The code goes out through `e`, as the real function would report it.
    if (cl_int f = Check(__func__)) {
        if (e) *e = f;
        return nullptr;
    }
    return MZ_FORWARD(clCreateProgramWithSource)(c, n, s, l, e);
}

CL_API_ENTRY cl_int CL_API_CALL clBuildProgram(cl_program p, cl_uint n, const cl_device_id* d, const char* o,
                                               void(CL_CALLBACK* cb)(cl_program, void*), void* u)
{
    {
        // This block has to end before Check, which takes the same non-recursive lock. Recording
        // comes first, so a build that is made to fail still shows its options.
        std::lock_guard guard(S().lock);
        // Empty options leave no text behind, so the call count tells whether a build came before.
        // This build is not counted yet: "" followed by "" gives "|", and a first build gives no
        // separator.
        if (!S().build_options.empty() || S().calls["clBuildProgram"] > 0) S().build_options += "|";
        S().build_options += o ? o : "(null)";
    }
    if (cl_int f = Check(__func__)) return f;
    return MZ_FORWARD(clBuildProgram)(p, n, d, o, cb, u);
}

CL_API_ENTRY cl_int CL_API_CALL clGetProgramBuildInfo(cl_program p, cl_device_id d, cl_program_build_info w,
                                                      size_t size, void* value, size_t* size_ret)
{
    if (cl_int f = Check(__func__)) return f;
    std::string log;
    size_t reported = 0;
    {
        // Copies the settings, so that the lock is not held while calling the real runtime.
        std::lock_guard guard(S().lock);
        log = S().build_log;
        reported = S().build_log_size;
    }
    // Applies to the size query alone, the one without a buffer. A later call with a buffer goes
    // on to the log itself.
    if (w == CL_PROGRAM_BUILD_LOG && reported != 0 && !value) {
        if (size_ret) *size_ret = reported;
        return CL_SUCCESS;
    }
    if (w == CL_PROGRAM_BUILD_LOG && !log.empty()) {
        // The reported size includes the terminating zero, as OpenCL counts it.
        if (size_ret) *size_ret = log.size() + 1;
        if (value) {
            // A buffer too small for the text and its zero is an error, not a shortened copy.
            if (size < log.size() + 1) return CL_INVALID_VALUE;
            std::memcpy(value, log.c_str(), log.size() + 1);
        }
        return CL_SUCCESS;
    }
    return MZ_FORWARD(clGetProgramBuildInfo)(p, d, w, size, value, size_ret);
}

CL_API_ENTRY cl_kernel CL_API_CALL clCreateKernel(cl_program p, const char* name, cl_int* e)
{
    // Faults of one kernel: "clCreateKernel:mz_mip".
    const cl_int f = Check((std::string("clCreateKernel:") + name).c_str());
    // Both checks run before either result is used, so the total and the kernel's own count both
    // advance. If both have a fault, the kernel's own code is returned.
    const cl_int g = Check(__func__);
    if (f || g) {
        if (e) *e = f ? f : g;
        return nullptr;
    }
    return MZ_FORWARD(clCreateKernel)(p, name, e);
}

CL_API_ENTRY cl_int CL_API_CALL clSetKernelArg(cl_kernel k, cl_uint i, size_t size, const void* value)
{
    // A failed call never reaches the real kernel, which keeps the argument it had.
    if (cl_int f = Check(__func__)) return f;
    return MZ_FORWARD(clSetKernelArg)(k, i, size, value);
}

CL_API_ENTRY cl_int CL_API_CALL clEnqueueNDRangeKernel(cl_command_queue q, cl_kernel k, cl_uint dims,
                                                       const size_t* offset, const size_t* global,
                                                       const size_t* local, cl_uint n, const cl_event* wait,
                                                       cl_event* event)
{
    {
        // Recorded before the fault check, so a launch that is made to fail also counts as the
        // last one. A one-dimensional launch reads as 1 in the second place.
        std::lock_guard guard(S().lock);
        S().last_global[0] = global[0];
        S().last_global[1] = dims > 1 ? global[1] : 1;
        // Kept apart from the sizes, because a launch without a local size leaves the older
        // last_local values in place.
        S().last_had_local = local != nullptr;
        if (local) S().last_local[0] = local[0], S().last_local[1] = dims > 1 ? local[1] : 1;
    }
    if (cl_int f = Check(__func__)) return f;
    return MZ_FORWARD(clEnqueueNDRangeKernel)(q, k, dims, offset, global, local, n, wait, event);
}

CL_API_ENTRY cl_mem CL_API_CALL clCreateBuffer(cl_context c, cl_mem_flags flags, size_t size, void* host, cl_int* e)
{
    // A failure returns a null buffer and the planned code, and nothing is allocated.
    if (cl_int f = Check(__func__)) {
        if (e) *e = f;
        return nullptr;
    }
    return MZ_FORWARD(clCreateBuffer)(c, flags, size, host, e);
}

CL_API_ENTRY cl_int CL_API_CALL clReleaseMemObject(cl_mem m)
{
    // The result of Check is dropped: releases are counted but cannot be made to fail, so no test
    // leaks through a fault.
    Check(__func__);
    return MZ_FORWARD(clReleaseMemObject)(m);
}

CL_API_ENTRY cl_int CL_API_CALL clReleaseKernel(cl_kernel k)
{
    // Counted only, like the release of a buffer.
    Check(__func__);
    return MZ_FORWARD(clReleaseKernel)(k);
}

CL_API_ENTRY cl_int CL_API_CALL clReleaseProgram(cl_program p)
{
    Check(__func__);
    return MZ_FORWARD(clReleaseProgram)(p);
}

#ifndef MZ_SHIM_WITHOUT_FINISH
// Defining MZ_SHIM_WITHOUT_FINISH leaves this symbol out of the library, which gives a runtime
// that lacks clFinish.
CL_API_ENTRY cl_int CL_API_CALL clFinish(cl_command_queue q)
{
    // The real wait always happens, so that a failed wait leaves no work running.
    const cl_int real = MZ_FORWARD(clFinish)(q);
    // A planned code wins over the result of the real wait.
    if (cl_int f = Check(__func__)) return f;
    return real;
}
#endif

CL_API_ENTRY cl_int CL_API_CALL clGetCommandQueueInfo(cl_command_queue q, cl_command_queue_info w, size_t size,
                                                      void* value, size_t* size_ret)
{
    if (cl_int f = Check(__func__)) return f;
    const cl_int r = MZ_FORWARD(clGetCommandQueueInfo)(q, w, size, value, size_ret);
    std::lock_guard guard(S().lock);
    // Adds the bit to the real answer and keeps the others. The queue still runs in order, so only
    // the caller's view of it changes. A query for the size alone passes a null `value` and is
    // left as it is.
    if (r == CL_SUCCESS && w == CL_QUEUE_PROPERTIES && value && S().out_of_order)
        *static_cast<cl_command_queue_properties*>(value) |= CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE;
    return r;
}

CL_API_ENTRY cl_int CL_API_CALL clGetDeviceInfo(cl_device_id d, cl_device_info w, size_t size, void* value,
                                                size_t* size_ret)
{
    if (w == CL_DEVICE_SINGLE_FP_CONFIG) {
        std::lock_guard guard(S().lock);
        // Fails before Check, so this query is not counted and does not use up a planned fault.
        if (S().fp_config == -2) return CL_INVALID_VALUE;
    }
    if (cl_int f = Check(__func__)) return f;
    const cl_int r = MZ_FORWARD(clGetDeviceInfo)(d, w, size, value, size_ret);
    std::lock_guard guard(S().lock);
    // Replaces the whole answer instead of adding to it, so 0 really means no capability. Negative
    // values leave the device's own bits.
    if (r == CL_SUCCESS && w == CL_DEVICE_SINGLE_FP_CONFIG && value && S().fp_config >= 0)
        *static_cast<cl_device_fp_config*>(value) = cl_device_fp_config(S().fp_config);
    return r;
}

CL_API_ENTRY cl_int CL_API_CALL clEnqueueReadBuffer(cl_command_queue q, cl_mem m, cl_bool block, size_t offset,
                                                    size_t size, void* host, cl_uint n, const cl_event* wait,
                                                    cl_event* event)
{
    // On a planned failure the host memory is not written.
    if (cl_int f = Check(__func__)) return f;
    return MZ_FORWARD(clEnqueueReadBuffer)(q, m, block, offset, size, host, n, wait, event);
}

CL_API_ENTRY cl_int CL_API_CALL clEnqueueWriteBuffer(cl_command_queue q, cl_mem m, cl_bool block, size_t offset,
                                                     size_t size, const void* host, cl_uint n,
                                                     const cl_event* wait, cl_event* event)
{
    // On a planned failure the device buffer keeps its contents.
    if (cl_int f = Check(__func__)) return f;
    return MZ_FORWARD(clEnqueueWriteBuffer)(q, m, block, offset, size, host, n, wait, event);
}

#ifndef MZ_SHIM_WITHOUT_WORK_GROUP_INFO
// Left out of the library when MZ_SHIM_WITHOUT_WORK_GROUP_INFO is defined, for a runtime without
// the optional query.
CL_API_ENTRY cl_int CL_API_CALL clGetKernelWorkGroupInfo(cl_kernel k, cl_device_id d, cl_kernel_work_group_info w,
                                                         size_t size, void* value, size_t* size_ret)
{
    if (cl_int f = Check(__func__)) return f;
    const cl_int r = MZ_FORWARD(clGetKernelWorkGroupInfo)(k, d, w, size, value, size_ret);
    std::lock_guard guard(S().lock);
    // Only the answer changes. The real kernel keeps its own limit, so a value above it could lead
    // to launches that the runtime refuses.
    if (r == CL_SUCCESS && w == CL_KERNEL_WORK_GROUP_SIZE && value && S().work_group_size)
        *static_cast<size_t*>(value) = S().work_group_size;
    return r;
}
#endif

// ---- what the tests and the standalone host use to set up a context and a queue
CL_API_ENTRY cl_int CL_API_CALL clGetPlatformIDs(cl_uint n, cl_platform_id* p, cl_uint* count)
{
    // This and the functions below are plain forwards: they are not counted and cannot be failed,
    // so a test's set-up leaves no trace in its counts.
    return MZ_FORWARD(clGetPlatformIDs)(n, p, count);
}
CL_API_ENTRY cl_int CL_API_CALL clGetPlatformInfo(cl_platform_id p, cl_platform_info w, size_t size, void* value,
                                                  size_t* size_ret)
{
    return MZ_FORWARD(clGetPlatformInfo)(p, w, size, value, size_ret);
}
CL_API_ENTRY cl_int CL_API_CALL clGetDeviceIDs(cl_platform_id p, cl_device_type t, cl_uint n, cl_device_id* d,
                                               cl_uint* count)
{
    return MZ_FORWARD(clGetDeviceIDs)(p, t, n, d, count);
}
CL_API_ENTRY cl_context CL_API_CALL clCreateContext(const cl_context_properties* props, cl_uint n,
                                                    const cl_device_id* d,
                                                    void(CL_CALLBACK* cb)(const char*, const void*, size_t, void*),
                                                    void* u, cl_int* e)
{
    return MZ_FORWARD(clCreateContext)(props, n, d, cb, u, e);
}
CL_API_ENTRY cl_command_queue CL_API_CALL clCreateCommandQueue(cl_context c, cl_device_id d,
                                                               cl_command_queue_properties props, cl_int* e)
{
    return MZ_FORWARD(clCreateCommandQueue)(c, d, props, e);
}
CL_API_ENTRY cl_int CL_API_CALL clReleaseCommandQueue(cl_command_queue q)
{
    return MZ_FORWARD(clReleaseCommandQueue)(q);
}
CL_API_ENTRY cl_int CL_API_CALL clReleaseContext(cl_context c) { return MZ_FORWARD(clReleaseContext)(c); }

}  // extern "C"
