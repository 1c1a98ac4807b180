/*
 * Checks record by record that a backward calibration undoes the forward one. The transform of
 * each backward record is applied to that record's own region corners, and each image is compared
 * with the forward corner of the same index. Records not computed on both sides are passed over.
 * The first failure is put into words, and the verdict is just whether such words exist.
 */
#include "result_pair.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace motorcal::tool {
namespace {

constexpr std::size_t kCorners = 4;

// A failed cell's record has no region, or (read from a file) one whose
// corners and box are all one point.
bool computed(const SCalibrateResult& r) {
  // The corner loop indexes four corners without further checks, so a region of any other size
  // counts as not computed.
  if (r.region.size() != kCorners) return false;
  const auto same = [](const SPosition2D& a, const SPosition2D& b) {
    return a.x == b.x && a.y == b.y;
  };
  // The box and the region must both shrink to a point for the record to be dropped; one of them
  // alone does not suffice.
  return !(same(r.startPos, r.endPos) &&
           std::all_of(r.region.begin(), r.region.end(),
                       [&](const SPosition2D& p) { return same(p, r.region.front()); }));
}

// The record's transform of p, as the library evaluates it.
SPosition2D transform(const SCalibrateResult& r, const SPosition2D& p) {
  const double* c = r.coefficient;
  // A zero w gives an infinity or NaN here, which the caller turns into a mismatch.
  const double w = (c[6] * p.x + c[7] * p.y) + c[8];
  return {((c[0] * p.x + c[1] * p.y) + c[2]) / w, ((c[3] * p.x + c[4] * p.y) + c[5]) / w};
}

// Six significant digits, locale-independent.
std::string short_text(double value) {
  char digits[32];
  const auto end =
      std::to_chars(digits, digits + sizeof digits, value, std::chars_format::general, 6);
  return std::string(digits, end.ptr);
}

}  // namespace

ResultPairCheck check_result_pair(const std::vector<SCalibrateResult>& forward,
                                  const std::vector<SCalibrateResult>& backward) {
  ResultPairCheck out;
  if (forward.size() != backward.size()) {
    out.reason = std::to_string(forward.size()) + " forward and " +
                 std::to_string(backward.size()) + " backward records";
    return out;
  }
  for (std::size_t k = 0; k < forward.size(); ++k) {
    const SCalibrateResult& f = forward[k];
    const SCalibrateResult& b = backward[k];
    if (!computed(f) || !computed(b)) continue;
    ++out.compared;
    double low_x = f.region[0].x, high_x = low_x, low_y = f.region[0].y, high_y = low_y;
    double magnitude = 0.0;
    for (const SPosition2D& p : f.region) {
      low_x = std::min(low_x, p.x);
      high_x = std::max(high_x, p.x);
      low_y = std::min(low_y, p.y);
      high_y = std::max(high_y, p.y);
      magnitude = std::max({magnitude, std::abs(p.x), std::abs(p.y)});
    }
    const double extent = std::max(high_x - low_x, high_y - low_y);
    // Rounding grows with the distance from the origin as well as with the cell: extent 10 and
    // coordinates up to 1000 allow 1e-8 + 1e-8 = 2e-8.
    const double tolerance = 1e-9 * extent + 1e-11 * magnitude;
    for (std::size_t c = 0; c < kCorners; ++c) {
      const SPosition2D m = transform(b, b.region[c]);
      const double miss = std::hypot(m.x - f.region[c].x, m.y - f.region[c].y);
      // NaN (or a tolerance of 0 with any miss) counts as a mismatch.
      const double ratio =
          miss <= tolerance
              ? (tolerance > 0.0 ? miss / tolerance : 0.0)
              : (std::isfinite(miss) && tolerance > 0.0 ? miss / tolerance : HUGE_VAL);
      if (ratio > out.largest) out.largest = ratio;
      // Only the first failure is worded, but the loop runs on so that largest and compared cover
      // all records.
      if (ratio > 1.0 && out.reason.empty())
        out.reason = "record " + std::to_string(k) +
                     ": the backward transform maps design corner " + std::to_string(c) + " " +
                     short_text(miss) + " away from the forward record's motor corner";
    }
  }
  // Two empty lists pass with compared at 0.
  if (out.reason.empty() && out.compared == 0 && !forward.empty())
    out.reason = "no cell computed in both directions";
  out.one = out.reason.empty();
  return out;
}

}  // namespace motorcal::tool
