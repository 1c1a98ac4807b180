// The simulated stage of `motorcal demo`.
#pragma once

#include <motorcal/motorcal.h>

#include <cstdint>
#include <vector>

namespace motorcal::tool {

/// A 21 x 21 grid at 10 mm pitch, in micrometres: design point (row i,
/// column j) is (10000 j, 10000 i).
inline constexpr int kDemoRows = 21;
inline constexpr int kDemoCols = 21;
inline constexpr double kDemoPitch = 10000.0;  // um
inline constexpr std::uint64_t kDemoSeed = 20240611;

/// Where the stage's motors find design point p, in micrometres, without
/// measurement noise: a scale error of +20 ppm in x and -12 ppm in y, a
/// non-orthogonality of 15 urad, and a bow of each axis (up to 3 um in y
/// along x, 2 um in x along y). Plain arithmetic only, so the result is the
/// same bit for bit on every platform.
SPosition2D demo_motor_point(const SPosition2D& design);

/// The measured motor points of the design grid: demo_motor_point plus
/// measurement noise of about 0.1 um (standard deviation) per coordinate,
/// from std::mt19937_64 with kDemoSeed.
std::vector<SPosition2D> demo_measurements(const std::vector<SPosition2D>& design);

}  // namespace motorcal::tool
