// Locale-independent number text for the motorcal tool.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace motorcal::tool {

enum class NumberStatus {
  ok,
  not_a_number,  // the text does not start with a number
  out_of_range,  // a number too large (or too small, non-zero) for a double
};

/// Reads the number at the start of text: an optional sign ('+' or '-'),
/// then a decimal number with optional fraction and exponent, or inf,
/// infinity, nan. No leading white space, no hexadecimal. Always '.' as the
/// decimal point, whatever the locale. *consumed receives the number of
/// characters the number took (0 when the status is not_a_number).
NumberStatus parse_number_prefix(std::string_view text, double& value, std::size_t& consumed);

/// As parse_number_prefix, but the whole of text must be the number.
NumberStatus parse_number(std::string_view text, double& value);

/// Reads a whole decimal integer (optional sign, digits) into a long long.
bool parse_integer(std::string_view text, long long& value);

/// Appends value as text that reads back bit for bit: the shortest
/// round-trip digits in fixed notation, or in scientific notation when the
/// fixed form would be very long (magnitudes below about 1e-15 or above
/// 1e21). With decimals >= 0, fixed notation with exactly that many digits
/// after the point instead. Infinities and NaN are written inf, -inf, nan.
void append_number(std::string& out, double value, int decimals = -1);
std::string format_number(double value, int decimals = -1);

/// Appends value as a JSON number: the shortest round-trip digits, null
/// for infinities and NaN (which JSON cannot hold).
void append_json_number(std::string& out, double value);

/// The largest decimals value append_number accepts.
inline constexpr int kMaxDecimals = 30;

}  // namespace motorcal::tool
