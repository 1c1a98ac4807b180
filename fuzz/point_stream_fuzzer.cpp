// The tool's point-stream line parser on any bytes: it never fails to
// return; a point line splits into prefix, x, separator, y and tail that
// put together give the line again, each coordinate reading back as the
// parsed value (and as the library's own parser reads it); bad lines name
// their offending column; messages hold no control bytes.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "number_io.h"
#include "persistence/number_text.h"
#include "point_stream.h"

namespace {

using motorcal::tool::NumberStatus;
using motorcal::tool::PointLine;
using motorcal::tool::PointLineStatus;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool inside(std::string_view part, std::string_view whole) {
  if (part.empty()) return true;
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// A column as the parser sees one: no blank, no comma, and a whole number.
void check_column(std::string_view text, double value) {
  MOTORCAL_FUZZ_CHECK(!text.empty());
  for (const char c : text) MOTORCAL_FUZZ_CHECK(!is_blank(c) && c != ',');
  double again = 0;
  MOTORCAL_FUZZ_CHECK(motorcal::tool::parse_number(text, again) == NumberStatus::ok);
  MOTORCAL_FUZZ_CHECK(std::bit_cast<std::uint64_t>(again) == std::bit_cast<std::uint64_t>(value));
  // The library reads the same text as the same number (a leading '+' and
  // NaN's sign aside, which it also accepts).
  std::size_t used = 0;
  const double library = motorcal::detail::parse_double(text, &used);
  MOTORCAL_FUZZ_CHECK(used == text.size());
  MOTORCAL_FUZZ_CHECK(std::isnan(value) ? std::isnan(library) : library == value);
}

void check_message(const std::string& message) {
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    MOTORCAL_FUZZ_CHECK(byte >= 0x20 && byte != 0x7f);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string_view line = bytes;
  PointLine out;
  const PointLineStatus status = motorcal::tool::parse_point_line(line, out);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  for (const std::string_view part : {out.prefix, out.separator, out.tail, out.token})
    MOTORCAL_FUZZ_CHECK(inside(part, line));
  const std::string message = motorcal::tool::point_line_error(status, out);
  check_message(message);
  check_message(motorcal::tool::printable(line));
  MOTORCAL_FUZZ_CHECK(motorcal::tool::printable(line).size() <= 43);

  switch (status) {
    case PointLineStatus::point: {
      MOTORCAL_FUZZ_CHECK(message.empty());
      for (const char c : out.prefix) MOTORCAL_FUZZ_CHECK(is_blank(c));
      int commas = 0;
      for (const char c : out.separator) {
        MOTORCAL_FUZZ_CHECK(is_blank(c) || c == ',');
        commas += c == ',';
      }
      MOTORCAL_FUZZ_CHECK(commas <= 1);
      MOTORCAL_FUZZ_CHECK(!out.separator.empty());
      // prefix, x, separator, y, tail: in this order, covering the line.
      const char* begin = line.data();
      const char* x_begin = begin + out.prefix.size();
      const char* y_begin = out.separator.data() + out.separator.size();
      MOTORCAL_FUZZ_CHECK(out.prefix.empty() || out.prefix.data() == begin);
      MOTORCAL_FUZZ_CHECK(out.separator.data() > x_begin);
      const char* tail_begin = out.tail.empty() ? begin + line.size() : out.tail.data();
      MOTORCAL_FUZZ_CHECK(tail_begin > y_begin);
      MOTORCAL_FUZZ_CHECK(out.tail.empty() || tail_begin + out.tail.size() == begin + line.size());
      check_column({x_begin, static_cast<std::size_t>(out.separator.data() - x_begin)}, out.x);
      check_column({y_begin, static_cast<std::size_t>(tail_begin - y_begin)}, out.y);
      if (!out.tail.empty()) MOTORCAL_FUZZ_CHECK(is_blank(out.tail[0]) || out.tail[0] == ',');
      break;
    }
    case PointLineStatus::pass_through: {
      MOTORCAL_FUZZ_CHECK(message.empty());
      std::size_t k = 0;
      while (k < line.size() && is_blank(line[k])) ++k;
      MOTORCAL_FUZZ_CHECK(k == line.size() || line[k] == '#');
      break;
    }
    case PointLineStatus::bad_x:
    case PointLineStatus::bad_y:
    case PointLineStatus::out_of_range: {
      MOTORCAL_FUZZ_CHECK(!message.empty());
      double value = 0;
      const NumberStatus number = motorcal::tool::parse_number(out.token, value);
      if (status == PointLineStatus::out_of_range)
        MOTORCAL_FUZZ_CHECK(number == NumberStatus::out_of_range);
      else
        MOTORCAL_FUZZ_CHECK(number != NumberStatus::ok);
      break;
    }
    case PointLineStatus::missing_y:
      MOTORCAL_FUZZ_CHECK(!message.empty());
      break;
  }
  return 0;
}
