// The C++ side of the Python benchmark: times the batch correction on the
// benchmarks' distorted grid and hands the grid, the points and its results
// to python_bench.py, which times the binding on the very same data.
//
// Usage: batch_timing OUT_DIR [GRID_N [POINTS [REPEATS]]]
// Writes to OUT_DIR, as raw native float64 (x, y) pairs: motor.f64 (the
// motor grid; the design grid is GRID_N x GRID_N at the benchmarks' pitch),
// points.f64, forward.f64 and backward.f64 (the points corrected each way).
// Prints "pitch P", "forward_ns_per_point T" and "backward_ns_per_point T",
// each the best of REPEATS calls.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bench_grid.h"
#include "motorcal/motor_calibrator.h"

namespace {

bool write_points(const std::string& path, const std::vector<SPosition2D>& points) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(points.data()),
            static_cast<std::streamsize>(points.size() * sizeof(SPosition2D)));
  return static_cast<bool>(out);
}

// Best time per point of `repeats` batch calls, each on a fresh copy of the
// points (copied outside the timed region); `out` gets the corrected points.
double time_batch(CMotorCalibrator& cal, bool forward, const std::vector<SPosition2D>& points,
                  int repeats, std::vector<SPosition2D>& out) {
  std::unique_ptr<bool[]> found(new bool[points.size()]);
  double best = std::numeric_limits<double>::infinity();
  for (int r = 0; r < repeats; ++r) {
    out = points;
    const auto start = std::chrono::steady_clock::now();
    if (forward)
      cal.FCalibratePositions(out, {found.get(), points.size()});
    else
      cal.BCalibratePositions(out, {found.get(), points.size()});
    const auto stop = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(stop - start).count());
  }
  return best / static_cast<double>(points.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 5) {
    std::fprintf(stderr, "usage: batch_timing OUT_DIR [GRID_N [POINTS [REPEATS]]]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int n = argc > 2 ? std::atoi(argv[2]) : 300;
  const long count = argc > 3 ? std::atol(argv[3]) : 1000000;
  const int repeats = argc > 4 ? std::atoi(argv[4]) : 5;
  if (n < 4 || count < 1 || repeats < 1) {
    std::fprintf(stderr, "batch_timing: GRID_N >= 4, POINTS >= 1, REPEATS >= 1\n");
    return 2;
  }

  const motorcal::bench::Grid grid = motorcal::bench::make_grid(n);
  CMotorCalibrator cal;
  motorcal::bench::load_grid(cal, grid);
  if (cal.CalculateCoefficient() != 0) {
    std::fprintf(stderr, "batch_timing: cells failed\n");
    return 1;
  }
  const std::vector<SPosition2D> points =
      motorcal::bench::random_points(n, static_cast<std::size_t>(count));

  std::vector<SPosition2D> forward, backward;
  const double forward_ns = time_batch(cal, true, points, repeats, forward);
  const double backward_ns = time_batch(cal, false, points, repeats, backward);
  if (!write_points(dir + "/motor.f64", grid.motor) || !write_points(dir + "/points.f64", points) ||
      !write_points(dir + "/forward.f64", forward) ||
      !write_points(dir + "/backward.f64", backward)) {
    std::fprintf(stderr, "batch_timing: cannot write to %s\n", dir.c_str());
    return 1;
  }
  std::printf("pitch %.17g\nforward_ns_per_point %.3f\nbackward_ns_per_point %.3f\n",
              motorcal::bench::kPitch, forward_ns, backward_ns);
  return 0;
}
