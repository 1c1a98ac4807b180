/*
 * Splits a line of a point stream into two coordinates and the text around them, and words the
 * errors for lines that do not fit. parse_point_line walks the line from left to right, with
 * read_column taking one column at a time through parse_number. On failure, token holds the
 * offending column, which point_line_error quotes through printable. The views in a PointLine
 * point into the caller's line, so they last only as long as that text.
 */
#include "point_stream.h"

#include "number_io.h"

namespace motorcal::tool {

namespace {

// Only spaces and tabs count, so other control characters become part of a column and make its
// number fail.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Where a column ends: at the next blank or comma.
std::size_t column_end(std::string_view text, std::size_t from) {
  while (from < text.size() && !is_blank(text[from]) && text[from] != ',') ++from;
  return from;
}

std::size_t skip_blanks(std::string_view text, std::size_t from) {
  while (from < text.size() && is_blank(text[from])) ++from;
  return from;
}

// Reads the number that starts at pos and must fill its column.
PointLineStatus read_column(std::string_view text, std::size_t pos, double& value, std::size_t& end,
                            std::string_view& token, PointLineStatus bad) {
  // The token is set before parsing, so it is there for the message whatever the outcome; the
  // caller clears it where it does not apply.
  end = column_end(text, pos);
  token = text.substr(pos, end - pos);
  const NumberStatus status = parse_number(token, value);
  if (status == NumberStatus::out_of_range) return PointLineStatus::out_of_range;
  if (status != NumberStatus::ok) return bad;
  return PointLineStatus::point;
}

}  // namespace

// For "1.5, 2 # a", x ends at 3 and y begins at 5, so separator is ", ", y is 2 and tail is " #
// a". Prefix, x, separator, y and tail follow one another without gaps, which lets a caller swap
// the numbers and keep the rest.
PointLineStatus parse_point_line(std::string_view line, PointLine& out) {
  out = PointLine{};
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

  const std::size_t x_begin = skip_blanks(line, 0);
  if (x_begin == line.size() || line[x_begin] == '#') return PointLineStatus::pass_through;
  out.prefix = line.substr(0, x_begin);

  std::size_t x_end = 0;
  PointLineStatus status =
      read_column(line, x_begin, out.x, x_end, out.token, PointLineStatus::bad_x);
  if (status != PointLineStatus::point) return status;

  // Separator: blanks, at most one comma, blanks.
  std::size_t y_begin = skip_blanks(line, x_end);
  if (y_begin < line.size() && line[y_begin] == ',') y_begin = skip_blanks(line, y_begin + 1);
  if (y_begin == line.size() || line[y_begin] == '#') {
    // The token still holds the valid x, which is not at fault.
    out.token = {};
    return PointLineStatus::missing_y;
  }
  if (line[y_begin] == ',') {
    // A second comma means an empty y column. The search starts one past that comma, because
    // column_end would stop on it at once: "1,,2" yields the token ",2".
    out.token = line.substr(y_begin, column_end(line, y_begin + 1) - y_begin);
    return PointLineStatus::bad_y;
  }
  out.separator = line.substr(x_end, y_begin - x_end);

  std::size_t y_end = 0;
  status = read_column(line, y_begin, out.y, y_end, out.token, PointLineStatus::bad_y);
  if (status != PointLineStatus::point) return status;
  out.token = {};
  out.tail = line.substr(y_end);
  return PointLineStatus::point;
}

std::string printable(std::string_view text, std::size_t max_length) {
  std::string result;
  const bool cut = text.size() > max_length;
  if (cut) text = text.substr(0, max_length);
  result.reserve(text.size() + 3);
  for (const char c : text) {
    // char may be signed; without the cast, bytes from 0x80 up would be negative, pass as below
    // 0x20 and turn UTF-8 text into question marks.
    const auto byte = static_cast<unsigned char>(c);
    result += (byte < 0x20 || byte == 0x7f) ? '?' : c;
  }
  if (cut) result += "...";
  return result;
}

std::string point_line_error(PointLineStatus status, const PointLine& line) {
  const std::string token = "\"" + printable(line.token) + "\"";
  switch (status) {
    case PointLineStatus::point:
    case PointLineStatus::pass_through:
      return {};
    case PointLineStatus::bad_x:
      return "x " + token + " is not a number";
    case PointLineStatus::missing_y:
      return "expected two coordinates, found one";
    case PointLineStatus::bad_y:
      return "y " + token + " is not a number";
    case PointLineStatus::out_of_range:
      return "coordinate " + token + " is out of range";
  }
  // Reached only by a value outside the enumeration, since the switch returns for every named
  // status.
  return "unreadable line";
}

}  // namespace motorcal::tool
