// Builds the frame record of one render from the sanitised controls and the buffer rectangles.
#include "plan/FramePlan.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace mz {
namespace {

// Geometry is settled along the plane axes in double precision; the record gets floats.
struct Pair {
    double x = 0;
    double y = 0;
};

struct Span {
    double lo = 0;
    double hi = 0;
};

struct Tile {
    Pair size;   // T, render px
    Pair scale;  // k, tile px per source texel
};

struct Copies {
    bool rx = false;  // columns beside column 0 exist
    bool ry = false;  // rows beside row 0 exist
};

struct Seams {
    int style = MZ_STYLE_HARD;
    bool soft_x = false;
    bool soft_y = false;
    Pair width;              // F
    Span ext_x, ext_y;       // weight extents
    Span cand_x, cand_y;     // candidate extents
};

// Pattern period of a tiling mode, in tiles.
struct Pattern {
    int mx = 1;
    int my = 1;
};

struct Brick {
    double b = 0;         // offset in periods
    bool cols = false;    // runs along columns, so the record is transposed
    double sx = 0;        // plane shift of one row
    double sy = 0;        // plane shift of one column
};

struct Travel {
    Pair offset;       // O
    double ni = 0;     // loop travel in lattice steps along i and j
    double nj = 0;
};

struct Anchor {
    double n0i = 0;    // global lattice index of the record's tile (0,0)
    double n0j = 0;
};

double Width(const PF_LRect& r) { return double(int64_t(r.right) - r.left); }
double Height(const PF_LRect& r) { return double(int64_t(r.bottom) - r.top); }

// Stores a plane-axis pair into a record field pair, swapped into the canonical frame.
template <typename Field, typename Value>
void PutCanonical(bool transposed, Field& field_x, Field& field_y, Value x, Value y) {
    field_x = static_cast<Field>(transposed ? y : x);
    field_y = static_cast<Field>(transposed ? x : y);
}

bool IsTurningMode(int mode) {
    return mode == MZ_MODE_CHECKER_90CW || mode == MZ_MODE_CHECKER_90CCW ||
           mode == MZ_MODE_ROSETTE || mode == MZ_MODE_RANDOM_TURN;
}

// The exact layer size when the source is the layer (rounded up at reduced resolution), else
// the source's size.
double AxisExtent(double a, double layer) { return (a - 1 < layer && layer <= a) ? layer : a; }

Pair SourceExtent(const ParamValues& v, const PF_LRect& source) {
    return {AxisExtent(Width(source), v.layer_w), AxisExtent(Height(source), v.layer_h)};
}

Tile TileSize(const ParamValues& v, Pair S) {
    const Pair f = v.uniform ? Pair{v.tile_scale / 100, v.tile_scale / 100}
                             : Pair{v.tile_width / 100, v.tile_height / 100};
    Tile t;
    t.size = {std::max(2.0, f.x * S.x), std::max(2.0, f.y * S.y)};
    t.scale = {t.size.x / S.x, t.size.y / S.y};
    return t;
}

Copies WhichCopies(const ParamValues& v) {
    const bool tiled = v.mode != MZ_MODE_NONE;
    return {tiled && v.repeat != 2, tiled && v.repeat != 1};
}

// The control scales with the tile; a ramp wider than half a tile would meet the opposite one.
Seams SeamFeather(const ParamValues& v, const Tile& tile, Copies copies) {
    Seams s;
    const Pair F{std::min(tile.size.x / 2, v.feather * v.ds_x * tile.scale.x),
                 std::min(tile.size.y / 2, v.feather * v.ds_y * tile.scale.y)};
    if (v.feather <= 0 || F.x <= 0.001 || F.y <= 0.001) return s;
    static const int kStyles[3] = {MZ_STYLE_CROSSFADE, MZ_STYLE_MIRROR, MZ_STYLE_FADE};
    s.style = kStyles[v.feather_style];
    const bool fade = s.style == MZ_STYLE_FADE;
    s.soft_x = fade || copies.rx;
    s.soft_y = fade || copies.ry;
    s.width = F;
    return s;
}

// Mirror Blend ramps straddle the tile edge; a hard edge needs half a pixel for antialiasing.
void SeamExtents(Seams& s, const Tile& tile) {
    const auto axis = [&](bool soft, double f, double t, Span& ext, Span& cand) {
        const double reach = (s.style == MZ_STYLE_MIRROR && soft) ? f / 2 : 0.0;
        ext = {0.0 - reach, t + reach};  // +0 rather than -0 when nothing reaches out
        const double aa = soft ? 0.0 : 0.5;
        cand = {ext.lo - aa, ext.hi + aa};
    };
    axis(s.soft_x, s.width.x, tile.size.x, s.ext_x, s.cand_x);
    axis(s.soft_y, s.width.y, tile.size.y, s.ext_y, s.cand_y);
}

// The floors keep every candidate tile of a pixel within the kernel's 3 x 3 search, however
// negative the spacing.
double AxisPeriod(double t, double gap, double overlap, const Span& cand) {
    return std::max({1.0, t + gap - overlap, -cand.lo, cand.hi / 2});
}

Pair LatticePeriods(const Tile& tile, Pair G, const Seams& s) {
    const bool xfade = s.style == MZ_STYLE_CROSSFADE;
    return {AxisPeriod(tile.size.x, G.x, (xfade && s.soft_x) ? s.width.x : 0.0, s.cand_x),
            AxisPeriod(tile.size.y, G.y, (xfade && s.soft_y) ? s.width.y : 0.0, s.cand_y)};
}

Pattern PatternPeriod(int mode) {
    switch (mode) {
        case MZ_MODE_MIRROR_H: return {2, 1};
        case MZ_MODE_MIRROR_V: return {1, 2};
        case MZ_MODE_UNFOLD:
        case MZ_MODE_CHECKER_180:
        case MZ_MODE_CHECKER_90CW:
        case MZ_MODE_CHECKER_90CCW:
        case MZ_MODE_ROSETTE: return {2, 2};
        default: return {1, 1};
    }
}

Brick BrickOffset(const ParamValues& v, Pair per) {
    Brick br;
    br.b = v.brick / 100;
    br.cols = v.brick_dir == 1 && br.b != 0;
    if (br.cols) {
        br.sy = per.y * br.b;
    } else {
        br.sx = per.x * br.b;
    }
    return br;
}

double Snap(double v, int m) { return std::floor(v / m + 0.5) * m; }

// Rounds one loop's travel to a whole lattice vector in pattern periods. The brick shift of the
// steps along the offset's own direction is taken out before rounding the other component.
void SnapTravel(Pair d, Pair per, Pattern m, const Brick& br, Copies c, Travel& tr) {
    if (!br.cols) {
        tr.nj = c.ry ? Snap(d.y / per.y, m.my) : 0.0;
        tr.ni = c.rx ? Snap(d.x / per.x - tr.nj * br.b, m.mx) : 0.0;
    } else {
        tr.ni = c.rx ? Snap(d.x / per.x, m.mx) : 0.0;
        tr.nj = c.ry ? Snap(d.y / per.y - tr.ni * br.b, m.my) : 0.0;
    }
}

// A loop shorter than half a pattern period still travels one, along the dominant axis.
void MinimumTravel(Pair d, Pair per, Pattern m, const Brick& br, Copies c, Travel& tr) {
    const double ax = c.rx ? std::fabs(d.x) / per.x : 0.0;
    const double ay = c.ry ? std::fabs(d.y) / per.y : 0.0;
    if (ay > 0 && ay >= ax) {
        tr.nj = d.y > 0 ? m.my : -m.my;
        tr.ni = (!br.cols && c.rx) ? Snap(d.x / per.x - tr.nj * br.b, m.mx) : 0.0;
    } else if (ax > 0) {
        tr.ni = d.x > 0 ? m.mx : -m.mx;
        tr.nj = (br.cols && c.ry) ? Snap(d.y / per.y - tr.ni * br.b, m.my) : 0.0;
    }
}

// Position within the loop, 0 <= p < 1. Rounding can land on 1 (or a hair below 0) for times
// next to a loop boundary; those are the same lattice position as 0.
double LoopPhase(double t, double dur) {
    const double p = (t - std::floor(t / dur) * dur) / dur;
    return (p >= 0 && p < 1) ? p : 0.0;
}

Travel ScrollOffset(const ParamValues& v, Pair per, Pattern m, const Brick& br, Copies c) {
    const Pair V{v.scroll_x * v.ds_x, v.scroll_y * v.ds_y};
    const double t = v.time;
    Travel tr;
    if (!v.loop || (V.x == 0 && V.y == 0) || v.mode == MZ_MODE_NONE) {
        tr.offset = {t * V.x, t * V.y};
        return tr;
    }
    const Pair d{V.x * v.loop_dur, V.y * v.loop_dur};
    SnapTravel(d, per, m, br, c, tr);
    if (tr.ni == 0 && tr.nj == 0) MinimumTravel(d, per, m, br, c, tr);
    // L = ni a + nj c with a = (per_x, sy), c = (sx, per_y).
    const Pair L{tr.ni * per.x + tr.nj * br.sx, tr.ni * br.sy + tr.nj * per.y};
    // Motion along an axis without copies has nothing to wrap onto.
    const Pair free{v.repeat == 2 ? V.x : 0.0, v.repeat == 1 ? V.y : 0.0};
    const double p = LoopPhase(t, v.loop_dur);
    tr.offset = {p * L.x + t * free.x, p * L.y + t * free.y};
    return tr;
}

// Top-left corner of tile (0,0): the tile's centre lands on the shift point moved by the scroll.
Pair TileOrigin(const ParamValues& v, const PF_LRect& source, Pair S, Pair k, Pair O) {
    const Pair a0{double(source.left), double(source.top)};
    const Pair c0 = v.layer_valid ? Pair{v.center_x, v.center_y}
                                  : Pair{a0.x + S.x / 2, a0.y + S.y / 2};
    return {v.shift_x + O.x - (c0.x - a0.x) * k.x, v.shift_y + O.y - (c0.y - a0.y) * k.y};
}

// Moves tile (0,0) to the lattice tile at or just before the output extent's top-left corner,
// in whole pattern periods, so the kernel's coordinates stay small however far the lattice went.
Anchor Rebase(const PF_LRect& output, const PF_LRect& extent, Pair per, const Brick& br, Pattern m,
              Copies c, Pair& org) {
    const PF_LRect& R = IsEmptyRect(extent) ? output : extent;
    const double dx = R.left - org.x;
    const double dy = R.top - org.y;
    const double det = per.x * per.y - br.sx * br.sy;
    const double alpha = (dx * per.y - br.sx * dy) / det;
    const double beta = (dy * per.x - br.sy * dx) / det;
    Anchor n;
    n.n0i = c.rx ? std::floor(alpha / m.mx) * m.mx : 0.0;
    n.n0j = c.ry ? std::floor(beta / m.my) * m.my : 0.0;
    org.x += n.n0i * per.x + n.n0j * br.sx;
    org.y += n.n0i * br.sy + n.n0j * per.y;
    return n;
}

// 2^30 is a multiple of every pattern period, so the reduced index keeps the pattern's parity.
int32_t WrapIndex(double n) { return static_cast<int32_t>(std::fmod(n, 1073741824.0)); }

// Plane axes, never swapped; the first non-zero component is made positive.
void WriteLoopTiles(double ni, double nj, MZ_Frame& f) {
    if (ni < 0 || (ni == 0 && nj < 0)) {
        ni = -ni;
        nj = -nj;
    }
    if (std::fabs(ni) >= 1e9 || std::fabs(nj) >= 1e9) ni = nj = 0;
    f.loop_ti = static_cast<int32_t>(ni);
    f.loop_tj = static_cast<int32_t>(nj);
}

void WriteLattice(const ParamValues& v, const Tile& tile, Pair per, const Brick& br,
                  Copies c, Pair org, const Anchor& n, const Travel& tr, MZ_Frame& f) {
    const bool tp = br.cols;
    f.transposed = tp ? 1 : 0;
    PutCanonical(tp, f.org_x, f.org_y, org.x, org.y);
    PutCanonical(tp, f.tile_w, f.tile_h, tile.size.x, tile.size.y);
    PutCanonical(tp, f.per_x, f.per_y, per.x, per.y);
    f.inv_per_x = 1.0f / f.per_x;
    f.inv_per_y = 1.0f / f.per_y;
    f.stagger = static_cast<float>(br.b);
    PutCanonical(tp, f.off_i, f.off_j, WrapIndex(n.n0i), WrapIndex(n.n0j));
    PutCanonical(tp, f.rep_x, f.rep_y, int(c.rx), int(c.ry));
    f.mode = v.mode;
    f.seed = v.seed;
    WriteLoopTiles(tr.ni, tr.nj, f);
}

// Zero (or a denormal that would overflow) has no usable reciprocal.
float InverseFeather(float w) { return double(w) > std::ldexp(1.0, -150) ? 1.0f / w : 0.0f; }

void WriteSeams(const Seams& s, bool tp, MZ_Frame& f) {
    f.style = s.style;
    PutCanonical(tp, f.soft_x, f.soft_y, int(s.soft_x), int(s.soft_y));
    PutCanonical(tp, f.fx, f.fy, s.width.x, s.width.y);
    f.inv_fx = InverseFeather(f.fx);
    f.inv_fy = InverseFeather(f.fy);
    PutCanonical(tp, f.ext_x0, f.ext_y0, s.ext_x.lo, s.ext_y.lo);
    PutCanonical(tp, f.ext_x1, f.ext_y1, s.ext_x.hi, s.ext_y.hi);
    PutCanonical(tp, f.cand_x0, f.cand_y0, s.cand_x.lo, s.cand_y.lo);
    PutCanonical(tp, f.cand_x1, f.cand_y1, s.cand_x.hi, s.cand_y.hi);
}

// A whole number of noise cells per period keeps the seam noise periodic over a lattice cell.
int NoiseCells(double per, double cell_px) {
    return static_cast<int>(std::clamp(std::floor(per / std::max(1.0, cell_px) + 0.5), 1.0, 4096.0));
}

void WriteRoughness(const ParamValues& v, const Seams& s, Pair per, bool tp, MZ_Frame& f) {
    f.rough = s.style == MZ_STYLE_HARD ? 0.0f : static_cast<float>(v.roughness * 0.45 / 100);
    f.inv_rough = 1.0f / (1.0f - 2.0f * f.rough);
    PutCanonical(tp, f.noise_kx, f.noise_ky, NoiseCells(per.x, v.rough_size * v.ds_x),
                 NoiseCells(per.y, v.rough_size * v.ds_y));
}

// Hard seams, along source x: what lies beyond the tile's right edge in the neighbouring column.
// A brick offset along columns shifts that column, which only an unflipped copy can follow.
int HardAddressU(int mode, bool cols_brick) {
    switch (mode) {
        case MZ_MODE_REPEAT: return MZ_ADDR_WRAP;
        case MZ_MODE_MIRROR_V: return cols_brick ? MZ_ADDR_CLAMP : MZ_ADDR_WRAP;
        case MZ_MODE_MIRROR_H:
        case MZ_MODE_UNFOLD: return cols_brick ? MZ_ADDR_CLAMP : MZ_ADDR_MIRROR;
        default: return MZ_ADDR_CLAMP;
    }
}

// Hard seams, along source y: the row below, shifted by a brick offset along rows.
int HardAddressV(int mode, bool rows_brick) {
    switch (mode) {
        case MZ_MODE_REPEAT: return MZ_ADDR_WRAP;
        case MZ_MODE_MIRROR_H: return rows_brick ? MZ_ADDR_CLAMP : MZ_ADDR_WRAP;
        case MZ_MODE_MIRROR_V:
        case MZ_MODE_UNFOLD: return rows_brick ? MZ_ADDR_CLAMP : MZ_ADDR_MIRROR;
        default: return MZ_ADDR_CLAMP;
    }
}

// A tap beyond the tile may read on into the neighbouring copy only where that copy abuts
// exactly with the same orientation. A gap along the brick's direction also shifts the next
// row (or column) by more than the sheared wrap assumes and leaves holes, so it clamps as well.
void WriteAddressing(const ParamValues& v, const Seams& s, Copies c, Pair G, const Brick& br,
                     Pair S, MZ_Frame& f) {
    const bool rows_brick = br.b != 0 && !br.cols;
    if (s.style == MZ_STYLE_MIRROR) {
        f.addr_u = f.addr_v = MZ_ADDR_MIRROR;
    } else if (s.style != MZ_STYLE_HARD) {
        f.addr_u = f.addr_v = MZ_ADDR_CLAMP;
    } else {
        const bool turning = IsTurningMode(v.mode);
        const bool gap_x = std::fabs(G.x) > 1e-9;
        const bool gap_y = std::fabs(G.y) > 1e-9;
        f.addr_u = (!c.rx || turning || gap_x || (br.cols && gap_y))
                       ? MZ_ADDR_CLAMP : HardAddressU(v.mode, br.cols);
        f.addr_v = (!c.ry || turning || gap_y || (rows_brick && gap_x))
                       ? MZ_ADDR_CLAMP : HardAddressV(v.mode, rows_brick);
    }
    f.shear_u = (rows_brick && f.addr_v == MZ_ADDR_WRAP) ? static_cast<float>(S.x * br.b) : 0.0f;
    f.shear_v = (br.cols && f.addr_u == MZ_ADDR_WRAP) ? static_cast<float>(S.y * br.b) : 0.0f;
}

// Plane axes: the kernel turns footprints itself for the 90-degree modes.
void WriteSampling(const ParamValues& v, Pair S, const Tile& tile, MZ_Frame& f) {
    const Pair T = tile.size;
    f.fp_x = static_cast<float>(S.x / T.x);
    f.fp_y = static_cast<float>(S.y / T.y);
    f.fp_xs = static_cast<float>(S.x / T.y);
    f.fp_ys = static_cast<float>(S.y / T.x);
    f.asp_xy = static_cast<float>(S.x / S.y);
    f.asp_yx = static_cast<float>(S.y / S.x);
    f.tex_w = static_cast<float>(S.x);
    f.tex_h = static_cast<float>(S.y);
    f.max_aniso = 16;
    f.filter = v.sampling;
}

// Enough levels for the largest footprint, never below a 1-texel level, at most 16.
int MipLevelCount(const MZ_Frame& f) {
    float largest = std::max(f.fp_x, f.fp_y);
    if (IsTurningMode(f.mode)) largest = std::max({largest, f.fp_xs, f.fp_ys});
    if (!(double(largest) > 1.0001)) return 1;
    const double by_footprint = std::floor(std::log2(double(largest))) + 2;
    const double by_size = std::floor(std::log2(double(std::max(f.tsw, f.tsh)))) + 1;
    const double n = std::min({by_footprint, by_size, double(MZ_MAX_LEVELS)});
    return n > 1 ? static_cast<int>(n) : 1;
}

// Levels 1 .. levels - 1 packed one after another, each ceil(size / 2^k) on a side.
int64_t MipTexels(int32_t tsw, int32_t tsh, int levels) {
    int64_t total = 0;
    for (int k = 1; k < levels; ++k) {
        const int64_t round_up = (int64_t(1) << k) - 1;
        total += ((int64_t(tsw) + round_up) >> k) * ((int64_t(tsh) + round_up) >> k);
    }
    return total;
}

void WriteBuffers(const PF_LRect& source, const PF_LRect& input, const PF_LRect& output, const PF_LRect& extent,
                  MZ_Frame& f) {
    f.out_w = output.right - output.left;
    f.out_h = output.bottom - output.top;
    f.out_stride = f.out_w;
    f.out_x0 = output.left;
    f.out_y0 = output.top;
    f.src_w = input.right - input.left;
    f.src_h = input.bottom - input.top;
    f.src_stride = f.src_w;
    f.src_x0 = input.left;
    f.src_y0 = input.top;
    f.tsx = source.left - input.left;
    f.tsy = source.top - input.top;
    f.tsw = source.right - source.left;
    f.tsh = source.bottom - source.top;
    f.reg_x0 = static_cast<float>(extent.left);
    f.reg_y0 = static_cast<float>(extent.top);
    f.reg_x1 = static_cast<float>(extent.right);
    f.reg_y1 = static_cast<float>(extent.bottom);
}

// Never wider than half the output, so the two sides' ramps cannot cross.
double OuterFeatherWidth(double feather_px, double ds, double extent) {
    const double half = extent < 2 ? 0.5 : extent / 2;
    return std::min(half, feather_px * ds);
}

float OuterFeatherSide(double expand, double width) {
    return (expand > 0 && width > 0.001) ? static_cast<float>(1.0 / width) : 0.0f;
}

// Only expanded sides get a soft edge; the others keep the layer's hard edge.
void WriteOuterFeather(const ParamValues& v, const PF_LRect& extent, MZ_Frame& f) {
    if (!(v.outer_feather > 0)) return;
    const double wx = OuterFeatherWidth(v.outer_feather, v.ds_x, Width(extent));
    const double wy = OuterFeatherWidth(v.outer_feather, v.ds_y, Height(extent));
    f.of_l = OuterFeatherSide(v.expand_l, wx);
    f.of_r = OuterFeatherSide(v.expand_r, wx);
    f.of_t = OuterFeatherSide(v.expand_t, wy);
    f.of_b = OuterFeatherSide(v.expand_b, wy);
}

// Every rectangle lies within this distance of the layer's origin: pixel positions, their
// differences, tile offsets and lattice indices then stay far inside 32-bit integers, and
// positions inside floats. A host never places worlds anywhere near it.
constexpr int64_t kCoordinateLimit = int64_t(1) << 28;

bool WithinLimit(const PF_LRect& r) {
    for (const A_long v : {r.left, r.top, r.right, r.bottom})
        if (v < -kCoordinateLimit || v > kCoordinateLimit) return false;
    return true;
}

}  // namespace

bool BuildFramePlan(const ParamValues& values, const PF_LRect& source, const PF_LRect& input,
                    const PF_LRect& output, const PF_LRect& extent, FramePlan& plan) {
    plan = FramePlan{};
    ParamValues v = values;
    v.Sanitize();
    if (IsEmptyRect(source) || IsEmptyRect(output)) return false;
    if (!WithinLimit(source) || !WithinLimit(input) || !WithinLimit(output) ||
        (!IsEmptyRect(extent) && !WithinLimit(extent)))
        return false;

    const Pair S = SourceExtent(v, source);
    const Tile tile = TileSize(v, S);
    const Copies copies = WhichCopies(v);
    Seams seams = SeamFeather(v, tile, copies);
    SeamExtents(seams, tile);
    const Pair G{v.spacing_x * v.ds_x, v.spacing_y * v.ds_y};
    const Pair per = LatticePeriods(tile, G, seams);
    const Pattern pattern = PatternPeriod(v.mode);
    const Brick brick = BrickOffset(v, per);
    const Travel travel = ScrollOffset(v, per, pattern, brick, copies);
    Pair org = TileOrigin(v, source, S, tile.scale, travel.offset);
    const Anchor anchor = Rebase(output, extent, per, brick, pattern, copies, org);

    MZ_Frame& f = plan.frame;
    WriteLattice(v, tile, per, brick, copies, org, anchor, travel, f);
    WriteSeams(seams, brick.cols, f);
    WriteRoughness(v, seams, per, brick.cols, f);
    WriteAddressing(v, seams, copies, G, brick, S, f);
    WriteSampling(v, S, tile, f);
    WriteBuffers(source, input, output, extent, f);
    f.num_levels = MipLevelCount(f);
    plan.mip_texels = MipTexels(f.tsw, f.tsh, f.num_levels);
    WriteOuterFeather(v, extent, f);
    f.blend = static_cast<float>(v.blend / 100);
    f.show_borders = v.show_borders ? 1 : 0;
    return true;
}

}  // namespace mz
