// What the fit's steps share to judge marks robustly.
#pragma once

#include <motorcal/grid_fit.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace motorcal::detail {

inline bool finite(const SPosition2D& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

/// The median of values (reordered in place): the mean of the middle two
/// for an even count, NaN for none.
inline double median(std::vector<double>& values) {
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  double m = *mid;
  if (values.size() % 2 == 0) m = (m + *std::max_element(values.begin(), mid)) / 2.0;
  return m;
}

/// As median, for values no longer needed.
inline double median(std::vector<double>&& values) { return median(values); }

}  // namespace motorcal::detail
