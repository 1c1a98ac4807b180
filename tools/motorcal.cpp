// motorcal: calibrates two-axis motor stages from grid files, corrects point
// streams, checks and plots the files. A host of the library like any
// other: it uses nothing but <motorcal/motorcal.h>.
#include <motorcal/motorcal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "demo_stage.h"
#include "file_check.h"
#include "line_reader.h"
#include "number_io.h"
#include "point_stream.h"
#include "progress.h"
#include "svg_plot.h"

namespace motorcal::tool {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // bad input, failed cells, unreadable or unwritable files
constexpr int kExitUsage = 2;    // the command line itself is wrong

// Points corrected per batch call, and the most line text held meanwhile.
constexpr std::size_t kChunkPoints = 4096;
constexpr std::size_t kChunkBytes = 1u << 20;
// Bad lines reported one by one on standard error; the rest are counted.
constexpr std::uint64_t kMaxLineMessages = 100;

constexpr std::string_view kOutsideMarker = " # outside";

std::string errno_text(int error) { return std::strerror(error); }

// Standard output or a file named by -o.
class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() {
    if (file_ != nullptr && file_ != stdout) std::fclose(file_);
  }

  // path empty or "-": standard output.
  bool open(const std::string& path) {
    path_ = path.empty() ? "-" : path;
    if (path_ == "-") {
      file_ = stdout;
      return true;
    }
    file_ = std::fopen(path_.c_str(), "wb");
    if (file_ == nullptr) {
      print_error("cannot write " + path_ + ": " + errno_text(errno));
      return false;
    }
    return true;
  }
  std::FILE* file() const { return file_; }
  void write(std::string_view text) {
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file_) != text.size())
      failed_ = true;
  }
  bool flush() {
    if (std::fflush(file_) != 0) failed_ = true;
    return !failed_;
  }
  // Flushes and closes; false (with a message) when anything failed.
  bool close() {
    bool ok = flush() && std::ferror(file_) == 0;
    const int error = errno;
    if (file_ != stdout) {
      ok = std::fclose(file_) == 0 && ok;
      file_ = nullptr;
    }
    if (!ok)
      print_error("cannot write " + std::string(path_ == "-" ? "standard output" : path_) + ": " +
                  errno_text(error));
    return ok;
  }

 private:
  std::FILE* file_ = nullptr;
  std::string path_;
  bool failed_ = false;
};

// "1 cell", "2 cells".
std::string plural(long long n, std::string_view noun) {
  std::string text = std::to_string(n) + " ";
  text += noun;
  if (n != 1) text += 's';
  return text;
}

std::string grid_size_text(long long rows, long long cols) {
  return std::to_string(rows) + " x " + std::to_string(cols);
}

// One line about a file that cannot be used: the first problem found, and
// how many more there are.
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

// ------------------------------------------------------------------ grids

struct GridPair {
  CMotorCalibrator calibrator;
  int rows = 0;
  int cols = 0;
};

// Reads and checks both grid files; the library then loads them. Returns
// false, with a one-line message, when either is damaged or they differ in
// size.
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

struct FailedCell {
  int row = 0;
  int col = 0;
  bool forward = false;
  bool backward = false;
};

// Cells whose transform failed in either direction: their records have an
// empty region.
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

struct DeviationStats {
  double max = 0.0;
  double rms = 0.0;
};

DeviationStats deviation_stats(CMotorCalibrator& calibrator) {
  const std::vector<SPosition2D>& design = *calibrator.GetDesignPosition();
  const std::vector<SPosition2D>& motor = *calibrator.GetMotorPosition();
  DeviationStats stats;
  double sum = 0.0;
  std::size_t n = 0;
  for (std::size_t k = 0; k < std::min(design.size(), motor.size()); ++k) {
    const double d = std::hypot(motor[k].x - design[k].x, motor[k].y - design[k].y);
    if (!std::isfinite(d)) continue;
    stats.max = std::max(stats.max, d);
    sum += d * d;
    ++n;
  }
  if (n > 0) stats.rms = std::sqrt(sum / static_cast<double>(n));
  return stats;
}

// Six significant digits at most, for summaries.
std::string short_number(double value) {
  if (!std::isfinite(value) || value == 0.0) return format_number(value);
  const int magnitude = static_cast<int>(std::floor(std::log10(std::abs(value))));
  const int decimals = std::clamp(5 - magnitude, 0, 12);
  std::string text = format_number(value, decimals);
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return text;
}

// ------------------------------------------------------------------ calibrate

struct CalibrateOptions {
  std::string design;
  std::string motor;
  std::string forward;
  std::string backward;
};

int run_calibrate(const CalibrateOptions& o) {
  GridPair grids;
  if (!load_grids(o.design, o.motor, grids)) return kExitFailure;
  const long long cells = static_cast<long long>(grids.rows - 1) * (grids.cols - 1);
  {
    Progress progress("computing " + std::to_string(cells) + " cells");
    grids.calibrator.CalculateCoefficient();
  }
  const std::vector<FailedCell> failed = failed_cells(grids.calibrator, grids.cols);
  const DeviationStats dev = deviation_stats(grids.calibrator);

  bool ok = true;
  std::string summary;
  summary += "design    " + o.design + ": " + grid_size_text(grids.rows, grids.cols) + " points\n";
  summary += "motor     " + o.motor + ": " + grid_size_text(grids.rows, grids.cols) + " points\n";
  summary += "deviation largest " + short_number(dev.max) + ", RMS " + short_number(dev.rms) +
             " (motor - design)\n";
  summary +=
      "cells     " + std::to_string(cells) + ", " + std::to_string(failed.size()) + " failed\n";
  for (const FailedCell& cell : failed) {
    summary += "failed    cell (row " + std::to_string(cell.row) + ", column " +
               std::to_string(cell.col) + "): " +
               (cell.forward && cell.backward ? "forward and backward"
                : cell.forward                ? "forward"
                                              : "backward") +
               "\n";
  }
  {
    Progress progress("writing result files");
    const auto records = std::to_string(grids.calibrator.GetForwardResult()->size());
    if (grids.calibrator.SaveCalibrateResultF(o.forward) != 0) {
      summary += "forward   " + o.forward + ": " + records + " records written\n";
    } else {
      print_error("cannot write " + o.forward);
      ok = false;
    }
    if (grids.calibrator.SaveCalibrateResultB(o.backward) != 0) {
      summary += "backward  " + o.backward + ": " + records + " records written\n";
    } else {
      print_error("cannot write " + o.backward);
      ok = false;
    }
  }
  std::fputs(summary.c_str(), stdout);
  if (!failed.empty()) {
    print_error(std::to_string(failed.size()) + (failed.size() == 1 ? " cell" : " cells") +
                " failed");
    ok = false;
  }
  if (std::fflush(stdout) != 0) ok = false;
  return ok ? kExitOk : kExitFailure;
}

// ------------------------------------------------------------------ correct

struct CorrectOptions {
  std::string forward;
  std::string backward;
  std::vector<std::string> inputs;
  std::optional<std::string> input_string;
  std::string output;
  int decimals = -1;
  bool strict = false;
};

// Lines waiting for their batch of points to be corrected.
class Chunk {
 public:
  enum class Kind { text, bad, point };

  bool full() const { return points_.size() >= kChunkPoints || arena_.size() >= kChunkBytes; }
  bool empty() const { return entries_.empty(); }

  void add_text(std::string_view line) { push(Kind::text, 0, line, {}); }
  void add_bad(std::uint64_t line_number, std::string_view message) {
    push(Kind::bad, line_number, message, {});
  }
  void add_point(std::uint64_t line_number, std::string_view line, const PointLine& point) {
    push(Kind::point, line_number, line, point);
    points_.push_back({point.x, point.y});
  }

  struct Counts {
    std::uint64_t points = 0;
    std::uint64_t outside = 0;
    std::uint64_t first_outside_line = 0;
  };

  // Corrects the held points with one batch call and writes every held line
  // in order.
  Counts flush(CMotorCalibrator& calibrator, bool forward, int decimals, Output& out) {
    Counts counts;
    const std::span<SPosition2D> points(points_);
    const std::span<bool> found(found_.get(), points_.size());
    if (!points.empty()) {
      if (forward)
        calibrator.FCalibratePositions(points, found);
      else
        calibrator.BCalibratePositions(points, found);
    }
    std::string text;
    std::size_t p = 0;
    for (const Entry& e : entries_) {
      const std::string_view line(arena_.data() + e.begin, e.length);
      switch (e.kind) {
        case Kind::text:
          text.append(line);
          break;
        case Kind::bad:
          text += "# line " + std::to_string(e.line_number) + ": ";
          text.append(line);
          break;
        case Kind::point:
          ++counts.points;
          if (found[p]) {
            text.append(line.substr(0, e.prefix));
            append_number(text, points[p].x, decimals);
            text.append(line.substr(e.separator_begin, e.separator_length));
            append_number(text, points[p].y, decimals);
            text.append(line.substr(e.tail_begin));
          } else {
            text.append(line);
            text += kOutsideMarker;
            if (counts.outside++ == 0) counts.first_outside_line = e.line_number;
          }
          ++p;
          break;
      }
      text += '\n';
    }
    out.write(text);
    out.flush();
    entries_.clear();
    arena_.clear();
    points_.clear();
    return counts;
  }

 private:
  struct Entry {
    Kind kind;
    std::uint64_t line_number;
    std::size_t begin;
    std::size_t length;
    std::size_t prefix;  // offsets below are relative to begin
    std::size_t separator_begin;
    std::size_t separator_length;
    std::size_t tail_begin;
  };

  void push(Kind kind, std::uint64_t line_number, std::string_view line, const PointLine& point) {
    Entry e{kind, line_number, arena_.size(), line.size(), 0, 0, 0, 0};
    if (kind == Kind::point) {
      const auto offset = [&](std::string_view part) {
        return static_cast<std::size_t>(part.data() - line.data());
      };
      e.prefix = point.prefix.size();
      e.separator_begin = offset(point.separator);
      e.separator_length = point.separator.size();
      e.tail_begin = offset(point.tail);
    }
    arena_.append(line);
    entries_.push_back(e);
  }

  std::vector<Entry> entries_;
  std::string arena_;
  std::vector<SPosition2D> points_;
  // The batch calls' found flags; a chunk never holds more than
  // kChunkPoints points.
  std::unique_ptr<bool[]> found_ = std::make_unique<bool[]>(kChunkPoints);
};

struct StreamTotals {
  std::uint64_t points = 0;
  std::uint64_t outside = 0;
  std::string first_outside;  // "source:line"
  std::uint64_t bad = 0;
  bool read_failed = false;
};

class Corrector {
 public:
  Corrector(CMotorCalibrator& calibrator, const CorrectOptions& options, Output& out,
            Progress* progress)
      : calibrator_(calibrator),
        options_(options),
        forward_(!options.forward.empty()),
        out_(out),
        progress_(progress) {}

  // One line of the named source.
  void line(const std::string& source, std::uint64_t line_number, std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    PointLine point;
    const PointLineStatus status = parse_point_line(text, point);
    switch (status) {
      case PointLineStatus::pass_through:
        chunk_.add_text(text);
        break;
      case PointLineStatus::point:
        chunk_.add_point(line_number, text, point);
        break;
      default: {
        const std::string reason = point_line_error(status, point);
        chunk_.add_bad(line_number, reason);
        if (++totals_.bad <= kMaxLineMessages)
          print_error(source + ":" + std::to_string(line_number) + ": " + reason);
        else if (totals_.bad == kMaxLineMessages + 1)
          print_error("further bad lines are marked in the output only");
        break;
      }
    }
    if (chunk_.full()) flush(source);
  }

  // Corrects and writes what is held; called before input would block.
  void flush(const std::string& source) {
    if (chunk_.empty()) return;
    const Chunk::Counts counts = chunk_.flush(calibrator_, forward_, options_.decimals, out_);
    totals_.points += counts.points;
    if (counts.outside > 0 && totals_.outside == 0)
      totals_.first_outside = source + ":" + std::to_string(counts.first_outside_line);
    totals_.outside += counts.outside;
    if (progress_ != nullptr) progress_->add(counts.points);
  }

  StreamTotals& totals() { return totals_; }

 private:
  CMotorCalibrator& calibrator_;
  const CorrectOptions& options_;
  bool forward_;
  Output& out_;
  Progress* progress_;
  Chunk chunk_;
  StreamTotals totals_;
};

int run_correct(const CorrectOptions& o) {
  const bool forward = !o.forward.empty();
  const std::string& path = forward ? o.forward : o.backward;
  CMotorCalibrator calibrator;
  {
    Progress progress("reading " + path, "lines");
    const FileReport report = check_file(path, &progress);
    if (report.opened && report.kind == FileKind::grid) {
      print_error(path + ": a grid file, not a calibration result file (see motorcal calibrate)");
      return kExitFailure;
    }
    if (!report.opened || report.problem_count > 0) {
      report_damage(path, report);
      return kExitFailure;
    }
    if (!report.failed_records.empty())
      print_error(path + ": " + std::to_string(report.failed_records.size()) +
                  " failed cells; points in them are not corrected");
    progress.relabel("loading " + path);
    const int loaded =
        forward ? calibrator.LoadCalibrateResultF(path) : calibrator.LoadCalibrateResultB(path);
    if (loaded == 0) {
      print_error("cannot read " + path);
      return kExitFailure;
    }
  }

  Output out;
  if (!out.open(o.output)) return kExitFailure;

  std::vector<std::string> inputs = o.inputs;
  if (inputs.empty() && !o.input_string) inputs.push_back("-");
  const bool interactive =
      std::find(inputs.begin(), inputs.end(), "-") != inputs.end() && ::isatty(STDIN_FILENO) == 1;
  std::optional<Progress> progress;
  if (!interactive) progress.emplace("correcting", "points");
  Corrector corrector(calibrator, o, out, progress ? &*progress : nullptr);

  if (o.input_string) {
    const std::string source = "--input-string";
    std::string_view rest = *o.input_string;
    std::uint64_t n = 0;
    for (;;) {
      const std::size_t semicolon = rest.find(';');
      corrector.line(source, ++n, rest.substr(0, semicolon));
      if (semicolon == std::string_view::npos) break;
      rest.remove_prefix(semicolon + 1);
    }
    corrector.flush(source);
  }
  for (const std::string& input : inputs) {
    const std::string source = input == "-" ? "<stdin>" : input;
    LineReader reader(input);
    if (!reader.ok()) {
      print_error("cannot read " + input + ": " + errno_text(reader.error()));
      corrector.totals().read_failed = true;
      continue;
    }
    std::string_view text;
    for (;;) {
      // Answer what has been read before waiting for more input.
      if (!reader.has_buffered_line()) corrector.flush(source);
      if (!reader.next(text)) break;
      corrector.line(source, reader.line_number(), text);
    }
    corrector.flush(source);
    if (reader.error() != 0) {
      print_error("cannot read " + source + " after line " + std::to_string(reader.line_number()) +
                  ": " + errno_text(reader.error()));
      corrector.totals().read_failed = true;
    }
  }
  progress.reset();
  const bool written = out.close();

  const StreamTotals& t = corrector.totals();
  if (t.outside > 0)
    print_error(std::to_string(t.outside) + " of " + std::to_string(t.points) +
                (t.points == 1 ? " point" : " points") +
                " outside the calibrated cells, passed through unchanged (first at " +
                t.first_outside + ")");
  if (t.bad > 0) print_error(std::to_string(t.bad) + (t.bad == 1 ? " bad line" : " bad lines"));
  const bool ok = written && !t.read_failed && t.bad == 0 && !(o.strict && t.outside > 0);
  return ok ? kExitOk : kExitFailure;
}

// ------------------------------------------------------------------ plot

struct PlotOptions {
  std::string design;
  std::string motor;
  std::string output;
  std::string scale;
  std::string title;
};

std::vector<int> failed_cell_numbers(const std::vector<FailedCell>& failed, int cols) {
  std::vector<int> numbers;
  numbers.reserve(failed.size());
  for (const FailedCell& c : failed) numbers.push_back(c.row * (cols - 1) + c.col);
  return numbers;
}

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

// A positive, finite number from the command line.
std::optional<double> positive_number(const std::string& text) {
  double value = 0.0;
  if (parse_number(text, value) != NumberStatus::ok || !std::isfinite(value) || !(value > 0))
    return std::nullopt;
  return value;
}

int run_plot(const PlotOptions& o) {
  double scale = 0.0;
  if (!o.scale.empty()) {
    // Checked during parsing already.
    scale = positive_number(o.scale).value_or(0.0);
  }
  GridPair grids;
  if (!load_grids(o.design, o.motor, grids)) return kExitFailure;
  {
    Progress progress("computing cells");
    grids.calibrator.CalculateCoefficient();
  }
  const std::vector<FailedCell> failed = failed_cells(grids.calibrator, grids.cols);
  Progress progress("drawing");
  const std::string title = o.title.empty() ? o.motor + " against " + o.design : o.title;
  return write_plot(o.output, grids.calibrator, grids.rows, grids.cols, failed, scale, title)
             ? kExitOk
             : kExitFailure;
}

// ------------------------------------------------------------------ lines

struct LinesOptions {
  std::vector<std::string> coordinates;
  int decimals = -1;
};

int run_lines(const LinesOptions& o, const std::vector<double>& values) {
  CMotorCalculator calculator;
  calculator.SetMotorPosition(std::vector<double>{values[0], values[2], values[4]},
                              std::vector<double>{values[1], values[3], values[5]});
  // The calculator needs three design points but reads none of them.
  calculator.SetDesignPosition(std::vector<SPosition2D>(3));
  if (calculator.CalculateResult() == 0) {
    print_error("the calculator refused the points");
    return kExitFailure;
  }
  const SCalculateResult& r = *calculator.GetCalculateResult();
  const std::pair<const char*, double> fields[] = {
      {"slope1", r.slope1},         {"intercept1", r.intercept1}, {"slope2", r.slope2},
      {"intercept2", r.intercept2}, {"deltaY", r.deltaY},         {"reserved", r.reserved},
      {"lineAngle", r.lineAngle}};
  std::string text;
  for (const auto& [name, value] : fields) {
    text += name;
    text += ' ';
    append_number(text, value, o.decimals);
    text += '\n';
  }
  std::fputs(text.c_str(), stdout);
  return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
}

// ------------------------------------------------------------------ check

std::string join_numbers(const std::vector<long long>& numbers, std::size_t limit) {
  std::string text;
  for (std::size_t k = 0; k < numbers.size() && k < limit; ++k) {
    if (k > 0) text += ", ";
    text += std::to_string(numbers[k]);
  }
  if (numbers.size() > limit) text += ", ...";
  return text;
}

int run_check(const std::vector<std::string>& paths) {
  bool all_sound = true;
  for (const std::string& path : paths) {
    FileReport report;
    {
      Progress progress("checking " + path, "lines");
      report = check_file(path, &progress);
    }
    std::string text = path + ": ";
    if (!report.opened) {
      text += "unreadable: " + report.open_error + "\n";
    } else {
      std::string what;
      switch (report.kind) {
        case FileKind::grid:
          what = "grid file";
          if (report.counts_known)
            what += ", " + grid_size_text(report.rows, report.cols) + " points";
          if (report.problem_count == 0)
            what += ", " + plural((report.rows - 1) * (report.cols - 1), "cell");
          break;
        case FileKind::result:
          what = "result file";
          if (report.counts_known) what += ", " + plural(report.records, "record");
          break;
        case FileKind::unknown:
          what = "unknown kind";
          break;
      }
      if (report.problem_count > 0) {
        text += "damaged: " + what + ", " +
                plural(static_cast<long long>(report.problem_count), "problem") + "\n";
      } else if (!report.failed_records.empty()) {
        text += "failed cells: " + what + ", " + std::to_string(report.failed_records.size()) +
                " failed (" + (report.failed_records.size() == 1 ? "record " : "records ") +
                join_numbers(report.failed_records, kMaxProblems) + ")\n";
      } else {
        text += "sound: " + what + "\n";
      }
      for (const FileProblem& problem : report.problems)
        text += describe_problem(path, problem) + "\n";
      if (report.problem_count > report.problems.size())
        text += path + ": ... and " +
                std::to_string(report.problem_count - report.problems.size()) + " more problems\n";
    }
    std::fputs(text.c_str(), stdout);
    if (!report.sound()) all_sound = false;
  }
  if (std::fflush(stdout) != 0) return kExitFailure;
  return all_sound ? kExitOk : kExitFailure;
}

// ------------------------------------------------------------------ demo

struct DemoOptions {
  std::string out_dir = "motorcal-demo";
};

struct ErrorStats {
  double max = 0.0;
  double sum_squares = 0.0;
  std::size_t count = 0;
  void add(const SPosition2D& a, const SPosition2D& b) {
    const double d = std::hypot(a.x - b.x, a.y - b.y);
    max = std::max(max, d);
    sum_squares += d * d;
    ++count;
  }
  double rms() const {
    return count == 0 ? 0.0 : std::sqrt(sum_squares / static_cast<double>(count));
  }
};

// Two significant digits in scientific notation: "4.5e-11".
std::string scientific(double value) {
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, 1);
  return std::string(buffer, result.ptr);
}

std::string pad_left(std::string text, std::size_t width) {
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

int run_demo(const DemoOptions& o) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(o.out_dir, ec);
  if (ec) {
    print_error("cannot create " + o.out_dir + ": " + ec.message());
    return kExitFailure;
  }
  const auto file = [&](const char* name) { return (fs::path(o.out_dir) / name).string(); };
  const std::string design_path = file("design.grid");
  const std::string motor_path = file("motor.grid");
  const std::string forward_path = file("forward.cal");
  const std::string backward_path = file("backward.cal");
  const std::string plot_path = file("distortion.svg");

  // The stage: design grid, and the motor grid as measured.
  std::vector<double> coordinates;
  for (int k = 0; k < kDemoRows; ++k) coordinates.push_back(k * kDemoPitch);
  CMotorCalibrator calibrator;
  calibrator.SetDesignPosition(coordinates, coordinates);
  const std::vector<SPosition2D> design = *calibrator.GetDesignPosition();
  calibrator.SetMotorPosition(demo_measurements(design));

  bool ok = true;
  const auto must = [&](int result, const std::string& path) {
    if (result == 0) {
      print_error("cannot write " + path);
      ok = false;
    }
  };
  must(CMotorCalibrator::SavePosition(design_path, design, kDemoRows, kDemoCols), design_path);
  must(calibrator.SaveMotorPosition(motor_path), motor_path);
  const int failed_forward = calibrator.CalculateCoefficient();
  const std::vector<FailedCell> failed = failed_cells(calibrator, kDemoCols);
  must(calibrator.SaveCalibrateResultF(forward_path), forward_path);
  must(calibrator.SaveCalibrateResultB(backward_path), backward_path);
  if (!write_plot(plot_path, calibrator, kDemoRows, kDemoCols, failed, 0.0,
                  "motorcal demo: a simulated 21 \xC3\x97 21 stage, micrometres"))
    ok = false;
  if (!ok) return kExitFailure;

  // A fresh calibrator that knows only the result files.
  CMotorCalibrator reloaded;
  if (reloaded.LoadCalibrateResultF(forward_path) == 0 ||
      reloaded.LoadCalibrateResultB(backward_path) == 0) {
    print_error("cannot read the result files back");
    return kExitFailure;
  }

  // Check points between the grid nodes: the centre of every cell, and a
  // point a third of the way along each cell's diagonal.
  std::vector<SPosition2D> checks;
  for (int i = 0; i + 1 < kDemoRows; ++i) {
    for (int j = 0; j + 1 < kDemoCols; ++j) {
      checks.push_back({(j + 0.5) * kDemoPitch, (i + 0.5) * kDemoPitch});
      checks.push_back({(j + 1.0 / 3.0) * kDemoPitch, (i + 1.0 / 3.0) * kDemoPitch});
    }
  }
  std::vector<SPosition2D> motor_true;  // where the motors find each check point
  for (const SPosition2D& p : checks) motor_true.push_back(demo_motor_point(p));

  std::vector<SPosition2D> corrected = motor_true;  // forward: motor -> design
  const auto n_checks = checks.size();
  auto found_f = std::make_unique<bool[]>(n_checks);
  const int found_forward = reloaded.FCalibratePositions(corrected, {found_f.get(), n_checks});
  std::vector<SPosition2D> targets = checks;  // backward: design -> motor
  auto found_b = std::make_unique<bool[]>(n_checks);
  const int found_backward = reloaded.BCalibratePositions(targets, {found_b.get(), n_checks});
  std::vector<SPosition2D> round_trip = corrected;  // forward, then backward
  auto found_r = std::make_unique<bool[]>(n_checks);
  reloaded.BCalibratePositions(round_trip, {found_r.get(), n_checks});

  ErrorStats before, after_forward, after_backward, trip;
  for (std::size_t k = 0; k < n_checks; ++k) {
    before.add(motor_true[k], checks[k]);
    if (found_f[k]) after_forward.add(corrected[k], checks[k]);
    if (found_b[k]) after_backward.add(targets[k], motor_true[k]);
    if (found_f[k] && found_r[k]) trip.add(round_trip[k], motor_true[k]);
  }

  constexpr std::size_t kLabelWidth = 32;
  const auto label = [&](std::string text) {
    text.resize(std::max(text.size(), kLabelWidth), ' ');
    return text;
  };
  const auto error_row = [&](const std::string& name, const ErrorStats& stats, bool tiny) {
    const auto shown = [tiny](double v) { return tiny ? scientific(v) : format_number(v, 4); };
    return label("  " + name) + pad_left(shown(stats.max), 10) + pad_left(shown(stats.rms()), 10) +
           "\n";
  };
  std::string text;
  text += "motorcal " + std::string(GetMotorcalVersion()) +
          " demo: a simulated 21 x 21 stage at 10 mm pitch, in micrometres,\n"
          "with scale errors of +20 and -12 ppm, 15 urad non-orthogonality, a bow of\n"
          "up to 3 um and 0.1 um measurement noise (seed " +
          std::to_string(kDemoSeed) + ").\n\n";
  text += "wrote     " + design_path + "  " + motor_path + "\n";
  text += "          " + forward_path + "  " + backward_path + "\n";
  text += "          " + plot_path + "\n";
  text += "reloaded the result files into a fresh calibrator\n\n";
  text +=
      label("cells") + pad_left(std::to_string(calibrator.GetForwardResult()->size()), 10) + "\n";
  text += label("failed cells") + pad_left(std::to_string(failed.size()), 10) + "\n";
  text += label("check points between the nodes") + pad_left(std::to_string(n_checks), 10) + "\n";
  const std::size_t lost_f = n_checks - static_cast<std::size_t>(found_forward);
  const std::size_t lost_b = n_checks - static_cast<std::size_t>(found_backward);
  if (lost_f + lost_b > 0)
    text += label("  in no cell (forward, backward)") + pad_left(std::to_string(lost_f), 10) +
            pad_left(std::to_string(lost_b), 10) + "\n";
  text += "\n" + label("position error, um") + pad_left("max", 10) + pad_left("RMS", 10) + "\n";
  text += error_row("before correction", before, false);
  text += error_row("after forward correction", after_forward, false);
  text += error_row("after backward correction", after_backward, false);
  text += error_row("round trip, forward then back", trip, true);
  std::fputs(text.c_str(), stdout);
  if (std::fflush(stdout) != 0) return kExitFailure;
  return failed_forward == 0 && failed.empty() ? kExitOk : kExitFailure;
}

// ------------------------------------------------------------------ command line

constexpr const char* kExitStatusText =
    "Exit status: 0 when all went well; 1 when the input held bad lines or damaged\n"
    "files, a cell failed, a file could not be read or written, or (correct\n"
    "--strict) a point lay outside the calibrated cells; 2 for a usage error.\n"
    "Run \"motorcal SUBCOMMAND --help\" for the details of each.";

constexpr const char* kCorrectFooter =
    "Reads lines \"x y\" or \"x,y\" from the INPUT files, or standard input when there\n"
    "are none or for \"-\", and writes each point corrected (forward: motor to design\n"
    "coordinates; backward: design to motor coordinates). Columns after x y are\n"
    "kept, blank lines and lines starting with # are passed through, CR LF line ends\n"
    "and a UTF-8 byte-order mark are accepted. Numbers use '.' in every locale and\n"
    "are written with the shortest digits that read back exactly (or -d decimals).\n"
    "A point that lies in no calibrated cell is passed through unchanged with\n"
    "\" # outside\" appended and counted on standard error; --strict then makes the\n"
    "exit status 1. A line that is not a point gives \"# line N: <reason>\" in the\n"
    "output and a message on standard error; the run goes on, and the exit status\n"
    "is 1 at the end.";

std::string version_text() { return std::string("motorcal ") + GetMotorcalVersion(); }

int usage_error(const CLI::App& app, const CLI::ParseError& e) {
  // The innermost subcommand that was named, for its usage.
  const CLI::App* context = &app;
  for (;;) {
    const auto subs = context->get_subcommands();
    if (subs.empty()) break;
    context = subs.front();
  }
  const std::vector<std::string> rest = app.remaining();
  if (context == &app && !rest.empty() && !rest.front().empty())
    print_error((rest.front()[0] == '-' ? "unknown option \"" : "unknown subcommand \"") +
                printable(rest.front()) + "\"");
  else
    print_error(e.what());
  const std::string prefix = context == &app ? "" : app.get_name();
  std::fputs(context->help(prefix, CLI::AppFormatMode::Normal).c_str(), stderr);
  return kExitUsage;
}

int run(int argc, char** argv) {
  CLI::App app{"motorcal " + std::string(GetMotorcalVersion()) +
                   ": calibration of two-axis motor stages over a measured grid",
               "motorcal"};
  app.set_version_flag("--version", version_text(), "Print the version and exit");
  app.require_subcommand(1);
  app.footer(kExitStatusText);

  DemoOptions demo;
  CLI::App* demo_cmd = app.add_subcommand(
      "demo", "Calibrate a built-in simulated stage and show how well it corrects");
  demo_cmd
      ->add_option("--out", demo.out_dir,
                   "Folder for the grid, result and plot files (created if missing)")
      ->capture_default_str()
      ->type_name("DIR");
  demo_cmd->footer(
      "Builds a 21 x 21 grid at 10 mm pitch in micrometres whose motors see scale\n"
      "error, non-orthogonality, a bow and measurement noise (from a fixed seed),\n"
      "writes design.grid and motor.grid, calibrates, writes forward.cal,\n"
      "backward.cal and distortion.svg, reloads the result files into a fresh\n"
      "calibrator and corrects check points between the grid nodes both ways.");

  CalibrateOptions calibrate;
  CLI::App* calibrate_cmd =
      app.add_subcommand("calibrate", "Compute the cell transforms from two grid files");
  calibrate_cmd->add_option("--design", calibrate.design, "Grid file of the design points")
      ->required()
      ->type_name("FILE");
  calibrate_cmd->add_option("--motor", calibrate.motor, "Grid file of the measured motor points")
      ->required()
      ->type_name("FILE");
  calibrate_cmd
      ->add_option("--forward", calibrate.forward,
                   "Result file to write: motor to design coordinates")
      ->required()
      ->type_name("FILE");
  calibrate_cmd
      ->add_option("--backward", calibrate.backward,
                   "Result file to write: design to motor coordinates")
      ->required()
      ->type_name("FILE");
  calibrate_cmd->footer(
      "Prints a summary. The exit status is 1 when a grid file is damaged, the two\n"
      "grids differ in size, a cell failed (each is listed by row and column; the\n"
      "result files are still written), or a file could not be read or written.\n"
      "A result file is replaced only once it has been written completely.");

  CorrectOptions correct;
  CLI::App* correct_cmd =
      app.add_subcommand("correct", "Correct a stream of points with a result file");
  CLI::Option* forward_opt =
      correct_cmd->add_option("--forward", correct.forward, "Correct motor to design coordinates")
          ->type_name("FILE");
  CLI::Option* backward_opt =
      correct_cmd->add_option("--backward", correct.backward, "Correct design to motor coordinates")
          ->type_name("FILE");
  forward_opt->excludes(backward_opt);
  correct_cmd->add_option("INPUT", correct.inputs, "Point files; standard input when none or \"-\"")
      ->type_name("FILE");
  CLI::Option* input_string_opt = correct_cmd->add_option("--input-string", correct.input_string,
                                                          "Points given directly: \"x y;x y;...\"");
  input_string_opt->type_name("TEXT");
  correct_cmd->add_option("-o,--output", correct.output, "Write to FILE, not standard output")
      ->type_name("FILE");
  correct_cmd
      ->add_option("-d,--decimals", correct.decimals,
                   "Fixed decimals instead of the shortest exact digits")
      ->check(CLI::Range(0, kMaxDecimals))
      ->type_name("N");
  correct_cmd->add_flag("--strict", correct.strict,
                        "Exit status 1 when a point is outside the cells");
  correct_cmd->footer(kCorrectFooter);

  PlotOptions plot;
  CLI::App* plot_cmd =
      app.add_subcommand("plot", "Draw the grid and its deviations as an SVG picture");
  plot_cmd->add_option("--design", plot.design, "Grid file of the design points")
      ->required()
      ->type_name("FILE");
  plot_cmd->add_option("--motor", plot.motor, "Grid file of the measured motor points")
      ->required()
      ->type_name("FILE");
  plot_cmd->add_option("-o,--output", plot.output, "Write to FILE.svg, not standard output")
      ->type_name("FILE");
  plot_cmd
      ->add_option("--scale", plot.scale,
                   "Magnify the deviations K times (default: the largest is drawn at about\n"
                   "0.75 of the grid pitch)")
      ->type_name("K")
      ->check(
          [](const std::string& text) {
            return positive_number(text) ? std::string() : "K must be a positive number";
          },
          "K > 0");
  plot_cmd->add_option("--title", plot.title, "Title of the picture")->type_name("TEXT");
  plot_cmd->footer(
      "The picture shows the design grid (grey), the motor grid with its deviations\n"
      "magnified K times (blue), the deviation vectors (red), failed cells (orange),\n"
      "axes in grid units, a scale bar for the deviations and a legend.");

  LinesOptions lines;
  CLI::App* lines_cmd =
      app.add_subcommand("lines", "Lines through three motor points: slopes, intercepts, angle");
  lines_cmd->add_option("POINTS", lines.coordinates, "x0 y0 x1 y1 x2 y2")
      ->expected(6)
      ->required()
      ->type_name("NUMBER");
  lines_cmd
      ->add_option("-d,--decimals", lines.decimals,
                   "Fixed decimals instead of the shortest exact digits")
      ->check(CLI::Range(0, kMaxDecimals))
      ->type_name("N");
  lines_cmd->footer(
      "Prints the three-point calculator's record, one field a line: slope1 and\n"
      "intercept1 of the line through P0 and P1, slope2 and intercept2 of the line\n"
      "through P1 and P2, deltaY = y0 - y1, reserved (always 0) and lineAngle, the\n"
      "angle between the lines in radians. Vertical lines give inf or nan. Put --\n"
      "before the numbers when one of them starts with \"-.\".");

  std::vector<std::string> check_paths;
  CLI::App* check_cmd =
      app.add_subcommand("check", "Say whether grid and result files are complete and sound");
  check_cmd->add_option("FILE", check_paths, "Grid or result files")->required()->type_name("FILE");
  check_cmd->footer(
      "For each file, one line: sound, damaged, failed cells or unreadable, and then\n"
      "one line per problem (FILE:LINE: reason): counts not backed by the content,\n"
      "missing, repeated or unknown keys, values that are not numbers or not finite,\n"
      "bounding boxes that do not fit their regions, extra or missing points. The\n"
      "library's loaders accept such files without a word. The exit status is 1\n"
      "when any file is not sound.");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return usage_error(app, e);
  }

  if (demo_cmd->parsed()) return run_demo(demo);
  if (calibrate_cmd->parsed()) return run_calibrate(calibrate);
  if (correct_cmd->parsed()) {
    if (correct.forward.empty() == correct.backward.empty())
      return usage_error(
          app, CLI::ValidationError("one of --forward FILE and --backward FILE is required"));
    if (correct.input_string && !correct.inputs.empty())
      return usage_error(app,
                         CLI::ValidationError("--input-string and INPUT files exclude each other"));
    return run_correct(correct);
  }
  if (plot_cmd->parsed()) return run_plot(plot);
  if (lines_cmd->parsed()) {
    static constexpr const char* kNames[] = {"x0", "y0", "x1", "y1", "x2", "y2"};
    std::vector<double> values(6);
    for (std::size_t k = 0; k < 6; ++k) {
      if (parse_number(lines.coordinates[k], values[k]) != NumberStatus::ok)
        return usage_error(
            app, CLI::ValidationError(std::string(kNames[k]) + " \"" +
                                      printable(lines.coordinates[k]) + "\" is not a number"));
    }
    return run_lines(lines, values);
  }
  if (check_cmd->parsed()) return run_check(check_paths);
  return kExitUsage;
}

}  // namespace
}  // namespace motorcal::tool

int main(int argc, char** argv) {
  try {
    return motorcal::tool::run(argc, argv);
  } catch (const std::bad_alloc&) {
    motorcal::tool::print_error("out of memory");
  } catch (const std::exception& e) {
    motorcal::tool::print_error(e.what());
  }
  return motorcal::tool::kExitFailure;
}
