// Reference for the Python tests: calibrates a grid and corrects points
// through the C++ interface, one point at a time, and prints every number
// with the shortest digits that read back bit for bit.
//
// Input (whitespace-separated, numbers as Python's repr writes them):
//   R row_0 .. row_R-1   C col_0 .. col_C-1   K (x y) * K motor points
//   F (x y) * F points to correct forward   B (x y) * B points backward
// Output: "failed N" (CalculateCoefficient's result), then one line
// "found x y" per forward point, then one per backward point.
#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include <motorcal/motorcal.h>

namespace {

bool read_double(double& value) {
  std::string token;
  if (!(std::cin >> token)) return false;
  const char* end = token.data() + token.size();
  const auto [ptr, ec] = std::from_chars(token.data(), end, value);
  return ec == std::errc() && ptr == end;
}

bool read_count(std::size_t& n) {
  double value = 0;
  if (!read_double(value) || value < 0) return false;
  n = static_cast<std::size_t>(value);
  return static_cast<double>(n) == value;
}

bool read_values(std::vector<double>& values) {
  std::size_t n = 0;
  if (!read_count(n)) return false;
  values.resize(n);
  for (double& v : values)
    if (!read_double(v)) return false;
  return true;
}

bool read_points(std::vector<SPosition2D>& points) {
  std::size_t n = 0;
  if (!read_count(n)) return false;
  points.resize(n);
  for (SPosition2D& p : points)
    if (!read_double(p.x) || !read_double(p.y)) return false;
  return true;
}

void print_number(double value) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value);
  std::fwrite(text, 1, static_cast<std::size_t>(result.ptr - text), stdout);
}

void print_corrected(int found, double x, double y) {
  std::printf("%d ", found);
  print_number(x);
  std::fputc(' ', stdout);
  print_number(y);
  std::fputc('\n', stdout);
}

}  // namespace

int main() {
  std::vector<double> rows, columns;
  std::vector<SPosition2D> motor, forward, backward;
  if (!read_values(rows) || !read_values(columns) || !read_points(motor) || !read_points(forward) ||
      !read_points(backward)) {
    std::fprintf(stderr, "reference_correction: malformed input\n");
    return 2;
  }
  CMotorCalibrator calibrator;
  calibrator.SetDesignPosition(rows, columns);
  for (std::size_t n = 0; n < motor.size(); ++n)
    calibrator.SetMotorPosition(static_cast<int>(n), motor[n]);
  std::printf("failed %d\n", calibrator.CalculateCoefficient());
  for (SPosition2D p : forward) {
    const int found = calibrator.FCalibratePosition(p.x, p.y);
    print_corrected(found, p.x, p.y);
  }
  for (SPosition2D p : backward) {
    const int found = calibrator.BCalibratePosition(p.x, p.y);
    print_corrected(found, p.x, p.y);
  }
  return 0;
}
