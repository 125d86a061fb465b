// The controls of the stand-in OpenCL runtime (tests/gpu/ClShim.cpp) that tests link.
#pragma once

#include <cstddef>

extern "C" {
void mz_shim_reset();
// Calls number skip + 1 .. skip + times of `entry` (times < 0: all from there) return `code`.
// "clCreateKernel:NAME" fails the creation of one kernel.
void mz_shim_fail(const char* entry, int code, long skip, long times);
long mz_shim_calls(const char* entry);
// The device's single-precision capabilities as reported: >= 0 this mask, -1 the device's own,
// -2 the query fails.
void mz_shim_fp_config(long long config);
void mz_shim_work_group_size(size_t size);  // 0: the kernel's own
void mz_shim_out_of_order(int on);
void mz_shim_build_log(const char* text);   // empty: the runtime's own
void mz_shim_build_log_size(size_t size);   // the size the log's query reports; 0: the log's own
void mz_shim_build_options(char* out, size_t size);
void mz_shim_last_range(size_t* global, size_t* local);
}
