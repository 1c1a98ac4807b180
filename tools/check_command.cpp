// motorcal check: says whether grid and result files are complete and sound.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "file_check.h"
#include "input_file.h"
#include "progress.h"
#include "result_pair.h"

namespace motorcal::tool {
namespace {

// Joins at most limit numbers with commas and marks a cut list with a trailing ", ...". With limit
// 2, {3, 7, 9} gives "3, 7, ...", and an empty list gives an empty string.
std::string join_numbers(const std::vector<long long>& numbers, std::size_t limit) {
  std::string text;
  for (std::size_t k = 0; k < numbers.size() && k < limit; ++k) {
    if (k > 0) text += ", ";
    text += std::to_string(numbers[k]);
  }
  if (numbers.size() > limit) text += ", ...";
  return text;
}

// Two result files: whether they are one calibration, forward then
// backward (a pair torn by a run killed between its renames is not).
bool check_pair(const std::string& forward_path, const std::string& backward_path) {
  std::vector<SCalibrateResult> forward, backward;
  InputFile forward_input(forward_path), backward_input(backward_path);
  // The order of the tests matters: both inputs are prepared before either path() is handed to the
  // loader. A loader return of 0 counts as unreadable, so the pair is then reported as not
  // compared and the check fails.
  if (!forward_input.prepare() || !backward_input.prepare() ||
      CMotorCalibrator::LoadCalibrateResult(forward_input.path(), forward) == 0 ||
      CMotorCalibrator::LoadCalibrateResult(backward_input.path(), backward) == 0) {
    std::fputs((forward_path + " and " + backward_path + ": not compared: unreadable\n").c_str(),
               stdout);
    return false;
  }
  const ResultPairCheck pair = check_result_pair(forward, backward);
  const std::string text =
      forward_path + " and " + backward_path + ": " +
      (pair.one ? "one calibration, " + plural(pair.compared, "cell") + " compared"
                : "not one calibration: " + pair.reason) +
      "\n";
  std::fputs(text.c_str(), stdout);
  return pair.one;
}

// Each path gets its own report, and a bad file does not stop the loop, so later files are still
// checked. The text of one file is gathered in a string and written in one call, after the
// Progress object of that file has gone out of scope.
int run_check(const std::vector<std::string>& paths) {
  bool all_sound = true;
  int sound_results = 0;
  for (const std::string& path : paths) {
    FileReport report;
    InputFile input(path);
    if (input.prepare()) {
      Progress progress("checking " + path, "lines");
      report = check_file(input.path(), &progress);
    } else {
      // The report is still default-made here, so the reason is filled in by hand for the
      // unreadable branch below.
      report.open_error = errno_text(input.error());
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
          // Cells lie between points, so a grid of 3 x 4 points has 2 * 3 = 6 cells. The figure is
          // given only without problems, when the row and column counts can be relied on.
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
      // A file gets one verdict, the gravest that applies: damage first, then failed cells, then
      // missing marks. The lists printed below do not depend on the verdict, so a damaged grid
      // still has its missing marks listed.
      if (report.problem_count > 0) {
        text += "damaged: " + what + ", " +
                plural(static_cast<long long>(report.problem_count), "problem") + "\n";
      } else if (!report.failed_records.empty()) {
        text += "failed cells: " + what + ", " + std::to_string(report.failed_records.size()) +
                " failed (" + (report.failed_records.size() == 1 ? "record " : "records ") +
                join_numbers(report.failed_records, kMaxProblems) + ")\n";
      } else if (report.missing_count > 0) {
        text += "missing marks: " + what + ", " +
                plural(static_cast<long long>(report.missing_count), "mark") + " missing\n";
      } else {
        text += "sound: " + what + "\n";
      }
      for (const FileProblem& problem : report.problems)
        text += describe_problem(path, problem) + "\n";
      // problem_count may exceed the number of problems kept in the list. With 25 counted and 20
      // kept, the line says "... and 5 more problems".
      if (report.problem_count > report.problems.size())
        text += path + ": ... and " +
                std::to_string(report.problem_count - report.problems.size()) + " more problems\n";
      for (const MissingMark& mark : report.missing_marks)
        text +=
            describe_problem(path, {mark.line, "missing mark " + mark_text(mark.row, mark.col)}) +
            "\n";
      if (report.missing_count > report.missing_marks.size())
        text += path + ": ... and " +
                std::to_string(report.missing_count - report.missing_marks.size()) +
                " more missing marks\n";
    }
    std::fputs(text.c_str(), stdout);
    if (!report.sound()) all_sound = false;
    // Failed cells do not count against a file here, only problems do. A pair with failed cells is
    // therefore still compared, though the exit status is already 1.
    if (report.opened && report.kind == FileKind::result && report.problem_count == 0)
      ++sound_results;
  }
  // The comparison needs exactly two paths, both result files without problems, and takes the
  // first as forward and the second as backward. It stands last in the condition because
  // check_pair prints its own line.
  if (paths.size() == 2 && sound_results == 2 && !check_pair(paths[0], paths[1])) all_sound = false;
  // Standard output is buffered, so a full disk or closed pipe may show only at this flush.
  // Without it the command could report success for text that was not written.
  if (!flush_standard_output()) return kExitFailure;
  return all_sound ? kExitOk : kExitFailure;
}

// The option keeps a reference to the vector while the arguments are parsed, after setup has
// returned. The returned runner holds the shared pointer, which keeps the vector alive until then
// and through the run.
CommandRunner setup(CLI::App& command) {
  auto o = std::make_shared<std::vector<std::string>>();
  command.add_option("FILE", *o, "Grid or result files")->required()->type_name("FILE");
  command.footer(
      "For each file, one line: sound, damaged, failed cells, missing marks or\n"
      "unreadable, and then one line per problem (FILE:LINE: reason): counts not\n"
      "backed by the content, missing, repeated or unknown keys, values that are not\n"
      "numbers or not finite, bounding boxes that do not fit their regions, extra or\n"
      "missing points. The library's loaders accept such files without a word.\n"
      "A grid point \"nan,nan\" is no damage but a mark the measurement missed, noted\n"
      "as FILE:LINE: missing mark (row R, column C); calibrate leaves the cells\n"
      "around it failed, fit and calibrate --fit fill it. One NaN coordinate beside a\n"
      "number, or an infinity, is a problem. Two result files, forward then\n"
      "backward, are also checked to be one calibration: each backward cell maps its\n"
      "design corners onto the forward cell's motor corners, within rounding;\n"
      "otherwise \"not one calibration: <reason>\" (a pair torn by a run killed\n"
      "between its two renames). The exit status is 1 when any file is not sound:\n"
      "damaged, unreadable, with failed cells or with missing marks, or when such a\n"
      "pair is not one calibration.");
  return [o] { return run_check(*o); };
}

}  // namespace

// A const object at namespace scope has internal linkage by default. The extern keyword makes this
// one visible to other translation units.
extern const Command kCheckCommand{
    "check", "Say whether grid and result files are complete and sound", setup};

}  // namespace motorcal::tool
