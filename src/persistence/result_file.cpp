// Calibration result files: key-value lines holding one vector of records,
// streamed in both directions so that memory does not grow with the file.
//
// The writer stores record fields under "CALI_FOR_..." keys; files from
// elsewhere hold them under "CALI_..." keys. The reader takes the first
// entry under the "CALI_..." key and, when a file has none, the first entry
// under the "CALI_FOR_..." key, so files of both kinds load with their values.
#include <charconv>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calibration/box_index.h"
#include "calibration/large_vector.h"
#include "motorcal/motor_calibrator.h"
#include "persistence/atomic_file.h"
#include "persistence/file_reader.h"
#include "persistence/number_text.h"

namespace {

using motorcal::detail::FileReader;

constexpr std::string_view kCountKey = "CALIBRATE_COUNT";
constexpr std::string_view kKeyPrefix = "CALI_";
constexpr std::string_view kWriterPrefix = "FOR_";
constexpr int kResultDecimals = 8;
constexpr std::size_t kWriteChunk = std::size_t{1} << 16;
// A file may claim this many records whatever it holds; the missing ones load
// as zero records. A larger claim must be backed by as many entries.
constexpr std::int64_t kUnbackedRecords = 65536;
constexpr std::size_t kCorners = 4;
// Bytes a line read straight from the reader's buffer must have before the
// buffer's end: more than the longest key the grammar matches.
constexpr std::size_t kDirectLineBytes = 256;

constexpr bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The 21 fields of a record, numbered in file order: start x, start y,
// end x, end y, coefficients 0..8, then x and y of region points 0..3.
constexpr int kFieldCount = 21;
constexpr int kFirstCoefficient = 4;
constexpr int kFirstRegion = 13;
static_assert(kFirstRegion + 2 * static_cast<int>(kCorners) == kFieldCount);
static_assert(kFieldCount <= 32, "a record's seen-mask holds two bits per field");

double& field(SCalibrateResult& r, int f) {
  switch (f) {
    case 0:
      return r.startPos.x;
    case 1:
      return r.startPos.y;
    case 2:
      return r.endPos.x;
    case 3:
      return r.endPos.y;
    default:
      break;
  }
  if (f < kFirstRegion) return r.coefficient[f - kFirstCoefficient];
  SPosition2D& p = r.region[static_cast<std::size_t>((f - kFirstRegion) / 2)];
  return (f - kFirstRegion) % 2 ? p.y : p.x;
}

// Key names after the prefix: fields with one number (the record's) and
// with two (record, then coefficient or region point).
struct FieldName {
  std::string_view name;
  int first_field;  // field of sub-number 0
  int subs;         // 0: no second number; else how many there are
  int stride;       // fields between consecutive sub-numbers
};
constexpr FieldName kFieldNames[] = {
    {"START_POS_X_", 0, 0, 0},
    {"START_POS_Y_", 1, 0, 0},
    {"END_POS_X_", 2, 0, 0},
    {"END_POS_Y_", 3, 0, 0},
    {"COEFFICIENT_", kFirstCoefficient, 9, 1},
    {"REGION_X_", kFirstRegion, 4, 2},
    {"REGION_Y_", kFirstRegion + 1, 4, 2},
};

// Numbers in keys are printed "%02d": at least two digits, and a leading
// zero only in a two-digit number.
void append_number(std::string& out, std::size_t n) {
  if (n < 10) out += '0';
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

struct FieldKey {
  std::size_t record = 0;
  int field = 0;
  bool writer = false;  // under "CALI_FOR_..."
};

// Takes the record or sub-number at line[at]: the run of digits there, of
// 2 to 10 digits with a leading zero only in a two-digit number. at moves
// past the run.
bool take_number(std::string_view line, std::size_t& at, std::size_t& n) {
  const std::size_t begin = at;
  n = 0;
  while (at < line.size() && line[at] >= '0' && line[at] <= '9' && at - begin <= 10)
    n = n * 10 + static_cast<std::size_t>(line[at++] - '0');
  const std::size_t digits = at - begin;
  return digits >= 2 && digits <= 10 && (digits == 2 || line[begin] != '0');
}

// Matches the key of line (the text before its first '=') against the keys
// that the reader and the writer print; value_at is then where the value
// starts. The grammar's characters hold no '=', so the key matches exactly
// when the grammar matches a prefix of line that an '=' follows.
bool match_key(std::string_view line, FieldKey& out, std::size_t& value_at) {
  if (!line.starts_with(kKeyPrefix)) return false;
  std::size_t at = kKeyPrefix.size();
  out.writer = line.substr(at).starts_with(kWriterPrefix);
  if (out.writer) at += kWriterPrefix.size();
  if (at >= line.size()) return false;
  const std::string_view rest = line.substr(at);
  for (const FieldName& name : kFieldNames) {
    // The first letter settles most mismatches without a comparison call.
    if (rest[0] != name.name[0] || !rest.starts_with(name.name)) continue;
    at += name.name.size();
    if (!take_number(line, at, out.record)) return false;
    out.field = name.first_field;
    if (name.subs != 0) {
      std::size_t sub = 0;
      if (at >= line.size() || line[at] != '_' || !take_number(line, ++at, sub) ||
          sub >= static_cast<std::size_t>(name.subs))
        return false;
      out.field += static_cast<int>(sub) * name.stride;
    }
    if (at >= line.size() || line[at] != '=') return false;
    value_at = at + 1;
    return true;
  }
  return false;
}

// The count's value as the loader reads it: grave accents dropped, then
// atoi's rules. False when the digits overflow int (no records then).
bool parse_count(std::string_view value, int& count) {
  std::string text;
  text.reserve(value.size());
  for (const char c : value)
    if (c != '`') text += c;
  return motorcal::detail::parse_int(text, count);
}

// Finds the first count entry and decides whether the file backs it. The
// reader is left wherever the decision was made.
int backed_count(FileReader& in) {
  std::string_view line;
  std::uint64_t entries = 0;
  int count = 0;
  bool have_count = false;
  while (in.next_line(line)) {
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    ++entries;
    if (!have_count && line.substr(0, eq) == kCountKey) {
      have_count = true;
      if (!parse_count(line.substr(eq + 1), count) || count <= 0) return 0;
    }
    if (have_count && (count <= kUnbackedRecords || entries >= static_cast<std::uint64_t>(count)))
      return count;
  }
  return 0;  // no count, or more records claimed than the file has entries
}

void append_field(std::string& out, std::string_view name, std::size_t record, const int* sub,
                  double value) {
  out += "CALI_FOR_";
  out += name;
  append_number(out, record);
  if (sub) {
    out += '_';
    append_number(out, static_cast<std::size_t>(*sub));
  }
  out += '=';
  motorcal::detail::append_fixed(out, value, kResultDecimals);
  out += '\n';
}

void append_record(std::string& out, std::size_t i, const SCalibrateResult& r) {
  append_field(out, "START_POS_X_", i, nullptr, r.startPos.x);
  append_field(out, "START_POS_Y_", i, nullptr, r.startPos.y);
  append_field(out, "END_POS_X_", i, nullptr, r.endPos.x);
  append_field(out, "END_POS_Y_", i, nullptr, r.endPos.y);
  for (int j = 0; j < 9; ++j) append_field(out, "COEFFICIENT_", i, &j, r.coefficient[j]);
  for (int k = 0; k < static_cast<int>(kCorners); ++k) {
    // A failed cell's region is empty: its missing corners are saved as (0, 0).
    const std::size_t at = static_cast<std::size_t>(k);
    const SPosition2D p = at < r.region.size() ? r.region[at] : SPosition2D{};
    append_field(out, "REGION_X_", i, &k, p.x);
    append_field(out, "REGION_Y_", i, &k, p.y);
  }
}

// The file's text, handed to sink(text) in pieces of about kWriteChunk
// bytes (the last one possibly empty); false as soon as sink returns false.
template <typename Sink>
bool write_records(const std::vector<SCalibrateResult>& records, std::string& text,
                   const Sink& sink) {
  text.assign(kCountKey);
  text += '=';
  char digits[24];
  text.append(digits, std::to_chars(digits, digits + sizeof digits, records.size()).ptr);
  text += '\n';
  for (std::size_t i = 0; i < records.size(); ++i) {
    append_record(text, i, records[i]);
    if (text.size() >= kWriteChunk && !sink(text)) return false;
  }
  return sink(text);
}

// Reads records from in by the rules of the file format; false on a read
// error, records then unchanged.
bool read_records(FileReader& in, std::vector<SCalibrateResult>& records);

}  // namespace

int CMotorCalibrator::SaveCalibrateResult(const std::string& path,
                                          const std::vector<SCalibrateResult>& records) {
  motorcal::detail::AtomicFileWriter out;
  if (!out.open(path)) return 0;
  std::string text;
  write_records(records, text, [&](std::string& piece) {
    out.write(piece);
    piece.clear();
    return true;
  });
  return out.commit() ? 1 : 0;
}

int CMotorCalibrator::WriteCalibrateResult(const TextSink& sink,
                                           const std::vector<SCalibrateResult>& records) {
  if (!sink) return 0;
  std::string text;
  return write_records(records, text,
                       [&](std::string& piece) {
                         const bool taken = sink(piece);
                         piece.clear();
                         return taken;
                       })
             ? 1
             : 0;
}

int CMotorCalibrator::SaveCalibrateResultToText(std::string& text,
                                                const std::vector<SCalibrateResult>& records) {
  // Records print to 900-odd bytes each: reserve about that, then the text
  // grows in place.
  std::string out;
  out.reserve(records.size() * 960 + 64);
  write_records(records, out, [](std::string&) { return true; });
  text.swap(out);
  return 1;
}

int CMotorCalibrator::LoadCalibrateResult(const std::string& path,
                                          std::vector<SCalibrateResult>& records) {
  FileReader in;
  if (!in.open(path)) return 0;
  return read_records(in, records) ? 1 : 0;
}

int CMotorCalibrator::LoadCalibrateResultFromText(std::string_view text,
                                                  std::vector<SCalibrateResult>& records) {
  FileReader in;
  in.open_text(text);
  return read_records(in, records) ? 1 : 0;
}

namespace {

bool read_records(FileReader& in, std::vector<SCalibrateResult>& records) {
  const int count = backed_count(in);
  if (in.failed()) return false;
  std::vector<SCalibrateResult> loaded;
  if (count > 0) {
    if (!in.rewind()) return false;
    in.forget_start();
    const std::size_t n = static_cast<std::size_t>(count);
    motorcal::detail::resize_large(loaded, n);
    for (SCalibrateResult& r : loaded) {
      for (double& c : r.coefficient) c = 0.0;
      r.region.resize(kCorners);
    }
    // Per record: bit f set once field f was read under the reader's key,
    // bit 32 + f under the writer's. The first entry of each key wins, and
    // a reader's key beats a writer's wherever it stands.
    std::vector<std::uint64_t> seen(n, 0);
    FieldKey key;
    std::size_t value_at = 0;
    // The field key names, unless an earlier entry took it.
    auto free_field = [&]() -> std::uint64_t {
      const std::uint64_t reader_bit = std::uint64_t{1} << key.field;
      const std::uint64_t taken = key.writer ? reader_bit | reader_bit << 32 : reader_bit;
      if (seen[key.record] & taken) return false;
      return key.writer ? reader_bit << 32 : reader_bit;
    };
    for (;;) {
      // Most lines are read straight from the buffer: the key, the number
      // after the '=', and the line end right after the number. A number
      // never runs on past a line feed, so it reads the same as from the
      // line alone (the value must not start with white space, which would
      // be skipped across the line end). Any other line, and lines near the
      // end of the buffer, go through next_line().
      const std::string_view rest = in.buffered();
      if (rest.size() >= kDirectLineBytes && match_key(rest, key, value_at) && key.record < n &&
          !is_space(rest[value_at])) {
        const std::uint64_t bit = free_field();
        std::size_t used = 0;
        const double value = motorcal::detail::parse_double(rest.substr(value_at), &used);
        std::size_t at = value_at + used;
        if (at < rest.size() && rest[at] == '\r') ++at;
        if (bit != 0 && at < rest.size() && rest[at] == '\n') {
          seen[key.record] |= bit;
          field(loaded[key.record], key.field) = value;
          in.skip(at + 1);
          continue;
        }
      }
      std::string_view line;
      if (!in.next_line(line)) break;
      if (!match_key(line, key, value_at) || key.record >= n) continue;
      const std::uint64_t bit = free_field();
      if (bit == 0) continue;
      seen[key.record] |= bit;
      field(loaded[key.record], key.field) = motorcal::detail::parse_double(line.substr(value_at));
    }
    if (in.failed()) return false;
  }
  records.swap(loaded);
  return true;
}

}  // namespace

int CMotorCalibrator::SaveCalibrateResultF(const std::string& path) {
  return SaveCalibrateResult(path, forwardResult);
}

int CMotorCalibrator::SaveCalibrateResultB(const std::string& path) {
  return SaveCalibrateResult(path, backwardResult);
}

// The old search index describes the old records: drop it, then index the
// loaded ones. Should that run out of memory, correction searches without an
// index, with the same results.
int CMotorCalibrator::LoadCalibrateResultF(const std::string& path) {
  if (!LoadCalibrateResult(path, forwardResult)) return 0;
  forwardIndex.reset();
  forwardIndex = motorcal::detail::make_index(forwardResult);
  return 1;
}

int CMotorCalibrator::LoadCalibrateResultB(const std::string& path) {
  if (!LoadCalibrateResult(path, backwardResult)) return 0;
  backwardIndex.reset();
  backwardIndex = motorcal::detail::make_index(backwardResult);
  return 1;
}

void CMotorCalibrator::SetForwardResult(std::vector<SCalibrateResult> records) {
  forwardIndex.reset();
  forwardResult = std::move(records);
  forwardIndex = motorcal::detail::make_index(forwardResult);
}

void CMotorCalibrator::SetBackwardResult(std::vector<SCalibrateResult> records) {
  backwardIndex.reset();
  backwardResult = std::move(records);
  backwardIndex = motorcal::detail::make_index(backwardResult);
}
