/* Compiles the kernel as plain C99, which catches C++-only constructs OpenCL C would reject. */
#include "kernel/TileTypes.h"

#define MZ_SRC0 const float*
static inline void mz_world_raw(const MZ_Frame* f, const float* src, int x, int y, MZ_Color* out)
{
    long long i = ((long long)y * f->src_stride + x) * 4;
    out->b = src[i];
    out->g = src[i + 1];
    out->r = src[i + 2];
    out->a = src[i + 3];
}

#include "kernel/TileKernel.h"

/* Referenced so that every function is compiled and checked. */
void mz_kernel_as_c(const MZ_Frame* f, const float* src, float* mips, float* dst);
void mz_kernel_as_c(const MZ_Frame* f, const float* src, float* mips, float* dst)
{
    mz_mip_item(f, src, mips, 1, 0, 0);
    mz_render_item(f, src, mips, dst, 0, 1, 0, 0);
}
