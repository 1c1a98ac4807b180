/*
 * Takes file paths to a loaded calibrator, and a loaded calibrator to the list of failed cells and
 * a plot. Both loaders keep one order: prepare the input, check its content, refuse it with one
 * message, and only then let the library load it. Checking and loading use the path given by the
 * InputFile, while messages use the path the user typed. The loaders print their own errors, so a
 * caller only has to act on false. The cell helpers rely on the column count of the loaded grid to
 * convert between record numbers and row and column.
 */
#include "command.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "input_file.h"
#include "output_file.h"
#include "progress.h"
#include "svg_plot.h"

namespace motorcal::tool {

std::string errno_text(int error) { return std::strerror(error); }

// An error of 0 adds nothing, which is why callers clear errno before a library call: a value left
// from earlier work would otherwise be printed as the reason.
std::string with_reason(std::string text, int error) {
  if (error != 0) text += ": " + errno_text(error);
  return text;
}

std::string plural(long long n, std::string_view noun) {
  std::string text = std::to_string(n) + " ";
  text += noun;
  if (n != 1) text += 's';
  return text;
}

std::string grid_size_text(long long rows, long long cols) {
  return std::to_string(rows) + " x " + std::to_string(cols);
}

// An opened report must hold at least one problem, since front() on an empty list is undefined.
// Callers come here only when the file was not opened or problem_count is above 0.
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

// A path that cannot be examined gives false, even when both names are equal. Symbolic links are
// followed, so a link and its target count as the same file.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa;
  struct stat sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool flush_standard_output() {
  // ferror can report a write that failed before this call, when fflush itself sets no errno.
  // Clearing it first lets that case fall back to EIO instead of an unrelated reason.
  errno = 0;
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return true;
  print_error(with_reason("cannot write standard output", errno != 0 ? errno : EIO));
  return false;
}

bool prepare_input(InputFile& input) {
  if (input.prepare()) return true;
  print_error("cannot read " + input.name() + ": " + errno_text(input.error()));
  return false;
}

bool load_result_file(const std::string& path, bool forward, CMotorCalibrator& calibrator,
                      std::string_view failed_note) {
  InputFile input(path);
  if (!prepare_input(input)) return false;
  Progress progress("reading " + path, "lines");
  const FileReport report = check_file(input.path(), &progress);
  // Tested before the damage check, so a damaged grid file is also reported as the wrong kind of
  // file and not by its first problem.
  if (report.opened && report.kind == FileKind::grid) {
    print_error(path + ": a grid file, not a calibration result file (see motorcal calibrate)");
    return false;
  }
  if (!report.opened || report.problem_count > 0) {
    report_damage(path, report);
    return false;
  }
  // Failed cells are only a warning; the file is still loaded and the function can return true.
  if (!report.failed_records.empty())
    print_error(path + ": " +
                plural(static_cast<long long>(report.failed_records.size()), "failed cell") + "; " +
                std::string(failed_note));
  progress.relabel("loading " + path);
  errno = 0;
  const int loaded = forward ? calibrator.LoadCalibrateResultF(input.path())
                             : calibrator.LoadCalibrateResultB(input.path());
  if (loaded == 0) {
    print_error(with_reason("cannot read " + path, errno));
    return false;
  }
  return true;
}

bool load_grids(const std::string& design_path, const std::string& motor_path, GridPair& grids) {
  InputFile design_input(design_path);
  InputFile motor_input(motor_path);
  Progress progress("reading grid files", "lines");
  // Both inputs are prepared before either is checked, and the design file comes first, so just
  // one message appears when both are unreadable.
  if (!prepare_input(design_input) || !prepare_input(motor_input)) return false;
  const FileReport design = check_grid_file(design_input.path(), &progress);
  if (!design.opened || design.problem_count > 0) {
    report_damage(design_path, design);
    return false;
  }
  const FileReport motor = check_grid_file(motor_input.path(), &progress);
  if (!motor.opened || motor.problem_count > 0) {
    report_damage(motor_path, motor);
    return false;
  }
  // Compared before loading, so that two grids of different size never reach the calibrator
  // together.
  if (design.rows != motor.rows || design.cols != motor.cols) {
    print_error(motor_path + ": " + grid_size_text(motor.rows, motor.cols) +
                " points do not match " + design_path + ": " +
                grid_size_text(design.rows, design.cols));
    return false;
  }
  progress.relabel("loading grid files");
  errno = 0;
  if (grids.calibrator.LoadDesignPosition(design_input.path()) == 0) {
    print_error(with_reason("cannot read " + design_path, errno));
    return false;
  }
  // Cleared again because the design load may have left errno set even though it succeeded.
  errno = 0;
  if (grids.calibrator.LoadMotorPosition(motor_input.path()) == 0) {
    print_error(with_reason("cannot read " + motor_path, errno));
    return false;
  }
  grids.rows = grids.calibrator.GetRowCount();
  grids.cols = grids.calibrator.GetColCount();
  // Nothing is computed, let alone saved, from grids that did not load as
  // the grids that were checked.
  const auto loaded = [&](const std::vector<SPosition2D>* points) {
    // A null pointer counts as not loaded. The point total is compared as well as the row and
    // column counts, so a short list is caught.
    return points != nullptr && static_cast<long long>(points->size()) == design.rows * design.cols;
  };
  if (grids.rows != design.rows || grids.cols != design.cols || grids.rows < 2 || grids.cols < 2 ||
      !loaded(grids.calibrator.GetDesignPosition()) ||
      !loaded(grids.calibrator.GetMotorPosition())) {
    print_error(design_path + " and " + motor_path + " loaded as " +
                grid_size_text(grids.rows, grids.cols) + " points, not the " +
                grid_size_text(design.rows, design.cols) + " points they hold");
    return false;
  }
  return true;
}

// cols is the number of grid points per row and must be at least 2, as the code divides by cols -
// 1. Both result pointers are dereferenced without a test. A direction with fewer records, or
// none, is not counted as failed for the cells it lacks.
std::vector<FailedCell> failed_cells(CMotorCalibrator& calibrator, int cols) {
  std::vector<FailedCell> failed;
  const std::vector<SCalibrateResult>& forward = *calibrator.GetForwardResult();
  const std::vector<SCalibrateResult>& backward = *calibrator.GetBackwardResult();
  const std::size_t cells = std::max(forward.size(), backward.size());
  for (std::size_t k = 0; k < cells; ++k) {
    const bool f = k < forward.size() && forward[k].region.empty();
    const bool b = k < backward.size() && backward[k].region.empty();
    if (!f && !b) continue;
    // Records run row by row with cols - 1 cells in each. With 4 columns of points, record 7 is
    // row 7 / 3 = 2, column 7 % 3 = 1.
    const int cell = static_cast<int>(k);
    failed.push_back({cell / (cols - 1), cell % (cols - 1), f, b});
  }
  return failed;
}

namespace {

// The inverse of the split in failed_cells, so cols must be the same value there and here: row 2,
// column 1 with 4 columns gives 2 * 3 + 1 = 7.
std::vector<int> failed_cell_numbers(const std::vector<FailedCell>& failed, int cols) {
  std::vector<int> numbers;
  numbers.reserve(failed.size());
  for (const FailedCell& c : failed) numbers.push_back(c.row * (cols - 1) + c.col);
  return numbers;
}

}  // namespace

// The grids must be loaded first, since both position pointers are dereferenced. rows and cols
// must describe those grids.
PlotInput plot_input(CMotorCalibrator& calibrator, int rows, int cols,
                     const std::vector<FailedCell>& failed, double scale, std::string title) {
  PlotInput input;
  input.design = *calibrator.GetDesignPosition();
  input.motor = *calibrator.GetMotorPosition();
  input.rows = rows;
  input.cols = cols;
  input.failed_cells = failed_cell_numbers(failed, cols);
  input.scale = scale;
  input.title = std::move(title);
  return input;
}

bool write_plot(const std::string& path, const PlotInput& input) {
  Output out;
  if (!out.open(path)) return false;
  const bool drawn = write_svg_plot(out.file(), input);
  // close() stands first so that it runs even when drawing failed; with the operands swapped, a
  // failed drawing would skip it.
  return out.close() && drawn;
}

}  // namespace motorcal::tool
