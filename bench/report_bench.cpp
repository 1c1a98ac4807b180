// The report of a grid fit: the pictures (report --plot) and the page
// (report --html) of a measured plate at 31 x 31 and 401 x 401 marks,
// against the fit they report (FitGrid and the edge steps) in the same run,
// with the sizes written as counters (bytes).
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "bench_grid.h"
#include "fit_plot.h"
#include "fit_report.h"
#include "motorcal/grid_fit.h"
#include "report_html.h"

namespace {

using motorcal::bench::Random;

// A plate of n x n marks at 1 mm (in um): +15 / -8 ppm, 20 urad out of
// square, a bow of 2 um, 0.1 um noise, one 25 um outlier and one missing
// mark.
struct Plate {
  int n = 0;
  std::vector<SPosition2D> design, motor;
};

Plate make_plate(int n) {
  constexpr double kPitch = 1000.0;
  Plate p;
  p.n = n;
  Random rng(20270104);
  const auto noise = [&] { return rng.uniform(-0.17, 0.17); };  // about 0.1 um sigma
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const double x = j * kPitch, y = i * kPitch;
      const double u = x / ((n - 1) * kPitch), v = y / ((n - 1) * kPitch);
      p.design.push_back({x, y});
      p.motor.push_back({3.0 + x * (1 + 15e-6) + y * 20e-6 + 2.0 * u * u * (1 - u) + noise(),
                         -2.0 + y * (1 - 8e-6) + 1.5 * v * (1 - v) + noise()});
    }
  p.motor[static_cast<std::size_t>((n / 2) * n + n / 3)].x += 25.0;
  p.motor[static_cast<std::size_t>(n + 1)] = {std::nan(""), std::nan("")};
  return p;
}

struct Fitted {
  Plate plate;
  SGridFitResult fit;
  motorcal::tool::EdgeSteps steps;
};

Fitted fitted(int n) {
  Fitted f{make_plate(n), {}, {}};
  FitGrid(f.plate.design, n, n, {f.plate.motor}, SGridFitOptions{}, f.fit);
  f.steps = motorcal::tool::fit_edge_steps(f.plate.design, f.fit);
  return f;
}

// Baseline: what every report does first, the fit and its edge steps.
void BM_Fit(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const Plate plate = make_plate(n);
  for (auto _ : state) {
    SGridFitResult fit;
    FitGrid(plate.design, n, n, {plate.motor}, SGridFitOptions{}, fit);
    benchmark::DoNotOptimize(motorcal::tool::fit_edge_steps(plate.design, fit));
  }
}

// report --plot: the SVG of both pictures.
void BM_Plot(benchmark::State& state) {
  const Fitted f = fitted(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const motorcal::tool::FitPlot plot =
        motorcal::tool::fit_plot_svg(f.plate.design, f.fit, "fit", "um", true);
    bytes = plot.svg.size();
    benchmark::DoNotOptimize(plot.svg.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// report --html: the JSON, the pictures and the page around them.
void BM_Page(benchmark::State& state) {
  const Fitted f = fitted(static_cast<int>(state.range(0)));
  const motorcal::tool::ReportNames names{"design.grid", {"motor.grid"}, "um", ""};
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string json = motorcal::tool::fit_report_json(f.fit, f.steps, {}, "um");
    const std::string page = motorcal::tool::fit_report_html(f.plate.design, f.fit, names, json);
    bytes = page.size();
    benchmark::DoNotOptimize(page.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_Fit)->Arg(31)->Arg(401)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Plot)->Arg(31)->Arg(401)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Page)->Arg(31)->Arg(401)->Unit(benchmark::kMillisecond);

}  // namespace
