// Self-calibration: SelfCalibrate on three simulated views of a grid plate
// at 10 mm pitch, in um, at three sizes, and the heap it holds at its peak
// per mark (the factor's fill grows a little faster than the marks).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "bench_grid.h"
#include "heap_counter.h"
#include "motorcal/self_calibration.h"

namespace {

using motorcal::bench::Random;

constexpr double kPitch = 10000.0;  // 10 mm in um
constexpr std::uint64_t kSeed = 0x73656c6663616cULL;

struct Views {
  int n = 0;
  std::vector<SPosition2D> design, placed, turned, moved;
};

// An n x n plate whose marks are off by 0.4 um RMS, 5 urad out of square
// and 2 ppm differential scale, read as placed, turned +90 degrees about
// its centre and moved by one pitch along x, each view misplaced by about
// 50 um and 100 urad, through a stage of +30 / -20 ppm scale, 20 urad
// squareness and 2 um bows, with 0.05 um reading noise.
Views make_views(int n) {
  Views v;
  v.n = n;
  Random rng(kSeed + static_cast<std::uint64_t>(n));
  const double extent = kPitch * (n - 1);
  const double c = 0.5 * extent;
  const auto stage = [&](double x, double y) {
    const double u = x / extent - 0.5, w = y / extent - 0.5;
    return SPosition2D{x * (1.0 + 30e-6) + y * 20e-6 + 8.0 * w * w + 3.0 * u * u * u,
                       y * (1.0 - 20e-6) + 8.0 * u * u - 2.0 * u * w};
  };
  std::vector<SPosition2D> marks;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const double x = kPitch * j, y = kPitch * i;
      v.design.push_back({x, y});
      const double u = x - c, w = y - c;
      marks.push_back({x + 0.4 / std::sqrt(2.0) * gaussian(rng) + 5e-6 * w + 2e-6 * u,
                       y + 0.4 / std::sqrt(2.0) * gaussian(rng) - 2e-6 * w});
    }
  for (int view = 0; view < 3; ++view) {
    const double tx = 50.0 * gaussian(rng), ty = 50.0 * gaussian(rng);
    const double theta = 100e-6 * gaussian(rng);
    const double cs = std::cos(theta), sn = std::sin(theta);
    std::vector<SPosition2D>& out = view == 0 ? v.placed : view == 1 ? v.turned : v.moved;
    for (const SPosition2D& m : marks) {
      SPosition2D q = m;
      if (view == 1) q = {c - (m.y - c), c + (m.x - c)};
      if (view == 2) q.x += kPitch;
      const SPosition2D p =
          stage(c + cs * (q.x - c) - sn * (q.y - c) + tx, c + sn * (q.x - c) + cs * (q.y - c) + ty);
      out.push_back({p.x + 0.05 * gaussian(rng), p.y + 0.05 * gaussian(rng)});
    }
  }
  return v;
}

const Views& views(int n) {
  static std::map<int, Views> cache;
  auto& slot = cache[n];
  if (slot.n == 0) slot = make_views(n);
  return slot;
}

// Seconds per iteration, as a counter the ratio table reads.
benchmark::Counter per_item(double items) {
  return benchmark::Counter(
      items, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_SelfCalibrate(benchmark::State& state) {
  const Views& v = views(static_cast<int>(state.range(0)));
  const SSelfCalOptions options;
  SSelfCalResult result;
  bool ok = true;
  for (auto _ : state) {
    result = SSelfCalResult();
    ok &= SelfCalibrate(v.design, v.n, v.n, v.placed, v.turned, v.moved, options, result) == 1;
    benchmark::DoNotOptimize(result.plate.data());
  }
  if (!ok) {
    state.SkipWithError(SelfCalErrorText(result.error));
    return;
  }
  state.counters["per_solve"] = per_item(1);
  state.counters["per_mark"] = per_item(static_cast<double>(v.design.size()));
  state.counters["noise_um"] = result.noiseEstimate;
  state.counters["plate_rms_um"] = result.plateErrorRms;
}

BENCHMARK(BM_SelfCalibrate)
    ->Arg(21)
    ->Arg(51)
    ->Arg(101)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The heap SelfCalibrate holds at its peak beyond what was live before the
// call, result included, per mark of the plate: flat in the size when the
// solve is linear in the marks.
void BM_SelfCalibrate_Heap(benchmark::State& state) {
  const Views& v = views(static_cast<int>(state.range(0)));
  const SSelfCalOptions options;
  bool ok = true;
  long long peak = 0;
  for (auto _ : state) {
    SSelfCalResult result;
    const long long before = motorcal::bench::heap_start();
    ok &= SelfCalibrate(v.design, v.n, v.n, v.placed, v.turned, v.moved, options, result) == 1;
    benchmark::DoNotOptimize(result.plate.data());
    peak = std::max(peak, motorcal::bench::heap_peak_since(before));
  }
  if (!ok) {
    state.SkipWithError("self-calibration failed");
    return;
  }
  const auto marks = static_cast<double>(v.design.size());
  state.counters["bytes_per_mark"] = static_cast<double>(peak) / marks;
  state.counters["heap_peak_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
}

BENCHMARK(BM_SelfCalibrate_Heap)
    ->Arg(51)
    ->Arg(101)
    ->Arg(301)
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
