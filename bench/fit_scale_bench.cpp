// Grid fit at extreme pitches and with several runs: a 301 x 301 plate
// (10 mm pitch in um, 0.3 um noise) fitted as it is, the baseline of this
// run, and the same plate at pitches of 1e-300 and 1e300 (design and motor
// scaled alike), and measured in three runs that drift (up to 2 um and
// 5 urad) against one run of it.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "bench_grid.h"
#include "motorcal/grid_fit.h"

namespace {

using motorcal::bench::Random;

constexpr int kSize = 301;
constexpr double kPitch = 10000.0;

struct Plate {
  std::vector<SPosition2D> design, truth;
};

// +15 / -8 ppm, 20 urad out of square and a bow of about 3 um.
const Plate& plate() {
  static const Plate p = [] {
    Plate out;
    const double extent = kPitch * (kSize - 1);
    for (int i = 0; i < kSize; ++i)
      for (int j = 0; j < kSize; ++j) {
        const double x = kPitch * j, y = kPitch * i;
        const double u = x / extent - 0.5, v = y / extent - 0.5;
        out.design.push_back({x, y});
        out.truth.push_back(
            {x * (1.0 + 15e-6) + y * 20e-6 + 12.0 * v * v, y * (1.0 - 8e-6) + 12.0 * u * u});
      }
    return out;
  }();
  return p;
}

// Run r of the plate: placed by (offset, turn) about its centre, then noise.
std::vector<SPosition2D> run(Random& rng, double ox, double oy, double urad) {
  const Plate& p = plate();
  const double c = std::cos(urad * 1e-6), s = std::sin(urad * 1e-6);
  const double centre = kPitch * (kSize - 1) / 2.0;
  std::vector<SPosition2D> out;
  for (const SPosition2D& t : p.truth) {
    const double x = t.x - centre, y = t.y - centre;
    out.push_back({centre + ox + c * x - s * y + 0.3 * gaussian(rng),
                   centre + oy + s * x + c * y + 0.3 * gaussian(rng)});
  }
  return out;
}

void fit(benchmark::State& state, const std::vector<SPosition2D>& design,
         const std::vector<std::vector<SPosition2D>>& runs) {
  SGridFitResult result;
  bool ok = true;
  for (auto _ : state) {
    ok &= FitGrid(design, kSize, kSize, runs, SGridFitOptions{}, result) == 1;
    benchmark::DoNotOptimize(result.fitted.data());
  }
  if (!ok) state.SkipWithError(GridFitErrorText(result.error));
  state.counters["flagged"] = static_cast<double>(result.flagged.size());
}

// Pitch 10000 x 10^range(0): design and motor scaled alike.
void BM_FitAtPitch(benchmark::State& state) {
  const double scale = std::pow(10.0, static_cast<double>(state.range(0)));
  Random rng(7);
  std::vector<SPosition2D> design = plate().design, motor = run(rng, 0.0, 0.0, 0.0);
  for (SPosition2D& p : design) p = {p.x * scale, p.y * scale};
  for (SPosition2D& p : motor) p = {p.x * scale, p.y * scale};
  fit(state, design, {motor});
}

// range(0) runs, drifting.
void BM_FitRuns(benchmark::State& state) {
  Random rng(8);
  std::vector<std::vector<SPosition2D>> runs;
  for (int r = 0; r < state.range(0); ++r)
    runs.push_back(
        run(rng, rng.uniform(-2.0, 2.0), rng.uniform(-2.0, 2.0), rng.uniform(-5.0, 5.0)));
  fit(state, plate().design, runs);
}

BENCHMARK(BM_FitAtPitch)->Arg(0)->Arg(-304)->Arg(296)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FitRuns)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

}  // namespace
