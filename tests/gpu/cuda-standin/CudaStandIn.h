// The control functions of the CUDA driver stand-in, which tests find in it by name.
#pragma once

#include <cstddef>

// The stand-in's own exports besides the driver's entry points. Tests resolve them from the
// library the back end loaded (the process holds one copy), so the stand-in is never linked.
extern "C" {

// Makes calls of the driver entry point `entry` fail with `result`: the first `after` calls
// still succeed, then the next `count` calls fail (count < 0: every later call). `entry` null
// clears every injected failure. The same can be set for a whole process with the environment
// variable MZ_CUDA_STANDIN_FAIL="entry=result[@after][*count],..." (count defaults to all).
typedef void (*MzcuFailFn)(const char* entry, int result, int after, int count);

// Text a failed module load leaves in the JIT error log buffer (instead of the JIT's own).
typedef void (*MzcuSetJitLogFn)(const char* text);

// One line per driver call since the last reset: entry name, its arguments as the stand-in saw
// them and "= result". The text stays valid until the next call of a control function.
typedef const char* (*MzcuTraceFn)();

// One line per broken rule the stand-in noticed (a call the driver would refuse, or a launch
// whose shape, parameters, stream or context differs from what the kernels need).
typedef const char* (*MzcuViolationsFn)();

// Forgets the trace, the violations and the injected failures.
typedef void (*MzcuResetFn)();

// Depth of the calling thread's context stack.
typedef int (*MzcuContextDepthFn)();

// Modules loaded and not unloaded, in every context.
typedef int (*MzcuLiveModulesFn)();

// Launches and copies queued on any stream and not yet run by a synchronise.
typedef int (*MzcuPendingFn)();

// What the stand-in's JIT (ptxas) said about the last module image: 1 accepted, -1 rejected,
// 0 not asked (no ptxas configured).
typedef int (*MzcuJitVerdictFn)();

}  // extern "C"

// The driver's file name, under which the stand-in is built.
#if defined(_WIN32)
inline constexpr const char kMzcuDriverName[] = "nvcuda.dll";
#else
inline constexpr const char kMzcuDriverName[] = "libcuda.so.1";
#endif

// Names of the control functions.
inline constexpr const char kMzcuFail[] = "mzcu_Fail";
inline constexpr const char kMzcuSetJitLog[] = "mzcu_SetJitLog";
inline constexpr const char kMzcuTrace[] = "mzcu_Trace";
inline constexpr const char kMzcuViolations[] = "mzcu_Violations";
inline constexpr const char kMzcuReset[] = "mzcu_Reset";
inline constexpr const char kMzcuContextDepth[] = "mzcu_ContextDepth";
inline constexpr const char kMzcuLiveModules[] = "mzcu_LiveModules";
inline constexpr const char kMzcuPending[] = "mzcu_Pending";
inline constexpr const char kMzcuJitVerdict[] = "mzcu_JitVerdict";
