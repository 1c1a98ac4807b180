// The grid fit's growth with the plate and with what the plate holds, each
// against a baseline measured in the same run:
//  - Scaling/<n>: the plain calibration (both grids loaded,
//    CalculateCoefficient, both results saved) against the fit as the tool
//    runs it (both grids loaded, FitGrid, the fitted grid saved), from 101
//    to 2001 marks square, each with its time and the fit's heap peak per
//    node.
//  - Dirty/301: the clean fit against the same plate with 160 marks 10
//    sigma off and with 300 marks missing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench_grid.h"
#include "heap_counter.h"
#include "motorcal/grid_fit.h"

namespace {

using motorcal::bench::Random;

constexpr double kPlatePitch = 10000.0;  // 10 mm in um
constexpr double kNoise = 0.3;           // um per coordinate
constexpr std::uint64_t kNoiseSeed = 0x7363616c696e67ULL;
constexpr std::uint64_t kDirtSeed = 20270104;
constexpr int kDirtySize = 301;
constexpr int kBadMarks = 160;
constexpr int kMissingMarks = 300;

struct Plate {
  int n = 0;
  std::vector<SPosition2D> design, motor;
};

// Design n x n at kPlatePitch; motor: scale, shear, a bow of 3 um at the
// edges, a 0.5 um wave of period 4 pitches, kNoise Gaussian noise.
Plate make_plate(int n) {
  constexpr double kTwoPi = 6.283185307179586;
  Plate p;
  p.n = n;
  const double extent = kPlatePitch * (n - 1);
  Random rng(kNoiseSeed);
  p.design.reserve(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
  p.motor.reserve(p.design.capacity());
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const double x = kPlatePitch * j, y = kPlatePitch * i;
      const double u = x / extent - 0.5, v = y / extent - 0.5;
      p.design.push_back({x, y});
      SPosition2D m{x * (1.0 + 15e-6) + y * 20e-6 + 12.0 * v * v +
                        0.5 * std::sin(kTwoPi * x / (4.0 * kPlatePitch)),
                    y * (1.0 - 8e-6) + 12.0 * u * u};
      m.x += kNoise * gaussian(rng);
      m.y += kNoise * gaussian(rng);
      p.motor.push_back(m);
    }
  return p;
}

// count distinct marks at least two from the edges, chosen by kDirtSeed.
std::vector<std::size_t> pick_marks(int n, int count) {
  Random rng(kDirtSeed);
  std::set<std::size_t> chosen;
  while (static_cast<int>(chosen.size()) < count) {
    const int i = 2 + static_cast<int>(rng.uniform(0.0, n - 4.0));
    const int j = 2 + static_cast<int>(rng.uniform(0.0, n - 4.0));
    chosen.insert(static_cast<std::size_t>(i) * static_cast<std::size_t>(n) +
                  static_cast<std::size_t>(j));
  }
  return {chosen.begin(), chosen.end()};
}

// Both grid files of an n x n plate in a private folder under /tmp, written
// before any timing, removed at exit.
class PlateFiles {
 public:
  explicit PlateFiles(int n) {
    if (!folder_.made()) return;
    const Plate p = make_plate(n);
    nodes_ = p.design.size();
    ok_ = CMotorCalibrator::SavePosition(design(), p.design, n, n) &&
          CMotorCalibrator::SavePosition(motor(), p.motor, n, n);
  }
  bool ok() const { return ok_; }
  double nodes() const { return static_cast<double>(nodes_); }
  std::string design() const { return folder_.file("design.txt"); }
  std::string motor() const { return folder_.file("motor.txt"); }
  std::string out(const char* leaf) const { return folder_.file(leaf); }

 private:
  motorcal::bench::TempFolder folder_{"fit-scaling"};
  std::size_t nodes_ = 0;
  bool ok_ = false;
};

// One plate's files at a time: a 2001 x 2001 plate's are large.
const PlateFiles& files(int n) {
  static std::unique_ptr<PlateFiles> current;
  static int size = 0;
  if (size != n) {
    current.reset();
    current = std::make_unique<PlateFiles>(n);
    size = n;
  }
  return *current;
}

benchmark::Counter per_item(double items) {
  return benchmark::Counter(
      items, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// ---- growth ----------------------------------------------------------------

void BM_Scaling_CalibrateBaseline(benchmark::State& state) {
  const PlateFiles& f = files(static_cast<int>(state.range(0)));
  if (!f.ok()) return state.SkipWithError("cannot write the grid files");
  bool ok = true;
  for (auto _ : state) {
    CMotorCalibrator cal;
    ok &= cal.LoadDesignPosition(f.design()) == 1 && cal.LoadMotorPosition(f.motor()) == 1;
    ok &= cal.CalculateCoefficient() == 0;
    ok &= cal.SaveCalibrateResultF(f.out("forward.txt")) == 1 &&
          cal.SaveCalibrateResultB(f.out("backward.txt")) == 1;
    benchmark::DoNotOptimize(cal.GetForwardResult()->data());
  }
  if (!ok) state.SkipWithError("load, calibration or save failed");
  state.counters["per_node"] = per_item(f.nodes());
}

// As the tool's fit: both grids loaded, FitGrid, the fitted grid saved; the
// heap FitGrid holds at its peak beyond what was live before it.
void BM_Scaling_Fit(benchmark::State& state) {
  const PlateFiles& f = files(static_cast<int>(state.range(0)));
  if (!f.ok()) return state.SkipWithError("cannot write the grid files");
  const SGridFitOptions options;
  bool ok = true;
  long long peak = 0;
  std::size_t flagged = 0;
  for (auto _ : state) {
    std::vector<std::vector<SPosition2D>> runs(1);
    std::vector<SPosition2D> design;
    int rows = 0, columns = 0, motor_rows = 0, motor_columns = 0;
    ok &= CMotorCalibrator::LoadPosition(f.design(), design, rows, columns) == 1 &&
          CMotorCalibrator::LoadPosition(f.motor(), runs[0], motor_rows, motor_columns) == 1;
    SGridFitResult result;
    const long long before = motorcal::bench::heap_start();
    ok &= FitGrid(design, rows, columns, runs, options, result) == 1;
    peak = std::max(peak, motorcal::bench::heap_peak_since(before));
    ok &= CMotorCalibrator::SavePosition(f.out("fitted.txt"), result.fitted, rows, columns) == 1;
    benchmark::DoNotOptimize(result.fitted.data());
    flagged = result.flagged.size();
  }
  if (!ok) state.SkipWithError("load, fit or save failed");
  state.counters["per_node"] = per_item(f.nodes());
  state.counters["heap_peak_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
  state.counters["heap_per_node"] = static_cast<double>(peak) / f.nodes();
  state.counters["flagged"] = static_cast<double>(flagged);
}

// Small plates as often as the minimum time asks, large ones once.
BENCHMARK(BM_Scaling_CalibrateBaseline)
    ->Arg(101)
    ->Arg(201)
    ->Arg(301)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scaling_CalibrateBaseline)
    ->Arg(1001)
    ->Arg(2001)
    ->UseRealTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scaling_Fit)
    ->Arg(101)
    ->Arg(201)
    ->Arg(301)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scaling_Fit)
    ->Arg(1001)
    ->Arg(2001)
    ->UseRealTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- what the plate holds --------------------------------------------------

enum class Dirt { none, bad, missing };

void dirty_fit(benchmark::State& state, Dirt dirt) {
  static const Plate plate = make_plate(kDirtySize);
  std::vector<SPosition2D> motor = plate.motor;
  std::vector<std::size_t> marks;
  if (dirt == Dirt::bad) {
    // 10 sigma along a direction of its own.
    marks = pick_marks(kDirtySize, kBadMarks);
    Random rng(kDirtSeed + 1);
    for (const std::size_t k : marks) {
      const double angle = rng.uniform(0.0, 6.283185307179586);
      motor[k].x += 10.0 * kNoise * std::cos(angle);
      motor[k].y += 10.0 * kNoise * std::sin(angle);
    }
  } else if (dirt == Dirt::missing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const std::size_t k : pick_marks(kDirtySize, kMissingMarks)) motor[k] = {nan, nan};
  }
  const std::vector<std::vector<SPosition2D>> runs{motor};
  const SGridFitOptions options;
  SGridFitResult result;
  bool ok = true;
  for (auto _ : state) {
    ok &= FitGrid(plate.design, kDirtySize, kDirtySize, runs, options, result) == 1;
    benchmark::DoNotOptimize(result.fitted.data());
  }
  if (!ok) return state.SkipWithError(GridFitErrorText(result.error));
  std::set<std::size_t> bad(marks.begin(), marks.end());
  int hits = 0;
  for (const SGridMark& m : result.flagged)
    hits += bad.count(static_cast<std::size_t>(m.row) * kDirtySize +
                      static_cast<std::size_t>(m.column)) != 0;
  state.counters["per_run"] = per_item(1);
  state.counters["flagged"] = static_cast<double>(result.flagged.size());
  state.counters["flagged_bad"] = hits;
  state.counters["missing"] =
      static_cast<double>(std::count(result.missing.begin(), result.missing.end(), 1));
}

void BM_Dirty_CleanBaseline(benchmark::State& state) { dirty_fit(state, Dirt::none); }
void BM_Dirty_BadMarks(benchmark::State& state) { dirty_fit(state, Dirt::bad); }
void BM_Dirty_Missing(benchmark::State& state) { dirty_fit(state, Dirt::missing); }

BENCHMARK(BM_Dirty_CleanBaseline)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dirty_BadMarks)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dirty_Missing)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
