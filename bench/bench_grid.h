// Shared fixtures for the benchmarks: a distorted measured grid and random
// points, all from fixed seeds.
#pragma once

#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "motorcal/motor_calibrator.h"

namespace motorcal::bench {

constexpr double kPitch = 10.0;  // design grid pitch, grid units
constexpr std::uint64_t kGridSeed = 0x6d6f746f7263616cULL;
constexpr std::uint64_t kPointSeed = 20240501;

/// splitmix64: the same sequence with every compiler and standard library.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  /// Uniform in [lo, hi).
  double uniform(double lo, double hi) {
    return lo + (hi - lo) * (static_cast<double>(next() >> 11) * 0x1.0p-53);
  }

 private:
  std::uint64_t state_;
};

/// A standard normal draw from the bench's own generator (Box-Muller), so
/// that every standard library draws the same plate.
inline double gaussian(Random& rng) {
  constexpr double kTwoPi = 6.283185307179586;
  const double u = 1.0 - rng.uniform(0.0, 1.0);  // (0, 1]
  const double v = rng.uniform(0.0, 1.0);
  return std::sqrt(-2.0 * std::log(u)) * std::cos(kTwoPi * v);
}

/// Design grid of n x n points at kPitch from the origin, and motor points
/// displaced by a smooth distortion (scale, shear, a slow wave, up to about
/// 3 units over the grid) plus uniform noise of +-0.25 units.
struct Grid {
  int n = 0;
  std::vector<double> rows, columns;
  std::vector<SPosition2D> design, motor;
};

inline SPosition2D distort(double x, double y, double extent) {
  constexpr double kTwoPi = 6.283185307179586;
  const double u = x / extent, v = y / extent;
  return {x + 0.0004 * x - 0.0002 * y + 1.5 * std::sin(kTwoPi * u) * std::cos(kTwoPi * 0.5 * v),
          y + 0.0003 * x + 0.0005 * y + 1.5 * std::cos(kTwoPi * 0.5 * u) * std::sin(kTwoPi * v)};
}

inline Grid make_grid(int n, std::uint64_t seed = kGridSeed) {
  Grid g;
  g.n = n;
  const double extent = kPitch * (n - 1);
  for (int k = 0; k < n; ++k) {
    g.rows.push_back(kPitch * k);
    g.columns.push_back(kPitch * k);
  }
  Random rng(seed);
  g.design.reserve(static_cast<std::size_t>(n) * n);
  g.motor.reserve(static_cast<std::size_t>(n) * n);
  for (double y : g.rows) {
    for (double x : g.columns) {
      g.design.push_back({x, y});
      SPosition2D m = distort(x, y, extent);
      m.x += rng.uniform(-0.25, 0.25);
      m.y += rng.uniform(-0.25, 0.25);
      g.motor.push_back(m);
    }
  }
  return g;
}

/// A calibrator holding the grid, not yet calibrated.
inline void load_grid(CMotorCalibrator& cal, const Grid& g) {
  cal.SetDesignPosition(g.rows, g.columns);
  cal.SetMotorPosition(g.motor);
}

/// count points uniformly inside [kPitch, extent - kPitch]^2 of an n x n
/// grid: inside the design grid and, the distortion being smaller than a
/// pitch, inside the motor grid too.
inline std::vector<SPosition2D> random_points(int n, std::size_t count,
                                              std::uint64_t seed = kPointSeed) {
  const double lo = kPitch, hi = kPitch * (n - 2);
  Random rng(seed);
  std::vector<SPosition2D> pts(count);
  for (auto& p : pts) {
    p.x = rng.uniform(lo, hi);
    p.y = rng.uniform(lo, hi);
  }
  return pts;
}

/// A private folder under /tmp, /tmp/motorcal-PREFIX-XXXXXX, removed with
/// what it holds when the object goes; made() is false where it could not
/// be made.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix) {
    std::string name = "/tmp/motorcal-" + prefix + "-XXXXXX";
    if (::mkdtemp(name.data()) != nullptr) path_ = name;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  bool made() const { return !path_.empty(); }
  std::string file(const std::string& leaf) const { return path_ + "/" + leaf; }

 private:
  std::string path_;
};

}  // namespace motorcal::bench
