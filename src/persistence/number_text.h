// Locale-independent number text for the library's files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace motorcal::detail {

/// strtod's semantics in the "C" locale, whatever the process locale is:
/// leading white space skipped, optional sign, decimal or hexadecimal number
/// with optional fraction and exponent, inf/infinity/nan/nan(...) in any
/// case; stops at the first character that cannot continue the number.
/// Returns 0.0 with *consumed = 0 when the text does not begin with a number.
/// *consumed (when given) receives the number of characters used, white
/// space included, as strtod's end pointer would.
double parse_double(std::string_view text, std::size_t* consumed = nullptr);

/// atoi's semantics with overflow defined: white space, optional sign,
/// decimal digits. Returns false when the digits do not fit in an int
/// (value then unspecified); value 0 and *consumed 0 when there are none.
bool parse_int(std::string_view text, int& value, std::size_t* consumed = nullptr);

/// Appends value in fixed-point notation, never with an exponent, with at
/// least min_decimals digits after the point and as many more as it takes to
/// read back bit for bit (shortest round-trip digits): 2.5 -> "2.50000000"
/// for min_decimals 8. Infinities and NaN are written "inf", "-inf", "nan".
void append_fixed(std::string& out, double value, int min_decimals);

}  // namespace motorcal::detail
