/*
 * Rewrites text one character at a time for use in markup, and rounds positive numbers down to
 * round steps.
 */
#include "markup.h"

#include <cmath>

namespace motorcal::tool {

std::string escape_xml(std::string_view text, bool keep_control) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += (!keep_control && static_cast<unsigned char>(c) < 0x20) ? '?' : c;
    }
  }
  return out;
}

double nice_floor(double value) {
  const double power = std::pow(10.0, std::floor(std::log10(value)));
  // The slack of 1e-12 keeps a step that rounding pushed just above value; 0.3 has power 0.1 and
  // gives 0.2.
  for (const double m : {5.0, 2.0, 1.0})
    if (m * power <= value * (1 + 1e-12)) return m * power;
  return power;
}

}  // namespace motorcal::tool
