// Number text: strtod's and atoi's rules in every locale, and fixed-point
// output that reads back bit for bit.
#include "persistence/number_text.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "file_test_util.h"

namespace motorcal::detail {
namespace {

// strtod itself in the "C" locale: the reference the parser must match.
double c_strtod(const std::string& text, std::size_t& used) {
  // A locale object of its own leaves the program's locale alone, so this reference stays correct
  // while the tests run under another one. It has to be freed after use.
  locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  char* end = nullptr;
  const double v = strtod_l(text.c_str(), &end, c);
  freelocale(c);
  // When no number can be read, strtod sets end to the start of the text, so used becomes 0.
  used = static_cast<std::size_t>(end - text.c_str());
  return v;
}

// The ordinary == would accept 0.0 for -0.0 and reject a NaN against itself. Comparing bits
// separates the two zeros, and for NaNs only the sign has to agree, so a different payload is
// accepted.
bool same_double(double a, double b) {
  if (std::isnan(a) || std::isnan(b))
    return std::isnan(a) && std::isnan(b) && std::signbit(a) == std::signbit(b);
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// One row per form strtod knows, and per way a number can stop early.
const char* const kParseCases[] = {
    "0",
    "1.5",
    "-2.25",
    "+7",
    "  \t\n\v\f\r12",
    ".5",
    "5.",
    ".",
    "-.",
    "+",
    "",
    " ",
    "abc",
    "12.5abc",
    "1e5",
    "1E-5",
    "1e",
    "1e+",
    "1e+x",
    "-1.5e-3z",
    "00012",
    "1,5",
    "1.5,2.5",
    "+-1",
    "-+1",
    "--1",
    " - 1",
    "0x1p3",
    "0X1.8P1",
    "-0x10",
    "0x",
    "0xg",
    "0x.8",
    "0x1p",
    "0x.p1",
    "inf",
    "-INF",
    "Infinity",
    "infinit",
    "nan",
    "-nan",
    "NaN(abc_1)",
    "nan(",
    "nan(a-b)",
    "nanx",
    "1e309",
    "-1e400",
    "1e-310",
    "4e-324",
    "2e-324",
    "1e-400",
    "-1e-400",
    "179769313486231570000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "00000000000000000000000000000000000000",
    "0.1234567890123456789012345678901234567890",
    "2.4703282292062327e-324",
    "2.4703282292062328e-324",
    "9007199254740993",
    "-0",
    "-0.0e10",
    "1.7976931348623158e308",
    "1.7976931348623159e308",
};

TEST(ParseDouble, MatchesStrtodInTheCLocale) {
  for (const char* text : kParseCases) {
    // The two counts start out different, so a parser that never sets its count cannot pass by
    // accident. The count matters most where a number stops early: 1e+x is 1 with one character
    // used, and 0xg is 0 with one character used, because the x belongs to the number only if a
    // hexadecimal digit follows.
    std::size_t want_used = 0, used = 99;
    const double want = c_strtod(text, want_used);
    const double got = parse_double(text, &used);
    EXPECT_TRUE(same_double(got, want)) << '"' << text << "\": " << got << " vs strtod " << want;
    EXPECT_EQ(used, want_used) << '"' << text << '"';
  }
}

TEST(ParseDouble, IgnoresTheNumericLocale) {
  // Under German rules 0,5 would be one number of three characters and 0.5 would stop after the
  // zero, so both the value and the count change if the locale gets in.
  MOTORCAL_REQUIRE_GERMAN(german);
  std::size_t used = 0;
  EXPECT_EQ(parse_double("0.5", &used), 0.5);
  EXPECT_EQ(used, 3u);
  EXPECT_EQ(parse_double("0,5", &used), 0.0);  // the comma ends the number
  EXPECT_EQ(used, 1u);
  EXPECT_EQ(parse_double("1e-400"), 0.0);  // the strtod fallback path too
  EXPECT_EQ(parse_double("0x1.8p1"), 3.0);
}

struct IntCase {
  const char* text;
  bool fits;
  int value;         // when it fits
  std::size_t used;  // characters taken, white space included
};
// The count includes leading white space and the sign: in "  -12x" two spaces, the sign and two
// digits make 5. Text without a number fits, with value 0 and a count of 0, so the count is what
// tells it from a real 0. On overflow the digits are still all consumed, 23 of them in the last
// row.
const IntCase kIntCases[] = {
    {"0", true, 0, 1},
    {"42", true, 42, 2},
    {"  -12x", true, -12, 5},
    {"+7", true, 7, 2},
    {"3abc", true, 3, 1},
    {"abc", true, 0, 0},
    {"", true, 0, 0},
    {"-", true, 0, 0},
    {"- 7", true, 0, 0},
    {"007", true, 7, 3},
    {"2147483647", true, 2147483647, 10},
    {"-2147483648", true, -2147483647 - 1, 11},
    {"2147483648", false, 0, 10},
    {"-2147483649", false, 0, 11},
    {"99999999999999999999999", false, 0, 23},
};

TEST(ParseInt, AtoiWithOverflowDefined) {
  for (const IntCase& c : kIntCases) {
    int value = -1;
    std::size_t used = 99;
    EXPECT_EQ(parse_int(c.text, value, &used), c.fits) << '"' << c.text << '"';
    EXPECT_EQ(used, c.used) << '"' << c.text << '"';
    // The value is compared only if the number fits; for an overflow the contract tested here is
    // the false return and the count.
    if (c.fits) {
      EXPECT_EQ(value, c.value) << '"' << c.text << '"';
    }
  }
}

struct FixedCase {
  double value;
  // This is a minimum: 0.1 with 6 becomes 0.100000, while 0.1234564 with 6 keeps its seventh
  // digit. With 0 a whole number has no point at all, as in 42.
  int decimals;
  const char* text;
};
const FixedCase kFixedCases[] = {
    {2.5, 8, "2.50000000"},
    {-1.0, 8, "-1.00000000"},
    {0.0, 8, "0.00000000"},
    {-0.0, 8, "-0.00000000"},
    {0.1234567891, 8, "0.1234567891"},  // more digits than eight where needed
    {0.0000001234, 8, "0.0000001234"},
    {-0.0000000001, 8, "-0.0000000001"},
    {2.5, 6, "2.500000"},
    {0.1234564, 6, "0.1234564"},
    {0.1, 6, "0.100000"},
    {1e21, 8, "1000000000000000000000.00000000"},  // never an exponent
    {123456789.125, 0, "123456789.125"},
    {42.0, 0, "42"},
    {std::numeric_limits<double>::infinity(), 8, "inf"},
    {-std::numeric_limits<double>::infinity(), 6, "-inf"},
    {std::numeric_limits<double>::quiet_NaN(), 8, "nan"},
};

TEST(AppendFixed, MinimumDecimalsAndEveryDigitNeeded) {
  for (const FixedCase& c : kFixedCases) {
    // The text already in the string shows that append_fixed adds to it and does not overwrite it.
    std::string out = "x=";
    append_fixed(out, c.value, c.decimals);
    EXPECT_EQ(out, std::string("x=") + c.text);
  }
}

TEST(AppendFixed, ExtremeMagnitudesAreWrittenWhole) {
  // The largest double is about 1.8e308, so it has 309 digits before the point. For the smallest
  // subnormal the shortest text that reads back is 5e-324, so its single nonzero digit comes after
  // 323 zeros behind the point.
  std::string max, tiny;
  append_fixed(max, std::numeric_limits<double>::max(), 8);
  append_fixed(tiny, std::numeric_limits<double>::denorm_min(), 8);
  EXPECT_EQ(max.find_first_of("eE"), std::string::npos);
  EXPECT_EQ(max.size(), 309u + 9u);  // 309 integer digits, point, 8 zeros
  EXPECT_EQ(tiny.substr(0, 10), "0.00000000");
  EXPECT_EQ(tiny.back(), '5');  // 4.9406564584124654e-324, shortest digits
  EXPECT_EQ(parse_double(max), std::numeric_limits<double>::max());
  EXPECT_EQ(parse_double(tiny), std::numeric_limits<double>::denorm_min());
}

// Fixed seed (splitmix64): random bit patterns cover every exponent, the
// subnormals, both zeros, infinities and NaNs.
TEST(AppendFixed, EveryDoubleReadsBackBitForBit) {
  std::uint64_t state = 0x5eed2024;
  // The lambda captures the state by reference, so each call moves the sequence on by one step.
  auto next = [&state] {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  };
  std::string text;
  for (int k = 0; k < 100000; ++k) {
    // For even k the shift leaves 52 bits, which times 1e-9 gives values from 0 to about 4.5
    // million with many decimals. For odd k the bits themselves become the double.
    const std::uint64_t bits = next();
    // Every other value a "typical" coordinate or coefficient.
    const double value = k % 2 ? std::bit_cast<double>(bits)
                               : static_cast<double>(static_cast<std::int64_t>(bits >> 12)) * 1e-9;
    // The grid files are written with at least 6 decimals and the result files with at least 8, so
    // both are tried.
    for (const int decimals : {6, 8}) {
      text.clear();
      append_fixed(text, value, decimals);
      std::size_t used = 0;
      const double back = parse_double(text, &used);
      // A value could match although the parser stopped before the end, so the count has to cover
      // the whole text.
      ASSERT_EQ(used, text.size()) << text;
      // The text nan carries no payload, so a NaN cannot return with the same bits; that it is
      // still a NaN is all that can be checked.
      if (std::isnan(value)) {
        ASSERT_TRUE(std::isnan(back)) << text;
      } else {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(value)) << text;
      }
    }
  }
}

}  // namespace
}  // namespace motorcal::detail
