// motorcal calibrate without --fit on a 1001 x 1001 plate at 10 mm pitch,
// in um: the library's path of the tool (load both grids, the check of the
// marks for gross errors, CalculateCoefficient, save both results) and the
// tool itself, run as a process, against the plain calibration of the same
// files (load both, CalculateCoefficient, save both) in the same run, in
// this process and as a program of its own. Also the check alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_grid.h"
#include "motorcal/grid_fit.h"

extern char** environ;

namespace {

using motorcal::bench::Random;

// Seconds per run, as a counter the ratio table reads.
benchmark::Counter per_run() {
  return benchmark::Counter(
      1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

constexpr int kSize = 1001;
constexpr double kPlatePitch = 10000.0;  // 10 mm in um
constexpr std::uint64_t kSeed = 0x63616c6962726174ULL;

// The design; the motor grid under +15 ppm in x, -8 ppm in y, 20 urad out
// of square, a bow of about 3 um and 0.3 um noise; with gross, ten marks
// 25 um off.
struct Plate {
  std::vector<SPosition2D> design, motor;
};

Plate make_plate(bool gross) {
  Plate p;
  const double extent = kPlatePitch * (kSize - 1);
  Random rng(kSeed);
  for (int i = 0; i < kSize; ++i)
    for (int j = 0; j < kSize; ++j) {
      const double x = kPlatePitch * j, y = kPlatePitch * i;
      const double u = x / extent - 0.5, v = y / extent - 0.5;
      p.design.push_back({x, y});
      p.motor.push_back({x * (1.0 + 15e-6) + y * 20e-6 + 12.0 * v * v + 0.3 * gaussian(rng),
                         y * (1.0 - 8e-6) + 12.0 * u * u + 0.3 * gaussian(rng)});
    }
  if (gross)
    for (int k = 0; k < 10; ++k) {
      SPosition2D& m = p.motor[static_cast<std::size_t>(100 + 80 * k) * kSize + 50 + 90 * k];
      m = {m.x + 15.0, m.y - 20.0};
    }
  return p;
}

// A private folder under /tmp with the grid files, written once before any
// timing; removed when the program ends.
class PlateFiles {
 public:
  PlateFiles() {
    if (!folder_.made()) return;
    const Plate clean = make_plate(false), dusty = make_plate(true);
    ok_ = CMotorCalibrator::SavePosition(design(), clean.design, kSize, kSize) &&
          CMotorCalibrator::SavePosition(motor(false), clean.motor, kSize, kSize) &&
          CMotorCalibrator::SavePosition(motor(true), dusty.motor, kSize, kSize);
  }
  bool ok() const { return ok_; }
  std::string design() const { return folder_.file("design.grid"); }
  std::string motor(bool gross) const { return folder_.file(gross ? "gross.grid" : "motor.grid"); }
  std::string forward() const { return folder_.file("forward.cal"); }
  std::string backward() const { return folder_.file("backward.cal"); }

 private:
  motorcal::bench::TempFolder folder_{"calibrate-bench"};
  bool ok_ = false;
};

const PlateFiles& files() {
  static PlateFiles f;
  return f;
}

bool usable(benchmark::State& state) {
  if (files().ok()) return true;
  state.SkipWithError("cannot write the grid files");
  return false;
}

// The plain calibration: both grids loaded, CalculateCoefficient, both
// result files saved.
void BM_Calibrate_Baseline(benchmark::State& state) {
  if (!usable(state)) return;
  const PlateFiles& f = files();
  bool ok = true;
  for (auto _ : state) {
    CMotorCalibrator cal;
    ok &= cal.LoadDesignPosition(f.design()) == 1 && cal.LoadMotorPosition(f.motor(false)) == 1;
    ok &= cal.CalculateCoefficient() == 0;
    ok &= cal.SaveCalibrateResultF(f.forward()) == 1 && cal.SaveCalibrateResultB(f.backward()) == 1;
    benchmark::DoNotOptimize(cal.GetForwardResult()->data());
  }
  if (!ok) state.SkipWithError("load, calibration or save failed");
  state.counters["per_run"] = per_run();
}

// What calibrate does in the library: both grids loaded, CheckGridMarks,
// CalculateCoefficient, both result files saved. range(0) 1: ten gross
// marks.
void BM_Calibrate_Checked(benchmark::State& state) {
  if (!usable(state)) return;
  const PlateFiles& f = files();
  const bool gross = state.range(0) != 0;
  bool ok = true;
  std::size_t flagged = 0;
  for (auto _ : state) {
    CMotorCalibrator cal;
    ok &= cal.LoadDesignPosition(f.design()) == 1 && cal.LoadMotorPosition(f.motor(gross)) == 1;
    SGridFitResult check;
    ok &= CheckGridMarks(*cal.GetDesignPosition(), kSize, kSize, {*cal.GetMotorPosition()}, {},
                         check) == 1;
    flagged = check.flagged.size();
    ok &= cal.CalculateCoefficient() == 0;
    ok &= cal.SaveCalibrateResultF(f.forward()) == 1 && cal.SaveCalibrateResultB(f.backward()) == 1;
    benchmark::DoNotOptimize(cal.GetForwardResult()->data());
  }
  if (!ok) state.SkipWithError("load, check, calibration or save failed");
  state.counters["per_run"] = per_run();
  state.counters["flagged"] = static_cast<double>(flagged);
}

// The check alone, on the grids in memory.
void BM_Calibrate_CheckAlone(benchmark::State& state) {
  const Plate p = make_plate(state.range(0) != 0);
  bool ok = true;
  std::size_t flagged = 0;
  for (auto _ : state) {
    SGridFitResult check;
    ok &= CheckGridMarks(p.design, kSize, kSize, {p.motor}, {}, check) == 1;
    flagged = check.flagged.size();
    benchmark::DoNotOptimize(check.flagged.data());
  }
  if (!ok) state.SkipWithError("check failed");
  state.counters["per_run"] = per_run();
  state.counters["flagged"] = static_cast<double>(flagged);
}

// Runs args as a process, its output to /dev/null, once per iteration.
void run_process(benchmark::State& state, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  bool ok = true;
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int status = 0;
    ok &= posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0 &&
          waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  if (!ok) state.SkipWithError("the process failed");
  state.counters["per_run"] = per_run();
}

// The plain calibration as a program of its own (bench/calibrate_plain.cpp),
// run as the tool is: the baseline with a fresh process's costs.
void BM_Calibrate_PlainProcess(benchmark::State& state) {
  if (!usable(state)) return;
  const PlateFiles& f = files();
  run_process(state, {MOTORCAL_BENCH_PLAIN, f.design(), f.motor(false), f.forward(), f.backward()});
}
BENCHMARK(BM_Calibrate_PlainProcess)->UseRealTime()->Unit(benchmark::kMillisecond);

#if defined(MOTORCAL_BENCH_TOOL)
// The tool, as a user runs it: motorcal calibrate in a process of its own,
// its output to /dev/null; range(0) 1: ten gross marks.
void BM_Calibrate_Tool(benchmark::State& state) {
  if (!usable(state)) return;
  const PlateFiles& f = files();
  run_process(state,
              {MOTORCAL_BENCH_TOOL, "calibrate", "--design", f.design(), "--motor",
               f.motor(state.range(0) != 0), "--forward", f.forward(), "--backward", f.backward()});
}
BENCHMARK(BM_Calibrate_Tool)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif

BENCHMARK(BM_Calibrate_Baseline)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Calibrate_Checked)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Calibrate_CheckAlone)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
