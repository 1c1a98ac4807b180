// A calibrator's first use against its steady state: the first
// CalculateCoefficient (every record and region new) against a
// recomputation of the same grid, the first forward correction (which
// builds the search index) after it, forward against backward batches on
// 10^6 random points, and finding those points' records against correcting
// them, at 300 x 300 and 1000 x 1000.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "bench_grid.h"

namespace {

constexpr std::size_t kPoints = 1000000;

const motorcal::bench::Grid& grid(int n) {
  static std::map<int, motorcal::bench::Grid> cache;
  auto& slot = cache[n];
  if (slot.n == 0) slot = motorcal::bench::make_grid(n);
  return slot;
}

// An irregular grid, which neither the lattice nor the near-lattice index
// takes: the design points given one by one, each moved at random by up to
// 0.3 of a pitch (the backward records are no lattice), the motor points of
// the distorted grid moved as far again (past the near-lattice's bound),
// and one motor point typed as (1e6, 1e6). Cells that fold fail.
struct Irregular {
  motorcal::bench::Grid grid;
  std::vector<SPosition2D> design;
};

const Irregular& irregular(int n) {
  static std::map<int, Irregular> cache;
  Irregular& slot = cache[n];
  if (slot.grid.n != 0) return slot;
  slot.grid = motorcal::bench::make_grid(n);
  motorcal::bench::Random rng(motorcal::bench::kGridSeed ^ 0x697272);
  constexpr double kShake = 0.3 * motorcal::bench::kPitch;
  slot.design = slot.grid.design;
  for (SPosition2D& p : slot.design)
    p = {p.x + rng.uniform(-kShake, kShake), p.y + rng.uniform(-kShake, kShake)};
  for (SPosition2D& p : slot.grid.motor)
    p = {p.x + rng.uniform(-kShake, kShake), p.y + rng.uniform(-kShake, kShake)};
  slot.grid.motor[static_cast<std::size_t>(n / 2) * static_cast<std::size_t>(n) + n / 2] = {1e6,
                                                                                            1e6};
  return slot;
}

// Loads the n x n grid of the benchmark's kind into cal: the jittered grid,
// or with irregular the irregular one.
void load(CMotorCalibrator& cal, int n, bool irregular_grid) {
  if (!irregular_grid) return motorcal::bench::load_grid(cal, grid(n));
  const Irregular& g = irregular(n);
  motorcal::bench::load_grid(cal, g.grid);
  cal.SetDesignPosition(g.design);
}

double seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// The first use in a fresh process, as a program that calibrates once sees
// it: one iteration, the first CalculateCoefficient and the first forward
// correction of the process's first calibrator timed together, against the
// same two done again on the same calibrator (the median of five: each
// recomputation, then the forward correction that rebuilds the search
// index). ratio_calculate puts the first use against the recomputation
// alone. Registered first, so that it runs before any other benchmark has
// touched the heap; scripts/first_use_after_load.sh runs it in fresh
// processes right after a job that filled the page cache.
void BM_FreshProcessFirstUse(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const SPosition2D probe = motorcal::bench::random_points(n, 1)[0];
  double first = 0.0, recompute = 0.0, calculate = 0.0;
  for (auto _ : state) {
    CMotorCalibrator cal;
    load(cal, n, false);
    const auto start = std::chrono::steady_clock::now();
    cal.CalculateCoefficient();
    double x = probe.x, y = probe.y;
    benchmark::DoNotOptimize(cal.FCalibratePosition(x, y));
    first = seconds(start);
    state.SetIterationTime(first);
    state.PauseTiming();
    std::vector<double> again, alone;
    for (int k = 0; k < 5; ++k) {
      const auto from = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(cal.CalculateCoefficient());
      alone.push_back(seconds(from));
      x = probe.x;
      y = probe.y;
      benchmark::DoNotOptimize(cal.FCalibratePosition(x, y));
      again.push_back(seconds(from));
    }
    std::sort(again.begin(), again.end());
    std::sort(alone.begin(), alone.end());
    recompute = again[2];
    calculate = alone[2];
    state.ResumeTiming();
  }
  state.counters["first_s"] = first;
  state.counters["recompute_s"] = recompute;
  state.counters["ratio"] = recompute > 0.0 ? first / recompute : 0.0;
  state.counters["ratio_calculate"] = calculate > 0.0 ? first / calculate : 0.0;
}

// A fresh calibrator per iteration; only its first CalculateCoefficient is
// timed (its destruction is not).
void BM_FirstCalculate(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto cal = std::make_unique<CMotorCalibrator>();
    load(*cal, n, false);
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(cal->CalculateCoefficient());
    state.SetIterationTime(seconds(start));
    state.PauseTiming();
    cal.reset();
    state.ResumeTiming();
  }
}

// The same grid computed again in the same calibrator: the baseline of the
// first uses.
void recompute(benchmark::State& state, bool irregular_grid) {
  CMotorCalibrator cal;
  load(cal, static_cast<int>(state.range(0)), irregular_grid);
  state.counters["failed_cells"] = cal.CalculateCoefficient();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(cal.CalculateCoefficient());
    state.SetIterationTime(seconds(start));
  }
}
void BM_Recompute(benchmark::State& state) { recompute(state, false); }
void BM_IrregularRecompute(benchmark::State& state) { recompute(state, true); }

// A fresh calibrator's first correction in one direction (the index it
// builds included) after an untimed CalculateCoefficient; with first_too
// the CalculateCoefficient is timed with it.
void first_correction(benchmark::State& state, bool forward, bool first_too,
                      bool irregular_grid = false) {
  const int n = static_cast<int>(state.range(0));
  const SPosition2D probe = motorcal::bench::random_points(n, 1)[0];
  for (auto _ : state) {
    auto cal = std::make_unique<CMotorCalibrator>();
    load(*cal, n, irregular_grid);
    auto start = std::chrono::steady_clock::now();
    cal->CalculateCoefficient();
    if (!first_too) start = std::chrono::steady_clock::now();
    double x = probe.x, y = probe.y;
    benchmark::DoNotOptimize(forward ? cal->FCalibratePosition(x, y)
                                     : cal->BCalibratePosition(x, y));
    state.SetIterationTime(seconds(start));
    state.PauseTiming();
    cal.reset();
    state.ResumeTiming();
  }
}
void BM_FirstForward(benchmark::State& state) { first_correction(state, true, false); }
void BM_FirstBackward(benchmark::State& state) { first_correction(state, false, false); }
void BM_FirstCalculateAndForward(benchmark::State& state) { first_correction(state, true, true); }
// On the irregular grid the first correction builds the general (bucket)
// index.
void BM_IrregularFirstForward(benchmark::State& state) {
  first_correction(state, true, false, true);
}
void BM_IrregularFirstBackward(benchmark::State& state) {
  first_correction(state, false, false, true);
}

// Batches of 10^6 distinct random points, the index built beforehand; the
// fresh copy of the points is not timed. With find, the batch names each
// point's record instead of correcting it. On the jittered grid every point
// is corrected; on the irregular one points in a failed cell are not (the
// cost per point is what counts there: the general index's searches).
void batch(benchmark::State& state, bool forward, bool find = false, bool irregular_grid = false) {
  const int n = static_cast<int>(state.range(0));
  static std::map<std::pair<int, bool>, std::unique_ptr<CMotorCalibrator>> cals;
  auto& cal = cals[{n, irregular_grid}];
  if (!cal) {
    cal = std::make_unique<CMotorCalibrator>();
    load(*cal, n, irregular_grid);
    cal->CalculateCoefficient();
  }
  const std::vector<SPosition2D> pts = motorcal::bench::random_points(n, kPoints);
  std::vector<SPosition2D> work = pts;
  std::vector<int> named(pts.size());
  auto run = [&] {
    if (find) return forward ? cal->FFindRecords(work, named) : cal->BFindRecords(work, named);
    return forward ? cal->FCalibratePositions(work) : cal->BCalibratePositions(work);
  };
  int found = run();
  if (!irregular_grid && found != static_cast<int>(kPoints)) {
    state.SkipWithError("a point inside the grid was not corrected");
    return;
  }
  for (auto _ : state) {
    std::memcpy(work.data(), pts.data(), pts.size() * sizeof(SPosition2D));
    benchmark::ClobberMemory();
    const auto start = std::chrono::steady_clock::now();
    found = run();
    benchmark::DoNotOptimize(found);
    benchmark::ClobberMemory();
    state.SetIterationTime(seconds(start));
  }
  if (irregular_grid) state.counters["found"] = found;
  state.counters["per_point"] = benchmark::Counter(
      static_cast<double>(kPoints),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
void BM_ForwardBatch(benchmark::State& state) { batch(state, true); }
void BM_BackwardBatch(benchmark::State& state) { batch(state, false); }
void BM_ForwardFind(benchmark::State& state) { batch(state, true, true); }
void BM_BackwardFind(benchmark::State& state) { batch(state, false, true); }
void BM_IrregularForwardBatch(benchmark::State& state) { batch(state, true, false, true); }
void BM_IrregularBackwardBatch(benchmark::State& state) { batch(state, false, false, true); }

// Every benchmark at 300 x 300 and 1000 x 1000, timed by hand, in ms.
void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(300)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_FreshProcessFirstUse)
    ->Arg(1000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstCalculate)->Apply(sizes);
BENCHMARK(BM_Recompute)->Apply(sizes);
BENCHMARK(BM_FirstForward)->Apply(sizes);
BENCHMARK(BM_FirstBackward)->Apply(sizes);
BENCHMARK(BM_FirstCalculateAndForward)->Apply(sizes);
BENCHMARK(BM_ForwardBatch)->Apply(sizes);
BENCHMARK(BM_BackwardBatch)->Apply(sizes);
BENCHMARK(BM_ForwardFind)->Apply(sizes);
BENCHMARK(BM_BackwardFind)->Apply(sizes);
BENCHMARK(BM_IrregularRecompute)->Apply(sizes);
BENCHMARK(BM_IrregularFirstForward)->Apply(sizes);
BENCHMARK(BM_IrregularFirstBackward)->Apply(sizes);
BENCHMARK(BM_IrregularForwardBatch)->Apply(sizes);
BENCHMARK(BM_IrregularBackwardBatch)->Apply(sizes);

}  // namespace
