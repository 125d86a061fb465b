// The CUDA driver's entry points the plug-in uses, declared as the driver API publishes them, and
// the process's table of them.
#pragma once

#include <cstddef>

namespace mz {

// The driver API's types. Handles are pointers to the driver's own structures.
typedef int CUresult;
typedef unsigned long long CUdeviceptr;
typedef struct CUctx_st* CUcontext;
typedef struct CUmod_st* CUmodule;
typedef struct CUfunc_st* CUfunction;
typedef struct CUstream_st* CUstream;
typedef int CUjit_option;

constexpr CUresult kCudaSuccess = 0;
constexpr CUresult kCudaErrorNotInitialized = 3;
constexpr CUjit_option kCuJitErrorLogBuffer = 5;           // CU_JIT_ERROR_LOG_BUFFER
constexpr CUjit_option kCuJitErrorLogBufferSizeBytes = 6;  // CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES

#if defined(_WIN32)
#define MZ_CUDAAPI __stdcall
#else
#define MZ_CUDAAPI
#endif

// The driver's file name: the system loader finds it in the system folder.
extern const char kCudaDriverName[];

// Entry points in the order they are resolved, under their exact exported names (the _v2 forms
// where the driver has them). cuGetErrorName may be missing; every other one is required.
struct CuApi {
    CUresult(MZ_CUDAAPI* ModuleLoadDataEx)(CUmodule* module, const void* image, unsigned int num_options,
                                           CUjit_option* options, void** option_values) = nullptr;
    CUresult(MZ_CUDAAPI* ModuleGetFunction)(CUfunction* function, CUmodule module, const char* name) = nullptr;
    CUresult(MZ_CUDAAPI* ModuleUnload)(CUmodule module) = nullptr;
    CUresult(MZ_CUDAAPI* LaunchKernel)(CUfunction function, unsigned int grid_x, unsigned int grid_y,
                                       unsigned int grid_z, unsigned int block_x, unsigned int block_y,
                                       unsigned int block_z, unsigned int shared_bytes, CUstream stream,
                                       void** params, void** extra) = nullptr;
    CUresult(MZ_CUDAAPI* CtxPushCurrent)(CUcontext context) = nullptr;
    CUresult(MZ_CUDAAPI* CtxPopCurrent)(CUcontext* context) = nullptr;
    CUresult(MZ_CUDAAPI* StreamSynchronize)(CUstream stream) = nullptr;
    CUresult(MZ_CUDAAPI* MemcpyDtoHAsync)(void* dst, CUdeviceptr src, size_t bytes, CUstream stream) = nullptr;
    CUresult(MZ_CUDAAPI* MemcpyHtoDAsync)(CUdeviceptr dst, const void* src, size_t bytes, CUstream stream) = nullptr;
    CUresult(MZ_CUDAAPI* GetErrorName)(CUresult result, const char** name) = nullptr;
};

// Fills `api` from the driver library of this file name; true when every required entry point
// was found. Used once per process by GetCuApi.
bool LoadCuApi(const char* library_name, CuApi& api);

}  // namespace mz
