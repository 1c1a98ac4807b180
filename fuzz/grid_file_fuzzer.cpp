// Grid position files: any bytes load (result 1) into a grid whose size the
// counts and the file back; what loads saves and loads back bit for bit; and
// a calibrator built on a loaded grid computes and corrects exactly as a
// plain pass over its records says.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "correction_check.h"
#include "fuzz_util.h"
#include "motorcal/motor_calibrator.h"

namespace {

using motorcal::fuzz::check_corrections;
using motorcal::fuzz::same_point;
using Points = std::vector<SPosition2D>;
using Records = std::vector<SCalibrateResult>;

constexpr std::int64_t kUnbackedPoints = 65536;   // a claim any file may make
constexpr std::int64_t kCalibratedPoints = 4096;  // grids this small are also calibrated
// Larger grids (a short file's free claim) are not saved and reloaded, which
// would cost each run a hundred times more.
constexpr std::size_t kRoundTripPoints = 8192;
constexpr std::size_t kProbes = 128;  // grid points whose corrections are checked

// Every record is a solved cell (four corners, the box around them) or a
// failed one (the default record's region and box).
void check_records(const Records& records, const Points& corners_from, int cols) {
  for (std::size_t k = 0; k < records.size(); ++k) {
    const SCalibrateResult& r = records[k];
    MOTORCAL_FUZZ_CHECK(r.coefficient[8] == 1.0);
    if (r.region.empty()) {
      const double identity[8] = {1, 0, 0, 0, 1, 0, 0, 0};
      for (int c = 0; c < 8; ++c) MOTORCAL_FUZZ_CHECK(r.coefficient[c] == identity[c]);
      MOTORCAL_FUZZ_CHECK(r.startPos.x == 0 && r.startPos.y == 0);
      MOTORCAL_FUZZ_CHECK(r.endPos.x == 0 && r.endPos.y == 0);
      continue;
    }
    MOTORCAL_FUZZ_CHECK(r.region.size() == 4);
    const std::size_t c = static_cast<std::size_t>(cols);
    const std::size_t i = k / (c - 1), j = k % (c - 1);
    const std::size_t element[4] = {i * c + j, i * c + j + 1, (i + 1) * c + j, (i + 1) * c + j + 1};
    for (int n = 0; n < 4; ++n) {
      const SPosition2D& p = r.region[static_cast<std::size_t>(n)];
      MOTORCAL_FUZZ_CHECK(same_point(p, corners_from[element[n]]));
      MOTORCAL_FUZZ_CHECK(p.x >= r.startPos.x && p.x <= r.endPos.x);
      MOTORCAL_FUZZ_CHECK(p.y >= r.startPos.y && p.y <= r.endPos.y);
    }
  }
}

void calibrate(const Points& motor, int rows, int cols) {
  std::vector<double> row_lines, col_lines;
  for (int k = 0; k < rows; ++k) row_lines.push_back(k);
  for (int k = 0; k < cols; ++k) col_lines.push_back(k);
  CMotorCalibrator cal;
  cal.SetDesignPosition(row_lines, col_lines);
  cal.SetMotorPosition(motor);
  const int failed = cal.CalculateCoefficient();
  const int cells = (rows - 1) * (cols - 1);
  MOTORCAL_FUZZ_CHECK(failed >= 0 && failed <= cells);
  MOTORCAL_FUZZ_CHECK(cal.GetForwardResult()->size() == static_cast<std::size_t>(cells));
  MOTORCAL_FUZZ_CHECK(cal.GetBackwardResult()->size() == static_cast<std::size_t>(cells));
  int failed_records = 0;
  for (const SCalibrateResult& r : *cal.GetForwardResult()) failed_records += r.region.empty();
  MOTORCAL_FUZZ_CHECK(failed == failed_records);
  check_records(*cal.GetForwardResult(), motor, cols);
  check_records(*cal.GetBackwardResult(), *cal.GetDesignPosition(), cols);

  // Grid points, midpoints between neighbours, and points off the grid; at
  // most kProbes of them spread over the grid (the reference pass costs
  // probes times records).
  Points probes;
  const Points& design = *cal.GetDesignPosition();
  const std::size_t step = motor.size() / kProbes + 1;
  for (std::size_t k = 0; k + 1 < motor.size(); k += step) {
    probes.push_back(motor[k]);
    probes.push_back(design[k]);
    probes.push_back({(motor[k].x + motor[k + 1].x) / 2, (motor[k].y + motor[k + 1].y) / 2});
  }
  probes.push_back(motor.back());
  probes.push_back({0, 0});
  probes.push_back({-1, -1});
  probes.push_back({static_cast<double>(cols), 0.5});
  check_corrections(cal, probes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in = motorcal::fuzz::write_scratch("grid.txt", data, size);
  Points points = {{9, 9}};
  int rows = 3, cols = 2;  // kept where the file has no count
  MOTORCAL_FUZZ_CHECK(CMotorCalibrator::LoadPosition(in, points, rows, cols) == 1);
  const std::int64_t n = std::int64_t{rows} * cols;
  MOTORCAL_FUZZ_CHECK(points.size() == static_cast<std::size_t>(n > 0 ? n : 0));
  // Memory in proportion to the file: beyond the free claim, a line per point.
  MOTORCAL_FUZZ_CHECK(
      static_cast<std::int64_t>(points.size()) <=
      std::max<std::int64_t>(kUnbackedPoints,
                             static_cast<std::int64_t>(motorcal::fuzz::line_count(data, size))));

  // What loaded saves (when the counts match) and loads back bit for bit,
  // and saving that again writes the same bytes.
  if (points.size() > kRoundTripPoints) return 0;
  const std::string out = motorcal::fuzz::scratch_path("saved.txt");
  const int saved = CMotorCalibrator::SavePosition(out, points, rows, cols);
  MOTORCAL_FUZZ_CHECK(saved == (n >= 0 ? 1 : 0));
  if (saved) {
    Points back;
    int back_rows = 0, back_cols = 0;
    MOTORCAL_FUZZ_CHECK(CMotorCalibrator::LoadPosition(out, back, back_rows, back_cols) == 1);
    MOTORCAL_FUZZ_CHECK(back_rows == rows && back_cols == cols);
    MOTORCAL_FUZZ_CHECK(back.size() == points.size());
    for (std::size_t k = 0; k < back.size(); ++k)
      MOTORCAL_FUZZ_CHECK(same_point(back[k], points[k]));
    const std::string text = motorcal::fuzz::read_file(out);
    MOTORCAL_FUZZ_CHECK(CMotorCalibrator::SavePosition(out, back, rows, cols) == 1);
    MOTORCAL_FUZZ_CHECK(motorcal::fuzz::read_file(out) == text);
  }

  if (rows >= 2 && cols >= 2 && n <= kCalibratedPoints) calibrate(points, rows, cols);
  return 0;
}
