// Threads: distinct calibrators and calculators share nothing, and the
// correction calls only read their calibrator. Each test compares what
// threads computed at once with what one thread computes alone, bit for bit.
// Built in every build; CI also runs it under ThreadSanitizer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "motorcal/motor_calculator.h"
#include "motorcal/motor_calibrator.h"

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 3;  // parallel runs per test, to vary the interleaving
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using Points = std::vector<SPosition2D>;

// Everything a job computed, as raw bits: equal logs mean equal results to
// the last bit (NaN payloads included).
class Log {
 public:
  void add(double v) { bits_.push_back(std::bit_cast<std::uint64_t>(v)); }
  void add(int v) { bits_.push_back(static_cast<std::uint64_t>(static_cast<std::int64_t>(v))); }
  void add(const SPosition2D& p) {
    add(p.x);
    add(p.y);
  }
  void add(const std::vector<SCalibrateResult>& records) {
    add(static_cast<int>(records.size()));
    for (const SCalibrateResult& r : records) {
      for (const double c : r.coefficient) add(c);
      add(r.startPos);
      add(r.endPos);
      add(static_cast<int>(r.region.size()));
      for (const SPosition2D& p : r.region) add(p);
    }
  }
  const std::vector<std::uint64_t>& bits() const { return bits_; }

 private:
  std::vector<std::uint64_t> bits_;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fixed pseudo-random sequence per job (LCG, seeded by the job number).
class Sequence {
 public:
  explicit Sequence(std::uint64_t seed) : state_(seed * 0x9e3779b97f4a7c15ULL + 1) {}
  double uniform() {  // [0, 1)
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state_ >> 11) * 0x1.0p-53;
  }

 private:
  std::uint64_t state_;
};

// Points to correct over a grid of extent [0, size]^2: inside, on grid lines,
// outside, and non-finite.
Points probe_points(Sequence& seq, double size, int count) {
  Points points = {{0, 0}, {size, size}, {-1, 0}, {size + 1, 0}, {kNaN, 1}, {1, kInf}};
  for (int k = 0; k < count; ++k) points.push_back({seq.uniform() * size, seq.uniform() * size});
  return points;
}

// One job: a calibrator built from a distorted grid, computed, corrected
// point by point and in batches, saved to four files, loaded back into a
// second calibrator and corrected again; and a calculator's record. Nothing
// is shared with other jobs but the folder, in which each job has its own
// file names.
Log run_job(int job, const std::string& folder) {
  Log log;
  Sequence seq(static_cast<std::uint64_t>(job));
  const int n = 12 + job;  // grid points per side, different per job
  const double pitch = 10.0 + job;
  std::vector<double> rows, cols;
  for (int k = 0; k < n; ++k) {
    rows.push_back(pitch * k);
    cols.push_back(pitch * k);
  }
  CMotorCalibrator cal(job);
  cal.SetDesignPosition(rows, cols);
  const Points design = *cal.GetDesignPosition();
  for (std::size_t k = 0; k < design.size(); ++k) {
    const double dx = 0.2 * pitch * (seq.uniform() - 0.5), dy = 0.2 * pitch * (seq.uniform() - 0.5);
    cal.SetMotorPosition(static_cast<int>(k), {design[k].x + dx, design[k].y + dy});
  }
  log.add(cal.CalculateCoefficient());
  log.add(*cal.GetForwardResult());
  log.add(*cal.GetBackwardResult());

  const double size = pitch * (n - 1);
  const Points probes = probe_points(seq, size, 300);
  auto correct_all = [&log, &probes](CMotorCalibrator& c) {
    for (const SPosition2D& p : probes) {
      double x = p.x, y = p.y;
      log.add(c.FCalibratePosition(x, y));
      log.add({x, y});
      x = p.x, y = p.y;
      log.add(c.BCalibratePosition(x, y));
      log.add({x, y});
    }
    Points batch = probes;
    const auto found = std::make_unique<bool[]>(batch.size());
    log.add(c.FCalibratePositions(batch, std::span<bool>(found.get(), batch.size())));
    for (std::size_t k = 0; k < batch.size(); ++k) {
      log.add(batch[k]);
      log.add(static_cast<int>(found[k]));
    }
    batch = probes;
    log.add(c.BCalibratePositions(batch));
    for (const SPosition2D& p : batch) log.add(p);
  };
  correct_all(cal);

  const std::string base = folder + "/job" + std::to_string(job);
  log.add(cal.SaveDesignPosition(base + "_design.txt"));
  log.add(cal.SaveMotorPosition(base + "_motor.txt"));
  log.add(cal.SaveCalibrateResultF(base + "_forward.txt"));
  log.add(cal.SaveCalibrateResultB(base + "_backward.txt"));

  CMotorCalibrator back(100 + job);
  log.add(back.LoadDesignPosition(base + "_design.txt"));
  log.add(back.LoadMotorPosition(base + "_motor.txt"));
  log.add(back.GetRowCount());
  log.add(back.GetColCount());
  for (const SPosition2D& p : *back.GetDesignPosition()) log.add(p);
  for (const SPosition2D& p : *back.GetMotorPosition()) log.add(p);
  log.add(back.LoadCalibrateResultF(base + "_forward.txt"));
  log.add(back.LoadCalibrateResultB(base + "_backward.txt"));
  log.add(*back.GetForwardResult());
  log.add(*back.GetBackwardResult());
  correct_all(back);
  // Recomputed from the loaded grids: the same records again.
  log.add(back.CalculateCoefficient());
  log.add(*back.GetForwardResult());

  CMotorCalculator calc(job);
  calc.SetDesignPosition({0, 1, 2}, {0, 1, 2});
  calc.SetMotorPosition({seq.uniform(), 1 + seq.uniform(), 2.0},
                        {seq.uniform(), seq.uniform(), 2 * seq.uniform()});
  log.add(calc.CalculateResult());
  const SCalculateResult* r = calc.GetCalculateResult();
  for (const double v :
       {r->slope1, r->intercept1, r->slope2, r->intercept2, r->deltaY, r->reserved, r->lineAngle})
    log.add(v);
  return log;
}

class ConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "motorcal-threads-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string folder(const std::string& name) const {
    const std::string path = dir_ + "/" + name;
    std::filesystem::create_directories(path);
    return path;
  }

  std::string dir_;
};

const char* const kFileKinds[] = {"_design.txt", "_motor.txt", "_forward.txt", "_backward.txt"};

TEST_F(ConcurrencyTest, DistinctObjectsOnEightThreadsMatchASequentialRun) {
  const std::string alone = folder("alone");
  std::vector<Log> expected;
  for (int job = 0; job < kThreads; ++job) expected.push_back(run_job(job, alone));

  for (int round = 0; round < kRounds; ++round) {
    const std::string together = folder("together" + std::to_string(round));
    std::vector<Log> got(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int job = 0; job < kThreads; ++job) {
      threads.emplace_back([&, job] {
        start.arrive_and_wait();  // all jobs begin at once
        got[static_cast<std::size_t>(job)] = run_job(job, together);
      });
    }
    for (std::thread& t : threads) t.join();

    for (int job = 0; job < kThreads; ++job) {
      const auto j = static_cast<std::size_t>(job);
      EXPECT_EQ(got[j].bits(), expected[j].bits()) << "round " << round << ", job " << job;
      for (const char* kind : kFileKinds) {
        const std::string name = "/job" + std::to_string(job) + kind;
        EXPECT_EQ(read_file(together + name), read_file(alone + name))
            << "round " << round << ", " << name;
      }
    }
  }
}

// Corrections of every probe with one calibrator: single-point and batch
// calls in both directions.
struct Corrected {
  std::vector<int> ok;
  Points points;
};

std::vector<std::uint64_t> bits_of(const Corrected& c) {
  Log log;
  for (const int k : c.ok) log.add(k);
  for (const SPosition2D& p : c.points) log.add(p);
  return log.bits();
}

Corrected correct_probes(CMotorCalibrator& cal, const Points& probes) {
  Corrected out;
  for (const SPosition2D& p : probes) {
    double x = p.x, y = p.y;
    out.ok.push_back(cal.FCalibratePosition(x, y));
    out.points.push_back({x, y});
    x = p.x, y = p.y;
    out.ok.push_back(cal.BCalibratePosition(x, y));
    out.points.push_back({x, y});
  }
  for (int forward = 0; forward < 2; ++forward) {
    Points batch = probes;
    const auto found = std::make_unique<bool[]>(batch.size());
    const std::span<bool> flags(found.get(), batch.size());
    out.ok.push_back(forward ? cal.FCalibratePositions(batch, flags)
                             : cal.BCalibratePositions(batch, flags));
    for (const bool f : flags) out.ok.push_back(f ? 1 : 0);
    out.points.insert(out.points.end(), batch.begin(), batch.end());
  }
  return out;
}

TEST_F(ConcurrencyTest, ThreadsCorrectingWithOneCalibratorGetTheSingleThreadResults) {
  // 41 x 41 points at 25 units pitch, each displaced by up to 2.5 units.
  const int n = 41;
  const double pitch = 25.0;
  std::vector<double> lines;
  for (int k = 0; k < n; ++k) lines.push_back(pitch * k);
  Sequence seq(2024);
  CMotorCalibrator computed;
  computed.SetDesignPosition(lines, lines);
  const Points design = *computed.GetDesignPosition();
  for (std::size_t k = 0; k < design.size(); ++k)
    computed.SetMotorPosition(static_cast<int>(k), {design[k].x + 5 * (seq.uniform() - 0.5),
                                                    design[k].y + 5 * (seq.uniform() - 0.5)});
  ASSERT_EQ(computed.CalculateCoefficient(), 0);
  // The same calibration through its files: records and indexes built by
  // the loader rather than by the computation.
  const std::string dir = folder("shared");
  ASSERT_EQ(computed.SaveCalibrateResultF(dir + "/f.txt"), 1);
  ASSERT_EQ(computed.SaveCalibrateResultB(dir + "/b.txt"), 1);
  CMotorCalibrator loaded;
  ASSERT_EQ(loaded.LoadCalibrateResultF(dir + "/f.txt"), 1);
  ASSERT_EQ(loaded.LoadCalibrateResultB(dir + "/b.txt"), 1);

  const Points probes = probe_points(seq, pitch * (n - 1), 4000);
  for (CMotorCalibrator* cal : {&computed, &loaded}) {
    const Corrected expected = correct_probes(*cal, probes);
    for (int round = 0; round < kRounds; ++round) {
      std::vector<Corrected> got(kThreads);
      std::latch start(kThreads);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          start.arrive_and_wait();
          got[static_cast<std::size_t>(t)] = correct_probes(*cal, probes);
        });
      }
      for (std::thread& t : threads) t.join();
      for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(bits_of(got[static_cast<std::size_t>(t)]), bits_of(expected))
            << (cal == &computed ? "computed" : "loaded") << ", round " << round << ", thread "
            << t;
    }
  }
}

}  // namespace
