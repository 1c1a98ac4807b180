// The four-point solve in double-double arithmetic, shared by the portable
// build and the FMA build of the solver. Included by exactly those two
// files; everything here has internal linkage, so the two builds never mix.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "calibration/perspective_solver.h"

#ifndef MOTORCAL_SOLVER_FMA
#error "define MOTORCAL_SOLVER_FMA to 0 or 1 before including this file"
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
struct DD {
  double hi = 0, lo = 0;
};

#define MOTORCAL_INLINE inline __attribute__((always_inline))

MOTORCAL_INLINE DD two_sum(double a, double b) {
  const double s = a + b;
  const double bb = s - a;
  return {s, (a - (s - bb)) + (b - bb)};
}

MOTORCAL_INLINE DD quick_two_sum(double a, double b) {
  const double s = a + b;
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

template <bool kFma = MOTORCAL_SOLVER_FMA>
MOTORCAL_INLINE DD two_prod(double a, double b) {
  const double p = a * b;
  if constexpr (kFma) {
    return {p, __builtin_fma(a, b, -p)};
  } else {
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

MOTORCAL_INLINE DD add(DD a, DD b) {
  const DD s = two_sum(a.hi, b.hi);
  return quick_two_sum(s.hi, s.lo + (a.lo + b.lo));
}

MOTORCAL_INLINE DD neg(DD a) { return {-a.hi, -a.lo}; }
MOTORCAL_INLINE DD sub(DD a, DD b) { return add(a, neg(b)); }

template <bool kFma>
MOTORCAL_INLINE DD mul(DD a, DD b) {
  DD p = two_prod<kFma>(a.hi, b.hi);
  return quick_two_sum(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}

template <bool kFma>
MOTORCAL_INLINE DD mul(DD a, double b) {
  DD p = two_prod<kFma>(a.hi, b);
  return quick_two_sum(p.hi, p.lo + a.lo * b);
}

// 1 / b by one Newton step from the double reciprocal.
template <bool kFma>
MOTORCAL_INLINE DD reciprocal(DD b) {
  const double r = 1 / b.hi;
  const DD e = sub(DD{1, 0}, mul<kFma>(b, r));  // 1 - b*r, tiny
  return add(DD{r, 0}, DD{e.hi * r, 0});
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

MOTORCAL_INLINE DD dd(double a) { return {a, 0}; }
MOTORCAL_INLINE double mag(DD a) { return std::fabs(a.hi); }

// A 3 x 3 matrix, row-major.
using M3 = DD[9];

// Tolerances, relative and scale-free: the quadrilaterals are normalised
// (centre at 0, largest coordinate in [1, 2)) before anything is tested.
// Collinear or coincident corners come out near 1e-16 or below; a 1:1000
// sliver or a strongly perspective cell stays above 1e-7.
constexpr double kDegenerate = 1e-11;
// |c8| below this fraction of the terms it is summed from counts as zero.
constexpr double kOriginAtInfinity = 1e-11;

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
    spread = std::fmax(spread, std::fmax(std::fabs(x[k] - cx), std::fabs(y[k] - cy)));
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
    largest = std::fmax(largest, std::fmax(std::fabs(p[k].x), std::fabs(p[k].y)));
  if (!(largest > 0x1p1020) || !normalise_scaled(p, 0.25, q, cx, cy, e)) return false;
  cx *= 4;
  cy *= 4;
  e -= 2;
  return true;
}

// The projective map of the unit square onto the quadrilateral q, corners
// in grid order: (0,0) -> q0, (1,0) -> q1, (0,1) -> q2, (1,1) -> q3.
// False when the quadrilateral has three collinear corners (or two equal).
template <bool F>
MOTORCAL_INLINE bool square_to_quad(const DD q[4][2], M3 m) {
  const DD x0 = q[0][0], y0 = q[0][1];
  const DD x1 = q[1][0], y1 = q[1][1];
  const DD x2 = q[2][0], y2 = q[2][1];
  const DD x3 = q[3][0], y3 = q[3][1];
  const DD sx = add(sub(x0, x1), sub(x3, x2));
  const DD sy = add(sub(y0, y1), sub(y3, y2));
  const DD dx1 = sub(x1, x3), dx2 = sub(x2, x3);
  const DD dy1 = sub(y1, y3), dy2 = sub(y2, y3);
  // Twice the signed area of triangle q1 q3 q2; every coordinate difference
  // is below 4 after normalisation.
  const DD den = sub(mul<F>(dx1, dy2), mul<F>(dx2, dy1));
  if (!(mag(den) > kDegenerate * 16)) return false;
  const DD inv = reciprocal<F>(den);
  const DD g = mul<F>(sub(mul<F>(sx, dy2), mul<F>(sy, dx2)), inv);
  const DD h = mul<F>(sub(mul<F>(dx1, sy), mul<F>(dy1, sx)), inv);
  m[0] = add(sub(x1, x0), mul<F>(g, x1));
  m[1] = add(sub(x2, x0), mul<F>(h, x2));
  m[2] = x0;
  m[3] = add(sub(y1, y0), mul<F>(g, y1));
  m[4] = add(sub(y2, y0), mul<F>(h, y2));
  m[5] = y0;
  m[6] = g;
  m[7] = h;
  m[8] = dd(1);
  // The denominator at the square's corners is 1, 1+g, 1+h, 1+g+h; a zero
  // sends a corner to infinity, which only a degenerate quadrilateral needs.
  const double gh = g.hi, hh = h.hi, scale = 1 + std::fabs(gh) + std::fabs(hh);
  if (!(std::fabs(1 + gh) > kDegenerate * scale) || !(std::fabs(1 + hh) > kDegenerate * scale) ||
      !(std::fabs(1 + gh + hh) > kDegenerate * scale))
    return false;
  // A singular map sends the square onto a line: |det| against the product
  // of the row lengths (Hadamard's bound).
  double r[9];
  for (int k = 0; k < 9; ++k) r[k] = m[k].hi;
  const double det = r[0] * (r[4] - r[5] * r[7]) - r[1] * (r[3] - r[5] * r[6]) +
                     r[2] * (r[3] * r[7] - r[4] * r[6]);
  const double rows =
      std::sqrt((r[0] * r[0] + r[1] * r[1] + r[2] * r[2]) *
                (r[3] * r[3] + r[4] * r[4] + r[5] * r[5]) * (r[6] * r[6] + r[7] * r[7] + 1));
  return std::fabs(det) > kDegenerate * rows;
}

template <bool F>
MOTORCAL_INLINE DD cross(DD a, DD b, DD c, DD d) {
  return sub(mul<F>(a, b), mul<F>(c, d));
}

// q * adj(s): the normalised transform, up to scale.
template <bool F>
MOTORCAL_INLINE void compose(const M3 q, const M3 s, M3 n) {
  const DD a[9] = {cross<F>(s[4], s[8], s[5], s[7]), cross<F>(s[2], s[7], s[1], s[8]),
                   cross<F>(s[1], s[5], s[2], s[4]), cross<F>(s[5], s[6], s[3], s[8]),
                   cross<F>(s[0], s[8], s[2], s[6]), cross<F>(s[2], s[3], s[0], s[5]),
                   cross<F>(s[3], s[7], s[4], s[6]), cross<F>(s[1], s[6], s[0], s[7]),
                   cross<F>(s[0], s[4], s[1], s[3])};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      n[3 * i + j] = add(add(mul<F>(q[3 * i], a[j]), mul<F>(q[3 * i + 1], a[3 + j])),
                         mul<F>(q[3 * i + 2], a[6 + j]));
}

void set_identity(double coefficient[9]) {
  constexpr double kIdentity[8] = {1, 0, 0, 0, 1, 0, 0, 0};
  for (int k = 0; k < 8; ++k) coefficient[k] = kIdentity[k];
}

SolveStatus fail(SolveStatus status, double coefficient[9]) {
  set_identity(coefficient);
  return status;
}

// The transform is composed in closed form, H = Td^-1 * Q * S^-1 * Ts, where
// Ts and Td normalise the source and destination corners, S maps the unit
// square onto the normalised source and Q onto the normalised destination.
// Every step runs in double-double, so the coefficients come out correctly
// rounded but in rare near-ties. That matters far from the origin: there the
// c8 = 1 form magnifies the last bits of every coefficient, and only
// correctly rounded coefficients map the corners as well as a double record
// can.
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

template <bool F>
MOTORCAL_INLINE SolveStatus finish(const Frame& src, const Frame& dst, double coefficient[9]) {
  if (!src.ok || !dst.ok) return fail(SolveStatus::degenerate_cell, coefficient);
  M3 n;
  compose<F>(dst.square, src.square, n);
  // Undo the normalisation, H = Td^-1 * N * Ts, with the powers of two kept
  // apart so that every double-double step works on moderate numbers (no
  // underflow or overflow, so the FMA and portable builds agree even for
  // cells near the ends of the double range):
  //   Ts = [1 0 -os; 0 1 -os; 0 0 1] * diag(2^es, 2^es, 1), os = c_src * 2^es
  //   Td^-1 = diag(2^-ed, 2^-ed, 1) * [1 0 od; 0 1 od; 0 0 1], od = c_dst * 2^ed
  // os and od, the centres in their own normalised units, are exact.
  const double osx = scale2(src.cx, src.e), osy = scale2(src.cy, src.e);
  const double odx = scale2(dst.cx, dst.e), ody = scale2(dst.cy, dst.e);
  M3 m;  // N * [1 0 -os; 0 1 -os; 0 0 1]
  for (int i = 0; i < 3; ++i) {
    m[3 * i] = n[3 * i];
    m[3 * i + 1] = n[3 * i + 1];
    m[3 * i + 2] = sub(n[3 * i + 2], add(mul<F>(n[3 * i], osx), mul<F>(n[3 * i + 1], osy)));
  }
  DD h[9];  // [1 0 od; 0 1 od; 0 0 1] * m
  for (int c = 0; c < 3; ++c) {
    h[c] = add(m[c], mul<F>(m[6 + c], odx));
    h[3 + c] = add(m[3 + c], mul<F>(m[6 + c], ody));
    h[6 + c] = m[6 + c];
  }
  // c8 is the denominator at the source origin: zero when the transform
  // sends the origin to infinity, which the c8 = 1 form cannot express.
  const double terms = mag(n[8]) + mag(n[6]) * std::fabs(osx) + mag(n[7]) * std::fabs(osy);
  if (!(mag(h[8]) > kOriginAtInfinity * terms))
    return fail(SolveStatus::origin_at_infinity, coefficient);
  const DD inv8 = reciprocal<F>(h[8]);
  double out[8];
  for (int k = 0; k < 8; ++k) {
    // Rows 0 and 1 carry 2^-ed, columns 0 and 1 carry 2^es; the scaling
    // rounds once, so the coefficient stays correctly rounded.
    const int scale = (k < 6 ? -dst.e : 0) + (k % 3 < 2 ? src.e : 0);
    out[k] = scale2(mul<F>(h[k], inv8).hi, scale);
    if (!std::isfinite(out[k])) return fail(SolveStatus::degenerate_cell, coefficient);
  }
  exact_values(src.p, dst.p, out);
  for (int k = 0; k < 8; ++k) coefficient[k] = out[k];
  return SolveStatus::ok;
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

}  // namespace
}  // namespace motorcal::detail
