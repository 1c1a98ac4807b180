// Cell transforms: CalculateCoefficient and the single four-point solve
// against an 8 x 8 SVD solve of the plain system, and a closed-form
// four-point transform as the lower limit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "bench_grid.h"
#include "calibration/perspective_solver.h"

#if defined(MOTORCAL_BENCH_HAVE_OPENCV)
#include <opencv2/core/core_c.h>
#endif

namespace {

using motorcal::bench::Grid;
using Quad = std::array<SPosition2D, 4>;

constexpr int kGridSize = 300;  // points per side: 89 401 cells

const Grid& grid300() {
  static const Grid g = motorcal::bench::make_grid(kGridSize);
  return g;
}

// Every cell's motor and design corners in grid order, as CalculateCoefficient
// forms them.
struct Cells {
  std::vector<Quad> motor, design;
};

// The same grid 1e6 from the origin, where the c8 = 1 form magnifies the
// last bits of every coefficient.
constexpr double kFarOffset = 1e6;

const Grid& far_grid300() {
  static const Grid g = [] {
    Grid shifted = grid300();
    for (double& r : shifted.rows) r += kFarOffset;
    for (double& c : shifted.columns) c += kFarOffset;
    for (SPosition2D& p : shifted.design) p = {p.x + kFarOffset, p.y + kFarOffset};
    for (SPosition2D& p : shifted.motor) p = {p.x + kFarOffset, p.y + kFarOffset};
    return shifted;
  }();
  return g;
}

Cells make_cells(const Grid& g) {
  const std::size_t cols = static_cast<std::size_t>(g.n);
  Cells c;
  for (std::size_t i = 0; i + 1 < cols; ++i) {
    for (std::size_t j = 0; j + 1 < cols; ++j) {
      const std::size_t e[4] = {i * cols + j, i * cols + j + 1, (i + 1) * cols + j,
                                (i + 1) * cols + j + 1};
      c.motor.push_back({g.motor[e[0]], g.motor[e[1]], g.motor[e[2]], g.motor[e[3]]});
      c.design.push_back({g.design[e[0]], g.design[e[1]], g.design[e[2]], g.design[e[3]]});
    }
  }
  return c;
}

const Cells& far_cells300() {
  static const Cells cells = make_cells(far_grid300());
  return cells;
}

const Cells& cells300() {
  static const Cells cells = make_cells(grid300());
  return cells;
}

// Time per item (cell, solve) as a counter.
benchmark::Counter per_item(std::size_t items) {
  return benchmark::Counter(
      static_cast<double>(items),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Largest distance, over all cells, between a transformed source corner and
// its destination.
double corner_error(const double c[9], const Quad& src, const Quad& dst) {
  double worst = 0;
  for (int k = 0; k < 4; ++k) {
    const double x = src[k].x, y = src[k].y;
    const double w = c[6] * x + c[7] * y + c[8];
    const double u = (c[0] * x + c[1] * y + c[2]) / w;
    const double v = (c[3] * x + c[4] * y + c[5]) / w;
    worst = std::max(worst, std::hypot(u - dst[k].x, v - dst[k].y));
  }
  return worst;
}

// ---- closed form: unit square -> quadrilateral, composed -----------------

// The projective map of the unit square's corners (0,0), (1,0), (0,1), (1,1)
// onto p[0..3] (grid order), as a row-major 3 x 3 matrix with h[8] = 1.
// False when the quadrilateral is degenerate.
bool square_to_quad(const SPosition2D p[4], double h[9]) {
  // Around the square: p0 (0,0), p1 (1,0), p3 (1,1), p2 (0,1).
  const double x0 = p[0].x, y0 = p[0].y, x1 = p[1].x, y1 = p[1].y;
  const double x2 = p[3].x, y2 = p[3].y, x3 = p[2].x, y3 = p[2].y;
  const double sx = (x0 - x1) + (x2 - x3), sy = (y0 - y1) + (y2 - y3);
  const double dx1 = x1 - x2, dx2 = x3 - x2, dy1 = y1 - y2, dy2 = y3 - y2;
  const double den = dx1 * dy2 - dx2 * dy1;
  if (!(den != 0)) return false;
  const double g = (sx * dy2 - dx2 * sy) / den;
  const double k = (dx1 * sy - sx * dy1) / den;
  h[0] = x1 - x0 + g * x1;
  h[1] = x3 - x0 + k * x3;
  h[2] = x0;
  h[3] = y1 - y0 + g * y1;
  h[4] = y3 - y0 + k * y3;
  h[5] = y0;
  h[6] = g;
  h[7] = k;
  h[8] = 1;
  return true;
}

// src -> dst as (square -> dst) * (square -> src)^-1, the inverse taken as
// the adjugate; scaled so that c8 = 1.
bool closed_form_perspective(const SPosition2D src[4], const SPosition2D dst[4], double c[9]) {
  double s[9], d[9];
  if (!square_to_quad(src, s) || !square_to_quad(dst, d)) return false;
  const double a[9] = {
      s[4] * s[8] - s[5] * s[7], s[2] * s[7] - s[1] * s[8], s[1] * s[5] - s[2] * s[4],
      s[5] * s[6] - s[3] * s[8], s[0] * s[8] - s[2] * s[6], s[2] * s[3] - s[0] * s[5],
      s[3] * s[7] - s[4] * s[6], s[1] * s[6] - s[0] * s[7], s[0] * s[4] - s[1] * s[3]};
  double m[9];
  for (int r = 0; r < 3; ++r)
    for (int col = 0; col < 3; ++col)
      m[r * 3 + col] = d[r * 3] * a[col] + d[r * 3 + 1] * a[3 + col] + d[r * 3 + 2] * a[6 + col];
  if (!(m[8] != 0)) return false;
  const double inv = 1 / m[8];
  for (int k = 0; k < 8; ++k) c[k] = m[k] * inv;
  c[8] = 1;
  return std::isfinite(inv);
}

// ---- the plain system, solved by SVD --------------------------------------

#if defined(MOTORCAL_BENCH_HAVE_OPENCV)
// The four-point transform as the plain 8 x 8 system: rows 0-3 for the
// first mapped coordinate, rows 4-7 for the second, solved by SVD on matrix
// headers over stack arrays, the solution landing in the coefficients.
int svd_perspective(const SPosition2D src[4], const SPosition2D dst[4], double coefficient[9]) {
  double a[64];
  double b[8];
  for (int i = 0; i < 4; ++i) {
    const double x = src[i].x, y = src[i].y, u = dst[i].x, v = dst[i].y;
    double* row = a + i * 8;
    row[0] = x;
    row[1] = y;
    row[2] = 1;
    row[3] = 0;
    row[4] = 0;
    row[5] = 0;
    row[6] = -(x * u);
    row[7] = -(y * u);
    b[i] = u;
    row = a + (i + 4) * 8;
    row[0] = 0;
    row[1] = 0;
    row[2] = 0;
    row[3] = x;
    row[4] = y;
    row[5] = 1;
    row[6] = -(x * v);
    row[7] = -(y * v);
    b[i + 4] = v;
  }
  CvMat am = cvMat(8, 8, CV_64FC1, a);
  CvMat bm = cvMat(8, 1, CV_64FC1, b);
  CvMat xm = cvMat(8, 1, CV_64FC1, coefficient);
  const int solved = cvSolve(&am, &bm, &xm, CV_SVD);
  coefficient[8] = 1;
  return solved;
}

void set_box(SCalibrateResult& record, const std::vector<SPosition2D>& corners) {
  record.region = corners;
  record.startPos = record.endPos = corners[0];
  for (int k = 1; k < 4; ++k) {
    record.startPos.x = std::min(record.startPos.x, corners[k].x);
    record.startPos.y = std::min(record.startPos.y, corners[k].y);
    record.endPos.x = std::max(record.endPos.x, corners[k].x);
    record.endPos.y = std::max(record.endPos.y, corners[k].y);
  }
}

// CalculateCoefficient done the plain way: both vectors rebuilt, two SVD
// solves per cell, region and box of every solved record set.
int svd_calculate_coefficient(const Grid& g, std::vector<SCalibrateResult>& forward,
                              std::vector<SCalibrateResult>& backward) {
  const std::size_t cols = static_cast<std::size_t>(g.n);
  const std::size_t n = (cols - 1) * (cols - 1);
  forward.clear();
  backward.clear();
  forward.resize(n);
  backward.resize(n);
  std::vector<SPosition2D> motor, design;
  int failed = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = k / (cols - 1), j = k % (cols - 1);
    const std::size_t e[4] = {i * cols + j, i * cols + j + 1, (i + 1) * cols + j,
                              (i + 1) * cols + j + 1};
    motor.clear();
    design.clear();
    for (std::size_t c : e) {
      motor.push_back(g.motor[c]);
      design.push_back(g.design[c]);
    }
    if (svd_perspective(motor.data(), design.data(), forward[k].coefficient))
      set_box(forward[k], motor);
    else
      ++failed;
    if (svd_perspective(design.data(), motor.data(), backward[k].coefficient))
      set_box(backward[k], design);
  }
  return failed;
}
#endif

// ---- benchmarks ----------------------------------------------------------

void BM_CalculateCoefficient(benchmark::State& state) {
  CMotorCalibrator cal;
  motorcal::bench::load_grid(cal, state.range(0) == 0 ? grid300() : far_grid300());
  int failed = 0;
  for (auto _ : state) {
    failed = cal.CalculateCoefficient();
    benchmark::ClobberMemory();
  }
  if (failed != 0) state.SkipWithError("cells failed");
  state.counters["per_cell"] = per_item(cells300().motor.size());
  state.SetLabel(state.range(0) == 0 ? "near the origin" : "1e6 from the origin");
}
BENCHMARK(BM_CalculateCoefficient)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The first computation of a calibrator: every record and region is new.
// Setting up the grid and freeing the records stay outside the timing.
void BM_CalculateCoefficient_First(benchmark::State& state) {
  int failed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto cal = std::make_unique<CMotorCalibrator>();
    motorcal::bench::load_grid(*cal, grid300());
    state.ResumeTiming();
    failed = cal->CalculateCoefficient();
    benchmark::ClobberMemory();
    state.PauseTiming();
    cal.reset();
    state.ResumeTiming();
  }
  if (failed != 0) state.SkipWithError("cells failed");
  state.counters["per_cell"] = per_item(cells300().motor.size());
}
BENCHMARK(BM_CalculateCoefficient_First)->Unit(benchmark::kMillisecond);

#if defined(MOTORCAL_BENCH_HAVE_OPENCV)
void BM_CalculateCoefficient_SvdBaseline(benchmark::State& state) {
  std::vector<SCalibrateResult> forward, backward;
  int failed = 0;
  for (auto _ : state) {
    failed = svd_calculate_coefficient(grid300(), forward, backward);
    benchmark::ClobberMemory();
  }
  if (failed != 0) state.SkipWithError("cells failed");
  state.counters["per_cell"] = per_item(cells300().motor.size());
}
BENCHMARK(BM_CalculateCoefficient_SvdBaseline)->Unit(benchmark::kMillisecond);
#endif

// The single four-point solve over every cell's forward corners.
template <typename Solve>
void run_solves(benchmark::State& state, Solve solve) {
  const Cells& cells = cells300();
  const std::size_t n = cells.motor.size();
  double c[9] = {};
  int ok = 0;
  for (auto _ : state) {
    ok = 0;
    for (std::size_t k = 0; k < n; ++k) {
      ok += solve(cells.motor[k].data(), cells.design[k].data(), c);
      benchmark::DoNotOptimize(c);
    }
  }
  if (static_cast<std::size_t>(ok) != n) state.SkipWithError("solves failed");
  double worst = 0;  // outside the timing: how exact the solve is
  for (std::size_t k = 0; k < n; ++k) {
    solve(cells.motor[k].data(), cells.design[k].data(), c);
    worst = std::max(worst, corner_error(c, cells.motor[k], cells.design[k]));
  }
  state.counters["per_solve"] = per_item(n);
  state.counters["max_corner_err"] = worst;
}

void BM_SolvePerspective(benchmark::State& state) {
  run_solves(state, [](const SPosition2D* s, const SPosition2D* d, double* c) {
    // c8 is the caller's, as in CalculatePerspectiveTransform.
    c[8] = 1;
    return motorcal::detail::solve_perspective(s, d, c) == motorcal::detail::SolveStatus::ok ? 1
                                                                                             : 0;
  });
}
BENCHMARK(BM_SolvePerspective)->Unit(benchmark::kMillisecond);

#if defined(MOTORCAL_BENCH_HAVE_OPENCV)
void BM_SolvePerspective_SvdBaseline(benchmark::State& state) {
  run_solves(state, [](const SPosition2D* s, const SPosition2D* d, double* c) {
    return svd_perspective(s, d, c) != 0 ? 1 : 0;
  });
}
BENCHMARK(BM_SolvePerspective_SvdBaseline)->Unit(benchmark::kMillisecond);
#endif

// ---- both directions of every cell -----------------------------------------

const Cells& cells_of(benchmark::State& state) {
  return state.range(0) == 0 ? cells300() : far_cells300();
}

void label_grid(benchmark::State& state) {
  state.SetLabel(state.range(0) == 0 ? "near the origin" : "1e6 from the origin");
}

// Both directions of every cell in batches of 32, as CalculateCoefficient
// hands them over (the FMA build solves four at a time in vector lanes).
void BM_SolvePairs(benchmark::State& state) {
  const Cells& cells = cells_of(state);
  const std::size_t n = cells.motor.size();
  constexpr std::size_t kBatch = 32;
  std::vector<double> out(n * 18);
  motorcal::detail::PairSolve batch[kBatch];
  int failed = 0;
  for (auto _ : state) {
    failed = 0;
    for (std::size_t k = 0; k < n; k += kBatch) {
      const std::size_t count = std::min(kBatch, n - k);
      for (std::size_t b = 0; b < count; ++b) {
        std::copy(cells.motor[k + b].begin(), cells.motor[k + b].end(), batch[b].a);
        std::copy(cells.design[k + b].begin(), cells.design[k + b].end(), batch[b].b);
        batch[b].a_to_b = &out[(k + b) * 18];
        batch[b].b_to_a = &out[(k + b) * 18 + 9];
      }
      motorcal::detail::solve_perspective_pairs(batch, count);
      for (std::size_t b = 0; b < count; ++b)
        failed += batch[b].status[0] != motorcal::detail::SolveStatus::ok;
    }
    benchmark::ClobberMemory();
  }
  if (failed != 0) state.SkipWithError("solves failed");
  // Outside the timing: the share of cells whose coefficients, both
  // directions, the plain closed-form solve below gets to the bit. A fast
  // path in plain double could at best take these cells, and no bound on
  // its own rounding could tell which they are.
  std::size_t same = 0, same_coefficients = 0;
  for (std::size_t k = 0; k < n; ++k) {
    double fwd[9], bwd[9];
    const bool ok = closed_form_perspective(cells.motor[k].data(), cells.design[k].data(), fwd) &&
                    closed_form_perspective(cells.design[k].data(), cells.motor[k].data(), bwd);
    if (!ok) continue;
    same += std::equal(fwd, fwd + 8, &out[k * 18]) && std::equal(bwd, bwd + 8, &out[k * 18 + 9]);
    for (int c = 0; c < 8; ++c)
      same_coefficients += (fwd[c] == out[k * 18 + c]) + (bwd[c] == out[k * 18 + 9 + c]);
  }
  state.counters["per_cell"] = per_item(n);
  state.counters["closed_form_same_cells"] = static_cast<double>(same) / static_cast<double>(n);
  state.counters["closed_form_same_coefficients"] =
      static_cast<double>(same_coefficients) / static_cast<double>(16 * n);
  label_grid(state);
}
BENCHMARK(BM_SolvePairs)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One cell at a time, one solve per direction after the other.
void BM_SolvePairs_OneAtATime(benchmark::State& state) {
  const Cells& cells = cells_of(state);
  const std::size_t n = cells.motor.size();
  double fwd[9], bwd[9];
  int failed = 0;
  for (auto _ : state) {
    failed = 0;
    for (std::size_t k = 0; k < n; ++k) {
      motorcal::detail::SolveStatus status[2];
      motorcal::detail::solve_perspective_pair(cells.motor[k].data(), cells.design[k].data(), fwd,
                                               bwd, status);
      failed += status[0] != motorcal::detail::SolveStatus::ok;
      benchmark::DoNotOptimize(fwd);
      benchmark::DoNotOptimize(bwd);
    }
  }
  if (failed != 0) state.SkipWithError("solves failed");
  state.counters["per_cell"] = per_item(n);
  label_grid(state);
}
BENCHMARK(BM_SolvePairs_OneAtATime)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The limit: the closed form in plain double, both directions of each cell.
void BM_SolvePairs_ClosedFormLimit(benchmark::State& state) {
  const Cells& cells = cells_of(state);
  const std::size_t n = cells.motor.size();
  double fwd[9], bwd[9];
  int failed = 0;
  for (auto _ : state) {
    failed = 0;
    for (std::size_t k = 0; k < n; ++k) {
      failed += !closed_form_perspective(cells.motor[k].data(), cells.design[k].data(), fwd);
      failed += !closed_form_perspective(cells.design[k].data(), cells.motor[k].data(), bwd);
      benchmark::DoNotOptimize(fwd);
      benchmark::DoNotOptimize(bwd);
    }
  }
  if (failed != 0) state.SkipWithError("solves failed");
  state.counters["per_cell"] = per_item(n);
  label_grid(state);
}
BENCHMARK(BM_SolvePairs_ClosedFormLimit)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SolvePerspective_ClosedFormLimit(benchmark::State& state) {
  run_solves(state, [](const SPosition2D* s, const SPosition2D* d, double* c) {
    return closed_form_perspective(s, d, c) ? 1 : 0;
  });
}
BENCHMARK(BM_SolvePerspective_ClosedFormLimit)->Unit(benchmark::kMillisecond);

}  // namespace
