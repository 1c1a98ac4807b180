// The four-point solve in double-double arithmetic, shared by the portable
// build and the FMA build of the solver. Included by exactly those two
// files; everything here has internal linkage, so the two builds never mix.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "calibration/perspective_solver.h"

#ifndef MOTORCAL_SOLVER_FMA
#error "define MOTORCAL_SOLVER_FMA to 0 or 1 before including this file"
#endif
// Cells in vector lanes where the FMA build has AVX registers to hold them.
#if MOTORCAL_SOLVER_FMA && defined(__AVX__) && defined(__FMA__)
#define MOTORCAL_SOLVER_LANES 1
#include <immintrin.h>
#else
#define MOTORCAL_SOLVER_LANES 0
#endif

namespace motorcal::detail {
namespace {

// Double-double arithmetic: a value hi + lo, about 106 bits. Products use
// the FMA instruction where the processor has one and Dekker's exact
// splitting elsewhere; both give the exact error term, so the two builds of
// the solver below produce the same bits. Sums are the cheap form, whose
// error stays below 2^-104 of the summands' magnitudes -- all the analysis
// below needs. The library is compiled with -ffp-contract=off, which keeps
// the compiler from fusing the error terms away.
//
// Every step is written once for a lane type V: double, or in the FMA build
// four doubles in one vector register, which solves four cells at once with
// the very same operations lane by lane (IEEE arithmetic rounds each lane
// exactly as the scalar operation), so both give the same bits.
template <class V>
struct DDv {
  V hi, lo;
};
using DD = DDv<double>;

// The result of comparing lanes: bool for double, a lane mask for vectors.
template <class V>
using Mask = decltype(V{} > V{});

#define MOTORCAL_INLINE inline __attribute__((always_inline))

MOTORCAL_INLINE double vabs(double x) { return std::fabs(x); }
MOTORCAL_INLINE double vsqrt(double x) { return std::sqrt(x); }
MOTORCAL_INLINE double vfma(double a, double b, double c) { return __builtin_fma(a, b, c); }

#if MOTORCAL_SOLVER_LANES
using V4 = double __attribute__((vector_size(32)));
using I4 = long long __attribute__((vector_size(32)));
MOTORCAL_INLINE V4 vabs(V4 x) {
  return std::bit_cast<V4>(std::bit_cast<I4>(x) & 0x7fffffffffffffffLL);
}
MOTORCAL_INLINE V4 vsqrt(V4 x) { return _mm256_sqrt_pd(x); }
MOTORCAL_INLINE V4 vfma(V4 a, V4 b, V4 c) { return _mm256_fmadd_pd(a, b, c); }
#endif

// Both conditions, lane by lane.
MOTORCAL_INLINE bool both(bool a, bool b) { return a && b; }
template <class M>
MOTORCAL_INLINE M both(M a, M b) {
  return a & b;
}

template <class V>
MOTORCAL_INLINE V splat(double x) {
  return V{} + x;
}

template <class V>
MOTORCAL_INLINE DDv<V> two_sum(V a, V b) {
  const V s = a + b;
  const V bb = s - a;
  return {s, (a - (s - bb)) + (b - bb)};
}

template <class V>
MOTORCAL_INLINE DDv<V> quick_two_sum(V a, V b) {
  const V s = a + b;
  return {s, b - (s - a)};
}

MOTORCAL_INLINE void split(double a, double& hi, double& lo) {
  constexpr double kSplitter = 134217729.0;  // 2^27 + 1
  constexpr double kBig = 0x1p995;           // beyond this kSplitter * a overflows
  if (std::fabs(a) > kBig) {
    const double t = kSplitter * (a * 0x1p-28);
    hi = (t - (t - a * 0x1p-28)) * 0x1p28;
  } else {
    const double t = kSplitter * a;
    hi = t - (t - a);
  }
  lo = a - hi;
}

template <bool kFma, class V>
MOTORCAL_INLINE DDv<V> two_prod(V a, V b) {
  const V p = a * b;
  if constexpr (kFma) {
    return {p, vfma(a, b, -p)};
  } else {
    static_assert(std::is_same_v<V, double>, "the portable build solves one cell at a time");
    // Dekker's splitting is exact unless a partial product underflows, which
    // takes a non-zero product below about 2^-969 (detail that fine in a
    // cell's corners); there the correctly rounded library fma gives the FMA
    // build's bits. A zero factor gives +0 either way.
    if (std::fabs(p) < 0x1p-960 && a != 0 && b != 0) return {p, std::fma(a, b, -p)};
    double ah, al, bh, bl;
    split(a, ah, al);
    split(b, bh, bl);
    return {p, ((ah * bh - p) + ah * bl + al * bh) + al * bl};
  }
}

template <class V>
MOTORCAL_INLINE DDv<V> add(DDv<V> a, DDv<V> b) {
  const DDv<V> s = two_sum(a.hi, b.hi);
  return quick_two_sum(s.hi, s.lo + (a.lo + b.lo));
}

template <class V>
MOTORCAL_INLINE DDv<V> neg(DDv<V> a) {
  return {-a.hi, -a.lo};
}
template <class V>
MOTORCAL_INLINE DDv<V> sub(DDv<V> a, DDv<V> b) {
  return add(a, neg(b));
}

template <bool kFma, class V>
MOTORCAL_INLINE DDv<V> mul(DDv<V> a, DDv<V> b) {
  DDv<V> p = two_prod<kFma>(a.hi, b.hi);
  return quick_two_sum(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}

template <bool kFma, class V>
MOTORCAL_INLINE DDv<V> mul(DDv<V> a, V b) {
  DDv<V> p = two_prod<kFma>(a.hi, b);
  return quick_two_sum(p.hi, p.lo + a.lo * b);
}

// 1 / b by one Newton step from the double reciprocal.
template <bool kFma, class V>
MOTORCAL_INLINE DDv<V> reciprocal(DDv<V> b) {
  const V r = 1 / b.hi;
  const DDv<V> e = sub(DDv<V>{splat<V>(1), V{}}, mul<kFma>(b, r));  // 1 - b*r, tiny
  return add(DDv<V>{r, V{}}, DDv<V>{e.hi * r, V{}});
}

// x * 2^e, rounded once (as ldexp), by one multiplication where 2^e is a
// normal double; std::ldexp is a library call and sits on the hot path.
MOTORCAL_INLINE double scale2(double x, int e) {
  if (e >= -1022 && e <= 1023)
    return x * std::bit_cast<double>(static_cast<std::uint64_t>(e + 1023) << 52);
  return std::ldexp(x, e);
}

// The binary exponent of a positive finite x, as std::ilogb.
MOTORCAL_INLINE int exponent_of(double x) {
  const int biased = static_cast<int>((std::bit_cast<std::uint64_t>(x) >> 52) & 0x7ff);
  return biased != 0 ? biased - 1023 : std::ilogb(x);
}

template <class V>
MOTORCAL_INLINE DDv<V> dd(V a) {
  return {a, V{}};
}
template <class V>
MOTORCAL_INLINE V mag(DDv<V> a) {
  return vabs(a.hi);
}

// A 3 x 3 matrix, row-major.
using M3 = DD[9];

// Tolerances, relative and scale-free: the quadrilaterals are normalised
// (centre at 0, largest coordinate in [1, 2)) before anything is tested.
// Collinear or coincident corners come out near 1e-16 or below; a 1:1000
// sliver or a strongly perspective cell stays above 1e-7.
constexpr double kDegenerate = 1e-11;
// |c8| below this fraction of the terms it is summed from counts as zero.
constexpr double kOriginAtInfinity = 1e-11;

// The larger of two magnitudes; a NaN (a centre whose sum overflowed both
// ways) comes through, and the caller refuses it. std::fmax is a library
// call.
MOTORCAL_INLINE double larger(double a, double b) { return a > b ? a : b; }

// Translates by the centre rounded to double and scales by a power of two,
// both exactly (the difference is kept in double-double), so the normalised
// points carry every digit of the input.
MOTORCAL_INLINE bool normalise_scaled(const SPosition2D p[4], double pre, DD q[4][2], double& cx,
                                      double& cy, int& e) {
  double x[4], y[4];
  for (int k = 0; k < 4; ++k) x[k] = p[k].x * pre, y[k] = p[k].y * pre;
  cx = ((x[0] + x[1]) + (x[2] + x[3])) * 0.25;
  cy = ((y[0] + y[1]) + (y[2] + y[3])) * 0.25;
  double spread = 0;
  for (int k = 0; k < 4; ++k)
    spread = larger(spread, larger(std::fabs(x[k] - cx), std::fabs(y[k] - cy)));
  if (!(spread > 0) || !std::isfinite(spread) || !std::isfinite(cx) || !std::isfinite(cy))
    return false;
  e = -exponent_of(spread);
  for (int k = 0; k < 4; ++k) {
    const DD dx = two_sum(x[k], -cx), dy = two_sum(y[k], -cy);
    q[k][0] = {scale2(dx.hi, e), scale2(dx.lo, e)};
    q[k][1] = {scale2(dy.hi, e), scale2(dy.lo, e)};
  }
  return true;
}

MOTORCAL_INLINE bool normalise(const SPosition2D p[4], DD q[4][2], double& cx, double& cy, int& e) {
  if (normalise_scaled(p, 1, q, cx, cy, e)) return true;
  // Corners beyond about 4.5e307 overflow the sum of four (or corners of
  // opposite signs near the ends of the range their differences): work on
  // a quarter of them, which is exact at such magnitudes, and fold the
  // factor into the centre and the scale.
  double largest = 0;
  for (int k = 0; k < 4; ++k)
    largest = larger(largest, larger(std::fabs(p[k].x), std::fabs(p[k].y)));
  if (!(largest > 0x1p1020) || !normalise_scaled(p, 0.25, q, cx, cy, e)) return false;
  cx *= 4;
  cy *= 4;
  e -= 2;
  return true;
}

// The projective map of the unit square onto the quadrilateral q, corners
// in grid order: (0,0) -> q0, (1,0) -> q1, (0,1) -> q2, (1,1) -> q3.
// False when the quadrilateral has three collinear corners (or two equal).
template <bool F, class V>
MOTORCAL_INLINE Mask<V> square_to_quad(const DDv<V> q[4][2], DDv<V> m[9]) {
  using D = DDv<V>;
  constexpr bool kScalar = std::is_same_v<V, double>;
  const D x0 = q[0][0], y0 = q[0][1];
  const D x1 = q[1][0], y1 = q[1][1];
  const D x2 = q[2][0], y2 = q[2][1];
  const D x3 = q[3][0], y3 = q[3][1];
  const D sx = add(sub(x0, x1), sub(x3, x2));
  const D sy = add(sub(y0, y1), sub(y3, y2));
  const D dx1 = sub(x1, x3), dx2 = sub(x2, x3);
  const D dy1 = sub(y1, y3), dy2 = sub(y2, y3);
  // Twice the signed area of triangle q1 q3 q2; every coordinate difference
  // is below 4 after normalisation.
  const D den = sub(mul<F>(dx1, dy2), mul<F>(dx2, dy1));
  Mask<V> ok = mag(den) > kDegenerate * 16;
  if constexpr (kScalar) {
    if (!ok) return false;
  }
  const D inv = reciprocal<F>(den);
  const D g = mul<F>(sub(mul<F>(sx, dy2), mul<F>(sy, dx2)), inv);
  const D h = mul<F>(sub(mul<F>(dx1, sy), mul<F>(dy1, sx)), inv);
  m[0] = add(sub(x1, x0), mul<F>(g, x1));
  m[1] = add(sub(x2, x0), mul<F>(h, x2));
  m[2] = x0;
  m[3] = add(sub(y1, y0), mul<F>(g, y1));
  m[4] = add(sub(y2, y0), mul<F>(h, y2));
  m[5] = y0;
  m[6] = g;
  m[7] = h;
  m[8] = dd(splat<V>(1));
  // The denominator at the square's corners is 1, 1+g, 1+h, 1+g+h; a zero
  // sends a corner to infinity, which only a degenerate quadrilateral needs.
  const V gh = g.hi, hh = h.hi, scale = 1 + vabs(gh) + vabs(hh);
  ok = both(both(ok, vabs(1 + gh) > kDegenerate * scale),
            both(vabs(1 + hh) > kDegenerate * scale, vabs(1 + gh + hh) > kDegenerate * scale));
  if constexpr (kScalar) {
    if (!ok) return false;
  }
  // A singular map sends the square onto a line: |det| against the product
  // of the row lengths (Hadamard's bound).
  V r[9];
  for (int k = 0; k < 9; ++k) r[k] = m[k].hi;
  const V det = r[0] * (r[4] - r[5] * r[7]) - r[1] * (r[3] - r[5] * r[6]) +
                r[2] * (r[3] * r[7] - r[4] * r[6]);
  const V rows = vsqrt((r[0] * r[0] + r[1] * r[1] + r[2] * r[2]) *
                       (r[3] * r[3] + r[4] * r[4] + r[5] * r[5]) * (r[6] * r[6] + r[7] * r[7] + 1));
  return both(ok, vabs(det) > kDegenerate * rows);
}

template <bool F, class V>
MOTORCAL_INLINE DDv<V> cross(DDv<V> a, DDv<V> b, DDv<V> c, DDv<V> d) {
  return sub(mul<F>(a, b), mul<F>(c, d));
}

// q * adj(s): the normalised transform, up to scale.
template <bool F, class V>
MOTORCAL_INLINE void compose(const DDv<V> q[9], const DDv<V> s[9], DDv<V> n[9]) {
  const DDv<V> a[9] = {cross<F>(s[4], s[8], s[5], s[7]), cross<F>(s[2], s[7], s[1], s[8]),
                       cross<F>(s[1], s[5], s[2], s[4]), cross<F>(s[5], s[6], s[3], s[8]),
                       cross<F>(s[0], s[8], s[2], s[6]), cross<F>(s[2], s[3], s[0], s[5]),
                       cross<F>(s[3], s[7], s[4], s[6]), cross<F>(s[1], s[6], s[0], s[7]),
                       cross<F>(s[0], s[4], s[1], s[3])};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      n[3 * i + j] = add(add(mul<F>(q[3 * i], a[j]), mul<F>(q[3 * i + 1], a[3 + j])),
                         mul<F>(q[3 * i + 2], a[6 + j]));
}

// The transform from the source's normalised frame to the destination's,
// the normalisation undone, as coefficients over c8 before the final powers
// of two (see finish()). dst and src are the square maps, os and od the
// centres in their own normalised units. False where the transform sends
// the source origin to infinity.
template <bool F, class V>
MOTORCAL_INLINE Mask<V> transform(const DDv<V> dst[9], const DDv<V> src[9], V osx, V osy, V odx,
                                  V ody, V out[8]) {
  using D = DDv<V>;
  D n[9];
  compose<F>(dst, src, n);
  D m[9];  // N * [1 0 -os; 0 1 -os; 0 0 1]
  for (int i = 0; i < 3; ++i) {
    m[3 * i] = n[3 * i];
    m[3 * i + 1] = n[3 * i + 1];
    m[3 * i + 2] = sub(n[3 * i + 2], add(mul<F>(n[3 * i], osx), mul<F>(n[3 * i + 1], osy)));
  }
  D h[9];  // [1 0 od; 0 1 od; 0 0 1] * m
  for (int c = 0; c < 3; ++c) {
    h[c] = add(m[c], mul<F>(m[6 + c], odx));
    h[3 + c] = add(m[3 + c], mul<F>(m[6 + c], ody));
    h[6 + c] = m[6 + c];
  }
  // c8 is the denominator at the source origin: zero when the transform
  // sends the origin to infinity, which the c8 = 1 form cannot express.
  const V terms = mag(n[8]) + mag(n[6]) * vabs(osx) + mag(n[7]) * vabs(osy);
  const Mask<V> ok = mag(h[8]) > kOriginAtInfinity * terms;
  if constexpr (std::is_same_v<V, double>) {
    if (!ok) return false;
  }
  const D inv8 = reciprocal<F>(h[8]);
  for (int k = 0; k < 8; ++k) out[k] = mul<F>(h[k], inv8).hi;
  return ok;
}

void set_identity(double coefficient[9]) {
  constexpr double kIdentity[8] = {1, 0, 0, 0, 1, 0, 0, 0};
  for (int k = 0; k < 8; ++k) coefficient[k] = kIdentity[k];
}

SolveStatus fail(SolveStatus status, double coefficient[9]) {
  set_identity(coefficient);
  return status;
}

// A quadrilateral in its normalised frame, with the map of the unit square
// onto it; the same for either direction of a cell.
struct Frame {
  const SPosition2D* p;  // the corners as given
  DD q[4][2];
  double cx, cy;  // normalised = (p - c) * 2^e
  int e;
  M3 square;
  bool ok;
};

template <bool F>
MOTORCAL_INLINE void prepare(const SPosition2D p[4], Frame& f) {
  f.p = p;
  f.ok = normalise(p, f.q, f.cx, f.cy, f.e) && square_to_quad<F>(f.q, f.square);
}

MOTORCAL_INLINE bool finite(const SPosition2D p[4]) {
  for (int k = 0; k < 4; ++k)
    if (!std::isfinite(p[k].x) || !std::isfinite(p[k].y)) return false;
  return true;
}

// The transform from src's frame to dst's, composed in closed form:
// H = Td^-1 * Q * S^-1 * Ts, where Ts and Td normalise the corners and S and
// Q map the unit square onto the normalised source and destination. Every
// step runs in double-double, so the coefficients come out correctly
// rounded but in rare near-ties. That matters far from the origin: there the
// c8 = 1 form magnifies the last bits of every coefficient, and only
// correctly rounded coefficients map the corners as well as a double record
// can.
// Coefficients that the corners fix exactly, where double-double leaves
// a residue of about 1e-32 of the terms it cancelled -- which matters most
// when the exact value is 0. The transform maps every source corner onto its
// target exactly, so with c8 = 1:
//  - a source corner at the origin gives c2 and c5: the target's coordinates;
//  - two source corners on the axis x = 0 whose targets lie on X = 0 give
//    c1 = c2 = 0 (the line maps onto the line, so X(0, y) = 0 for every y);
//    likewise the axis y = 0 onto Y = 0 gives c3 = c5 = 0.
// Adding +0 turns a target's -0 into the exact value's +0.
MOTORCAL_INLINE void exact_values(const SPosition2D src[4], const SPosition2D dst[4],
                                  double out[8]) {
  for (int k = 0; k < 4; ++k) {
    if (src[k].x == 0 && src[k].y == 0) {
      out[2] = dst[k].x + 0.0;
      out[5] = dst[k].y + 0.0;
    }
    for (int l = k + 1; l < 4; ++l) {
      if (src[k].x == 0 && src[l].x == 0 && dst[k].x == 0 && dst[l].x == 0 && src[k].y != src[l].y)
        out[1] = out[2] = 0;
      if (src[k].y == 0 && src[l].y == 0 && dst[k].y == 0 && dst[l].y == 0 && src[k].x != src[l].x)
        out[3] = out[5] = 0;
    }
  }
}

// The last step of either solve: the powers of two put back, and the
// coefficients checked and stored.
MOTORCAL_INLINE SolveStatus store(const SPosition2D src[4], int es, const SPosition2D dst[4],
                                  int ed, const double raw[8], double coefficient[9]) {
  double out[8];
  for (int k = 0; k < 8; ++k) {
    // Rows 0 and 1 carry 2^-ed, columns 0 and 1 carry 2^es; the scaling
    // rounds once, so the coefficient stays correctly rounded.
    const int scale = (k < 6 ? -ed : 0) + (k % 3 < 2 ? es : 0);
    out[k] = scale2(raw[k], scale);
    if (!std::isfinite(out[k])) return fail(SolveStatus::degenerate_cell, coefficient);
  }
  exact_values(src, dst, out);
  for (int k = 0; k < 8; ++k) coefficient[k] = out[k];
  return SolveStatus::ok;
}

// Undoes the normalisation, H = Td^-1 * N * Ts, with the powers of two kept
// apart so that every double-double step works on moderate numbers (no
// underflow or overflow, so the FMA and portable builds agree even for
// cells near the ends of the double range):
//   Ts = [1 0 -os; 0 1 -os; 0 0 1] * diag(2^es, 2^es, 1), os = c_src * 2^es
//   Td^-1 = diag(2^-ed, 2^-ed, 1) * [1 0 od; 0 1 od; 0 0 1], od = c_dst * 2^ed
// os and od, the centres in their own normalised units, are exact.
MOTORCAL_INLINE double centre_x(const Frame& f) { return scale2(f.cx, f.e); }
MOTORCAL_INLINE double centre_y(const Frame& f) { return scale2(f.cy, f.e); }

template <bool F>
MOTORCAL_INLINE SolveStatus finish(const Frame& src, const Frame& dst, double coefficient[9]) {
  if (!src.ok || !dst.ok) return fail(SolveStatus::degenerate_cell, coefficient);
  double raw[8];
  if (!transform<F>(dst.square, src.square, centre_x(src), centre_y(src), centre_x(dst),
                    centre_y(dst), raw))
    return fail(SolveStatus::origin_at_infinity, coefficient);
  return store(src.p, src.e, dst.p, dst.e, raw, coefficient);
}

template <bool F>
MOTORCAL_INLINE SolveStatus solve(const SPosition2D src[4], const SPosition2D dst[4],
                                  double coefficient[9]) {
  if (!finite(src) || !finite(dst)) return fail(SolveStatus::non_finite_input, coefficient);
  Frame fs, fd;
  prepare<F>(src, fs);
  prepare<F>(dst, fd);
  return finish<F>(fs, fd, coefficient);
}

// Both directions of a cell at once, sharing the normalisation and the
// square maps; each result is exactly what solve() gives for it.
template <bool F>
MOTORCAL_INLINE void solve_pair(const SPosition2D a[4], const SPosition2D b[4], double a_to_b[9],
                                double b_to_a[9], SolveStatus status[2]) {
  if (!finite(a) || !finite(b)) {
    status[0] = fail(SolveStatus::non_finite_input, a_to_b);
    status[1] = fail(SolveStatus::non_finite_input, b_to_a);
    return;
  }
  Frame fa, fb;
  prepare<F>(a, fa);
  prepare<F>(b, fb);
  status[0] = finish<F>(fa, fb, a_to_b);
  status[1] = finish<F>(fb, fa, b_to_a);
}

#if MOTORCAL_SOLVER_LANES
// One corner set (a or b) of four cells in the lanes, normalised.
struct Side {
  const SPosition2D* p[4];
  V4 x[4], y[4];  // the corners as given
  DDv<V4> q[4][2];
  V4 ox, oy;  // the centres in normalised units, as centre_x(), centre_y()
  // 2^e and 2^-e in the lanes that took the common case, 1 elsewhere.
  V4 factor, unscale;
  int common;       // lane bits: normalised in lanes, e = exponent of factor
  int zero;         // lane bits: a corner with a zero coordinate
  int e[4] = {};    // lanes outside common: as normalise() gave it
  bool ok[4] = {};  // lanes outside common: normalise() succeeded
};

MOTORCAL_INLINE int lane_bits(Mask<V4> m) { return _mm256_movemask_pd(std::bit_cast<V4>(m)); }

MOTORCAL_INLINE int exponent(const Side& side, int lane) {
  return (side.common >> lane & 1) != 0 ? exponent_of(side.factor[lane]) : side.e[lane];
}

// A 4 x 4 transpose: c[j][i] = r[i][j].
MOTORCAL_INLINE void transpose(const V4 r[4], V4 c[4]) {
  const V4 lo01 = _mm256_unpacklo_pd(r[0], r[1]), hi01 = _mm256_unpackhi_pd(r[0], r[1]);
  const V4 lo23 = _mm256_unpacklo_pd(r[2], r[3]), hi23 = _mm256_unpackhi_pd(r[2], r[3]);
  c[0] = _mm256_permute2f128_pd(lo01, lo23, 0x20);
  c[1] = _mm256_permute2f128_pd(hi01, hi23, 0x20);
  c[2] = _mm256_permute2f128_pd(lo01, lo23, 0x31);
  c[3] = _mm256_permute2f128_pd(hi01, hi23, 0x31);
}

// The corners of four cells (eight doubles each, x and y alternating)
// into coordinate vectors, x[k][lane] = p[lane][k].x: two 4 x 4 transposes.
MOTORCAL_INLINE void gather(Side& side) {
  for (int half = 0; half < 2; ++half) {
    V4 r[4], c[4];
    for (int lane = 0; lane < 4; ++lane) r[lane] = _mm256_loadu_pd(&side.p[lane][2 * half].x);
    transpose(r, c);
    side.x[2 * half] = c[0];
    side.y[2 * half] = c[1];
    side.x[2 * half + 1] = c[2];
    side.y[2 * half + 1] = c[3];
  }
}

// Lanes whose corners are all finite.
MOTORCAL_INLINE Mask<V4> finite_lanes(const Side& side) {
  constexpr double kInf = __builtin_inf();
  Mask<V4> fin = vabs(side.x[0]) < kInf;
  for (int k = 0; k < 4; ++k) fin = both(both(fin, vabs(side.x[k]) < kInf), vabs(side.y[k]) < kInf);
  return fin;
}

// The lanes (bits) that leave the common case, one by one.
__attribute__((noinline, cold)) void normalise_rest(Side& side, int lanes) {
  for (int lane = 0; lane < 4; ++lane) {
    if ((lanes >> lane & 1) == 0) continue;
    DD q[4][2] = {};
    double px = 0, py = 0;
    int e = 0;
    side.ok[lane] = normalise(side.p[lane], q, px, py, e);
    if (!side.ok[lane]) px = py = 0, e = 0, std::fill(&q[0][0], &q[0][0] + 8, DD{});
    for (int k = 0; k < 4; ++k)
      for (int c = 0; c < 2; ++c) {
        side.q[k][c].hi[lane] = q[k][c].hi;
        side.q[k][c].lo[lane] = q[k][c].lo;
      }
    side.e[lane] = e;
    side.ox[lane] = scale2(px, e);
    side.oy[lane] = scale2(py, e);
  }
}

// normalise() lane by lane: the same sums, the larger of two magnitudes as
// vmaxpd picks it (the second operand where either is NaN, as larger()),
// and 2^e as a factor: the reciprocal of the spread's leading power of two,
// exact for every normal spread below 2^1023. A lane that leaves that
// common case (a centre or spread that is not finite, a spread that is
// zero, subnormal or beyond 2^1022) takes the scalar normalise() with its
// remedies.
MOTORCAL_INLINE void normalise_four(Side& side, Mask<V4> given) {
  const V4* x = side.x;
  const V4* y = side.y;
  const V4 cx = ((x[0] + x[1]) + (x[2] + x[3])) * 0.25;
  const V4 cy = ((y[0] + y[1]) + (y[2] + y[3])) * 0.25;
  V4 spread = V4{};
  Mask<V4> zero = x[0] == 0;
  for (int k = 0; k < 4; ++k) {
    spread = _mm256_max_pd(spread, _mm256_max_pd(vabs(x[k] - cx), vabs(y[k] - cy)));
    zero = zero | (x[k] == 0) | (y[k] == 0);
  }
  constexpr double kInf = __builtin_inf();
  const Mask<V4> common = both(both(given, both(spread >= 0x1p-1022, spread < 0x1p1023)),
                               both(vabs(cx) < kInf, vabs(cy) < kInf));
  const V4 lead = std::bit_cast<V4>(std::bit_cast<I4>(spread) & 0x7ff0000000000000LL);
  const V4 one = splat<V4>(1);
  const V4 m = std::bit_cast<V4>(common);
  const V4 factor = _mm256_blendv_pd(one, one / lead, m);
  side.factor = factor;
  side.unscale = _mm256_blendv_pd(one, lead, m);
  side.common = lane_bits(common);
  side.zero = lane_bits(zero);
  for (int k = 0; k < 4; ++k) {
    const DDv<V4> dx = two_sum(x[k], -cx), dy = two_sum(y[k], -cy);
    side.q[k][0] = {dx.hi * factor, dx.lo * factor};
    side.q[k][1] = {dy.hi * factor, dy.lo * factor};
  }
  side.ox = cx * factor;
  side.oy = cy * factor;
  const int rest = lane_bits(given) & ~side.common;
  if (rest != 0) normalise_rest(side, rest);
}

// store() in the lanes: the powers of two put back by one multiplication
// with 2^(es - ed), 2^-ed or 2^es, which rounds as scale2() wherever that
// factor is a normal double (both are then the one rounding of the
// product), and the lanes whose coefficients all came out finite written
// as they stand, among the lanes allowed. Returns the lanes written;
// exact_values() is left to the caller.
MOTORCAL_INLINE int store_four(const Side& src, const Side& dst, const V4 raw[8], Mask<V4> ok,
                               int allowed, double* const out[4]) {
  constexpr double kInf = __builtin_inf();
  const V4 rows = dst.unscale, columns = src.factor, corner = rows * columns;
  ok = both(ok, both(corner >= 0x1p-1022, corner <= 0x1p1023));
  V4 c[8];
  for (int k = 0; k < 8; ++k) {
    c[k] = raw[k] * (k < 6 ? (k % 3 < 2 ? corner : rows) : columns);
    ok = both(ok, vabs(c[k]) < kInf);
  }
  const int bits = lane_bits(ok) & allowed;
  if (bits == 0) return 0;
  for (int half = 0; half < 2; ++half) {
    V4 lane[4];
    transpose(c + 4 * half, lane);
    for (int l = 0; l < 4; ++l)
      if ((bits >> l & 1) != 0) _mm256_storeu_pd(out[l] + 4 * half, lane[l]);
  }
  return bits;
}

// A lane outside the common case checked and stored as finish() does it.
__attribute__((noinline, cold)) SolveStatus finish_lane(const Side& src, const Side& dst, int lane,
                                                        bool given, bool ok, bool origin,
                                                        const V4 raw[8], double* out) {
  if (!given) return fail(SolveStatus::non_finite_input, out);
  if (!ok) return fail(SolveStatus::degenerate_cell, out);
  if (!origin) return fail(SolveStatus::origin_at_infinity, out);
  double lanes[8];
  for (int k = 0; k < 8; ++k) lanes[k] = raw[k][lane];
  return store(src.p[lane], exponent(src, lane), dst.p[lane], exponent(dst, lane), lanes, out);
}

// The steps that run once per side and once per direction, kept out of
// line: inlined twice, the solve of four cells outgrows the processor's
// cache of decoded instructions.
__attribute__((noinline)) Mask<V4> shape_four(Side& side, Mask<V4> given, DDv<V4> square[9]) {
  normalise_four(side, given);
  return square_to_quad<true>(side.q, square);
}

__attribute__((noinline)) Mask<V4> transform_four(const DDv<V4> dst_square[9],
                                                  const DDv<V4> src_square[9], const Side& src,
                                                  const Side& dst, V4 raw[8]) {
  return transform<true>(dst_square, src_square, src.ox, src.oy, dst.ox, dst.oy, raw);
}

// Four cells at once, one per vector lane: the normalisation, the square
// maps of the four a and the four b quadrilaterals and the transforms of
// both directions in lanes, the coefficients of the common case stored in
// lanes too, every other lane checked and stored as finish() does it.
// Lanes past count repeat the last cell and are dropped.
MOTORCAL_INLINE void solve_four(PairSolve* cells, int count) {
  Side side[2];
  for (int lane = 0; lane < 4; ++lane) {
    const PairSolve& cell = cells[lane < count ? lane : count - 1];
    side[0].p[lane] = cell.a;
    side[1].p[lane] = cell.b;
  }
  gather(side[0]);
  gather(side[1]);
  const Mask<V4> given = both(finite_lanes(side[0]), finite_lanes(side[1]));
  DDv<V4> square[2][9];
  const Mask<V4> shaped =
      both(shape_four(side[0], given, square[0]), shape_four(side[1], given, square[1]));
  V4 raw[2][8];
  const Mask<V4> origin[2] = {transform_four(square[1], square[0], side[0], side[1], raw[0]),
                              transform_four(square[0], square[1], side[1], side[0], raw[1])};
  const int live = (1 << count) - 1;
  const int given_bits = lane_bits(given);
  const int common = side[0].common & side[1].common;
  const int shaped_bits = lane_bits(shaped);
  for (int dir = 0; dir < 2; ++dir) {
    const Side& src = side[dir];
    const Side& dst = side[1 - dir];
    double* out[4];
    for (int lane = 0; lane < 4; ++lane) {
      PairSolve& cell = cells[lane < count ? lane : count - 1];
      out[lane] = dir == 0 ? cell.a_to_b : cell.b_to_a;
    }
    // The common case: normalised in lanes, both shapes and the origin
    // accepted, every coefficient finite.
    const int fast = store_four(src, dst, raw[dir], both(shaped, origin[dir]), common & live, out);
    const int origin_bits = lane_bits(origin[dir]);
    for (int lane = 0; lane < count; ++lane) {
      PairSolve& cell = cells[lane];
      if ((fast >> lane & 1) != 0) {
        if ((src.zero >> lane & 1) != 0) exact_values(src.p[lane], dst.p[lane], out[lane]);
        cell.status[dir] = SolveStatus::ok;
        continue;
      }
      const bool ok = (side[0].common >> lane & 1 || side[0].ok[lane]) &&
                      (side[1].common >> lane & 1 || side[1].ok[lane]) &&
                      (shaped_bits >> lane & 1) != 0;
      cell.status[dir] = finish_lane(src, dst, lane, (given_bits >> lane & 1) != 0, ok,
                                     (origin_bits >> lane & 1) != 0, raw[dir], out[lane]);
    }
  }
}

MOTORCAL_INLINE void solve_pairs(PairSolve* cells, std::size_t count) {
  for (std::size_t k = 0; k < count; k += 4)
    solve_four(cells + k, static_cast<int>(count - k < 4 ? count - k : 4));
}
#else
MOTORCAL_INLINE void solve_pairs(PairSolve* cells, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k)
    solve_pair<MOTORCAL_SOLVER_FMA == 1>(cells[k].a, cells[k].b, cells[k].a_to_b, cells[k].b_to_a,
                                         cells[k].status);
}
#endif

}  // namespace
}  // namespace motorcal::detail
