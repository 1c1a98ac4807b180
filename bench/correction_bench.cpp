// Point correction: the indexed search against a linear scan over the
// records and against the same index choosing by boxes alone, grids with an
// outlier against the same grids without it, and batch against single-point
// calls.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "bench_grid.h"
#include "calibration/box_index.h"

namespace {

constexpr std::size_t kWarmPoints = 1000;     // fixed set, corrected over and over
constexpr std::size_t kColdPoints = 1000000;  // distinct points, each once per pass
constexpr int kColdGrid = 1000;

// One calibrated calibrator per grid size, built on first use.
CMotorCalibrator& calibrated(int n) {
  static std::map<int, std::unique_ptr<CMotorCalibrator>> cache;
  auto& slot = cache[n];
  if (!slot) {
    slot = std::make_unique<CMotorCalibrator>();
    motorcal::bench::load_grid(*slot, motorcal::bench::make_grid(n));
    slot->CalculateCoefficient();
  }
  return *slot;
}

const std::vector<SPosition2D>& points(int n, std::size_t count) {
  static std::map<std::pair<int, std::size_t>, std::vector<SPosition2D>> cache;
  auto& slot = cache[{n, count}];
  if (slot.empty()) slot = motorcal::bench::random_points(n, count);
  return slot;
}

benchmark::Counter per_item(std::size_t items) {
  return benchmark::Counter(
      static_cast<double>(items),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The plain search: one pass over the records by the rule (the library's
// search without an index), then the chosen record's matrix.
int scan_correct(const std::vector<SCalibrateResult>& records, double& x, double& y) {
  const std::ptrdiff_t k = motorcal::detail::find_record(nullptr, records, x, y);
  if (k < 0) return 0;
  motorcal::detail::apply_transform(records[static_cast<std::size_t>(k)], x, y);
  return 1;
}

enum class Direction { forward, backward };

int correct(CMotorCalibrator& cal, Direction d, double& x, double& y) {
  return d == Direction::forward ? cal.FCalibratePosition(x, y) : cal.BCalibratePosition(x, y);
}

const std::vector<SCalibrateResult>& records(CMotorCalibrator& cal, Direction d) {
  return d == Direction::forward ? *cal.GetForwardResult() : *cal.GetBackwardResult();
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Runs correct_one over the first count points per iteration; every point
// must be found.
template <typename Correct>
void run_points(benchmark::State& state, const std::vector<SPosition2D>& pts, std::size_t count,
                Correct correct_one) {
  std::size_t found = 0;
  for (auto _ : state) {
    found = 0;
    for (std::size_t k = 0; k < count; ++k) {
      double x = pts[k].x, y = pts[k].y;
      found += static_cast<std::size_t>(correct_one(x, y));
      benchmark::DoNotOptimize(x);
      benchmark::DoNotOptimize(y);
    }
  }
  if (found != count) state.SkipWithError("a point inside the grid was not corrected");
  state.counters["per_point"] = per_item(count);
}

// Indexed single-point correction of the fixed set; checks first (outside
// the timing) that it matches the scan bit for bit on these points.
void indexed(benchmark::State& state, Direction d) {
  const int n = static_cast<int>(state.range(0));
  CMotorCalibrator& cal = calibrated(n);
  const auto& pts = points(n, kWarmPoints);
  const std::size_t checked = n >= 1000 ? 100 : pts.size();
  for (std::size_t k = 0; k < checked; ++k) {
    double x = pts[k].x, y = pts[k].y, sx = x, sy = y;
    const int a = correct(cal, d, x, y), b = scan_correct(records(cal, d), sx, sy);
    if (a != b || !same_bits(x, sx) || !same_bits(y, sy)) {
      state.SkipWithError("indexed correction differs from the scan");
      return;
    }
  }
  run_points(state, pts, pts.size(), [&](double& x, double& y) { return correct(cal, d, x, y); });
}

// The scan over the first range(1) points of the same set.
void scanned(benchmark::State& state, Direction d) {
  const int n = static_cast<int>(state.range(0));
  CMotorCalibrator& cal = calibrated(n);
  const auto& recs = records(cal, d);
  run_points(state, points(n, kWarmPoints), static_cast<std::size_t>(state.range(1)),
             [&](double& x, double& y) { return scan_correct(recs, x, y); });
}

// The same index choosing by boxes alone (the lowest-numbered box that holds
// the point, regions aside): what the search cost before regions decided.
// Both sides call the index directly, outside the calibrator: the
// calibrator's own call adds a few nanoseconds to either.
void on_index(benchmark::State& state, Direction d, bool by_box) {
  const int n = static_cast<int>(state.range(0));
  CMotorCalibrator& cal = calibrated(n);
  const auto& recs = records(cal, d);
  const motorcal::detail::BoxIndex index(recs);
  run_points(state, points(n, kWarmPoints), kWarmPoints, [&](double& x, double& y) {
    const std::ptrdiff_t k = by_box ? index.find_box(recs, x, y) : index.find(recs, x, y);
    if (k < 0) return 0;
    motorcal::detail::apply_transform(recs[static_cast<std::size_t>(k)], x, y);
    return 1;
  });
}
void box_rule(benchmark::State& state, Direction d) { on_index(state, d, true); }
void BM_FCalibratePosition_OnIndex(benchmark::State& state) {
  on_index(state, Direction::forward, false);
}
void BM_BCalibratePosition_OnIndex(benchmark::State& state) {
  on_index(state, Direction::backward, false);
}

void BM_FCalibratePosition(benchmark::State& state) { indexed(state, Direction::forward); }
void BM_FCalibratePosition_BoxRuleBaseline(benchmark::State& state) {
  box_rule(state, Direction::forward);
}
void BM_BCalibratePosition_BoxRuleBaseline(benchmark::State& state) {
  box_rule(state, Direction::backward);
}
void BM_BCalibratePosition(benchmark::State& state) { indexed(state, Direction::backward); }
void BM_FCalibratePosition_ScanBaseline(benchmark::State& state) {
  scanned(state, Direction::forward);
}
void BM_BCalibratePosition_ScanBaseline(benchmark::State& state) {
  scanned(state, Direction::backward);
}

BENCHMARK(BM_FCalibratePosition)->Arg(100)->Arg(300)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FCalibratePosition_OnIndex)->Arg(300)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BCalibratePosition_OnIndex)->Arg(300)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FCalibratePosition_BoxRuleBaseline)
    ->Arg(100)
    ->Arg(300)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BCalibratePosition_BoxRuleBaseline)
    ->Arg(100)
    ->Arg(300)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FCalibratePosition_ScanBaseline)
    ->Args({100, 1000})
    ->Args({300, 1000})
    ->Unit(benchmark::kMillisecond);
// About 5 ms per point at this size: a hundred points, one pass.
BENCHMARK(BM_FCalibratePosition_ScanBaseline)
    ->Args({1000, 100})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BCalibratePosition)->Arg(100)->Arg(300)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BCalibratePosition_ScanBaseline)
    ->Args({100, 1000})
    ->Args({300, 1000})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BCalibratePosition_ScanBaseline)
    ->Args({1000, 100})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A million distinct points at 1000 x 1000: the records (about 128 MB per
// direction) no longer fit in any cache.
void BM_FCalibratePosition_Cold(benchmark::State& state) {
  CMotorCalibrator& cal = calibrated(kColdGrid);
  const auto& pts = points(kColdGrid, kColdPoints);
  run_points(state, pts, pts.size(),
             [&](double& x, double& y) { return cal.FCalibratePosition(x, y); });
}
void BM_BCalibratePosition_Cold(benchmark::State& state) {
  CMotorCalibrator& cal = calibrated(kColdGrid);
  const auto& pts = points(kColdGrid, kColdPoints);
  run_points(state, pts, pts.size(),
             [&](double& x, double& y) { return cal.BCalibratePosition(x, y); });
}
BENCHMARK(BM_FCalibratePosition_Cold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BCalibratePosition_Cold)->Unit(benchmark::kMillisecond);

// A 300 x 300 grid with one outlier against the same grid without it:
// range(0) 0 = the grid shifted to (1e6, 1e6), 1 = the same with one failed
// cell, 2 = the grid at the origin, 3 = the same with one motor point typed
// as (1e6, 1e6). Points inside the grid that lie in no sound cell are not
// found; the cost per point is what counts.
void BM_FCalibratePosition_Outlier(benchmark::State& state) {
  constexpr int kSize = 300;
  const int kind = static_cast<int>(state.range(0));
  const double shift = kind < 2 ? 1e6 : 0;
  motorcal::bench::Grid g = motorcal::bench::make_grid(kSize);
  for (double& v : g.rows) v += shift;
  for (double& v : g.columns) v += shift;
  for (SPosition2D& p : g.motor) p = {p.x + shift, p.y + shift};
  const std::size_t middle = static_cast<std::size_t>(kSize / 2) * kSize + kSize / 2;
  if (kind == 1) g.motor[middle].x = std::numeric_limits<double>::quiet_NaN();
  if (kind == 3) g.motor[middle] = {1e6, 1e6};
  CMotorCalibrator cal;
  motorcal::bench::load_grid(cal, g);
  const int failed = cal.CalculateCoefficient();
  std::vector<SPosition2D> pts = motorcal::bench::random_points(kSize, kWarmPoints);
  for (SPosition2D& p : pts) p = {p.x + shift, p.y + shift};
  // The first correction builds the index: outside the timing, which is of
  // the correction alone.
  double warm_x = pts[0].x, warm_y = pts[0].y;
  cal.FCalibratePosition(warm_x, warm_y);
  std::size_t found = 0;
  for (auto _ : state) {
    found = 0;
    for (const SPosition2D& p : pts) {
      double x = p.x, y = p.y;
      found += static_cast<std::size_t>(cal.FCalibratePosition(x, y));
      benchmark::DoNotOptimize(x);
      benchmark::DoNotOptimize(y);
    }
  }
  state.counters["per_point"] = per_item(pts.size());
  state.counters["failed_cells"] = failed;
  state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_FCalibratePosition_Outlier)
    ->ArgName("kind")
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMicrosecond);

// A 300 x 300 grid and 200 000 random points inside it, all scaled by
// kPitchScales[range(0)] / kPitch (range(0) 0 is the ordinary pitch 1), so
// that the turns of the cells underflow or overflow plain doubles;
// range(1) 0 forward, 1 backward. The first correction builds the index,
// outside the timing.
constexpr double kPitchScales[] = {1, 1e-300, 1e-160, 1e-310, 1e154, 1e300, 1e160};

// Single calls (batch false) or one batch call over the points; the batch
// leaves every point exactly as the single calls do.
void pitch_case(benchmark::State& state, bool batch) {
  constexpr int kSize = 300;
  constexpr std::size_t kPoints = 200000;
  const double f = kPitchScales[state.range(0)] / motorcal::bench::kPitch;
  const Direction d = state.range(1) == 0 ? Direction::forward : Direction::backward;
  motorcal::bench::Grid g = motorcal::bench::make_grid(kSize);
  for (double& v : g.rows) v *= f;
  for (double& v : g.columns) v *= f;
  for (SPosition2D& p : g.motor) p = {p.x * f, p.y * f};
  CMotorCalibrator cal;
  motorcal::bench::load_grid(cal, g);
  const int failed = cal.CalculateCoefficient();
  std::vector<SPosition2D> pts = motorcal::bench::random_points(kSize, kPoints);
  for (SPosition2D& p : pts) p = {p.x * f, p.y * f};
  const auto many = [&](std::span<SPosition2D> p) {
    return d == Direction::forward ? cal.FCalibratePositions(p) : cal.BCalibratePositions(p);
  };
  // Every point must be corrected as the plain pass corrects it.
  std::vector<SPosition2D> work = pts;
  if (batch) many(work);
  for (std::size_t k = 0; k < pts.size(); k += batch ? 1 : 997) {
    double x = pts[k].x, y = pts[k].y, sx = x, sy = y;
    const int a = correct(cal, d, x, y);
    if (k % 997 == 0) {
      const int b = scan_correct(records(cal, d), sx, sy);
      if (a != b || !same_bits(x, sx) || !same_bits(y, sy)) {
        state.SkipWithError("indexed correction differs from the scan");
        return;
      }
    }
    if (batch && (!same_bits(work[k].x, x) || !same_bits(work[k].y, y))) {
      state.SkipWithError("batch correction differs from the single call");
      return;
    }
  }
  std::size_t found = 0;
  for (auto _ : state) {
    found = 0;
    if (batch) {
      state.PauseTiming();
      std::copy(pts.begin(), pts.end(), work.begin());
      state.ResumeTiming();
      found = static_cast<std::size_t>(many(work));
      benchmark::DoNotOptimize(work.data());
      continue;
    }
    for (const SPosition2D& p : pts) {
      double x = p.x, y = p.y;
      found += static_cast<std::size_t>(correct(cal, d, x, y));
      benchmark::DoNotOptimize(x);
      benchmark::DoNotOptimize(y);
    }
  }
  state.counters["per_point"] = per_item(pts.size());
  state.counters["failed_cells"] = failed;
  state.counters["found"] = static_cast<double>(found);
}

void BM_CalibratePosition_Pitch(benchmark::State& state) { pitch_case(state, false); }
BENCHMARK(BM_CalibratePosition_Pitch)
    ->ArgNames({"pitch", "dir"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// The same points in one batch call (300 x 300 cells: past 2^13 records,
// so the batch works points ahead).
void BM_CalibratePositions_Pitch(benchmark::State& state) { pitch_case(state, true); }
BENCHMARK(BM_CalibratePositions_Pitch)
    ->ArgNames({"pitch", "dir"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// Batch against single-point calls over the same points: both copy the input
// into a work buffer and correct it in place.
void batch_or_loop(benchmark::State& state, Direction d, bool batch) {
  const int n = static_cast<int>(state.range(0));
  CMotorCalibrator& cal = calibrated(n);
  const auto& pts = points(n, static_cast<std::size_t>(state.range(1)));
  std::vector<SPosition2D> work(pts.size());
  std::unique_ptr<bool[]> found(new bool[pts.size()]);
  const std::span<bool> flags(found.get(), pts.size());
  auto many = [&](std::span<SPosition2D> p, std::span<bool> f) {
    return d == Direction::forward ? cal.FCalibratePositions(p, f) : cal.BCalibratePositions(p, f);
  };

  // Outside the timing: the batch leaves every point and flag exactly as the
  // single-point call does.
  std::vector<SPosition2D> single = pts;
  std::vector<int> single_ok(pts.size());
  for (std::size_t k = 0; k < pts.size(); ++k)
    single_ok[k] = correct(cal, d, single[k].x, single[k].y);
  work = pts;
  const int corrected = many(work, flags);
  int expected = 0;
  for (std::size_t k = 0; k < pts.size(); ++k) {
    expected += single_ok[k];
    if (flags[k] != (single_ok[k] != 0) || !same_bits(work[k].x, single[k].x) ||
        !same_bits(work[k].y, single[k].y)) {
      state.SkipWithError("batch result differs from the single-point call");
      return;
    }
  }
  if (corrected != expected) {
    state.SkipWithError("batch count differs from the single-point calls");
    return;
  }

  for (auto _ : state) {
    std::memcpy(work.data(), pts.data(), pts.size() * sizeof(SPosition2D));
    if (batch) {
      benchmark::DoNotOptimize(many(work, flags));
    } else {
      for (std::size_t k = 0; k < work.size(); ++k)
        flags[k] = correct(cal, d, work[k].x, work[k].y) != 0;
    }
    benchmark::ClobberMemory();
  }
  state.counters["per_point"] = per_item(pts.size());
}

void BM_FCalibratePositions_Batch(benchmark::State& state) {
  batch_or_loop(state, Direction::forward, true);
}
void BM_FCalibratePosition_Loop(benchmark::State& state) {
  batch_or_loop(state, Direction::forward, false);
}
void BM_BCalibratePositions_Batch(benchmark::State& state) {
  batch_or_loop(state, Direction::backward, true);
}
void BM_BCalibratePosition_Loop(benchmark::State& state) {
  batch_or_loop(state, Direction::backward, false);
}
// Warm (1000 points, repeated) and cold (10^6 distinct points) at the large
// size: the cold batch is to cost about what the warm one does.
void batch_args(benchmark::internal::Benchmark* b) {
  b->Args({300, static_cast<long>(kWarmPoints)})
      ->Args({kColdGrid, static_cast<long>(kWarmPoints)})
      ->Args({kColdGrid, static_cast<long>(kColdPoints)})
      ->Unit(benchmark::kMicrosecond);
}
// 10^6 distinct points inside a window of 30 x 30 cells at the middle of
// the large grid: nothing repeats, yet the records and buckets they read
// stay in the caches. Against the warm batch, it shows what repetition
// alone is worth (the processor learns the branches of 1000 points).
const std::vector<SPosition2D>& local_points() {
  static const std::vector<SPosition2D> pts = [] {
    std::vector<SPosition2D> p = points(kColdGrid, kColdPoints);
    const double from = motorcal::bench::kPitch * kColdGrid * 0.4, span = 0.03;
    for (SPosition2D& q : p) q = {from + q.x * span, from + q.y * span};
    return p;
  }();
  return pts;
}

// Times passes over pts through pass(pts, work), work holding a fresh copy
// of pts each time: seconds per point. Only the passes are timed: the copy
// is the benchmark's, not the batch's (for 10^6 points it streams 32 MB,
// about 2 ns a point, against 16 kB from the first-level cache for the
// warm set, and so would count against the cold batch alone).
template <typename Pass>
double timed(std::vector<SPosition2D>& work, const std::vector<SPosition2D>& pts,
             std::size_t passes, Pass pass) {
  std::chrono::steady_clock::duration t{};
  for (std::size_t k = 0; k < passes; ++k) {
    std::memcpy(work.data(), pts.data(), pts.size() * sizeof(SPosition2D));
    benchmark::ClobberMemory();
    const auto start = std::chrono::steady_clock::now();
    pass(pts, std::span<SPosition2D>(work.data(), pts.size()));
    benchmark::ClobberMemory();
    t += std::chrono::steady_clock::now() - start;
  }
  return std::chrono::duration<double>(t).count() / static_cast<double>(pts.size() * passes);
}

// Cold, warm and local runs timed back to back in each iteration, so that a
// slow spell of a shared machine falls on all of them: the ratios are the
// figures, the time is the cold run's.
template <typename Pass>
void cold_warm_local(benchmark::State& state, const std::vector<SPosition2D>& cold,
                     const std::vector<SPosition2D>& warm, const std::vector<SPosition2D>& local,
                     Pass pass) {
  std::vector<SPosition2D> work(cold.size());
  double cold_s = 0, warm_s = 0, local_s = 0;
  for (auto _ : state) {
    const double c = timed(work, cold, 1, pass);
    const double w = timed(work, warm, kColdPoints / kWarmPoints, pass);
    const double l = timed(work, local, 1, pass);
    state.SetIterationTime(c * static_cast<double>(cold.size()));
    cold_s += c;
    warm_s += w;
    local_s += l;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["cold_ns"] = 1e9 * cold_s / runs;
  state.counters["warm_ns"] = 1e9 * warm_s / runs;
  state.counters["local_ns"] = 1e9 * local_s / runs;
  state.counters["cold_over_warm"] = cold_s / warm_s;
  state.counters["cold_over_local"] = cold_s / local_s;
  state.counters["cold_minus_warm_ns"] = 1e9 * (cold_s - warm_s) / runs;
}

// Batches at the large size: 10^6 distinct random points (cold), 1000
// points repeated (warm), 10^6 distinct points in a small window (local).
void cold_over_warm(benchmark::State& state, Direction d) {
  CMotorCalibrator& cal = calibrated(kColdGrid);
  auto batch = [&](const std::vector<SPosition2D>&, std::span<SPosition2D> p) {
    benchmark::DoNotOptimize(d == Direction::forward ? cal.FCalibratePositions(p)
                                                     : cal.BCalibratePositions(p));
  };
  std::vector<SPosition2D> first = points(kColdGrid, kWarmPoints);
  batch(first, first);  // the index is built by the first correction
  cold_warm_local(state, points(kColdGrid, kColdPoints), points(kColdGrid, kWarmPoints),
                  local_points(), batch);
}
void BM_FCalibratePositions_ColdOverWarm(benchmark::State& state) {
  cold_over_warm(state, Direction::forward);
}
void BM_BCalibratePositions_ColdOverWarm(benchmark::State& state) {
  cold_over_warm(state, Direction::backward);
}
// Each point's record by the index (0 where none holds it), found outside
// the timing of the loops that only read the records.
std::vector<std::size_t> record_ids(const motorcal::detail::BoxIndex& index,
                                    const std::vector<SCalibrateResult>& recs,
                                    const std::vector<SPosition2D>& pts) {
  std::vector<std::size_t> ids(pts.size());
  for (std::size_t k = 0; k < pts.size(); ++k) {
    const std::ptrdiff_t id = index.find(recs, pts[k].x, pts[k].y);
    ids[k] = id < 0 ? 0 : static_cast<std::size_t>(id);
  }
  return ids;
}

// The memory floor of a cold batch: each point's record (found outside the
// timing) read once, the points rewritten as the batch does (their fresh
// copy, as for the batches, not timed), its misses overlapped 32 points
// ahead -- one random cache line a point, no search, no arithmetic beyond
// one product.
void record_floor(benchmark::State& state, Direction d) {
  CMotorCalibrator& cal = calibrated(kColdGrid);
  const auto& recs = records(cal, d);
  const auto& pts = points(kColdGrid, kColdPoints);
  const std::vector<std::size_t> ids = record_ids(motorcal::detail::BoxIndex(recs), recs, pts);
  std::vector<SPosition2D> work(pts.size());
  constexpr std::size_t kAhead = 32;
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(work.data(), pts.data(), pts.size() * sizeof(SPosition2D));
    benchmark::ClobberMemory();
    state.ResumeTiming();
    for (std::size_t i = 0; i < work.size(); ++i) {
      if (i + kAhead < work.size()) motorcal::detail::prefetch(recs[ids[i + kAhead]].coefficient);
      const double* c = recs[ids[i]].coefficient;
      work[i].x *= c[0];
      work[i].y *= c[4];
    }
    benchmark::ClobberMemory();
  }
  state.counters["per_point"] = per_item(pts.size());
}
void BM_FCalibratePositions_RecordFloor(benchmark::State& state) {
  record_floor(state, Direction::forward);
}
void BM_BCalibratePositions_RecordFloor(benchmark::State& state) {
  record_floor(state, Direction::backward);
}
// What one random record line a point costs this machine beside the
// arithmetic: each point's record found outside the timing, then only read
// and applied as the batch applies it, its line fetched 32 points ahead --
// all that a perfect search would leave. Cold, warm and local as for the
// batches; its cold_minus_warm_ns is the price of the line itself.
void record_line(benchmark::State& state, Direction d) {
  CMotorCalibrator& cal = calibrated(kColdGrid);
  const auto& recs = records(cal, d);
  const motorcal::detail::BoxIndex index(recs);
  bool unit_w = true;
  for (const SCalibrateResult& r : recs) unit_w = unit_w && r.coefficient[8] == 1.0;
  const auto& cold = points(kColdGrid, kColdPoints);
  const auto& warm = points(kColdGrid, kWarmPoints);
  // Each set's record numbers, by point.
  std::map<const SPosition2D*, std::vector<std::size_t>> ids;
  for (const std::vector<SPosition2D>* set : {&cold, &warm, &local_points()})
    ids[set->data()] = record_ids(index, recs, *set);
  auto pass = [&](const std::vector<SPosition2D>& from, std::span<SPosition2D> p) {
    const std::vector<std::size_t>& id = ids[from.data()];
    constexpr std::size_t kAhead = 32;
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (i + kAhead < p.size()) motorcal::detail::prefetch_record(recs[id[i + kAhead]], unit_w);
      motorcal::detail::apply_transform(recs[id[i]], p[i].x, p[i].y, unit_w);
    }
  };
  cold_warm_local(state, cold, warm, local_points(), pass);
}
void BM_FRecordLine_ColdOverWarm(benchmark::State& state) {
  record_line(state, Direction::forward);
}
void BM_BRecordLine_ColdOverWarm(benchmark::State& state) {
  record_line(state, Direction::backward);
}
BENCHMARK(BM_FCalibratePositions_ColdOverWarm)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BCalibratePositions_ColdOverWarm)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FRecordLine_ColdOverWarm)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BRecordLine_ColdOverWarm)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FCalibratePositions_RecordFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BCalibratePositions_RecordFloor)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_FCalibratePositions_Batch)->Apply(batch_args);
BENCHMARK(BM_FCalibratePosition_Loop)->Apply(batch_args);
BENCHMARK(BM_BCalibratePositions_Batch)->Apply(batch_args);
BENCHMARK(BM_BCalibratePosition_Loop)->Apply(batch_args);

}  // namespace
