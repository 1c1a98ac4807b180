#include "calibration/perspective_solver.h"

#include <cmath>

namespace motorcal::detail {
namespace {

using Real = long double;

// Pivots below this fraction of the largest pivot mark a singular system.
// The system is built from normalised points (centroid at 0, mean distance
// sqrt(2)), so the threshold is scale-free: collinear or coincident points
// give pivots near long double rounding (1e-19), while a 1:1000 sliver or a
// strongly perspective cell stays above 1e-8.
constexpr Real kPivotTolerance = 1e-12L;
// |c8| below this fraction of the terms it is summed from is a zero c8.
constexpr Real kScaleTolerance = 1e-12L;

struct Similarity {
  Real cx, cy, s;  // q = (p - c) * s
};

bool normalise(const SPosition2D p[4], Similarity& t, Real q[4][2]) {
  Real cx = 0, cy = 0;
  for (int k = 0; k < 4; ++k) {
    cx += p[k].x;
    cy += p[k].y;
  }
  cx /= 4;
  cy /= 4;
  Real spread = 0;
  for (int k = 0; k < 4; ++k) {
    q[k][0] = p[k].x - cx;
    q[k][1] = p[k].y - cy;
    spread += std::hypot(q[k][0], q[k][1]);
  }
  spread /= 4;
  if (!(spread > 0) || !std::isfinite(spread)) return false;
  const Real s = std::sqrt(Real(2)) / spread;
  for (int k = 0; k < 4; ++k) {
    q[k][0] *= s;
    q[k][1] *= s;
  }
  t = {cx, cy, s};
  return true;
}

// Gaussian elimination with partial pivoting on the 8 x 8 system a * h = b.
bool solve8(Real a[8][8], Real b[8], Real h[8]) {
  Real largest = 0;
  Real smallest = INFINITY;
  for (int col = 0; col < 8; ++col) {
    int pivot = col;
    for (int r = col + 1; r < 8; ++r)
      if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
    if (pivot != col) {
      for (int c = col; c < 8; ++c) std::swap(a[col][c], a[pivot][c]);
      std::swap(b[col], b[pivot]);
    }
    const Real p = std::fabs(a[col][col]);
    largest = std::fmax(largest, p);
    smallest = std::fmin(smallest, p);
    if (!(p > 0)) return false;
    for (int r = col + 1; r < 8; ++r) {
      const Real f = a[r][col] / a[col][col];
      if (f == 0) continue;
      for (int c = col + 1; c < 8; ++c) a[r][c] -= f * a[col][c];
      b[r] -= f * b[col];
    }
  }
  if (!(smallest > kPivotTolerance * largest)) return false;
  for (int r = 7; r >= 0; --r) {
    Real sum = b[r];
    for (int c = r + 1; c < 8; ++c) sum -= a[r][c] * h[c];
    h[r] = sum / a[r][r];
  }
  return true;
}

void set_identity(double coefficient[9]) {
  constexpr double kIdentity[8] = {1, 0, 0, 0, 1, 0, 0, 0};
  for (int k = 0; k < 8; ++k) coefficient[k] = kIdentity[k];
}

}  // namespace

const char* solve_status_message(SolveStatus status) {
  switch (status) {
    case SolveStatus::ok:
      return "transform computed";
    case SolveStatus::non_finite_input:
      return "a corner coordinate is not finite";
    case SolveStatus::degenerate_cell:
      return "corners coincide or are collinear: no unique transform";
    case SolveStatus::origin_at_infinity:
      return "the transform sends the origin to infinity (c8 would be 0)";
  }
  return "unknown status";
}

SolveStatus solve_perspective(const SPosition2D src[4], const SPosition2D dst[4],
                              double coefficient[9]) {
  for (int k = 0; k < 4; ++k) {
    if (!std::isfinite(src[k].x) || !std::isfinite(src[k].y) || !std::isfinite(dst[k].x) ||
        !std::isfinite(dst[k].y)) {
      set_identity(coefficient);
      return SolveStatus::non_finite_input;
    }
  }
  // Solving in normalised coordinates keeps the system well conditioned at
  // any scale and offset; the unnormalised system loses digits as the
  // coordinates grow. Long double carries 11 bits beyond double, so the
  // coefficients come out within about an ulp of the exact ones.
  Similarity ts{}, td{};
  Real q[4][2], r[4][2];
  if (!normalise(src, ts, q) || !normalise(dst, td, r)) {
    set_identity(coefficient);
    return SolveStatus::degenerate_cell;
  }
  Real a[8][8] = {};
  Real b[8];
  for (int k = 0; k < 4; ++k) {
    const Real x = q[k][0], y = q[k][1], u = r[k][0], v = r[k][1];
    Real* row = a[k];
    row[0] = x;
    row[1] = y;
    row[2] = 1;
    row[6] = -(x * u);
    row[7] = -(y * u);
    b[k] = u;
    row = a[k + 4];
    row[3] = x;
    row[4] = y;
    row[5] = 1;
    row[6] = -(x * v);
    row[7] = -(y * v);
    b[k + 4] = v;
  }
  Real n[8];
  if (!solve8(a, b, n)) {
    set_identity(coefficient);
    return SolveStatus::degenerate_cell;
  }
  // Undo the normalisation: H = Td^-1 * N * Ts, with
  // Ts = [s 0 -s*cx; 0 s -s*cy; 0 0 1] and Td^-1 = [1/t 0 dx; 0 1/t dy; 0 0 1].
  const Real nm[3][3] = {{n[0], n[1], n[2]}, {n[3], n[4], n[5]}, {n[6], n[7], 1}};
  Real m[3][3];  // N * Ts
  Real terms = 0;  // magnitude of the sum that gives m[2][2]
  for (int i = 0; i < 3; ++i) {
    m[i][0] = nm[i][0] * ts.s;
    m[i][1] = nm[i][1] * ts.s;
    m[i][2] = nm[i][2] - nm[i][0] * ts.s * ts.cx - nm[i][1] * ts.s * ts.cy;
  }
  terms = 1 + std::fabs(nm[2][0] * ts.s * ts.cx) + std::fabs(nm[2][1] * ts.s * ts.cy);
  const Real w = m[2][2];
  if (!(std::fabs(w) > kScaleTolerance * terms)) {
    set_identity(coefficient);
    return SolveStatus::origin_at_infinity;
  }
  const Real inv_t = 1 / td.s;
  Real h[8];
  for (int c = 0; c < 3; ++c) {
    h[c] = (m[0][c] * inv_t + td.cx * m[2][c]) / w;
    h[3 + c] = (m[1][c] * inv_t + td.cy * m[2][c]) / w;
  }
  h[6] = m[2][0] / w;
  h[7] = m[2][1] / w;
  double out[8];
  for (int k = 0; k < 8; ++k) {
    out[k] = static_cast<double>(h[k]);
    if (!std::isfinite(out[k])) {
      set_identity(coefficient);
      return SolveStatus::degenerate_cell;
    }
  }
  for (int k = 0; k < 8; ++k) coefficient[k] = out[k];
  return SolveStatus::ok;
}

}  // namespace motorcal::detail
