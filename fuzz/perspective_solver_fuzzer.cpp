// The four-point solver on any eight doubles (the corners of a cell), mapped
// onto the unit square and back, and onto a second cell when the input
// holds sixteen doubles; and on a cell of a plausible grid made from the
// same bytes. It must never crash; the FMA and the portable builds, the
// two-direction solve and the batch solve must agree to the bit; a failure
// leaves the identity's values; and, for cells within the range the library
// is made for, every corner lands on its target as closely as evaluating
// the record's formula in double precision allows.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "calibration/perspective_solver.h"
#include "fuzz_util.h"
#include "motorcal/motor_calibrator.h"

namespace {

using motorcal::detail::SolveStatus;

constexpr double kEps = std::numeric_limits<double>::epsilon() / 2;  // unit roundoff

// How far the formula may put a corner from its target X when every
// coefficient is within a unit roundoff u of exact, and exact zeros within a
// unit roundoff of the cell's scale S (the largest target coordinate):
//   |x' - X| <= 8u (|c0 x| + |c1 y| + |c2| + S (|c6 x| + |c7 y| + |c8|)) / |w|.
double corner_bound(const double c[9], double x, double y, double scale, int row) {
  const double* n = c + 3 * row;
  const double numerator = std::fabs(n[0] * x) + std::fabs(n[1] * y) + std::fabs(n[2]);
  const double denominator = std::fabs(c[6] * x) + std::fabs(c[7] * y) + std::fabs(c[8]);
  const double w = std::fabs((c[6] * x + c[7] * y) + c[8]);
  return 8 * kEps * (numerator + scale * denominator) / w;
}

// The range the bound is claimed for: coordinates up to 2^64 in magnitude,
// and a cell no smaller than 2^-64 (the spread of its corners around their
// centre). Far beyond it (cells 1e300 wide, say) the solve still succeeds or
// fails cleanly, but the scaling that makes it exact loses digits.
bool in_range(const SPosition2D p[4]) {
  double cx = 0, cy = 0, largest = 0;
  for (int k = 0; k < 4; ++k) {
    cx += p[k].x / 4;
    cy += p[k].y / 4;
    largest = std::fmax(largest, std::fmax(std::fabs(p[k].x), std::fabs(p[k].y)));
  }
  double spread = 0;
  for (int k = 0; k < 4; ++k)
    spread = std::fmax(spread, std::fmax(std::fabs(p[k].x - cx), std::fabs(p[k].y - cy)));
  return largest <= 0x1p64 && spread >= 0x1p-64;
}

bool same_coefficients(const double a[9], const double b[9], int count) {
  return std::memcmp(a, b, sizeof(double) * static_cast<std::size_t>(count)) == 0;
}

// Returns the status; fma[0..7] receive the solve, fma[8] = 1. A plausible
// cell must not be found degenerate, and its solve must keep the bound at
// every corner.
SolveStatus check_solve(const SPosition2D src[4], const SPosition2D dst[4], double fma[9],
                        bool plausible) {
  double portable[9];
  for (int k = 0; k < 9; ++k) fma[k] = portable[k] = -7.0;  // c8 must stay untouched
  const SolveStatus a = motorcal::detail::solve_perspective(src, dst, fma, true);
  const SolveStatus b = motorcal::detail::solve_perspective(src, dst, portable, false);
  MOTORCAL_FUZZ_CHECK(a == b);
  MOTORCAL_FUZZ_CHECK(same_coefficients(fma, portable, 9));
  MOTORCAL_FUZZ_CHECK(fma[8] == -7.0);
  fma[8] = 1.0;
  MOTORCAL_FUZZ_CHECK(motorcal::detail::solve_status_message(a)[0] != '\0');

  bool finite = true;
  for (int k = 0; k < 4; ++k)
    finite = finite && std::isfinite(src[k].x) && std::isfinite(src[k].y) &&
             std::isfinite(dst[k].x) && std::isfinite(dst[k].y);
  if (!finite) MOTORCAL_FUZZ_CHECK(a == SolveStatus::non_finite_input);
  // Far from the origin, a cell's slightest perspective puts the origin near
  // the line the transform sends to infinity, which the c8 = 1 form cannot
  // hold: that refusal is right; any other would not be.
  if (plausible) MOTORCAL_FUZZ_CHECK(a == SolveStatus::ok || a == SolveStatus::origin_at_infinity);
  if (a != SolveStatus::ok) {
    const double identity[8] = {1, 0, 0, 0, 1, 0, 0, 0};
    MOTORCAL_FUZZ_CHECK(same_coefficients(fma, identity, 8));
    return a;
  }
  for (int k = 0; k < 8; ++k) MOTORCAL_FUZZ_CHECK(std::isfinite(fma[k]));

  if (plausible || (in_range(src) && in_range(dst))) {
    double scale = 0;
    for (int k = 0; k < 4; ++k)
      scale = std::fmax(scale, std::fmax(std::fabs(dst[k].x), std::fabs(dst[k].y)));
    for (int k = 0; k < 4; ++k) {
      const double x = src[k].x, y = src[k].y;
      const double w = (fma[6] * x + fma[7] * y) + fma[8];
      // A denominator that cancels to nothing at a corner is a transform
      // no double record can hold well (a cell on the edge of degenerate,
      // with a corner sent towards infinity); no bound is claimed there.
      const double terms = std::fabs(fma[6] * x) + std::fabs(fma[7] * y) + std::fabs(fma[8]);
      if (!plausible && !(std::fabs(w) >= 0x1p-20 * terms)) continue;
      const double xp = ((fma[0] * x + fma[1] * y) + fma[2]) / w;
      const double yp = ((fma[3] * x + fma[4] * y) + fma[5]) / w;
      MOTORCAL_FUZZ_CHECK(std::fabs(xp - dst[k].x) <= corner_bound(fma, x, y, scale, 0));
      MOTORCAL_FUZZ_CHECK(std::fabs(yp - dst[k].y) <= corner_bound(fma, x, y, scale, 1));
    }
  }

  // The public call gives the same record.
  const std::vector<SPosition2D> s(src, src + 4), d(dst, dst + 4);
  SCalibrateResult result;
  MOTORCAL_FUZZ_CHECK(CMotorCalibrator::CalculatePerspectiveTransform(s, d, result) == 1);
  MOTORCAL_FUZZ_CHECK(same_coefficients(result.coefficient, fma, 9));
  return a;
}

// The cells checked so far in this input, with their results, for the
// batch solve at the end.
struct Checked {
  motorcal::detail::PairSolve cell;
  double forward[9], backward[9];
};
Checked checked[4];
int checked_count = 0;

// Both directions, one at a time and at once, with and without FMA.
void check_cell(const SPosition2D a[4], const SPosition2D b[4], bool plausible = false) {
  double forward[9], backward[9];
  const SolveStatus fs = check_solve(a, b, forward, plausible);
  const SolveStatus bs = check_solve(b, a, backward, plausible);
  Checked& c = checked[checked_count++];
  std::memcpy(c.cell.a, a, sizeof c.cell.a);
  std::memcpy(c.cell.b, b, sizeof c.cell.b);
  std::memcpy(c.forward, forward, sizeof forward);
  std::memcpy(c.backward, backward, sizeof backward);
  c.cell.status[0] = fs;
  c.cell.status[1] = bs;
  for (int use_fma = 0; use_fma < 2; ++use_fma) {
    double pf[9], pb[9];
    for (int k = 0; k < 9; ++k) pf[k] = pb[k] = -7.0;
    SolveStatus status[2];
    motorcal::detail::solve_perspective_pair(a, b, pf, pb, status, use_fma == 1);
    MOTORCAL_FUZZ_CHECK(status[0] == fs && status[1] == bs);
    MOTORCAL_FUZZ_CHECK(same_coefficients(pf, forward, 8) && pf[8] == -7.0);
    MOTORCAL_FUZZ_CHECK(same_coefficients(pb, backward, 8) && pb[8] == -7.0);
  }
}

// A cell of a plausible grid: the unit square's corners each moved by up to
// an eighth of the pitch (from the low mantissa bits of the input doubles),
// so that no three corners come near a line (twice the area of any three
// stays above a quarter of the pitch squared); the pitch 2^e with e in
// [-30, 30], the cell up to 2^23 pitches off the origin.
void plausible_cell(const std::uint8_t* data, SPosition2D cell[4]) {
  const int e = data[0] % 61 - 30;
  const double offset_x = (static_cast<int>(data[1] | data[2] << 8) - 32768) * 256.0;
  const double offset_y = (static_cast<int>(data[3] | data[4] << 8) - 32768) * 256.0;
  for (int k = 0; k < 4; ++k) {
    std::uint64_t bits[2];
    std::memcpy(bits, data + 16 * k, sizeof bits);
    const double dx = static_cast<double>(bits[0] & 0xfffff) * 0x1p-20 - 0.5;
    const double dy = static_cast<double>(bits[1] & 0xfffff) * 0x1p-20 - 0.5;
    cell[k] = {std::ldexp(offset_x + k % 2 + dx / 4, e), std::ldexp(offset_y + k / 2 + dy / 4, e)};
  }
}

// The batch solve (four cells in vector lanes in the FMA build) gives every
// cell's one-cell results, with and without FMA.
void check_batch() {
  for (int use_fma = 0; use_fma < 2; ++use_fma) {
    motorcal::detail::PairSolve batch[4];
    double out[4][18];
    for (int k = 0; k < checked_count; ++k) {
      batch[k] = checked[k].cell;
      for (double& v : out[k]) v = -7.0;
      batch[k].a_to_b = out[k];
      batch[k].b_to_a = out[k] + 9;
    }
    motorcal::detail::solve_perspective_pairs(batch, static_cast<std::size_t>(checked_count),
                                              use_fma == 1);
    for (int k = 0; k < checked_count; ++k) {
      MOTORCAL_FUZZ_CHECK(batch[k].status[0] == checked[k].cell.status[0]);
      MOTORCAL_FUZZ_CHECK(batch[k].status[1] == checked[k].cell.status[1]);
      MOTORCAL_FUZZ_CHECK(same_coefficients(out[k], checked[k].forward, 8) && out[k][8] == -7.0);
      MOTORCAL_FUZZ_CHECK(same_coefficients(out[k] + 9, checked[k].backward, 8) &&
                          out[k][17] == -7.0);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8 * sizeof(double)) return 0;
  checked_count = 0;
  SPosition2D quad[2][4];
  const SPosition2D square[4] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  const int quads = size >= 16 * sizeof(double) ? 2 : 1;
  for (int q = 0; q < quads; ++q)
    for (int k = 0; k < 4; ++k) {
      double xy[2];
      std::memcpy(xy, data + (q * 8 + k * 2) * sizeof(double), sizeof xy);
      quad[q][k] = {xy[0], xy[1]};
    }
  check_cell(quad[0], square);
  if (quads == 2) check_cell(quad[0], quad[1]);

  SPosition2D plausible[4];
  plausible_cell(data, plausible);
  check_cell(plausible, square, true);
  if (quads == 2) {
    SPosition2D design[4];
    plausible_cell(data + 64, design);
    check_cell(plausible, design, true);
  }
  check_batch();
  return 0;
}
