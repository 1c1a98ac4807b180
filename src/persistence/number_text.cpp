#include "persistence/number_text.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <new>
#include <system_error>

namespace motorcal::detail {
namespace {

// White space as the "C" locale's isspace sees it.
constexpr bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Characters that strtod could take as part of a hexadecimal number.
constexpr bool is_hex_number_char(char c) {
  return is_hex_digit(c) || c == 'x' || c == 'X' || c == 'p' || c == 'P' || c == '.' || c == '+' ||
         c == '-';
}

// strtod_l in the "C" locale on a copy of text (strtod needs a terminated
// string). Only for the rare forms from_chars does not cover the way strtod
// does: hexadecimal numbers and values out of double's range.
double strtod_c(std::string_view text, std::size_t& used) {
  const std::string copy(text);
  locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (c_locale == static_cast<locale_t>(nullptr)) throw std::bad_alloc();
  char* end = nullptr;
  const double value = strtod_l(copy.c_str(), &end, c_locale);
  freelocale(c_locale);
  used = static_cast<std::size_t>(end - copy.c_str());
  return value;
}

}  // namespace

double parse_double(std::string_view text, std::size_t* consumed) {
  if (consumed) *consumed = 0;
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  const std::size_t start = i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size()) return 0.0;
  const char c = text[i];
  // from_chars would take a second sign ("+-1"), which strtod refuses.
  if (!is_digit(c) && c != '.' && c != 'i' && c != 'I' && c != 'n' && c != 'N') return 0.0;

  if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    std::size_t end = start;
    while (end < text.size() && is_hex_number_char(text[end])) ++end;
    std::size_t used = 0;
    const double value = strtod_c(text.substr(start, end - start), used);
    if (consumed) *consumed = start + used;
    return value;
  }

  double value = 0.0;
  const char* first = text.data() + i;
  const auto [ptr, ec] =
      std::from_chars(first, text.data() + text.size(), value, std::chars_format::general);
  if (ec == std::errc::invalid_argument) return 0.0;
  const std::size_t end = static_cast<std::size_t>(ptr - text.data());
  // Overflow or underflow: let strtod give its exact ±HUGE_VAL or rounding.
  // "nan(digits)": strtod puts the digits into the NaN's payload, from_chars
  // drops them.
  if (ec == std::errc::result_out_of_range || (std::isnan(value) && text[end - 1] == ')')) {
    std::size_t used = 0;
    value = strtod_c(text.substr(start, end - start), used);
    if (consumed) *consumed = start + used;
    return value;
  }
  if (consumed) *consumed = end;
  return negative ? -value : value;
}

bool parse_int(std::string_view text, int& value, std::size_t* consumed) {
  value = 0;
  if (consumed) *consumed = 0;
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t digits = i;
  // Accumulate the magnitude; INT_MIN's magnitude is one more than INT_MAX.
  const std::int64_t limit = negative ? -static_cast<std::int64_t>(INT_MIN) : INT_MAX;
  std::int64_t magnitude = 0;
  bool overflow = false;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    if (!overflow) {
      magnitude = magnitude * 10 + (text[i] - '0');
      overflow = magnitude > limit;
    }
  }
  if (i == digits) return true;  // no digits: 0, nothing consumed
  if (consumed) *consumed = i;
  if (overflow) return false;
  value = static_cast<int>(negative ? -magnitude : magnitude);
  return true;
}

void append_fixed(std::string& out, double value, int min_decimals) {
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // The longest shortest-digits fixed form of a double is the smallest
  // subnormal: "-0." followed by 324 digits.
  char buffer[400];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  const std::string_view digits(buffer, static_cast<std::size_t>(result.ptr - buffer));
  out += digits;
  const std::size_t point = digits.find('.');
  int decimals = 0;
  if (point == std::string_view::npos) {
    if (min_decimals > 0) out += '.';
  } else {
    decimals = static_cast<int>(digits.size() - point - 1);
  }
  if (decimals < min_decimals) out.append(static_cast<std::size_t>(min_decimals - decimals), '0');
}

}  // namespace motorcal::detail
