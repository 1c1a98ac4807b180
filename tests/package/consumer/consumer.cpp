// A host program that knows motorcal only through its installed package:
// calibrates one cell, corrects a point both ways, computes two lines and
// prints the library's version. Exit status 0 when every result is right.
#include <motorcal/motorcal.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

bool near(double a, double b) { return std::abs(a - b) <= 1e-9; }

}  // namespace

int main() {
  // A 2 x 2 grid at 10 mm pitch; the motors found it scaled by 1.01 and
  // shifted by (0.5, 0.2), an affine map the cell's transform reproduces.
  CMotorCalibrator calibrator;
  calibrator.SetDesignPosition({0.0, 10.0} /* rows: y */, {0.0, 10.0} /* columns: x */);
  const SPosition2D motor[4] = {{0.5, 0.2}, {10.6, 0.2}, {0.5, 10.3}, {10.6, 10.3}};
  for (int n = 0; n < 4; ++n) calibrator.SetMotorPosition(n, motor[n]);
  if (calibrator.CalculateCoefficient() != 0) {
    std::fprintf(stderr, "consumer: the cell failed\n");
    return 1;
  }

  double x = 5.55, y = 5.25;  // motor coordinates of design point (5, 5)
  if (calibrator.FCalibratePosition(x, y) != 1 || !near(x, 5.0) || !near(y, 5.0)) {
    std::fprintf(stderr, "consumer: forward correction gave (%.17g, %.17g)\n", x, y);
    return 1;
  }
  if (calibrator.BCalibratePosition(x, y) != 1 || !near(x, 5.55) || !near(y, 5.25)) {
    std::fprintf(stderr, "consumer: backward correction gave (%.17g, %.17g)\n", x, y);
    return 1;
  }

  CMotorCalculator calculator;
  calculator.SetDesignPosition({0.0, 0.0, 0.0}, {0.0, 0.0, 0.0});
  calculator.SetMotorPosition({1.0, 3.0, 4.0} /* x */, {2.0, 3.0, 7.0} /* y */);
  if (calculator.CalculateResult() != 1 || calculator.GetCalculateResult()->slope2 != 4.0) {
    std::fprintf(stderr, "consumer: the calculator failed\n");
    return 1;
  }

  // The library as loaded must be the one the headers describe.
  if (std::strcmp(GetMotorcalVersion(), MOTORCAL_VERSION_STRING) != 0) {
    std::fprintf(stderr, "consumer: headers %s, library %s\n", MOTORCAL_VERSION_STRING,
                 GetMotorcalVersion());
    return 1;
  }
  std::printf("motorcal %s (headers %d.%d.%d): motor (5.55, 5.25) -> design (5, 5) -> motor\n",
              GetMotorcalVersion(), MOTORCAL_VERSION_MAJOR, MOTORCAL_VERSION_MINOR,
              MOTORCAL_VERSION_PATCH);
  return 0;
}
