#include "demo_stage.h"

#include <random>

namespace motorcal::tool {

namespace {

constexpr double kScaleX = 20e-6;      // +20 ppm
constexpr double kScaleY = -12e-6;     // -12 ppm
constexpr double kSquareness = 15e-6;  // rad: x picks up y * 15e-6
constexpr double kBowY = 3.0;          // um, y deviation at mid-travel in x
constexpr double kBowX = -2.0;         // um, x deviation at mid-travel in y
constexpr double kCentre = 100000.0;   // um, mid-travel of both axes
constexpr double kNoise = 0.1;         // um, standard deviation

// A uniform double in [0, 1) from the top 53 bits: the same on every
// standard library, unlike std::uniform_real_distribution.
double uniform(std::mt19937_64& engine) { return static_cast<double>(engine() >> 11) * 0x1.0p-53; }

// Approximately standard normal: the sum of twelve uniforms less 6 (mean 0,
// variance 1, bounded by +-6). Unlike std::normal_distribution its values
// are fixed by the engine alone.
double normal(std::mt19937_64& engine) {
  double sum = 0.0;
  for (int k = 0; k < 12; ++k) sum += uniform(engine);
  return sum - 6.0;
}

}  // namespace

SPosition2D demo_motor_point(const SPosition2D& design) {
  const double u = (design.x - kCentre) / kCentre;  // -1 .. 1 across x travel
  const double v = (design.y - kCentre) / kCentre;  // -1 .. 1 across y travel
  return {design.x * (1.0 + kScaleX) + kSquareness * design.y + kBowX * (1.0 - v * v),
          design.y * (1.0 + kScaleY) + kBowY * (1.0 - u * u)};
}

std::vector<SPosition2D> demo_measurements(const std::vector<SPosition2D>& design) {
  std::mt19937_64 engine(kDemoSeed);
  std::vector<SPosition2D> motor;
  motor.reserve(design.size());
  for (const SPosition2D& p : design) {
    SPosition2D m = demo_motor_point(p);
    m.x += kNoise * normal(engine);
    m.y += kNoise * normal(engine);
    motor.push_back(m);
  }
  return motor;
}

}  // namespace motorcal::tool
