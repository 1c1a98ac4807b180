// Strict readers of grid position files and calibration result files.
//
// The library's loaders accept damaged files without a word: a missing
// point reads as (0, 0), a missing key as 0.0. These readers read the text
// themselves and say what is wrong, line by line.
//
// A grid point whose coordinates are both NaN ("nan,nan") is no damage but
// a missing mark, one the measurement missed: the calibration leaves the
// cells around it failed, the grid fit fills it. One NaN coordinate beside
// a number, or an infinity, stays a problem.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace motorcal::tool {

class Progress;

enum class FileKind { unknown, grid, result };

struct FileProblem {
  std::uint64_t line = 0;  // 1-based line of the file; 0 when about the whole file
  std::string text;        // one line, without file name
};

/// A grid point with both coordinates NaN.
struct MissingMark {
  std::uint64_t line = 0;  // 1-based line of the file
  long long row = 0;       // grid row and column of the point (row-major order)
  long long col = 0;
};

struct FileReport {
  FileKind kind = FileKind::unknown;
  bool opened = false;
  std::string open_error;             // why the file could not be read
  std::vector<FileProblem> problems;  // the first kMaxProblems
  std::uint64_t problem_count = 0;    // all of them
  bool counts_known = false;          // the counts below were read
  // Grid files: the counts as stated, and the point lines found.
  long long rows = 0;
  long long cols = 0;
  std::uint64_t points = 0;
  std::vector<MissingMark> missing_marks;  // grid files: the first kMaxProblems
  std::uint64_t missing_count = 0;         // all of them
  // Result files: the count as stated, and the failed cells among the records.
  long long records = 0;
  std::vector<long long> failed_records;  // record numbers, ascending

  /// Complete and sound: readable, no problems, no failed cells, no
  /// missing marks.
  bool sound() const {
    return opened && problem_count == 0 && failed_records.empty() && missing_count == 0;
  }
};

inline constexpr std::size_t kMaxProblems = 20;

/// Reads path, decides its kind from its first line that is not blank, and
/// checks it. progress, when given, counts lines.
FileReport check_file(const std::string& path, Progress* progress = nullptr);

/// Checks path as a grid position file, whatever it looks like.
FileReport check_grid_file(const std::string& path, Progress* progress = nullptr);

/// Checks path as a calibration result file, whatever it looks like.
FileReport check_result_file(const std::string& path, Progress* progress = nullptr);

/// "path:line: text" or "path: text" for a problem.
std::string describe_problem(const std::string& path, const FileProblem& problem);

}  // namespace motorcal::tool
