/* Frame record and kernel enumerations shared by the host, the CPU kernel, OpenCL C and CUDA. */
#ifndef MZ_TILE_TYPES_H
#define MZ_TILE_TYPES_H

/* Largest number of mip levels, level 0 included. */
enum { MZ_MAX_LEVELS = 16 };

/* Tiling mode: the items of the Tiling popup, separators not counted. */
enum {
    MZ_MODE_NONE = 0,
    MZ_MODE_REPEAT = 1,
    MZ_MODE_MIRROR_H = 2,
    MZ_MODE_MIRROR_V = 3,
    MZ_MODE_UNFOLD = 4,
    MZ_MODE_CHECKER_180 = 5,
    MZ_MODE_CHECKER_90CW = 6,
    MZ_MODE_CHECKER_90CCW = 7,
    MZ_MODE_ROSETTE = 8,
    MZ_MODE_RANDOM_FLIP = 9,
    MZ_MODE_RANDOM_TURN = 10,
    MZ_MODE_COUNT = 11
};

/* Seam style; hard whenever the feather width is 0. */
enum {
    MZ_STYLE_HARD = 0,
    MZ_STYLE_CROSSFADE = 1,
    MZ_STYLE_MIRROR = 2,
    MZ_STYLE_FADE = 3
};

/* Addressing of texels beyond a tile's source rectangle. */
enum {
    MZ_ADDR_WRAP = 0,
    MZ_ADDR_MIRROR = 1,
    MZ_ADDR_CLAMP = 2,
    MZ_ADDR_ZERO = 3
};

/* Sampling filter, in the order of the Sampling popup. */
enum {
    MZ_FILTER_BICUBIC = 0,
    MZ_FILTER_BILINEAR = 1,
    MZ_FILTER_NEAREST = 2
};

/* Kernel colour: B, G, R, A. Straight or premultiplied depending on where it is used. */
typedef struct MZ_Color {
    float b, g, r, a;
} MZ_Color;

/* Everything a kernel function knows about one frame. Only 32-bit ints and floats, no padding:
   it crosses to OpenCL as a constant buffer and to CUDA as a 304-byte kernel parameter, so the
   offsets are part of the format. "Canonical" fields are swapped x/y when `transposed` is set. */
typedef struct MZ_Frame {
    int out_w;          /*   0 output buffer width, px */
    int out_h;          /*   4 output buffer height (not read by the kernel) */
    int out_stride;     /*   8 GPU only: output row pitch, px */
    int out_x0;         /*  12 layer x of output pixel (0,0) */
    int out_y0;         /*  16 layer y of output pixel (0,0) */
    int src_w;          /*  20 input world width (level 0) */
    int src_h;          /*  24 input world height */
    int src_stride;     /*  28 GPU only: input row pitch, px */
    int src_x0;         /*  32 layer x of input pixel (0,0) */
    int src_y0;         /*  36 layer y of input pixel (0,0) */
    int tsx;            /*  40 tile source rectangle in input pixels: left */
    int tsy;            /*  44 top */
    int tsw;            /*  48 width */
    int tsh;            /*  52 height */
    int num_levels;     /*  56 mip levels including level 0 */
    int transposed;     /*  60 canonical x is plane y */
    float org_x;        /*  64 canonical corner of tile (0,0), render px */
    float org_y;        /*  68 */
    float tile_w;       /*  72 tile rectangle, render px */
    float tile_h;       /*  76 */
    float per_x;        /*  80 lattice periods, render px */
    float per_y;        /*  84 */
    float inv_per_x;    /*  88 */
    float inv_per_y;    /*  92 */
    float stagger;      /*  96 brick offset in periods per row */
    int off_i;          /* 100 global lattice column of tile (0,0) */
    int off_j;          /* 104 global lattice row of tile (0,0) */
    int rep_x;          /* 108 tiles repeat along canonical x */
    int rep_y;          /* 112 */
    int mode;           /* 116 tiling mode */
    int seed;           /* 120 random modes and seam noise */
    int loop_ti;        /* 124 loop travel in tiles, plane x */
    int loop_tj;        /* 128 plane y */
    int style;          /* 132 seam style */
    int soft_x;         /* 136 feather ramps along canonical x */
    int soft_y;         /* 140 */
    float fx;           /* 144 feather widths (not read by the kernel) */
    float fy;           /* 148 */
    float inv_fx;       /* 152 */
    float inv_fy;       /* 156 */
    float ext_x0;       /* 160 weight extents, tile px */
    float ext_x1;       /* 164 */
    float ext_y0;       /* 168 */
    float ext_y1;       /* 172 */
    float cand_x0;      /* 176 candidate extents, tile px; upper ends exclusive */
    float cand_x1;      /* 180 */
    float cand_y0;      /* 184 */
    float cand_y1;      /* 188 */
    float rough;        /* 192 half-span of the wandering seam, feather widths */
    float inv_rough;    /* 196 1 / (1 - 2 rough) */
    int noise_kx;       /* 200 noise cells per period */
    int noise_ky;       /* 204 */
    int filter;         /* 208 sampling filter */
    int addr_u;         /* 212 addressing along source x */
    int addr_v;         /* 216 along source y */
    float shear_u;      /* 220 source x shift per wrap along y, level-0 texels */
    float shear_v;      /* 224 source y shift per wrap along x */
    float fp_x;         /* 228 level-0 texels per tile px, plane x */
    float fp_y;         /* 232 */
    float fp_xs;        /* 236 footprints of a tile turned by 90 degrees */
    float fp_ys;        /* 240 */
    float asp_xy;       /* 244 tex_w / tex_h */
    float asp_yx;       /* 248 tex_h / tex_w */
    float tex_w;        /* 252 exact source extent, level-0 texels */
    float tex_h;        /* 256 */
    int max_aniso;      /* 260 anisotropic taps, at least 1 */
    float reg_x0;       /* 264 whole output extent, layer coordinates */
    float reg_y0;       /* 268 */
    float reg_x1;       /* 272 */
    float reg_y1;       /* 276 */
    float of_l;         /* 280 1 / outer feather width per side; 0 = none */
    float of_r;         /* 284 */
    float of_t;         /* 288 */
    float of_b;         /* 292 */
    float blend;        /* 296 blend with the untouched layer, 0 to 1 */
    int show_borders;   /* 300 tint blend zones and outline tiles */
} MZ_Frame;

#ifdef __cplusplus
/* The layout is checked wherever a C++ compiler sees it: the host and the CUDA build. */
#define MZ_CHECK_OFFSET(field, offset) \
    static_assert(__builtin_offsetof(MZ_Frame, field) == (offset), "MZ_Frame layout: " #field)
MZ_CHECK_OFFSET(out_w, 0);       MZ_CHECK_OFFSET(out_h, 4);       MZ_CHECK_OFFSET(out_stride, 8);
MZ_CHECK_OFFSET(out_x0, 12);     MZ_CHECK_OFFSET(out_y0, 16);     MZ_CHECK_OFFSET(src_w, 20);
MZ_CHECK_OFFSET(src_h, 24);      MZ_CHECK_OFFSET(src_stride, 28); MZ_CHECK_OFFSET(src_x0, 32);
MZ_CHECK_OFFSET(src_y0, 36);     MZ_CHECK_OFFSET(tsx, 40);        MZ_CHECK_OFFSET(tsy, 44);
MZ_CHECK_OFFSET(tsw, 48);        MZ_CHECK_OFFSET(tsh, 52);        MZ_CHECK_OFFSET(num_levels, 56);
MZ_CHECK_OFFSET(transposed, 60); MZ_CHECK_OFFSET(org_x, 64);      MZ_CHECK_OFFSET(org_y, 68);
MZ_CHECK_OFFSET(tile_w, 72);     MZ_CHECK_OFFSET(tile_h, 76);     MZ_CHECK_OFFSET(per_x, 80);
MZ_CHECK_OFFSET(per_y, 84);      MZ_CHECK_OFFSET(inv_per_x, 88);  MZ_CHECK_OFFSET(inv_per_y, 92);
MZ_CHECK_OFFSET(stagger, 96);    MZ_CHECK_OFFSET(off_i, 100);     MZ_CHECK_OFFSET(off_j, 104);
MZ_CHECK_OFFSET(rep_x, 108);     MZ_CHECK_OFFSET(rep_y, 112);     MZ_CHECK_OFFSET(mode, 116);
MZ_CHECK_OFFSET(seed, 120);      MZ_CHECK_OFFSET(loop_ti, 124);   MZ_CHECK_OFFSET(loop_tj, 128);
MZ_CHECK_OFFSET(style, 132);     MZ_CHECK_OFFSET(soft_x, 136);    MZ_CHECK_OFFSET(soft_y, 140);
MZ_CHECK_OFFSET(fx, 144);        MZ_CHECK_OFFSET(fy, 148);        MZ_CHECK_OFFSET(inv_fx, 152);
MZ_CHECK_OFFSET(inv_fy, 156);    MZ_CHECK_OFFSET(ext_x0, 160);    MZ_CHECK_OFFSET(ext_x1, 164);
MZ_CHECK_OFFSET(ext_y0, 168);    MZ_CHECK_OFFSET(ext_y1, 172);    MZ_CHECK_OFFSET(cand_x0, 176);
MZ_CHECK_OFFSET(cand_x1, 180);   MZ_CHECK_OFFSET(cand_y0, 184);   MZ_CHECK_OFFSET(cand_y1, 188);
MZ_CHECK_OFFSET(rough, 192);     MZ_CHECK_OFFSET(inv_rough, 196); MZ_CHECK_OFFSET(noise_kx, 200);
MZ_CHECK_OFFSET(noise_ky, 204);  MZ_CHECK_OFFSET(filter, 208);    MZ_CHECK_OFFSET(addr_u, 212);
MZ_CHECK_OFFSET(addr_v, 216);    MZ_CHECK_OFFSET(shear_u, 220);   MZ_CHECK_OFFSET(shear_v, 224);
MZ_CHECK_OFFSET(fp_x, 228);      MZ_CHECK_OFFSET(fp_y, 232);      MZ_CHECK_OFFSET(fp_xs, 236);
MZ_CHECK_OFFSET(fp_ys, 240);     MZ_CHECK_OFFSET(asp_xy, 244);    MZ_CHECK_OFFSET(asp_yx, 248);
MZ_CHECK_OFFSET(tex_w, 252);     MZ_CHECK_OFFSET(tex_h, 256);     MZ_CHECK_OFFSET(max_aniso, 260);
MZ_CHECK_OFFSET(reg_x0, 264);    MZ_CHECK_OFFSET(reg_y0, 268);    MZ_CHECK_OFFSET(reg_x1, 272);
MZ_CHECK_OFFSET(reg_y1, 276);    MZ_CHECK_OFFSET(of_l, 280);      MZ_CHECK_OFFSET(of_r, 284);
MZ_CHECK_OFFSET(of_t, 288);      MZ_CHECK_OFFSET(of_b, 292);      MZ_CHECK_OFFSET(blend, 296);
MZ_CHECK_OFFSET(show_borders, 300);
static_assert(sizeof(MZ_Frame) == 304, "MZ_Frame must be 304 bytes");
static_assert(sizeof(int) == 4 && sizeof(float) == 4, "MZ_Frame fields are 32-bit");
#undef MZ_CHECK_OFFSET
#endif

#endif /* MZ_TILE_TYPES_H */
