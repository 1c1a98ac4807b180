// Grid position files: "ROW_COUNT,r", "COL_COUNT,c", then one "x,y" line per
// point, row by row.
#include <charconv>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "motorcal/motor_calibrator.h"
#include "persistence/atomic_file.h"
#include "persistence/file_reader.h"
#include "persistence/number_text.h"

namespace {

using motorcal::detail::FileReader;

// A file may claim this many points whatever it holds; the missing ones read
// as (0, 0). A larger claim must be backed by as many lines in the file.
constexpr std::int64_t kUnbackedPoints = 65536;
constexpr int kGridDecimals = 6;
constexpr std::size_t kWriteChunk = std::size_t{1} << 16;

bool is_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_sign(char c) { return c == '+' || c == '-'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Accepts, byte by byte, the longest text that can begin a number by
// strtod's grammar (decimal, hexadecimal, inf/infinity, nan(...)), so the
// number's text lies within the run and the run ends soon after it. A run
// of every byte that may occur in some number would reach past it: on
// "-1-1-1..." each point would scan the rest of the line, quadratic in the
// file's size.
class NumberPrefix {
 public:
  bool operator()(char c) {
    switch (state_) {
      case State::start:
        if (is_sign(c)) return to(State::sign);
        [[fallthrough]];
      case State::sign:
        if (c == '0') return to(State::zero);
        if (is_digit(c)) return to(State::integer);
        if (c == '.') return to(State::dot);
        if (lower(c) == 'i') return word("infinity");
        if (lower(c) == 'n') return word("nan");
        return false;
      case State::zero:
        if (c == 'x' || c == 'X') return to(State::hex_start);
        [[fallthrough]];
      case State::integer:
        if (is_digit(c)) return to(State::integer);
        if (c == '.') return to(State::fraction);
        return exponent(c, 'e', State::exponent);
      case State::dot:
        return is_digit(c) && to(State::fraction);
      case State::fraction:
        if (is_digit(c)) return true;
        return exponent(c, 'e', State::exponent);
      case State::hex_start:
        if (c == '.') return to(State::hex_dot);
        [[fallthrough]];
      case State::hex_integer:
        if (is_hex_digit(c)) return to(State::hex_integer);
        if (c == '.') return to(State::hex_fraction);
        return exponent(c, 'p', State::exponent);
      case State::hex_dot:
        return is_hex_digit(c) && to(State::hex_fraction);
      case State::hex_fraction:
        if (is_hex_digit(c)) return true;
        return exponent(c, 'p', State::exponent);
      case State::exponent:
        if (is_sign(c)) return to(State::exponent_sign);
        [[fallthrough]];
      case State::exponent_sign:
        return is_digit(c) && to(State::exponent_digits);
      case State::exponent_digits:
        return is_digit(c);
      case State::word:
        if (word_[matched_] != '\0' && lower(c) == word_[matched_]) {
          ++matched_;
          return true;
        }
        // "nan" may go on with "(chars)".
        return word_[matched_] == '\0' && word_[0] == 'n' && c == '(' && to(State::nan_sequence);
      case State::nan_sequence:
        if (c == ')') return to(State::done);
        return is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'z') || c == '_';
      case State::done:
        return false;
    }
    return false;
  }

 private:
  enum class State {
    start,
    sign,
    zero,
    integer,
    dot,  // a point with no digit before it
    fraction,
    hex_start,  // "0x"
    hex_integer,
    hex_dot,
    hex_fraction,
    exponent,  // after 'e' (decimal) or 'p' (hexadecimal)
    exponent_sign,
    exponent_digits,
    word,  // a prefix of "infinity" or "nan"
    nan_sequence,
    done,
  };
  bool to(State s) {
    state_ = s;
    return true;
  }
  bool word(const char* w) {
    word_ = w;
    matched_ = 1;
    return to(State::word);
  }
  bool exponent(char c, char letter, State s) { return lower(c) == letter && to(s); }

  State state_ = State::start;
  const char* word_ = "";
  int matched_ = 0;
};

bool is_int_char(char c) { return (c >= '0' && c <= '9') || c == '+' || c == '-'; }

void skip_space(FileReader& in) {
  for (int c = in.peek(); c >= 0 && is_space(c); c = in.peek()) in.skip();
}

// White space, then a number by strtod's rules. False, with nothing of the
// number consumed, when none starts here.
bool read_double(FileReader& in, double& value) {
  skip_space(in);
  std::size_t used = 0;
  const double v = motorcal::detail::parse_double(in.peek_run(NumberPrefix{}), &used);
  if (used == 0) return false;
  in.skip(used);
  value = v;
  return true;
}

// One count line: white space, everything up to and including the next
// comma (the label, not compared), an int, white space. A count that cannot
// be read leaves count as it was; false only when its digits overflow int.
bool read_count(FileReader& in, int& count) {
  skip_space(in);
  for (int c = in.peek(); c >= 0; c = in.peek()) {
    in.skip();
    if (c == ',') break;
  }
  skip_space(in);
  int value = 0;
  std::size_t used = 0;
  const bool fits = motorcal::detail::parse_int(in.peek_run(is_int_char), value, &used);
  if (used == 0) return true;
  in.skip(used);
  if (!fits) return false;
  count = value;
  skip_space(in);
  return true;
}

bool read_counts(FileReader& in, int& rows, int& cols) {
  const bool rows_fit = read_count(in, rows);
  const bool cols_fit = read_count(in, cols);
  return rows_fit && cols_fit;
}

void append_int(std::string& out, long long value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Reads a grid from in by the rules of the file format; false on a read
// error, the arguments then unchanged.
bool read_grid(FileReader& in, std::vector<SPosition2D>& points, int& rowCount, int& colCount) {
  // Read into locals: the arguments change only once the whole file is read.
  int rows = rowCount, cols = colCount;
  bool hostile = !read_counts(in, rows, cols);
  const std::int64_t n = hostile ? 0 : std::int64_t{rows} * cols;
  hostile = hostile || n > INT_MAX;
  if (!hostile && n > kUnbackedPoints) {
    // So large a claim must be backed by the file's lines, or padding it
    // with (0, 0) points would cost memory out of all proportion to it.
    if (!in.rewind()) return false;
    hostile = in.count_lines(static_cast<std::uint64_t>(n)) < static_cast<std::uint64_t>(n);
    if (!hostile && (!in.rewind() || !read_counts(in, rows, cols))) return false;
  }
  in.forget_start();

  std::vector<SPosition2D> read;
  if (hostile) {
    rows = cols = 0;  // nothing later sizes a vector by the claim
  } else if (n > 0) {
    read.reserve(static_cast<std::size_t>(n));
    for (std::int64_t k = 0; k < n; ++k) {
      SPosition2D p;  // what cannot be read stays 0
      if (read_double(in, p.x) && in.peek() == ',') {
        in.skip();
        read_double(in, p.y);
      }
      skip_space(in);
      read.push_back(p);
    }
  }
  if (in.failed()) return false;
  points = std::move(read);
  rowCount = rows;
  colCount = cols;
  return true;
}

}  // namespace

int CMotorCalibrator::LoadPosition(const std::string& path, std::vector<SPosition2D>& points,
                                   int& rowCount, int& colCount) {
  FileReader in;
  if (!in.open(path)) return 0;
  return read_grid(in, points, rowCount, colCount) ? 1 : 0;
}

int CMotorCalibrator::LoadPositionFromText(std::string_view text, std::vector<SPosition2D>& points,
                                           int& rowCount, int& colCount) {
  FileReader in;
  in.open_text(text);
  return read_grid(in, points, rowCount, colCount) ? 1 : 0;
}

namespace {

// The grid file's text, handed to sink(text) in pieces of about kWriteChunk
// bytes; false as soon as sink returns false.
template <typename Sink>
bool write_grid(const std::vector<SPosition2D>& points, int rowCount, int colCount,
                const Sink& sink) {
  std::string text = "ROW_COUNT,";
  append_int(text, rowCount);
  text += "\nCOL_COUNT,";
  append_int(text, colCount);
  text += '\n';
  for (const SPosition2D& p : points) {
    motorcal::detail::append_fixed(text, p.x, kGridDecimals);
    text += ',';
    motorcal::detail::append_fixed(text, p.y, kGridDecimals);
    text += '\n';
    if (text.size() >= kWriteChunk) {
      if (!sink(std::string_view(text))) return false;
      text.clear();
    }
  }
  return sink(std::string_view(text));
}

}  // namespace

int CMotorCalibrator::SavePosition(const std::string& path, const std::vector<SPosition2D>& points,
                                   int rowCount, int colCount) {
  if (std::int64_t{rowCount} * colCount != static_cast<std::int64_t>(points.size())) return 0;
  motorcal::detail::AtomicFileWriter out;
  if (!out.open(path)) return 0;
  write_grid(points, rowCount, colCount, [&](std::string_view piece) {
    out.write(piece);
    return true;
  });
  return out.commit() ? 1 : 0;
}

int CMotorCalibrator::WritePosition(const TextSink& sink, const std::vector<SPosition2D>& points,
                                    int rowCount, int colCount) {
  if (!sink || std::int64_t{rowCount} * colCount != static_cast<std::int64_t>(points.size()))
    return 0;
  return write_grid(points, rowCount, colCount, sink) ? 1 : 0;
}

int CMotorCalibrator::LoadDesignPosition(const std::string& path) {
  int rows = 0, cols = 0;
  if (!LoadPosition(path, designPosition, rows, cols)) return 0;
  rowCount = rows;
  colCount = cols;
  return 1;
}

int CMotorCalibrator::LoadDesignPositionFromText(std::string_view text) {
  int rows = 0, cols = 0;
  if (!LoadPositionFromText(text, designPosition, rows, cols)) return 0;
  rowCount = rows;
  colCount = cols;
  return 1;
}

int CMotorCalibrator::SaveDesignPosition(const std::string& path) {
  return SavePosition(path, designPosition, rowCount, colCount);
}

int CMotorCalibrator::LoadMotorPosition(const std::string& path) {
  int rows = 0, cols = 0;
  if (!LoadPosition(path, motorPosition, rows, cols)) return 0;
  rowCount = rows;
  colCount = cols;
  return 1;
}

int CMotorCalibrator::SaveMotorPosition(const std::string& path) {
  return SavePosition(path, motorPosition, rowCount, colCount);
}
