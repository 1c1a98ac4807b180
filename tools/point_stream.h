// One line of a point stream: "x y" or "x,y", then any further columns.
#pragma once

#include <string>
#include <string_view>

namespace motorcal::tool {

enum class PointLineStatus {
  point,         // x and y read; prefix, separator and tail are set
  pass_through,  // blank line or comment ('#' first after white space)
  bad_x,         // the first column is not a number
  missing_y,     // a single number and nothing else
  bad_y,         // the second column is not a number
  out_of_range,  // a coordinate too large for a double
};

/// The pieces of a point line, as views into the parsed text.
struct PointLine {
  double x = 0.0;
  double y = 0.0;
  std::string_view prefix;     // white space before x
  std::string_view separator;  // as written between x and y: blanks and/or one comma
  std::string_view tail;       // everything after y, its leading separator included
  std::string_view token;      // for a bad line: the offending column
};

/// Splits one line (without its '\n'; a trailing '\r' is ignored) of a point
/// stream. Columns are separated by blanks (spaces, tabs) or by one comma
/// with optional blanks around it. Numbers are read with '.' as the decimal
/// point in every locale; a leading '+' is accepted; inf and nan are numbers.
/// Never throws; any bytes are acceptable input.
PointLineStatus parse_point_line(std::string_view line, PointLine& out);

/// One-line reason for a bad status, naming the offending column:
/// e.g. `x "1.5abc" is not a number`. Empty for point and pass_through.
std::string point_line_error(PointLineStatus status, const PointLine& line);

/// text with control bytes replaced by '?' and cut to max_length bytes
/// (marked by "..."), so that it can stand inside a one-line message.
std::string printable(std::string_view text, std::size_t max_length = 40);

}  // namespace motorcal::tool
