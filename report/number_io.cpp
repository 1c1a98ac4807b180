/*
 * Converts between numbers and text with from_chars and to_chars, so the locale plays no part.
 * parse_number_prefix reports how far it read, and parse_number adds the demand that nothing is
 * left over. When parsing fails the caller's value stays untouched, so a default set beforehand
 * survives. Writing appends to the caller's string, with NaN and infinities dealt with before
 * to_chars is called.
 */
#include "number_io.h"

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

namespace motorcal::tool {

namespace {

// Fixed notation longer than this switches to scientific notation.
constexpr std::size_t kMaxFixedLength = 24;

}  // namespace

NumberStatus parse_number_prefix(std::string_view text, double& value, std::size_t& consumed) {
  consumed = 0;
  std::size_t start = 0;
  // from_chars takes a '-' but no '+'; a second sign is never accepted.
  if (!text.empty() && text[0] == '+') {
    // With the plus skipped, from_chars would take the minus of "+-5" as the number's own sign, so
    // the pair is refused here.
    if (text.size() > 1 && (text[1] == '+' || text[1] == '-')) return NumberStatus::not_a_number;
    start = 1;
  }
  const char* first = text.data() + start;
  const char* last = text.data() + text.size();
  double parsed = 0.0;
  const auto [end, ec] = std::from_chars(first, last, parsed, std::chars_format::general);
  if (ec == std::errc::invalid_argument) return NumberStatus::not_a_number;
  // Counted from the start of text, so a skipped plus is included: "+12 mm" gives 3. An
  // out-of-range number sets it too.
  consumed = static_cast<std::size_t>(end - text.data());
  if (ec == std::errc::result_out_of_range) return NumberStatus::out_of_range;
  value = parsed;
  return NumberStatus::ok;
}

NumberStatus parse_number(std::string_view text, double& value) {
  std::size_t consumed = 0;
  double parsed = 0.0;
  const NumberStatus status = parse_number_prefix(text, parsed, consumed);
  // "5 mm" parses as 5 with one character consumed of four, and is refused here.
  if (status == NumberStatus::ok && consumed != text.size()) return NumberStatus::not_a_number;
  if (status == NumberStatus::ok) value = parsed;
  return status;
}

bool parse_integer(std::string_view text, long long& value) {
  std::size_t start = 0;
  if (!text.empty() && text[0] == '+') start = 1;
  if (start < text.size() && text[start] == '-' && start == 1) return false;
  const char* first = text.data() + start;
  const char* last = text.data() + text.size();
  if (first == last) return false;
  long long parsed = 0;
  const auto [end, ec] = std::from_chars(first, last, parsed);
  if (ec != std::errc() || end != last) return false;
  value = parsed;
  return true;
}

void append_json_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308, so
  // the buffer suffices.
  std::array<char, 32> buffer;
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), result.ptr);
}

void append_number(std::string& out, double value, int decimals) {
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // The longest fixed text of a finite double has 309 digits before the
  // point (or 1074 after it, which only a decimals request could ask for).
  std::array<char, 400 + kMaxDecimals> buffer;
  char* const first = buffer.data();
  char* const last = first + buffer.size();
  std::to_chars_result result{};
  if (decimals >= 0) {
    result = std::to_chars(first, last, value, std::chars_format::fixed,
                           decimals > kMaxDecimals ? kMaxDecimals : decimals);
  } else {
    result = std::to_chars(first, last, value, std::chars_format::fixed);
    // Example: 1e30 takes 31 characters in fixed notation, so it is written again as 1e+30.
    if (result.ec != std::errc() || static_cast<std::size_t>(result.ptr - first) > kMaxFixedLength)
      result = std::to_chars(first, last, value);
  }
  out.append(first, result.ptr);
}

std::string format_number(double value, int decimals) {
  std::string text;
  append_number(text, value, decimals);
  return text;
}

}  // namespace motorcal::tool
