// motorcal check: says whether grid and result files are complete and sound.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "file_check.h"
#include "input_file.h"
#include "progress.h"

namespace motorcal::tool {
namespace {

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
    InputFile input(path);
    if (input.prepare()) {
      Progress progress("checking " + path, "lines");
      report = check_file(input.path(), &progress);
    } else {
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
      } else if (report.missing_count > 0) {
        text += "missing marks: " + what + ", " +
                plural(static_cast<long long>(report.missing_count), "mark") + " missing\n";
      } else {
        text += "sound: " + what + "\n";
      }
      for (const FileProblem& problem : report.problems)
        text += describe_problem(path, problem) + "\n";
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
  }
  if (!flush_standard_output()) return kExitFailure;
  return all_sound ? kExitOk : kExitFailure;
}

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
      "number, or an infinity, is a problem. The exit status is 1 when any file is\n"
      "not sound: damaged, unreadable, with failed cells or with missing marks.");
  return [o] { return run_check(*o); };
}

}  // namespace

extern const Command kCheckCommand{
    "check", "Say whether grid and result files are complete and sound", setup};

}  // namespace motorcal::tool
