// Peak memory of a 1000 x 1000 grid taken through the whole cycle:
// calibrate, correct, save, load, correct again. Runs once; reports the
// process's peak resident set, and the bytes per record of the records and
// of the search index.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_grid.h"
#include "calibration/box_index.h"

namespace {

constexpr int kGridSize = 1000;
constexpr std::size_t kPoints = 1000000;
constexpr double kLimitMiB = 1024;

// Peak resident set in MiB, from the kernel's own high-water mark.
double vm_hwm_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return -1;
}

double ru_maxrss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool same_points(const std::vector<SPosition2D>& a, const std::vector<SPosition2D>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]) == 0;
}

void BM_Memory_1000x1000(benchmark::State& state) {
  char name[] = "/tmp/motorcal-memory-bench-XXXXXX";
  if (::mkdtemp(name) == nullptr) {
    state.SkipWithError("cannot create a temporary folder");
    return;
  }
  const std::string dir = name;
  const std::string forward_file = dir + "/forward.txt", backward_file = dir + "/backward.txt";
  std::string error;
  double calibrate_s = 0, correct_s = 0, save_s = 0, load_s = 0, file_mib = 0;
  double index_bytes_per_record = 0, record_bytes = 0, peak = 0, hwm = 0;

  for (auto _ : state) {
    CMotorCalibrator cal;
    {
      const motorcal::bench::Grid grid = motorcal::bench::make_grid(kGridSize);
      motorcal::bench::load_grid(cal, grid);
    }
    auto t = std::chrono::steady_clock::now();
    if (cal.CalculateCoefficient() != 0) error = "cells failed";
    calibrate_s = seconds_since(t);

    const std::vector<SPosition2D> input = motorcal::bench::random_points(kGridSize, kPoints);
    std::vector<SPosition2D> design_pts = input, motor_pts = input;
    t = std::chrono::steady_clock::now();
    const int forward_found = cal.FCalibratePositions(design_pts);
    const int backward_found = cal.BCalibratePositions(motor_pts);
    correct_s = seconds_since(t);
    if (forward_found != static_cast<int>(kPoints) || backward_found != static_cast<int>(kPoints))
      error = "points inside the grid were not corrected";

    t = std::chrono::steady_clock::now();
    if (!cal.SaveCalibrateResultF(forward_file) || !cal.SaveCalibrateResultB(backward_file))
      error = "save failed";
    save_s = seconds_since(t);
    std::error_code ec;
    file_mib = static_cast<double>(std::filesystem::file_size(forward_file, ec) +
                                   std::filesystem::file_size(backward_file, ec)) /
               (1024.0 * 1024.0);

    t = std::chrono::steady_clock::now();
    if (!cal.LoadCalibrateResultF(forward_file) || !cal.LoadCalibrateResultB(backward_file))
      error = "load failed";
    load_s = seconds_since(t);

    // The loaded records correct exactly as the computed ones did.
    std::vector<SPosition2D> again_design = input, again_motor = input;
    cal.FCalibratePositions(again_design);
    cal.BCalibratePositions(again_motor);
    if (!same_points(again_design, design_pts) || !same_points(again_motor, motor_pts))
      error = "loaded records correct differently";

    // Read the peak before the extra index below adds to it.
    peak = ru_maxrss_mib();
    hwm = vm_hwm_mib();
    const auto& forward = *cal.GetForwardResult();
    const motorcal::detail::BoxIndex index(forward);
    index_bytes_per_record =
        static_cast<double>(index.memory_bytes()) / static_cast<double>(forward.size());
    record_bytes = static_cast<double>(sizeof(SCalibrateResult) +
                                       forward[0].region.capacity() * sizeof(SPosition2D));
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  state.counters["peak_rss_MiB"] = peak;
  state.counters["vm_hwm_MiB"] = hwm;
  // Per record and direction: the record with its region, and the search
  // index (buckets plus the packed copy of the region, one cache line).
  state.counters["record_B"] = record_bytes;
  state.counters["index_B_per_record"] = index_bytes_per_record;
  state.counters["packed_region_B"] = static_cast<double>(sizeof(motorcal::detail::Quad));
  state.counters["calibrate_s"] = calibrate_s;
  state.counters["correct_2M_s"] = correct_s;
  state.counters["save_s"] = save_s;
  state.counters["load_s"] = load_s;
  state.counters["files_MiB"] = file_mib;
  if (error.empty() && !(peak < kLimitMiB))
    error = "peak RSS " + std::to_string(peak) + " MiB is over 1 GiB";
  if (!error.empty()) state.SkipWithError(error.c_str());
}
BENCHMARK(BM_Memory_1000x1000)
    ->Iterations(1)
    ->Repetitions(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
