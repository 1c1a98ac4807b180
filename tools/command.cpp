#include "command.h"

#include <algorithm>
#include <cstring>

#include "output_file.h"
#include "progress.h"
#include "svg_plot.h"

namespace motorcal::tool {

std::string errno_text(int error) { return std::strerror(error); }

std::string plural(long long n, std::string_view noun) {
  std::string text = std::to_string(n) + " ";
  text += noun;
  if (n != 1) text += 's';
  return text;
}

std::string grid_size_text(long long rows, long long cols) {
  return std::to_string(rows) + " x " + std::to_string(cols);
}

void report_damage(const std::string& path, const FileReport& report) {
  if (!report.opened) {
    print_error("cannot read " + path + ": " + report.open_error);
    return;
  }
  std::string text = describe_problem(path, report.problems.front());
  if (report.problem_count > 1)
    text += " (and " + std::to_string(report.problem_count - 1) + " more; see motorcal check)";
  print_error(text);
}

bool load_grids(const std::string& design_path, const std::string& motor_path, GridPair& grids) {
  Progress progress("reading grid files", "lines");
  const FileReport design = check_grid_file(design_path, &progress);
  if (!design.opened || design.problem_count > 0) {
    report_damage(design_path, design);
    return false;
  }
  const FileReport motor = check_grid_file(motor_path, &progress);
  if (!motor.opened || motor.problem_count > 0) {
    report_damage(motor_path, motor);
    return false;
  }
  if (design.rows != motor.rows || design.cols != motor.cols) {
    print_error(motor_path + ": " + grid_size_text(motor.rows, motor.cols) +
                " points do not match " + design_path + ": " +
                grid_size_text(design.rows, design.cols));
    return false;
  }
  progress.relabel("loading grid files");
  if (grids.calibrator.LoadDesignPosition(design_path) == 0) {
    print_error("cannot read " + design_path);
    return false;
  }
  if (grids.calibrator.LoadMotorPosition(motor_path) == 0) {
    print_error("cannot read " + motor_path);
    return false;
  }
  grids.rows = grids.calibrator.GetRowCount();
  grids.cols = grids.calibrator.GetColCount();
  return true;
}

std::vector<FailedCell> failed_cells(CMotorCalibrator& calibrator, int cols) {
  std::vector<FailedCell> failed;
  const std::vector<SCalibrateResult>& forward = *calibrator.GetForwardResult();
  const std::vector<SCalibrateResult>& backward = *calibrator.GetBackwardResult();
  const std::size_t cells = std::max(forward.size(), backward.size());
  for (std::size_t k = 0; k < cells; ++k) {
    const bool f = k < forward.size() && forward[k].region.empty();
    const bool b = k < backward.size() && backward[k].region.empty();
    if (!f && !b) continue;
    const int cell = static_cast<int>(k);
    failed.push_back({cell / (cols - 1), cell % (cols - 1), f, b});
  }
  return failed;
}

namespace {

std::vector<int> failed_cell_numbers(const std::vector<FailedCell>& failed, int cols) {
  std::vector<int> numbers;
  numbers.reserve(failed.size());
  for (const FailedCell& c : failed) numbers.push_back(c.row * (cols - 1) + c.col);
  return numbers;
}

}  // namespace

bool write_plot(const std::string& path, CMotorCalibrator& calibrator, int rows, int cols,
                const std::vector<FailedCell>& failed, double scale, const std::string& title) {
  PlotInput input;
  input.design = *calibrator.GetDesignPosition();
  input.motor = *calibrator.GetMotorPosition();
  input.rows = rows;
  input.cols = cols;
  input.failed_cells = failed_cell_numbers(failed, cols);
  input.scale = scale;
  input.title = title;
  Output out;
  if (!out.open(path)) return false;
  const bool drawn = write_svg_plot(out.file(), input);
  return out.close() && drawn;
}

}  // namespace motorcal::tool
