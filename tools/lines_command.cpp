// motorcal lines: the three-point calculator: two lines through three motor
// points, their slopes, intercepts and angle.
#include <motorcal/motorcal.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "command.h"
#include "number_io.h"
#include "point_stream.h"
#include "progress.h"

namespace motorcal::tool {
namespace {

// The coordinates stay as text here, so that the runner can parse them itself and name the
// offending one. A decimals of -1 selects the shortest exact digits in append_number.
struct LinesOptions {
  std::vector<std::string> coordinates;
  int decimals = -1;
};

// Needs six values in the order x0 y0 x1 y1 x2 y2: the even indices go to the calculator as x, the
// odd ones as y.
int run_lines(const LinesOptions& o, const std::vector<double>& values) {
  CMotorCalculator calculator;
  calculator.SetMotorPosition(std::vector<double>{values[0], values[2], values[4]},
                              std::vector<double>{values[1], values[3], values[5]});
  // The calculator needs three design points but reads none of them.
  calculator.SetDesignPosition(std::vector<SPosition2D>(3));
  // A result of 0 means failure and must be handled first, because the result pointer is
  // dereferenced right after.
  if (calculator.CalculateResult() == 0) {
    print_error("the calculator refused the points");
    return kExitFailure;
  }
  const SCalculateResult& r = *calculator.GetCalculateResult();
  // The order of this table is the order of the printed lines, and its names are the printed
  // names.
  const std::pair<const char*, double> fields[] = {
      {"slope1", r.slope1},         {"intercept1", r.intercept1}, {"slope2", r.slope2},
      {"intercept2", r.intercept2}, {"deltaY", r.deltaY},         {"reserved", r.reserved},
      {"lineAngle", r.lineAngle}};
  std::string text;
  for (const auto& [name, value] : fields) {
    text += name;
    text += ' ';
    append_number(text, value, o.decimals);
    text += '\n';
  }
  std::fputs(text.c_str(), stdout);
  return flush_standard_output() ? kExitOk : kExitFailure;
}

// The options live in a shared_ptr because parsing fills them only after setup has returned; the
// returned runner holds a copy of the pointer and so keeps them alive.
CommandRunner setup(CLI::App& command) {
  auto o = std::make_shared<LinesOptions>();
  command.add_option("POINTS", o->coordinates, "x0 y0 x1 y1 x2 y2")
      ->expected(6)
      ->required()
      ->type_name("NUMBER");
  command
      .add_option("-d,--decimals", o->decimals,
                  "Fixed decimals instead of the shortest exact digits")
      ->check(CLI::Range(0, kMaxDecimals))
      ->type_name("N");
  command.footer(
      "Prints the three-point calculator's record, one field a line: slope1 and\n"
      "intercept1 of the line through P0 and P1, slope2 and intercept2 of the line\n"
      "through P1 and P2, deltaY = y0 - y1, reserved (always 0) and lineAngle, the\n"
      "angle between the lines in radians. Vertical lines give inf or nan. Put --\n"
      "before the numbers when one of them starts with \"-.\".");
  return [o] {
    static constexpr const char* kNames[] = {"x0", "y0", "x1", "y1", "x2", "y2"};
    std::vector<double> values(6);
    for (std::size_t k = 0; k < 6; ++k) {
      // Anything but ok is refused, so an out-of-range 1e999 stops here just as abc does, while
      // inf and nan pass. The exception is a CLI::ParseError, which run() in motorcal.cpp turns
      // into a usage error.
      if (parse_number(o->coordinates[k], values[k]) != NumberStatus::ok)
        throw CLI::ValidationError(std::string(kNames[k]) + " \"" + printable(o->coordinates[k]) +
                                   "\" is not a number");
    }
    return run_lines(*o, values);
  };
}

}  // namespace

extern const Command kLinesCommand{
    "lines", "Lines through three motor points: slopes, intercepts, angle", setup};

}  // namespace motorcal::tool
