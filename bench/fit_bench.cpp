// Grid fit: a measured plate of 301 x 301 marks at 10 mm pitch, in um,
// taken from its grid files to saved results three ways, against the plain
// calibration of the same files (load both grids, CalculateCoefficient,
// save both results) in the same run. Also FitGrid alone at three sizes and
// with missing marks, the heap FitGrid holds at its peak per node, and
// the fit and calibration of a 201 x 201 plate refined K times (K = 1, 2, 4)
// against K = 1.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "bench_grid.h"
#include "heap_counter.h"
#include "motorcal/grid_fit.h"

namespace {

using motorcal::bench::Random;

// ---- the plate -------------------------------------------------------------

constexpr double kPlatePitch = 10000.0;  // 10 mm in um
constexpr int kPlateSize = 301;
constexpr std::uint64_t kNoiseSeed = 0x67726964666974ULL;
constexpr std::uint64_t kMissingSeed = 20240917;
constexpr int kMissingMarks = 12;

struct Plate {
  int n = 0;
  std::vector<SPosition2D> design, motor;
};

// Design: n x n nodes at kPlatePitch from the origin. Motor: the design
// under +15 ppm in x, -8 ppm in y, 20 urad out of square, a bow of about
// 3 um at the edges, a 0.5 um error of period 4 pitches in x along x, and
// 0.3 um Gaussian noise in each coordinate.
Plate make_plate(int n) {
  constexpr double kTwoPi = 6.283185307179586;
  constexpr double kBow = 3.0, kPeriodic = 0.5, kNoise = 0.3;
  Plate plate;
  plate.n = n;
  const double extent = kPlatePitch * (n - 1);
  Random rng(kNoiseSeed);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      const double x = kPlatePitch * j, y = kPlatePitch * i;
      const double u = x / extent - 0.5, v = y / extent - 0.5;
      plate.design.push_back({x, y});
      SPosition2D m{x * (1.0 + 15e-6) + y * 20e-6 + 4.0 * kBow * v * v +
                        kPeriodic * std::sin(kTwoPi * x / (4.0 * kPlatePitch)),
                    y * (1.0 - 8e-6) + 4.0 * kBow * u * u};
      m.x += kNoise * gaussian(rng);
      m.y += kNoise * gaussian(rng);
      plate.motor.push_back(m);
    }
  }
  return plate;
}

const Plate& plate(int n) {
  static std::map<int, Plate> cache;
  auto& slot = cache[n];
  if (slot.n == 0) slot = make_plate(n);
  return slot;
}

// The plate with kMissingMarks marks away from the edges set to NaN.
std::vector<SPosition2D> with_missing(const Plate& p) {
  std::vector<SPosition2D> motor = p.motor;
  Random rng(kMissingSeed);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int k = 0; k < kMissingMarks; ++k) {
    const int i = 1 + static_cast<int>(rng.uniform(0.0, p.n - 2.0));
    const int j = 1 + static_cast<int>(rng.uniform(0.0, p.n - 2.0));
    motor[static_cast<std::size_t>(i) * static_cast<std::size_t>(p.n) +
          static_cast<std::size_t>(j)] = {nan, nan};
  }
  return motor;
}

// ---- files -----------------------------------------------------------------

// A private folder under /tmp holding both grid files of the plate, written
// once before any timing; removed when the program ends.
class PlateFiles {
 public:
  explicit PlateFiles(int n = kPlateSize) {
    if (!folder_.made()) return;
    const Plate& p = plate(n);
    if (CMotorCalibrator::SavePosition(design(), p.design, p.n, p.n) &&
        CMotorCalibrator::SavePosition(motor(), p.motor, p.n, p.n))
      ok_ = true;
  }
  bool ok() const { return ok_; }
  std::string design() const { return folder_.file("design.txt"); }
  std::string motor() const { return folder_.file("motor.txt"); }
  std::string fitted() const { return folder_.file("fitted.txt"); }
  std::string forward() const { return folder_.file("forward.txt"); }
  std::string backward() const { return folder_.file("backward.txt"); }

 private:
  motorcal::bench::TempFolder folder_{"fit-bench"};
  bool ok_ = false;
};

const PlateFiles& files() {
  static PlateFiles f;
  return f;
}

// Seconds per iteration, as a counter the ratio table reads.
benchmark::Counter per_item(double items) {
  return benchmark::Counter(
      items, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void report_fit(benchmark::State& state, const SGridFitResult& r) {
  state.counters["flagged"] = static_cast<double>(r.flagged.size());
  state.counters["missing"] =
      static_cast<double>(std::count(r.missing.begin(), r.missing.end(), 1));
  state.counters["noise_um"] = r.noiseEstimate;
  state.counters["fit_rms_um"] = r.fitResidualRms;
}

// ---- from the files to saved results ---------------------------------------

// The plain calibration: both grids loaded, CalculateCoefficient, both
// result files saved.
void BM_GridFile_CalibrateBaseline(benchmark::State& state) {
  const PlateFiles& f = files();
  if (!f.ok()) {
    state.SkipWithError("cannot write the grid files");
    return;
  }
  bool ok = true;
  for (auto _ : state) {
    CMotorCalibrator cal;
    ok &= cal.LoadDesignPosition(f.design()) == 1 && cal.LoadMotorPosition(f.motor()) == 1;
    ok &= cal.CalculateCoefficient() == 0;
    ok &= cal.SaveCalibrateResultF(f.forward()) == 1 && cal.SaveCalibrateResultB(f.backward()) == 1;
    benchmark::DoNotOptimize(cal.GetForwardResult()->data());
  }
  if (!ok) state.SkipWithError("load, calibration or save failed");
  state.counters["per_run"] = per_item(1);
}

// Both grids loaded, FitGrid with default options, the fitted grid saved.
void BM_GridFile_Fit(benchmark::State& state) {
  const PlateFiles& f = files();
  if (!f.ok()) {
    state.SkipWithError("cannot write the grid files");
    return;
  }
  const SGridFitOptions options;
  bool ok = true;
  SGridFitResult last;
  for (auto _ : state) {
    std::vector<std::vector<SPosition2D>> runs(1);
    std::vector<SPosition2D> design;
    int rows = 0, columns = 0, motor_rows = 0, motor_columns = 0;
    ok &= CMotorCalibrator::LoadPosition(f.design(), design, rows, columns) == 1 &&
          CMotorCalibrator::LoadPosition(f.motor(), runs[0], motor_rows, motor_columns) == 1;
    SGridFitResult result;
    ok &= FitGrid(design, rows, columns, runs, options, result) == 1;
    ok &= CMotorCalibrator::SavePosition(f.fitted(), result.fitted, rows, columns) == 1;
    benchmark::DoNotOptimize(result.fitted.data());
    last = std::move(result);
  }
  if (!ok) state.SkipWithError("load, fit or save failed");
  state.counters["per_run"] = per_item(1);
  report_fit(state, last);
}

// The calibration with its check of the marks: both grids loaded, FitGrid,
// CalculateCoefficient on the fitted grid, both result files saved.
void BM_GridFile_FitCalibrate(benchmark::State& state) {
  const PlateFiles& f = files();
  if (!f.ok()) {
    state.SkipWithError("cannot write the grid files");
    return;
  }
  const SGridFitOptions options;
  bool ok = true;
  SGridFitResult last;
  for (auto _ : state) {
    CMotorCalibrator cal;
    ok &= cal.LoadDesignPosition(f.design()) == 1 && cal.LoadMotorPosition(f.motor()) == 1;
    const std::vector<std::vector<SPosition2D>> runs{*cal.GetMotorPosition()};
    SGridFitResult result;
    ok &= FitGrid(*cal.GetDesignPosition(), cal.GetRowCount(), cal.GetColCount(), runs, options,
                  result) == 1;
    cal.SetMotorPosition(result.fitted);
    ok &= cal.CalculateCoefficient() == 0;
    ok &= cal.SaveCalibrateResultF(f.forward()) == 1 && cal.SaveCalibrateResultB(f.backward()) == 1;
    benchmark::DoNotOptimize(cal.GetForwardResult()->data());
    last = std::move(result);
  }
  if (!ok) state.SkipWithError("load, fit, calibration or save failed");
  state.counters["per_run"] = per_item(1);
  report_fit(state, last);
}

BENCHMARK(BM_GridFile_CalibrateBaseline)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GridFile_Fit)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GridFile_FitCalibrate)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- refinement ------------------------------------------------------------

constexpr int kRefinePlateSize = 201;

const PlateFiles& refine_files() {
  static PlateFiles f(kRefinePlateSize);
  return f;
}

// calibrate --fit --refine K on the 201 x 201 plate: both grids loaded,
// FitGrid with refine K, CalculateCoefficient on the refined grids (K^2
// times the cells), both result files saved. K = 1 is calibrate --fit, the
// baseline of the ratio.
void BM_GridFile_FitCalibrateRefine(benchmark::State& state) {
  const PlateFiles& f = refine_files();
  if (!f.ok()) {
    state.SkipWithError("cannot write the grid files");
    return;
  }
  SGridFitOptions options;
  options.refine = static_cast<int>(state.range(0));
  bool ok = true;
  std::size_t cells = 0;
  for (auto _ : state) {
    CMotorCalibrator cal;
    ok &= cal.LoadDesignPosition(f.design()) == 1 && cal.LoadMotorPosition(f.motor()) == 1;
    const std::vector<std::vector<SPosition2D>> runs{*cal.GetMotorPosition()};
    SGridFitResult result;
    ok &= FitGrid(*cal.GetDesignPosition(), cal.GetRowCount(), cal.GetColCount(), runs, options,
                  result) == 1;
    if (options.refine > 1) {
      cal.SetDesignPosition(
          std::vector<double>(static_cast<std::size_t>(result.refinedRows), 0.0),
          std::vector<double>(static_cast<std::size_t>(result.refinedColumns), 0.0));
      cal.SetDesignPosition(result.refinedDesign);
      cal.SetMotorPosition(result.refinedFitted);
    } else {
      cal.SetMotorPosition(result.fitted);
    }
    ok &= cal.CalculateCoefficient() == 0;
    ok &= cal.SaveCalibrateResultF(f.forward()) == 1 && cal.SaveCalibrateResultB(f.backward()) == 1;
    cells = cal.GetForwardResult()->size();
    benchmark::DoNotOptimize(cal.GetForwardResult()->data());
  }
  if (!ok) state.SkipWithError("load, fit, calibration or save failed");
  state.counters["cells"] = static_cast<double>(cells);
  state.counters["per_run"] = per_item(1);
}

BENCHMARK(BM_GridFile_FitCalibrateRefine)
    ->ArgName("refine")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- FitGrid alone ---------------------------------------------------------

void fit_alone(benchmark::State& state, const std::vector<SPosition2D>& motor) {
  const Plate& p = plate(static_cast<int>(state.range(0)));
  const std::vector<std::vector<SPosition2D>> runs{motor};
  const SGridFitOptions options;
  SGridFitResult result;
  bool ok = true;
  for (auto _ : state) {
    ok &= FitGrid(p.design, p.n, p.n, runs, options, result) == 1;
    benchmark::DoNotOptimize(result.fitted.data());
  }
  if (!ok) state.SkipWithError(GridFitErrorText(result.error));
  state.counters["per_node"] = per_item(static_cast<double>(p.design.size()));
  report_fit(state, result);
}

void BM_FitGrid(benchmark::State& state) {
  fit_alone(state, plate(static_cast<int>(state.range(0))).motor);
}

// kMissingMarks marks NaN: filled from the model by conjugate gradients.
void BM_FitGrid_Missing(benchmark::State& state) {
  fit_alone(state, with_missing(plate(static_cast<int>(state.range(0)))));
}

BENCHMARK(BM_FitGrid)->Arg(31)->Arg(101)->Arg(301)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FitGrid_Missing)->Arg(301)->Unit(benchmark::kMillisecond);

// ---- heap ------------------------------------------------------------------

// The heap FitGrid holds at its peak beyond what was live before the call,
// result included, per node: flat in the size when the fit is linear in the
// nodes.
void BM_FitGrid_Heap(benchmark::State& state) {
  const Plate& p = plate(static_cast<int>(state.range(0)));
  const std::vector<std::vector<SPosition2D>> runs{p.motor};
  const SGridFitOptions options;
  bool ok = true;
  long long peak = 0;
  for (auto _ : state) {
    SGridFitResult result;
    const long long before = motorcal::bench::heap_start();
    ok &= FitGrid(p.design, p.n, p.n, runs, options, result) == 1;
    benchmark::DoNotOptimize(result.fitted.data());
    peak = std::max(peak, motorcal::bench::heap_peak_since(before));
  }
  if (!ok) state.SkipWithError("fit failed");
  const auto nodes = static_cast<double>(p.design.size());
  state.counters["bytes_per_node"] = static_cast<double>(peak) / nodes;
  state.counters["heap_peak_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
}

BENCHMARK(BM_FitGrid_Heap)
    ->Arg(101)
    ->Arg(201)
    ->Arg(301)
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
