/*
 * Checks grid files and result files line by line against what the loader accepts, and gathers the
 * problems in a FileReport instead of stopping at the first. check_file reads up to the first line
 * that is not blank to choose the kind, then passes the path to check_grid_file or
 * check_result_file, which open it afresh. A grid is checked in one pass, by position; a result
 * file takes two, because the record count must be known before its fields can be stored. A
 * failure to open or read leaves opened false with the reason in open_error, and the checks that
 * need the whole file are then skipped. Problems that belong to no single line carry line number
 * 0.
 */
#include "file_check.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "line_reader.h"
#include "number_io.h"
#include "point_stream.h"
#include "progress.h"

namespace motorcal::tool {

namespace {

using std::string_view;

// Lines gathered before the progress display is told of them.
constexpr std::uint64_t kProgressStep = 4096;

// A fixed set of characters, so the result does not change with the locale as that of std::isspace
// may.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Returns a view into the caller's text, empty when all of it is blank.
string_view trim(string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Takes off one '\r' at most and leaves other blanks, which matter where keys are compared
// exactly.
string_view strip_cr(string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string quoted(string_view text) { return "\"" + printable(text) + "\""; }

// Counts every problem but stores only the first kMaxProblems, so problem_count can exceed the
// length of the list. It writes into the caller's report, which must outlive it.
class ProblemList {
 public:
  explicit ProblemList(FileReport& report) : report_(report) {}
  void add(std::uint64_t line, std::string text) {
    ++report_.problem_count;
    if (report_.problems.size() < kMaxProblems) report_.problems.push_back({line, std::move(text)});
  }

 private:
  FileReport& report_;
};

// Counts lines for the progress display in steps, to keep the atomic quiet.
class LineTicker {
 public:
  explicit LineTicker(Progress* progress) : progress_(progress) {}
  // Hands over the remainder on every way out, early returns included: 10000 lines give two steps
  // of 4096 and 1808 here.
  ~LineTicker() {
    if (progress_ != nullptr) progress_->add(pending_);
  }
  void tick() {
    if (progress_ != nullptr && ++pending_ == kProgressStep) {
      progress_->add(pending_);
      pending_ = 0;
    }
  }

 private:
  Progress* progress_;
  std::uint64_t pending_ = 0;
};

// Sets opened for a file that could be opened; note_read_error takes it back if reading fails
// later.
bool open_reader(LineReader& reader, FileReport& report) {
  if (!reader.ok()) {
    report.open_error = std::strerror(reader.error());
    return false;
  }
  report.opened = true;
  return true;
}

// To be called once the lines are used up. Callers return when opened has become false, so a file
// cut short by an error is not also reported as lacking points or records.
void note_read_error(const LineReader& reader, FileReport& report) {
  if (reader.error() == 0) return;
  report.opened = false;
  report.open_error = std::string("read error: ") + std::strerror(reader.error());
}

// ---------------------------------------------------------------- grid files

// "LABEL,<int>" with the label the line must carry.
bool read_count_line(string_view line, std::uint64_t line_number, string_view label,
                     long long& count, ProblemList& problems) {
  const string_view text = trim(line);
  const std::size_t comma = text.find(',');
  const string_view found = trim(text.substr(0, comma));
  if (comma == string_view::npos || found != label) {
    problems.add(line_number, "expected " + std::string(label) + ",<count>, found " + quoted(text));
    // A wrong label alone does not end the check: "ROWS,5" is reported, yet the count 5 is taken
    // and the function can return true. Without a comma there is no count to read.
    if (comma == string_view::npos) return false;
  }
  const string_view value = trim(text.substr(comma + 1));
  if (!parse_integer(value, count)) {
    problems.add(line_number, std::string(label) + " " + quoted(value) + " is not an integer");
    return false;
  }
  if (count < 0) {
    problems.add(line_number, std::string(label) + " " + std::to_string(count) + " is negative");
    return false;
  }
  // With both counts within int, rows times columns stays below 2^62 and cannot overflow the
  // 64-bit product in check_grid_file.
  if (count > std::numeric_limits<int>::max()) {
    problems.add(line_number, std::string(label) + " " + std::to_string(count) + " is too large");
    return false;
  }
  return true;
}

// "x,y": the comma directly after x, blanks allowed after it. True for a
// missing mark: both coordinates NaN.
bool check_point_line(string_view line, std::uint64_t line_number, ProblemList& problems) {
  // False covers an ordinary point as well as a line reported as a problem; callers learn about
  // problems from the list alone.
  const string_view text = trim(line);
  const std::size_t comma = text.find(',');
  if (comma == string_view::npos) {
    problems.add(line_number, "expected x,y, found " + quoted(text));
    return false;
  }
  // Left untrimmed on purpose, unlike y, so that a blank before the comma reaches parse_number.
  const string_view x_text = text.substr(0, comma);
  const string_view y_text = trim(text.substr(comma + 1));
  double x = 0.0;
  double y = 0.0;
  if (parse_number(x_text, x) != NumberStatus::ok) {
    // The second try only chooses the message: for "1 ,2" the text "1 " is refused and "1"
    // accepted, so the blank is named as the cause.
    if (parse_number(trim(x_text), x) == NumberStatus::ok)
      problems.add(line_number,
                   "blank between x and the comma in " + quoted(text) + ": the loader stops there");
    else
      problems.add(line_number, "x " + quoted(x_text) + " is not a number");
    return false;
  }
  if (parse_number(y_text, y) != NumberStatus::ok) {
    problems.add(line_number, "y " + quoted(y_text) + " is not a number");
    return false;
  }
  // Must come before the finite test, which would report a missing mark as a problem. One NaN
  // beside a number, or an infinity, is still reported.
  if (std::isnan(x) && std::isnan(y)) return true;
  if (!std::isfinite(x) || !std::isfinite(y))
    problems.add(line_number, "non-finite coordinate in " + quoted(text));
  return false;
}

// ---------------------------------------------------------------- result files

// The 21 fields of a record, in the order the writer writes them.
constexpr int kFieldCount = 21;
// Fields 0 to 3 are the box, 4 to 12 the nine coefficients, and 13 to 20 the four region points
// with x and y alternating.
constexpr int kStartX = 0, kStartY = 1, kEndX = 2, kEndY = 3, kCoefficient0 = 4, kRegion0 = 13;

// Ties a key name to field numbers: field = first_field + second index * stride. REGION_Y_ with
// second index 2 is 14 + 2 * 2 = 18.
struct KeyShape {
  string_view name;  // after the CALI_FOR_ or CALI_ prefix, up to the numbers
  int first_field;
  int second_limit;  // number of values of the second index; 0: no second index
  int stride;        // fields between consecutive values of the second index
};

// parse_key takes the first name that the key begins with, so no name here may be the beginning of
// another.
constexpr std::array<KeyShape, 7> kKeyShapes = {{
    {"START_POS_X_", kStartX, 0, 0},
    {"START_POS_Y_", kStartY, 0, 0},
    {"END_POS_X_", kEndX, 0, 0},
    {"END_POS_Y_", kEndY, 0, 0},
    {"COEFFICIENT_", kCoefficient0, 9, 1},
    {"REGION_X_", kRegion0, 4, 2},
    {"REGION_Y_", kRegion0 + 1, 4, 2},
}};

constexpr string_view kCountKey = "CALIBRATE_COUNT";
constexpr string_view kWriterPrefix = "CALI_FOR_";
constexpr string_view kReaderPrefix = "CALI_";

// Like the loader, hold records for any count up to this, and for larger
// counts only when the file has at least as many entries as records.
constexpr long long kUnbackedRecords = 65536;

// Pads to two digits and never cuts: 7 becomes "07", 123 stays "123".
std::string two_digits(long long n) {
  std::string text = std::to_string(n);
  if (text.size() < 2) text.insert(0, 2 - text.size(), '0');
  return text;
}

// The reverse of parse_key: builds the key that stands for a field of a record, under the given
// prefix.
std::string field_key(string_view prefix, long long record, int field) {
  std::string key(prefix);
  for (const KeyShape& shape : kKeyShapes) {
    const int offset = field - shape.first_field;
    // Skips shapes that do not contain the field. Field 18 has offset 5 from REGION_X_, not a
    // multiple of 2, but offset 4 from REGION_Y_, which gives second index 2; for record 7 the key
    // ends in "REGION_Y_07_02".
    if (shape.second_limit == 0 ? offset != 0
                                : offset < 0 || offset % shape.stride != 0 ||
                                      offset / shape.stride >= shape.second_limit)
      continue;
    key += shape.name;
    key += two_digits(record);
    if (shape.second_limit != 0) key += "_" + two_digits(offset / shape.stride);
    return key;
  }
  // Reached only for a field outside 0 to 20, which no shape contains.
  return key;
}

// A misspelt key names a real field but writes its numbers in another form than "%02d"; an unknown
// key fits no shape.
enum class KeyKind { count, field, unknown, misspelt };

struct ParsedKey {
  KeyKind kind = KeyKind::unknown;
  long long record = 0;
  int field = 0;
  bool writer = false;    // spelt CALI_FOR_...
  // Filled only for misspelt keys, and with the prefix that the key itself used.
  std::string canonical;  // the spelling of the same field that the loader reads
};

// Accepts plain digits only, so signs and blanks are refused before parse_integer sees them. At
// most 12 digits fit a long long with room to spare.
bool read_index(string_view text, long long& value) {
  if (text.empty() || text.size() > 12) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return parse_integer(text, value);
}

ParsedKey parse_key(string_view key) {
  ParsedKey parsed;
  if (key == kCountKey) {
    parsed.kind = KeyKind::count;
    return parsed;
  }
  string_view prefix;
  // The longer prefix must be tried first, because every key that starts with CALI_FOR_ also
  // starts with CALI_.
  if (key.substr(0, kWriterPrefix.size()) == kWriterPrefix)
    prefix = kWriterPrefix;
  else if (key.substr(0, kReaderPrefix.size()) == kReaderPrefix)
    prefix = kReaderPrefix;
  else
    return parsed;
  parsed.writer = prefix == kWriterPrefix;
  string_view rest = key.substr(prefix.size());
  for (const KeyShape& shape : kKeyShapes) {
    if (rest.substr(0, shape.name.size()) != shape.name) continue;
    rest.remove_prefix(shape.name.size());
    long long record = 0;
    long long second = 0;
    if (shape.second_limit == 0) {
      // Returning here leaves the kind at unknown, as for a name that fits no shape.
      if (!read_index(rest, record)) return parsed;
    } else {
      const std::size_t split = rest.find('_');
      // The second index is checked against the shape, so REGION_X_03_04 is unknown: its limit is
      // 4, and the indices run from 0 to 3. The record number is left for the caller to compare
      // with the count.
      if (split == string_view::npos || !read_index(rest.substr(0, split), record) ||
          !read_index(rest.substr(split + 1), second) || second >= shape.second_limit)
        return parsed;
    }
    parsed.record = record;
    parsed.field = shape.first_field + static_cast<int>(second) * shape.stride;
    // Numbers are printed "%02d": two digits at least, a leading zero only
    // in a two-digit number.
    const auto printed = [](string_view digits) {
      // "07" and "123" pass; "7" and "007" do not.
      return digits.size() == 2 || (digits.size() > 2 && digits[0] != '0');
    };
    const std::size_t split = rest.find('_');
    const bool canonical = shape.second_limit == 0
                               ? printed(rest)
                               : printed(rest.substr(0, split)) && printed(rest.substr(split + 1));
    parsed.kind = canonical ? KeyKind::field : KeyKind::misspelt;
    // CALI_START_POS_X_7 is thus misspelt, with CALI_START_POS_X_07 as its canonical form.
    if (!canonical) parsed.canonical = field_key(prefix, record, parsed.field);
    return parsed;
  }
  return parsed;
}

// What the loader will take for one record: box and region values (the
// coefficients are only checked as they are read), and which fields it has
// seen under which spelling.
struct RecordSlots {
  std::array<double, 12> value{};  // fields 0..3, then 13..20
  // With 21 fields the bits used are 0 to 20 and 32 to 52, which leaves bit 63 free for
  // kDamagedBit.
  std::uint64_t seen = 0;          // bit f: under CALI_; bit 32 + f: under CALI_FOR_
};

// In RecordSlots::seen: a value the loader takes is not a finite number.
constexpr std::uint64_t kDamagedBit = std::uint64_t{1} << 63;

// Maps fields 0 to 3 to themselves and 13 to 20 to slots 4 to 11; -1 marks a coefficient, whose
// value is not kept.
int slot_of(int field) {
  return field < kCoefficient0 ? field : field >= kRegion0 ? field - 9 : -1;
}

// Either spelling is enough for the field to count as present.
bool has_field(const RecordSlots& slots, int field) {
  return (slots.seen >> field & 1u) != 0 || (slots.seen >> (32 + field) & 1u) != 0;
}

// First pass: the first count entry, and how many key=value lines there are.
struct CountScan {
  bool found = false;
  std::string value;
  std::uint64_t line = 0;
  std::uint64_t entries = 0;
};

// Reads to the end even after the count is found, because the number of entries decides whether
// the count is believable. Read errors are not looked at here; check_result_file reads the file
// again and reports them.
CountScan scan_count(const std::string& path) {
  CountScan scan;
  LineReader reader(path);
  string_view line;
  while (reader.next(line)) {
    line = strip_cr(line);
    const std::size_t equals = line.find('=');
    if (equals == string_view::npos) continue;
    ++scan.entries;
    // The first count entry wins, the same one that the second pass names when it meets a repeat.
    if (!scan.found && line.substr(0, equals) == kCountKey) {
      scan.found = true;
      scan.value = std::string(line.substr(equals + 1));
      scan.line = reader.line_number();
    }
  }
  return scan;
}

std::string point_text(double x, double y) {
  return "(" + format_number(x) + ", " + format_number(y) + ")";
}

// A record with all its fields: is the box that of its region, and is it a
// failed cell (stored with every region point at one place)?
void check_record(long long index, const RecordSlots& slots, ProblemList& problems,
                  FileReport& report) {
  const auto& v = slots.value;
  constexpr int r0 = kRegion0 - 9;  // slot of region point 0's x
  // Region points lie as x, y pairs from slot 4, so point k has x at r0 + 2k and y one slot later.
  double min_x = v[r0], max_x = v[r0], min_y = v[r0 + 1], max_y = v[r0 + 1];
  for (int k = 1; k < 4; ++k) {
    min_x = std::min(min_x, v[r0 + 2 * k]);
    max_x = std::max(max_x, v[r0 + 2 * k]);
    min_y = std::min(min_y, v[r0 + 2 * k + 1]);
    max_y = std::max(max_y, v[r0 + 2 * k + 1]);
  }
  // All four region points and both box corners in one place mean a failed cell, which is listed
  // in failed_records and not counted as a problem.
  if (min_x == max_x && min_y == max_y && v[kStartX] == min_x && v[kStartY] == min_y &&
      v[kEndX] == max_x && v[kEndY] == max_y) {
    report.failed_records.push_back(index);
    return;
  }
  // Compared exactly, without tolerance: a region whose smallest x is 0 and a box that starts at
  // 0.001 are reported.
  if (v[kStartX] != min_x || v[kStartY] != min_y || v[kEndX] != max_x || v[kEndY] != max_y) {
    problems.add(0, "record " + std::to_string(index) + ": box " +
                        point_text(v[kStartX], v[kStartY]) + "-" + point_text(v[kEndX], v[kEndY]) +
                        " is not the box of its region " + point_text(min_x, min_y) + "-" +
                        point_text(max_x, max_y));
  }
}

}  // namespace

// Lines that are not blank are known by position: the first is the row count, the second the
// column count, and the rest are points, row by row.
FileReport check_grid_file(const std::string& path, Progress* progress) {
  FileReport report;
  report.kind = FileKind::grid;
  LineReader reader(path);
  if (!open_reader(reader, report)) return report;
  ProblemList problems(report);
  LineTicker ticker(progress);

  bool have_rows = false, have_cols = false, counts_ok = true;
  std::uint64_t expected = 0;
  std::uint64_t first_extra = 0;
  string_view line;
  while (reader.next(line)) {
    ticker.tick();
    line = strip_cr(line);
    if (trim(line).empty()) continue;  // the loader skips white space
    const std::uint64_t n = reader.line_number();
    if (!have_rows) {
      have_rows = true;
      counts_ok = read_count_line(line, n, "ROW_COUNT", report.rows, problems) && counts_ok;
      continue;
    }
    if (!have_cols) {
      have_cols = true;
      // The call stands left of && so that this line is checked even when the row count was bad;
      // the other way round it would be skipped.
      counts_ok = read_count_line(line, n, "COL_COUNT", report.cols, problems) && counts_ok;
      // Meaningless if either count was refused; each use below therefore depends on counts_ok.
      expected = static_cast<std::uint64_t>(report.rows) * static_cast<std::uint64_t>(report.cols);
      continue;
    }
    // Malformed lines are counted too, so one bad point does not shift the row and column given
    // for later marks.
    ++report.points;
    // Extra points are counted but not checked for form; a single problem at the first of them
    // covers them all after the loop.
    if (counts_ok && report.points > expected) {
      if (first_extra == 0) first_extra = n;
      continue;
    }
    if (check_point_line(line, n, problems) && counts_ok && report.cols > 0) {
      // The index starts at 0: with 3 columns the fifth point has index 4 and lies in row 1,
      // column 1. The test for cols above zero guards the division.
      const auto index = static_cast<long long>(report.points - 1);
      ++report.missing_count;
      if (report.missing_marks.size() < kMaxProblems)
        report.missing_marks.push_back({n, index / report.cols, index % report.cols});
    }
  }
  note_read_error(reader, report);
  if (!report.opened) return report;
  if (!have_rows) {
    problems.add(0, "empty file: no ROW_COUNT line");
    return report;
  }
  if (!have_cols) {
    problems.add(0, "no COL_COUNT line");
    return report;
  }
  // Without two usable counts there is nothing to compare the points with, and counts_known stays
  // false.
  if (!counts_ok) return report;
  report.counts_known = true;
  if (report.points < expected) {
    problems.add(0, "holds " + std::to_string(report.points) + " of the " +
                        std::to_string(expected) +
                        " points that ROW_COUNT x COL_COUNT = " + std::to_string(report.rows) +
                        " x " + std::to_string(report.cols) + " call for");
  } else if (report.points > expected) {
    problems.add(first_extra,
                 "more points than ROW_COUNT x COL_COUNT = " + std::to_string(report.rows) + " x " +
                     std::to_string(report.cols) + " call for: " +
                     std::to_string(report.points - expected) + " extra, which the loader ignores");
  }
  // A cell needs four corners, so 2 x 2 is the smallest grid that has one.
  if (report.rows < 2 || report.cols < 2)
    problems.add(0, "a " + std::to_string(report.rows) + " x " + std::to_string(report.cols) +
                        " grid has no cells");
  return report;
}

// Every line is checked on its own first, with what it adds to its record noted in a slot; whole
// records are judged after the last line, since their fields may stand in any order.
FileReport check_result_file(const std::string& path, Progress* progress) {
  FileReport report;
  report.kind = FileKind::result;
  ProblemList problems(report);

  const CountScan scan = scan_count(path);
  bool count_ok = false;
  if (scan.found) {
    const string_view value = trim(scan.value);
    if (!read_index(value, report.records))
      problems.add(scan.line, "CALIBRATE_COUNT " + quoted(scan.value) +
                                  " is not a plain non-negative integer");
    else if (report.records > std::numeric_limits<int>::max())
      problems.add(scan.line, "CALIBRATE_COUNT " + std::string(value) + " is too large");
    else
      count_ok = true;
    // A value that was read but refused as too large must not stay in the report.
    if (!count_ok) report.records = 0;
    report.counts_known = count_ok;
  }
  // A count far beyond the file's entries: the loader reads no records at
  // all, and holding them here would cost memory out of all proportion.
  const bool backed = count_ok && (report.records <= kUnbackedRecords ||
                                   scan.entries >= static_cast<std::uint64_t>(report.records));
  // For example, a count of 100000 needs at least 100000 entries, while 60000 is accepted with
  // fewer.
  if (count_ok && !backed)
    problems.add(scan.line, "CALIBRATE_COUNT=" + std::to_string(report.records) +
                                " but the file has only " + std::to_string(scan.entries) +
                                " entries: the loader reads no records");

  LineReader reader(path);
  if (!open_reader(reader, report)) return report;
  LineTicker ticker(progress);
  // Stays empty for an unbacked count, so the loop must leave each entry before it indexes this
  // vector.
  std::vector<RecordSlots> records(backed ? static_cast<std::size_t>(report.records) : 0);
  std::uint64_t count_seen_at = 0;
  std::uint64_t field_entries = 0;

  string_view line;
  while (reader.next(line)) {
    ticker.tick();
    line = strip_cr(line);
    const std::uint64_t n = reader.line_number();
    if (trim(line).empty()) continue;
    const std::size_t equals = line.find('=');
    if (equals == string_view::npos) {
      problems.add(n, "not a key=value line: " + quoted(line));
      continue;
    }
    // Not trimmed, so a blank before the equals sign makes the key unknown.
    const string_view key = line.substr(0, equals);
    const string_view value = line.substr(equals + 1);
    const ParsedKey parsed = parse_key(key);
    switch (parsed.kind) {
      case KeyKind::count:
        if (count_seen_at != 0)
          problems.add(
              n, "CALIBRATE_COUNT repeated; the loader uses line " + std::to_string(count_seen_at));
        else
          count_seen_at = n;
        // Inside this switch continue goes on to the next line of the file; only a field entry
        // breaks out to the code below.
        continue;
      case KeyKind::unknown:
        problems.add(n, "unknown key " + quoted(key));
        continue;
      case KeyKind::misspelt:
        problems.add(
            n, "key " + quoted(key) + " is not read; the loader looks for " + parsed.canonical);
        continue;
      case KeyKind::field:
        break;
    }
    ++field_entries;
    // Records are numbered from 0, so a count of 5 admits records 0 to 4.
    if (count_ok && parsed.record >= report.records) {
      problems.add(n, std::string(key) + " belongs to record " + std::to_string(parsed.record) +
                          ", beyond CALIBRATE_COUNT=" + std::to_string(report.records));
      continue;
    }
    double number = 0.0;
    bool value_ok = false;
    if (parse_number(trim(value), number) != NumberStatus::ok)
      problems.add(n, std::string(key) + " value " + quoted(value) + " is not a number");
    else if (!std::isfinite(number))
      problems.add(n, std::string(key) + " value " + quoted(value) + " is not finite");
    else
      value_ok = true;
    // Without a backed count the key and value are still checked, but nothing is stored.
    if (!backed) continue;
    // The loader takes the first entry of a key, and an entry spelt CALI_
    // over one spelt CALI_FOR_ wherever it stands.
    RecordSlots& slots = records[static_cast<std::size_t>(parsed.record)];
    // Field 13 uses bit 13 when spelt CALI_ and bit 45 when spelt CALI_FOR_.
    const std::uint64_t reader_bit = std::uint64_t{1} << parsed.field;
    const std::uint64_t writer_bit = reader_bit << 32;
    const std::uint64_t own_bit = parsed.writer ? writer_bit : reader_bit;
    const auto other = [&] {
      return field_key(parsed.writer ? kReaderPrefix : kWriterPrefix, parsed.record, parsed.field);
    };
    if ((slots.seen & own_bit) != 0) {
      problems.add(n, std::string(key) + " repeated; the loader uses the first");
      continue;
    }
    if (parsed.writer && (slots.seen & reader_bit) != 0) {
      problems.add(n, std::string(key) + " repeats " + other() + "; the loader uses " + other());
      // Marks this spelling as seen but leaves the stored value alone, so another entry with the
      // same key is reported as a repeat of itself.
      slots.seen |= own_bit;
      continue;
    }
    // Reported but not skipped: the code below overwrites the value stored from the CALI_FOR_
    // entry.
    if (!parsed.writer && (slots.seen & writer_bit) != 0)
      problems.add(
          n, std::string(key) + " repeats " + other() + "; the loader uses " + std::string(key));
    // Set even for a bad value, so the field is not also reported as missing; the damaged bit then
    // keeps the record out of check_record.
    slots.seen |= own_bit;
    if (!value_ok) slots.seen |= kDamagedBit;
    const int slot = slot_of(parsed.field);
    if (slot >= 0) slots.value[static_cast<std::size_t>(slot)] = number;
  }
  note_read_error(reader, report);
  if (!report.opened) return report;

  if (!scan.found) {
    problems.add(0, field_entries == 0 ? "no CALIBRATE_COUNT line and no records"
                                       : "no CALIBRATE_COUNT line: the loader reads no records");
    return report;
  }
  // The reason has been reported already; going on would add nothing, as no records were held.
  if (!backed) return report;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const RecordSlots& slots = records[i];
    const auto index = static_cast<long long>(i);
    int missing = 0;
    std::string first;
    for (int f = 0; f < kFieldCount; ++f) {
      if (has_field(slots, f)) continue;
      // Only the first missing field is named, which keeps a damaged record to one message however
      // many fields it lacks.
      if (++missing == 1) first = field_key(kWriterPrefix, index, f);
    }
    if (missing == 0) {
      // A complete record with an unreadable or infinite value skips the box comparison, which
      // needs real numbers.
      if ((slots.seen & kDamagedBit) == 0) check_record(index, slots, problems, report);
      continue;
    }
    problems.add(
        0, "record " + std::to_string(index) + ": " +
               (missing == kFieldCount ? std::string("missing (no fields)")
                : missing == 1         ? first + " missing"
                               : std::to_string(missing) + " fields missing, " + first + " first"));
  }
  return report;
}

// The report made here is returned only when the file cannot be read or its kind is not
// recognised; otherwise the chosen checker makes its own.
FileReport check_file(const std::string& path, Progress* progress) {
  FileKind kind = FileKind::unknown;
  FileReport report;
  {
    LineReader reader(path);
    if (!open_reader(reader, report)) return report;
    string_view line;
    while (reader.next(line)) {
      const string_view text = trim(line);
      if (text.empty()) continue;
      // The equals sign is tested first, so a line such as "ROW_COUNT=5" leads to the result
      // checker.
      if (text.find('=') != string_view::npos)
        kind = FileKind::result;
      else if (text.substr(0, 9) == "ROW_COUNT" || text.substr(0, 9) == "COL_COUNT")
        kind = FileKind::grid;
      else
        report.problems.push_back(
            {reader.line_number(), "neither a grid file nor a result file: " + quoted(text)});
      // One line that is not blank decides the kind; blank lines before it are skipped.
      break;
    }
    // Comes before the test for an empty file, since a failed read also yields no lines.
    note_read_error(reader, report);
    if (!report.opened) return report;
    if (kind == FileKind::unknown) {
      if (report.problems.empty()) report.problems.push_back({0, "empty file"});
      // These problems were added without a ProblemList, so the count has to be set by hand.
      report.problem_count = report.problems.size();
      return report;
    }
  }
  return kind == FileKind::grid ? check_grid_file(path, progress)
                                : check_result_file(path, progress);
}

std::string describe_problem(const std::string& path, const FileProblem& problem) {
  if (problem.line == 0) return path + ": " + problem.text;
  return path + ":" + std::to_string(problem.line) + ": " + problem.text;
}

}  // namespace motorcal::tool
