// Differential: the library's number parsing against the C library's in the
// "C" locale, on the same bytes. parse_double must give strtod's value to
// the bit (NaN payloads and signs included) and stop where strtod stops;
// parse_int must give what strtol gives, and report overflow exactly when
// the value does not fit in an int. A double written by append_fixed reads
// back bit for bit.
#include <locale.h>
#include <stdlib.h>

#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "persistence/number_text.h"

namespace {

locale_t c_locale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

void check_double(std::string_view text) {
  const std::string terminated(text);  // strtod stops at the first NUL, as parse_double must
  char* end = nullptr;
  const double expected = strtod_l(terminated.c_str(), &end, c_locale());
  const auto expected_used = static_cast<std::size_t>(end - terminated.c_str());
  std::size_t used = 0;
  const double got = motorcal::detail::parse_double(text, &used);
  MOTORCAL_FUZZ_CHECK(used == expected_used);
  MOTORCAL_FUZZ_CHECK(bits(got) == bits(expected));
  MOTORCAL_FUZZ_CHECK(bits(motorcal::detail::parse_double(text)) == bits(expected));
}

void check_int(std::string_view text) {
  const std::string terminated(text);
  char* end = nullptr;
  errno = 0;
  const long long expected = strtoll_l(terminated.c_str(), &end, 10, c_locale());
  const bool fits = errno != ERANGE && expected >= INT_MIN && expected <= INT_MAX;
  const auto expected_used = static_cast<std::size_t>(end - terminated.c_str());
  int got = -1;
  std::size_t used = 99;
  const bool ok = motorcal::detail::parse_int(text, got, &used);
  MOTORCAL_FUZZ_CHECK(used == expected_used);
  MOTORCAL_FUZZ_CHECK(ok == fits);
  if (fits) MOTORCAL_FUZZ_CHECK(got == expected);
}

// Fixed notation, at least min_decimals digits after the point, never an
// exponent, and the same double when read back ("nan" for every NaN).
void check_fixed(double value, int min_decimals) {
  std::string text = "x";
  motorcal::detail::append_fixed(text, value, min_decimals);
  MOTORCAL_FUZZ_CHECK(text[0] == 'x');
  const std::string_view written = std::string_view(text).substr(1);
  if (std::isnan(value)) {
    MOTORCAL_FUZZ_CHECK(written == "nan");
    return;
  }
  MOTORCAL_FUZZ_CHECK(written.find_first_of("eE") == std::string_view::npos);
  if (std::isfinite(value)) {
    const std::size_t point = written.find('.');
    const std::size_t decimals = point == std::string_view::npos ? 0 : written.size() - point - 1;
    MOTORCAL_FUZZ_CHECK(decimals >= static_cast<std::size_t>(min_decimals));
  }
  std::size_t used = 0;
  const double back = motorcal::detail::parse_double(written, &used);
  MOTORCAL_FUZZ_CHECK(used == written.size());
  MOTORCAL_FUZZ_CHECK(bits(back) == bits(value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_double(text);
  check_int(text);
  if (size >= sizeof(double) + 1) {
    double value = 0;
    std::memcpy(&value, data, sizeof value);
    check_fixed(value, data[sizeof value] % 20);
  }
  return 0;
}
