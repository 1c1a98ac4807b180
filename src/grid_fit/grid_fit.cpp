#include <motorcal/grid_fit.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

#include "grid_fit/grid_spline.h"
#include "grid_fit/lattice_smoother.h"
#include "grid_fit/linear_fit.h"
#include "grid_fit/robust.h"
#include "grid_fit/run_alignment.h"

namespace {

using motorcal::detail::LatticeMask;
using motorcal::detail::LatticeSmoother;
using motorcal::detail::LatticeValues;
using motorcal::detail::SmoothFit;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// 1 / Phi^-1(3/4): the median absolute value of a standard normal sample.
constexpr double kMadToSigma = 1.482602218505602;

// Node (i, j) of a row-major grid.
std::size_t node(int i, int j, int columns) {
  return static_cast<std::size_t>(i) * static_cast<std::size_t>(columns) +
         static_cast<std::size_t>(j);
}

using motorcal::detail::finite;
using motorcal::detail::median;

// median() of the count <= 6 finite values at v (sorted in place), without
// a vector. Six, the count of every mark away from the edges, go through a
// sorting network (12 exchanges, no branch on the data); fewer are sorted.
double median_small(double* v, int count) {
  if (count == 6) {
    constexpr int kNetwork[12][2] = {{0, 5}, {1, 3}, {2, 4}, {1, 2}, {3, 4}, {0, 3},
                                     {2, 5}, {0, 1}, {2, 3}, {4, 5}, {1, 2}, {3, 4}};
    for (const auto& e : kNetwork) {
      const double lo = std::min(v[e[0]], v[e[1]]), hi = std::max(v[e[0]], v[e[1]]);
      v[e[0]] = lo;
      v[e[1]] = hi;
    }
  } else {
    std::sort(v, v + count);
  }
  const int mid = count / 2;
  return count % 2 != 0 ? v[mid] : (v[mid] + v[mid - 1]) / 2.0;
}

// Median distance of row and column neighbours of the design grid.
double design_pitch(const std::vector<SPosition2D>& design, int rows, int columns) {
  std::vector<double> steps;
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < columns; ++j) {
      const SPosition2D& p = design[node(i, j, columns)];
      if (j + 1 < columns) {
        const SPosition2D& q = design[node(i, j + 1, columns)];
        steps.push_back(std::hypot(q.x - p.x, q.y - p.y));
      }
      if (i + 1 < rows) {
        const SPosition2D& q = design[node(i + 1, j, columns)];
        steps.push_back(std::hypot(q.x - p.x, q.y - p.y));
      }
    }
  return median(std::move(steps));
}

// The fit's frame: each grid scaled by a power of two that brings its pitch
// into [1, 2), so that no square, product or determinant of the fit over-
// or underflows at any finite scale, and a plate scaled by a power of two
// gives the same digits, scaled. The exponent is found in two steps (the
// largest coordinate first), so that no difference of coordinates
// overflows on the way. Returns false when there is no pitch.
bool scale_exponent(const std::vector<std::vector<SPosition2D>>& grids, int rows, int columns,
                    int& exponent) {
  double largest = 0.0;
  for (const auto& grid : grids)
    for (const SPosition2D& p : grid)
      if (finite(p)) largest = std::max({largest, std::abs(p.x), std::abs(p.y)});
  if (!(largest > 0.0)) return false;
  const int first = std::ilogb(largest);
  std::vector<double> steps;
  for (const auto& grid : grids)
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < columns; ++j) {
        const SPosition2D& p = grid[node(i, j, columns)];
        if (!finite(p)) continue;
        const auto step = [&](const SPosition2D& q) {
          if (!finite(q)) return;
          const double d = std::hypot(std::ldexp(q.x, -first) - std::ldexp(p.x, -first),
                                      std::ldexp(q.y, -first) - std::ldexp(p.y, -first));
          if (d > 0.0) steps.push_back(d);
        };
        if (j + 1 < columns) step(grid[node(i, j + 1, columns)]);
        if (i + 1 < rows) step(grid[node(i + 1, j, columns)]);
      }
  const double pitch = median(std::move(steps));
  if (!(pitch > 0.0)) return false;
  exponent = first + std::ilogb(pitch);
  return true;
}

std::vector<SPosition2D> scaled(const std::vector<SPosition2D>& points, int exponent) {
  std::vector<SPosition2D> out(points.size());
  for (std::size_t k = 0; k < points.size(); ++k)
    out[k] = {std::ldexp(points[k].x, exponent), std::ldexp(points[k].y, exponent)};
  return out;
}

SPosition2D scaled(const SPosition2D& p, int exponent) {
  return {std::ldexp(p.x, exponent), std::ldexp(p.y, exponent)};
}

// Smooths one coordinate's deviations as the options say.
// A previous fit of the same coordinate starts the holes and the search.
SmoothFit smooth(const LatticeSmoother& smoother, const LatticeValues& z, const LatticeMask& use,
                 double smoothing, const SmoothFit& previous) {
  if (smoothing < 0.0) return smoother.fit_gcv(z, use, &previous);
  return smoother.fit(z, use, smoothing, smoothing);
}

struct Model {
  SGridLinearTerms linear;
  SmoothFit x;
  SmoothFit y;
};

// 0, or the error that stops the fit.
int fit_model(const LatticeSmoother& smoother, const std::vector<SPosition2D>& design,
              const std::vector<SPosition2D>& mean, const std::vector<unsigned char>& use, int rows,
              int columns, double smoothing, Model& model) {
  switch (motorcal::detail::fit_affine_matrix(design, mean, use, model.linear)) {
    case motorcal::detail::AffineFit::ok:
      break;
    case motorcal::detail::AffineFit::too_few:
      return kGridFitTooFewMarks;
    case motorcal::detail::AffineFit::singular:
      return kGridFitSingular;
  }
  LatticeValues dx = LatticeValues::Zero(rows, columns);
  LatticeValues dy = LatticeValues::Zero(rows, columns);
  LatticeMask mask(rows, columns);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < columns; ++j) {
      const auto k = node(i, j, columns);
      mask(i, j) = use[k];
      if (!use[k]) continue;
      const SPosition2D a = motorcal::detail::apply_affine(model.linear, design[k]);
      dx(i, j) = mean[k].x - a.x;
      dy(i, j) = mean[k].y - a.y;
    }
  SmoothFit x = smooth(smoother, dx, mask, smoothing, model.x);
  model.x = std::move(x);
  SmoothFit y = smooth(smoother, dy, mask, smoothing, model.y);
  model.y = std::move(y);
  return 0;
}

// The leave-one-out test of every used mark against the model; returns
// the marks to flag this round, if any.
std::vector<int> marks_to_flag(const Model& model, const std::vector<unsigned char>& use, int rows,
                               int columns, double threshold, double floor) {
  struct Scored {
    double ux, uy, ex, ey;
  };
  std::vector<Scored> scored(use.size(), {0.0, 0.0, 0.0, 0.0});
  std::vector<double> abs_x, abs_y;
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < columns; ++j) {
      const auto k = node(i, j, columns);
      const double cx = model.x.leverage_complement(i, j);
      const double cy = model.y.leverage_complement(i, j);
      const double vx = model.x.residual_variance(i, j);
      const double vy = model.y.residual_variance(i, j);
      if (!use[k] || !(cx > 1e-12) || !(cy > 1e-12) || !(vx > 0.0) || !(vy > 0.0)) continue;
      // r / (1 - H) is the residual against the fit without the mark;
      // r / sqrt([(I - H)^2]_kk) has the noise's spread at every node, edges
      // and corners included.
      const double rx = model.x.residual(i, j);
      const double ry = model.y.residual(i, j);
      scored[k] = {rx / std::sqrt(vx), ry / std::sqrt(vy), rx / cx, ry / cy};
      abs_x.push_back(std::abs(scored[k].ux));
      abs_y.push_back(std::abs(scored[k].uy));
    }
  const double sx = kMadToSigma * median(abs_x);
  const double sy = kMadToSigma * median(abs_y);
  const auto ratio = [](double u, double s) {
    if (s > 0.0) return u / s;
    return u == 0.0 ? 0.0 : std::numeric_limits<double>::infinity();
  };
  std::vector<double> score(use.size(), 0.0);
  std::vector<int> candidates;
  for (std::size_t k = 0; k < use.size(); ++k) {
    if (!use[k]) continue;
    const double qx = ratio(scored[k].ux, sx);
    const double qy = ratio(scored[k].uy, sy);
    const double q = std::hypot(qx, qy);
    if (q > threshold && std::hypot(scored[k].ex, scored[k].ey) > floor) {
      score[k] = q;
      candidates.push_back(static_cast<int>(k));
    }
  }
  // Many marks a round, each the worst of its neighbourhood: a fit close
  // to the marks passes a wild mark into its neighbours' leave-one-out
  // residuals at nearly full size, so only a mark that outscores every
  // candidate within two rows and columns is sure to be wild itself; its
  // neighbours are judged again against the refit.
  std::vector<int> flag;
  for (const int k : candidates) {
    const int i = k / columns;
    const int j = k % columns;
    bool largest = true;
    for (int a = std::max(0, i - 2); a <= std::min(rows - 1, i + 2) && largest; ++a)
      for (int b = std::max(0, j - 2); b <= std::min(columns - 1, j + 2); ++b) {
        const int o = static_cast<int>(node(a, b, columns));
        const double so = score[static_cast<std::size_t>(o)];
        const double sk = score[static_cast<std::size_t>(k)];
        if (o != k && (so > sk || (o < k && so == sk))) {
          largest = false;
          break;
        }
      }
    if (largest) flag.push_back(k);
  }
  return flag;
}

// Gross errors first, by a test that no wild mark can fool: each mark
// against the median of the straight-line predictions from its neighbours
// along its row and column (either side, two marks out, and the midpoint
// of the two beside it). A smoothing fit cannot do this alone: fitted
// close to the marks, it passes a wild mark into its neighbours' residuals
// at nearly full size. Marks far beyond both the noise and the floor go,
// the largest of each neighbourhood at a time, with predictions from
// three or more neighbours before those from fewer (a corner next to a
// wild mark would otherwise take the blame).
// With flagged_residual, each flagged mark's residual (the mark minus that
// median) is stored there.
void flag_gross(const std::vector<SPosition2D>& mean, std::vector<unsigned char>& use, int rows,
                int columns, double sigmas, double floor,
                std::vector<SPosition2D>* flagged_residual = nullptr) {
  const auto at = [&](int i, int j) -> const SPosition2D* {
    if (i < 0 || j < 0 || i >= rows || j >= columns) return nullptr;
    const auto k = node(i, j, columns);
    return use[k] ? &mean[k] : nullptr;
  };
  const std::size_t n = mean.size();
  std::vector<SPosition2D> residual(n);
  std::vector<int> predictions(n);
  for (int round = 0; round < 1000; ++round) {
    std::vector<double> abs_x, abs_y;
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < columns; ++j) {
        const auto k = node(i, j, columns);
        predictions[k] = 0;
        if (!use[k]) continue;
        double px[6], py[6];
        int count = 0;
        const auto line = [&](const SPosition2D* a, const SPosition2D* b) {
          if (a && b) {
            px[count] = 2.0 * a->x - b->x;
            py[count++] = 2.0 * a->y - b->y;
          }
        };
        const auto mid = [&](const SPosition2D* a, const SPosition2D* b) {
          if (a && b) {
            px[count] = 0.5 * (a->x + b->x);
            py[count++] = 0.5 * (a->y + b->y);
          }
        };
        line(at(i, j - 1), at(i, j - 2));
        line(at(i, j + 1), at(i, j + 2));
        mid(at(i, j - 1), at(i, j + 1));
        line(at(i - 1, j), at(i - 2, j));
        line(at(i + 1, j), at(i + 2, j));
        mid(at(i - 1, j), at(i + 1, j));
        predictions[k] = count;
        if (count == 0) continue;
        residual[k] = {mean[k].x - median_small(px, count), mean[k].y - median_small(py, count)};
        abs_x.push_back(std::abs(residual[k].x));
        abs_y.push_back(std::abs(residual[k].y));
      }
    if (abs_x.size() < 8) return;
    const double bar = std::max(
        sigmas * kMadToSigma * std::max(median(std::move(abs_x)), median(std::move(abs_y))), floor);
    std::vector<double> size(n, 0.0);
    bool well_predicted = false;
    for (std::size_t k = 0; k < n; ++k)
      if (use[k] && predictions[k] > 0) {
        const double d = std::hypot(residual[k].x, residual[k].y);
        if (d > bar) {
          size[k] = d;
          well_predicted = well_predicted || predictions[k] >= 3;
        }
      }
    std::vector<std::size_t> flag;
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < columns; ++j) {
        const auto k = node(i, j, columns);
        if (size[k] == 0.0 || (well_predicted && predictions[k] < 3)) continue;
        bool largest = true;
        for (int a = std::max(0, i - 2); a <= std::min(rows - 1, i + 2) && largest; ++a)
          for (int b = std::max(0, j - 2); b <= std::min(columns - 1, j + 2); ++b) {
            const auto o = node(a, b, columns);
            if (o != k && (size[o] > size[k] || (o < k && size[o] == size[k]))) {
              largest = false;
              break;
            }
          }
        if (largest) flag.push_back(k);
      }
    if (flag.empty()) return;
    for (const std::size_t k : flag) use[k] = 0;
    if (flagged_residual != nullptr)
      for (const std::size_t k : flag) (*flagged_residual)[k] = residual[k];
  }
}

bool options_valid(const SGridFitOptions& o) {
  return o.outlierSigma > 0.0 && std::isfinite(o.smoothing) &&
         (std::isnan(o.floor) || o.floor >= 0.0) && o.refine >= 1;
}

// Whether every run's placement (drift, in the frame of mean) moves each
// mark of mean by less than half the pitch of mean's marks.
bool runs_of_one_placement(const std::vector<SPosition2D>& mean, int rows, int columns,
                           const std::vector<SGridRunDrift>& drift) {
  std::vector<double> steps;
  SPosition2D c{0.0, 0.0};
  double count = 0.0;
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < columns; ++j) {
      const SPosition2D& p = mean[node(i, j, columns)];
      if (!finite(p)) continue;
      c = {c.x + p.x, c.y + p.y};
      count += 1.0;
      for (const auto& [di, dj] : {std::pair{0, 1}, std::pair{1, 0}}) {
        if (i + di >= rows || j + dj >= columns) continue;
        const SPosition2D& q = mean[node(i + di, j + dj, columns)];
        if (finite(q)) steps.push_back(std::hypot(q.x - p.x, q.y - p.y));
      }
    }
  if (steps.empty() || !(count > 0.0)) return true;
  c = {c.x / count, c.y / count};
  const double limit = 0.5 * median(std::move(steps));
  for (const SGridRunDrift& run : drift) {
    if (!finite(run.offset) || !std::isfinite(run.rotationUrad)) continue;
    const double t = run.rotationUrad * 1e-6;
    const double cm = std::cos(t) - 1.0, sn = std::sin(t);
    for (const SPosition2D& p : mean) {
      if (!finite(p)) continue;
      const double x = p.x - c.x, y = p.y - c.y;
      if (!(std::hypot(run.offset.x + cm * x - sn * y, run.offset.y + sn * x + cm * y) < limit))
        return false;
    }
  }
  return true;
}

// The refined grid's rows and columns; false when it would hold more than
// INT_MAX points (a grid's counts and element numbers are ints).
bool refined_size(int rows, int columns, int k, int& refined_rows, int& refined_columns) {
  const long long r = static_cast<long long>(rows - 1) * k + 1;
  const long long c = static_cast<long long>(columns - 1) * k + 1;
  if (r > INT_MAX || c > INT_MAX || r * c > INT_MAX) return false;
  refined_rows = static_cast<int>(r);
  refined_columns = static_cast<int>(c);
  return true;
}

}  // namespace

const char* GridFitErrorText(int error) {
  switch (error) {
    case kGridFitOk:
      return "no error";
    case kGridFitNoRuns:
      return "no motor grid given";
    case kGridFitBadSize:
      return "the grids do not have rows x columns points, at least 2 x 2";
    case kGridFitBadDesign:
      return "the design grid has a non-finite point or no area";
    case kGridFitTooFewMarks:
      return "too few marks left to fit (at least three not in a line)";
    case kGridFitBadOptions:
      return "an option is out of range";
    case kGridFitSingular:
      return "the linear terms are singular (det M is 0 within rounding, or not finite): the "
             "marks do not span an area";
    case kGridFitRefineTooLarge:
      return "the refined grid would hold more than 2147483647 points, more than a grid can";
    case kGridFitRunsApart:
      return "the runs are not of one placement: a run's marks lie half a pitch or more from "
             "the mean of the runs (a plate turned or moved between runs, marks in another order, "
             "or another plate)";
    default:
      return "unknown error";
  }
}

namespace {

// FitGrid, or with gross_only CheckGridMarks: everything up to the test
// for gross errors, whose flagged marks are then the result.
int fit_grid(const std::vector<SPosition2D>& design, int rows, int columns,
             const std::vector<std::vector<SPosition2D>>& runs, const SGridFitOptions& options,
             bool gross_only, SGridFitResult& result) {
  result = SGridFitResult{};
  const auto fail = [&](int error) {
    result = SGridFitResult{};
    result.error = error;
    return 0;
  };
  if (!options_valid(options)) return fail(kGridFitBadOptions);
  if (runs.empty()) return fail(kGridFitNoRuns);
  if (rows < 2 || columns < 2 || rows > (1 << 20) || columns > (1 << 20))
    return fail(kGridFitBadSize);
  const auto n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns);
  if (design.size() != n) return fail(kGridFitBadSize);
  for (const auto& run : runs)
    if (run.size() != n) return fail(kGridFitBadSize);
  if (!std::all_of(design.begin(), design.end(), [](const SPosition2D& p) { return finite(p); }))
    return fail(kGridFitBadDesign);
  int refined_rows = rows, refined_columns = columns;
  if (!refined_size(rows, columns, options.refine, refined_rows, refined_columns))
    return fail(kGridFitRefineTooLarge);

  result.rows = rows;
  result.columns = columns;
  result.runs = static_cast<int>(runs.size());

  // The fit's frame (see scale_exponent): design' = design 2^-ed, motor'
  // = motor 2^-em; everything below is computed there and scaled back.
  int ed = 0, em = 0;
  if (!scale_exponent({design}, rows, columns, ed)) return fail(kGridFitBadDesign);
  if (!scale_exponent(runs, rows, columns, em)) em = ed;
  const std::vector<SPosition2D> d = scaled(design, -ed);
  result.pitch = std::ldexp(design_pitch(d, rows, columns), ed);
  if (!(result.pitch > 0.0) || !std::isfinite(result.pitch)) return fail(kGridFitBadDesign);
  result.floor = std::isnan(options.floor) ? 1e-4 * result.pitch : options.floor;
  const double floor_given = std::ldexp(result.floor, -em);

  // Placeholders set aside, the runs aligned and their bad readings
  // flagged; the mean and repeatability of the readings left.
  std::vector<SPosition2D> mean;
  {
    motorcal::detail::CombinedRuns combined;
    motorcal::detail::combine_runs(design, rows, columns, runs, -em, options.outlierSigma,
                                   floor_given, combined);
    mean = std::move(combined.mean);
    result.missing = std::move(combined.missing);
    result.repeatability = scaled(combined.repeatability, em);
    result.repeatabilityMax = std::ldexp(combined.repeatability_max, em);
    result.repeatabilityRms = std::ldexp(combined.repeatability_rms, em);
    // Runs are repeats of one placement that drift by um and urad. A run
    // whose placement moves a mark by half a pitch or more is none (a file
    // of the plate turned or reversed, or of another plate): aligned, it
    // would turn the mean of the runs by its share of the turn.
    if (combined.drift.size() > 1 && !runs_of_one_placement(mean, rows, columns, combined.drift))
      return fail(kGridFitRunsApart);
    result.runDrift = std::move(combined.drift);
    for (SGridRunDrift& drift : result.runDrift) drift.offset = scaled(drift.offset, em);
    result.placeholders = std::move(combined.placeholders);
    result.flaggedReadings = std::move(combined.flagged);
    for (SGridReading& reading : result.flaggedReadings)
      reading.residual = scaled(reading.residual, em);
    result.missingReadings = std::move(combined.missing_readings);
  }

  // Residuals of rounding never flag a mark, even with a zero floor: on an
  // exact plate the robust spread is 0 and any residual would count as
  // infinitely far out. (Both grids have a pitch near 1 here, so their
  // coordinates compare.)
  double magnitude = 0.0;
  for (const SPosition2D& p : mean)
    if (finite(p)) magnitude = std::max({magnitude, std::abs(p.x), std::abs(p.y)});
  for (const SPosition2D& p : d) magnitude = std::max({magnitude, std::abs(p.x), std::abs(p.y)});
  const double floor =
      std::max(floor_given, 1024.0 * std::numeric_limits<double>::epsilon() * magnitude);

  std::vector<unsigned char> use(n);
  double present = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    use[k] = result.missing[k] ? 0 : 1;
    present += use[k];
  }
  // Gaussian residuals in two coordinates exceed sqrt(2 ln(1000 n)) sigmas
  // at one of n marks with probability 1/1000: a tenth of the rate aimed
  // at, for what the estimated sigma and the chosen smoothing add.
  result.outlierThreshold =
      std::max(options.outlierSigma, std::sqrt(2.0 * std::log(1000.0 * std::max(present, 1.0))));

  if (std::isfinite(options.outlierSigma)) {
    // Four times the threshold in the spread of the predictions, and ten
    // floors: only what no stage and no noise can make.
    std::vector<SPosition2D> gross_residual(gross_only ? n : 0);
    flag_gross(mean, use, rows, columns, 4.0 * result.outlierThreshold, 10.0 * floor,
               gross_only ? &gross_residual : nullptr);
    std::size_t gross = 0;
    for (std::size_t k = 0; k < n; ++k) gross += !result.missing[k] && !use[k];
    // A plate where most marks look wild has no model to flag against.
    if (2.0 * static_cast<double>(gross) > present)
      for (std::size_t k = 0; k < n; ++k) use[k] = result.missing[k] ? 0 : 1;
    if (gross_only)
      for (std::size_t k = 0; k < n; ++k)
        if (!result.missing[k] && !use[k])
          result.flagged.push_back({static_cast<int>(k / static_cast<std::size_t>(columns)),
                                    static_cast<int>(k % static_cast<std::size_t>(columns)),
                                    scaled(gross_residual[k], em)});
  }
  if (gross_only) {
    result.mean = scaled(mean, em);
    return 1;
  }
  const LatticeSmoother smoother(rows, columns);
  Model model;
  if (const int error = fit_model(smoother, d, mean, use, rows, columns, options.smoothing, model))
    return fail(error);
  if (std::isfinite(options.outlierSigma)) {
    // Never more than half the marks: a plate that bad has no model to
    // flag against.
    std::size_t flagged = 0;
    for (std::size_t k = 0; k < n; ++k) flagged += !result.missing[k] && !use[k];
    for (;;) {
      const std::vector<int> flag =
          marks_to_flag(model, use, rows, columns, result.outlierThreshold, floor);
      if (flag.empty() || 2.0 * static_cast<double>(flagged + flag.size()) > present) break;
      for (const int k : flag) use[static_cast<std::size_t>(k)] = 0;
      flagged += flag.size();
      if (const int error =
              fit_model(smoother, d, mean, use, rows, columns, options.smoothing, model))
        return fail(error);
    }
  }

  // The linear terms in the grids' units: M = M' 2^(em - ed), t = t' 2^em.
  result.linear = model.linear;
  for (double& v : result.linear.matrix) v = std::ldexp(v, em - ed);
  result.linear.offset = scaled(model.linear.offset, em);
  for (const double v : result.linear.matrix)
    if (!std::isfinite(v)) return fail(kGridFitSingular);
  if (!finite(result.linear.offset)) return fail(kGridFitSingular);
  motorcal::detail::describe_linear(result.linear);

  // The fitted grid and the figures of the final model.
  result.fitted.assign(n, {kNaN, kNaN});
  result.mean = scaled(mean, em);
  // The model at every node in the fit's frame, filled or not: what
  // refinement interpolates.
  std::vector<SPosition2D> model_nodes(options.refine > 1 ? n : 0);
  double after_linear_sum = 0.0, after_linear_max = 0.0, fit_sum = 0.0, used = 0.0;
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < columns; ++j) {
      const auto k = node(i, j, columns);
      const SPosition2D a = motorcal::detail::apply_affine(model.linear, d[k]);
      SPosition2D f{a.x + model.x.fitted(i, j), a.y + model.y.fitted(i, j)};
      if (options.smoothing == 0.0 && use[k]) f = mean[k];
      if (use[k] || options.fill) result.fitted[k] = scaled(f, em);
      if (!model_nodes.empty()) model_nodes[k] = f;
      if (!result.missing[k] && !use[k])
        result.flagged.push_back({i, j, scaled({mean[k].x - f.x, mean[k].y - f.y}, em)});
      if (!use[k]) continue;
      const double dl = std::hypot(mean[k].x - a.x, mean[k].y - a.y);
      after_linear_sum += dl * dl;
      after_linear_max = std::max(after_linear_max, dl);
      const double r = std::hypot(mean[k].x - f.x, mean[k].y - f.y);
      fit_sum += r * r;
      used += 1.0;
    }
  result.residualAfterLinearMax = std::ldexp(after_linear_max, em);
  result.residualAfterLinearRms = std::ldexp(std::sqrt(after_linear_sum / used), em);
  result.fitResidualRms = std::ldexp(std::sqrt(fit_sum / used), em);
  result.smoothing[0] = model.x.lambda_columns;
  result.smoothing[1] = model.x.lambda_rows;
  result.smoothing[2] = model.y.lambda_columns;
  result.smoothing[3] = model.y.lambda_rows;
  result.effectiveParameters[0] = model.x.trace_present;
  result.effectiveParameters[1] = model.y.trace_present;
  if (options.smoothing != 0.0) {
    const double rss = model.x.residual.squaredNorm() + model.y.residual.squaredNorm();
    const double dof = (used - model.x.trace_present) + (used - model.y.trace_present);
    if (dof > 0.5) result.noiseEstimate = std::ldexp(std::sqrt(rss / dof), em);
  }

  // Moved by R (d + M^-1 t), R turning by phi with tan phi = M21 / M22:
  // the fit against the moved grid then has M' = M R^T with M'21 = 0 and
  // t' = 0, so offset and rotation vanish. Computed in the fit's frame
  // (M^-1 t is a design length there) and scaled back; a grid that does
  // not come back finite is not written.
  const auto move = [&](const std::vector<SPosition2D>& points, std::vector<SPosition2D>& moved) {
    const double* m = model.linear.matrix;
    const double phi = std::atan2(m[2], m[3]);
    const double det = m[0] * m[3] - m[1] * m[2];
    const double tx = model.linear.offset.x;
    const double ty = model.linear.offset.y;
    const double ux = (m[3] * tx - m[1] * ty) / det;
    const double uy = (-m[2] * tx + m[0] * ty) / det;
    const double c = std::cos(phi);
    const double s = std::sin(phi);
    moved.resize(points.size());
    for (std::size_t k = 0; k < points.size(); ++k) {
      const double x = points[k].x + ux;
      const double y = points[k].y + uy;
      moved[k] = scaled({c * x - s * y, s * x + c * y}, ed);
      if (!finite(moved[k])) return false;
    }
    return true;
  };
  if (options.removeMounting && !move(d, result.movedDesign)) return fail(kGridFitSingular);

  if (options.refine > 1) {
    const int k = options.refine;
    result.refinedRows = refined_rows;
    result.refinedColumns = refined_columns;
    // Refined in the fit's frame and scaled back, as the nodes are.
    std::vector<SPosition2D> refined_design, refined_fitted;
    const motorcal::detail::GridModel grid_model(d, rows, columns, model.linear, model_nodes);
    grid_model.refine(k, refined_design, refined_fitted);
    // A model that does not come back finite is not written.
    for (std::size_t p = 0; p < refined_fitted.size(); ++p)
      if (!finite(refined_fitted[p]) || !finite(refined_design[p])) return fail(kGridFitSingular);
    result.refinedDesign = scaled(refined_design, ed);
    result.refinedFitted = scaled(refined_fitted, em);
    // Without fill, the cells that touch an unfilled node stay out of the
    // calibration, as they would unrefined: their points are NaN, all but
    // those they share with other cells.
    const auto rc = static_cast<std::size_t>(refined_columns);
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < columns; ++j) {
        if (finite(result.fitted[node(i, j, columns)])) continue;
        for (int a = std::max(0, (i - 1) * k + 1); a <= std::min(refined_rows - 1, (i + 1) * k - 1);
             ++a)
          for (int b = std::max(0, (j - 1) * k + 1);
               b <= std::min(refined_columns - 1, (j + 1) * k - 1); ++b)
            result.refinedFitted[static_cast<std::size_t>(a) * rc + static_cast<std::size_t>(b)] = {
                kNaN, kNaN};
      }
    if (options.removeMounting && !move(refined_design, result.refinedMovedDesign))
      return fail(kGridFitSingular);
  }
  return 1;
}

}  // namespace

int FitGrid(const std::vector<SPosition2D>& design, int rows, int columns,
            const std::vector<std::vector<SPosition2D>>& runs, const SGridFitOptions& options,
            SGridFitResult& result) {
  return fit_grid(design, rows, columns, runs, options, false, result);
}

int CheckGridMarks(const std::vector<SPosition2D>& design, int rows, int columns,
                   const std::vector<std::vector<SPosition2D>>& runs,
                   const SGridFitOptions& options, SGridFitResult& result) {
  return fit_grid(design, rows, columns, runs, options, true, result);
}

int FitGridBetweenNodes(const std::vector<SPosition2D>& design, const SGridFitResult& fit,
                        int refine, double& rms, double& max) {
  rms = max = kNaN;
  const auto n = static_cast<std::size_t>(fit.rows) * static_cast<std::size_t>(fit.columns);
  int refined_rows = 0, refined_columns = 0;
  if (fit.error != kGridFitOk || fit.rows < 2 || fit.columns < 2 || refine < 1 ||
      design.size() != n || fit.fitted.size() != n ||
      !refined_size(fit.rows, fit.columns, refine, refined_rows, refined_columns))
    return 0;
  const auto all_finite = [](const std::vector<SPosition2D>& points) {
    return std::all_of(points.begin(), points.end(),
                       [](const SPosition2D& p) { return finite(p); });
  };
  if (!all_finite(design) || !all_finite(fit.fitted)) return 0;
  // In the fit's frame (see scale_exponent), and scaled back.
  int ed = 0, em = 0;
  if (!scale_exponent({design}, fit.rows, fit.columns, ed)) return 0;
  if (!scale_exponent({fit.fitted}, fit.rows, fit.columns, em)) em = ed;
  SGridLinearTerms linear = fit.linear;
  for (double& v : linear.matrix) v = std::ldexp(v, ed - em);
  linear.offset = scaled(fit.linear.offset, -em);
  const std::vector<SPosition2D> d = scaled(design, -ed), f = scaled(fit.fitted, -em);
  const motorcal::detail::GridModel model(d, fit.rows, fit.columns, linear, f);
  model.between_nodes(refine, rms, max);
  rms = std::ldexp(rms, em);
  max = std::ldexp(max, em);
  return 1;
}
