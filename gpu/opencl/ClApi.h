// The OpenCL 1.1 entry points the plug-in uses, declared here and resolved at run time from the
// system's OpenCL runtime: the plug-in links no OpenCL library.
#pragma once

#include <cstddef>
#include <cstdint>

// The runtime's object types, opaque. Declared with the names the published API gives them, so
// that code holding the API's own handles can pass them in.
struct _cl_platform_id;
struct _cl_device_id;
struct _cl_context;
struct _cl_command_queue;
struct _cl_mem;
struct _cl_program;
struct _cl_kernel;
struct _cl_event;

#if defined(_WIN32)
#define MZ_CL_CALL __stdcall
#else
#define MZ_CL_CALL
#endif

namespace mz {

using ClInt = int32_t;
using ClUint = uint32_t;
using ClBitfield = uint64_t;
using ClDevice = _cl_device_id*;
using ClContext = _cl_context*;
using ClQueue = _cl_command_queue*;
using ClMem = _cl_mem*;
using ClProgram = _cl_program*;
using ClKernel = _cl_kernel*;
using ClEvent = _cl_event*;

// The values of the API's constants that the plug-in passes or tests.
constexpr ClInt kClSuccess = 0;
constexpr ClUint kClTrue = 1;
constexpr ClBitfield kClMemReadOnly = 1 << 2;
constexpr ClBitfield kClMemCopyHostPtr = 1 << 5;
constexpr ClUint kClDeviceSingleFpConfig = 0x101B;
constexpr ClBitfield kClFpCorrectlyRoundedDivideSqrt = 1 << 7;
constexpr ClUint kClQueueProperties = 0x1093;
constexpr ClBitfield kClQueueOutOfOrderExecModeEnable = 1 << 0;
constexpr ClUint kClProgramBuildLog = 0x1183;
constexpr ClUint kClKernelWorkGroupSize = 0x11B0;

using ClBuildNotify = void(MZ_CL_CALL*)(ClProgram, void*);

// The sixteen entry points, in the order they are resolved.
struct ClApi {
    ClProgram(MZ_CL_CALL* CreateProgramWithSource)(ClContext, ClUint, const char**, const size_t*, ClInt*);
    ClInt(MZ_CL_CALL* BuildProgram)(ClProgram, ClUint, const ClDevice*, const char*, ClBuildNotify, void*);
    ClInt(MZ_CL_CALL* GetProgramBuildInfo)(ClProgram, ClDevice, ClUint, size_t, void*, size_t*);
    ClKernel(MZ_CL_CALL* CreateKernel)(ClProgram, const char*, ClInt*);
    ClInt(MZ_CL_CALL* SetKernelArg)(ClKernel, ClUint, size_t, const void*);
    ClInt(MZ_CL_CALL* EnqueueNDRangeKernel)(ClQueue, ClKernel, ClUint, const size_t*, const size_t*, const size_t*,
                                            ClUint, const ClEvent*, ClEvent*);
    ClMem(MZ_CL_CALL* CreateBuffer)(ClContext, ClBitfield, size_t, void*, ClInt*);
    ClInt(MZ_CL_CALL* ReleaseMemObject)(ClMem);
    ClInt(MZ_CL_CALL* ReleaseKernel)(ClKernel);
    ClInt(MZ_CL_CALL* ReleaseProgram)(ClProgram);
    ClInt(MZ_CL_CALL* Finish)(ClQueue);
    ClInt(MZ_CL_CALL* GetCommandQueueInfo)(ClQueue, ClUint, size_t, void*, size_t*);
    ClInt(MZ_CL_CALL* GetDeviceInfo)(ClDevice, ClUint, size_t, void*, size_t*);
    ClInt(MZ_CL_CALL* EnqueueReadBuffer)(ClQueue, ClMem, ClUint, size_t, size_t, void*, ClUint, const ClEvent*,
                                         ClEvent*);
    ClInt(MZ_CL_CALL* EnqueueWriteBuffer)(ClQueue, ClMem, ClUint, size_t, size_t, const void*, ClUint,
                                          const ClEvent*, ClEvent*);
    // May be missing: both kernels then get the runtime's work-group shape.
    ClInt(MZ_CL_CALL* GetKernelWorkGroupInfo)(ClKernel, ClDevice, ClUint, size_t, void*, size_t*);
};

// The runtime's file: "OpenCL.dll" from the system folder on Windows, "libOpenCL.so.1" through the
// system's loader elsewhere.
extern const char kClRuntimeName[];

// The process's table when the runtime is usable (entry points 1 to 15 found), else null. The
// first call loads the runtime, once even when threads call at the same time; every later call
// gives the same answer. The runtime is never unloaded.
const ClApi* GetClApi();

// Fills `api` from the library of that bare file name, as GetClApi does from the runtime's;
// true when the library was found with entry points 1 to 15. For tests of incomplete runtimes.
bool LoadClApi(const char* library_name, ClApi& api);

}  // namespace mz
