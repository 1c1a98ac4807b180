// Calibrates a simulated stage and corrects a few points both ways.
//
// The stage: a 21 x 21 grid at 10 mm pitch, in micrometres, whose motors
// see every design point through a scale error, a small non-orthogonality
// and a smooth bow. The example prints how far the motor position of a few
// check points lies from design before and after correction.
#include <cmath>
#include <cstdio>
#include <vector>

#include <motorcal/motorcal.h>

namespace {

// Where the motors find design point (x, y), in micrometres.
SPosition2D distort(double x, double y) {
  const double scale = 1.0 + 25e-6;  // 25 ppm scale error
  const double shear = 15e-6;        // 15 microradian non-orthogonality
  const double bow = 4.0 * std::sin(x / 200000.0 * 3.14159265358979) *
                     std::cos(y / 200000.0 * 3.14159265358979);  // up to 4 um
  return {x * scale + shear * y + bow, y * scale - 0.5 * bow};
}

}  // namespace

int main() {
  std::vector<double> rows, columns;
  for (int k = 0; k <= 20; ++k) {
    rows.push_back(k * 10000.0);
    columns.push_back(k * 10000.0);
  }
  CMotorCalibrator calibrator;
  calibrator.SetDesignPosition(rows, columns);
  const std::vector<SPosition2D>& design = *calibrator.GetDesignPosition();
  for (int n = 0; n < static_cast<int>(design.size()); ++n)
    calibrator.SetMotorPosition(n, distort(design[n].x, design[n].y));

  const int failed = calibrator.CalculateCoefficient();
  std::printf("motorcal %s: %zu cells, %d failed\n", GetMotorcalVersion(),
              calibrator.GetForwardResult()->size(), failed);
  std::printf("%12s %12s | %10s %10s | %10s\n", "design x", "design y", "raw err", "corrected",
              "round trip");
  const SPosition2D checks[] = {{5000, 5000}, {123456, 78901}, {199999, 15}, {100000, 100000}};
  for (const SPosition2D& p : checks) {
    const SPosition2D motor = distort(p.x, p.y);
    // Forward: the motor reading back to design coordinates.
    double x = motor.x, y = motor.y;
    calibrator.FCalibratePosition(x, y);
    const double raw = std::hypot(motor.x - p.x, motor.y - p.y);
    const double corrected = std::hypot(x - p.x, y - p.y);
    // Backward: design coordinates to where the motors must go, and back.
    double bx = p.x, by = p.y;
    calibrator.BCalibratePosition(bx, by);
    calibrator.FCalibratePosition(bx, by);
    const double trip = std::hypot(bx - p.x, by - p.y);
    std::printf("%12.1f %12.1f | %8.4f um %8.4f um | %8.2e um\n", p.x, p.y, raw, corrected, trip);
  }
  return failed == 0 ? 0 : 1;
}
