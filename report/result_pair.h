// Whether a forward and a backward result file are one calibration: the
// check behind motorcal check FWD BWD and Python's Calibrator.check_pair(),
// so that a pair torn by a run killed between its two renames is told.
#pragma once

#include <motorcal/motorcal.h>

#include <string>
#include <vector>

namespace motorcal::tool {

struct ResultPairCheck {
  bool one = false;        // one calibration
  std::string reason;      // why not, after "not one calibration: "
  long long compared = 0;  // cells computed in both directions
  double largest = 0.0;    // largest corner mismatch over its tolerance (<= 1 when one)
};

/// Compares the pair cell by cell: each backward record's transform maps its
/// design corners onto the forward record's motor corners, within rounding
/// (1e-9 of the cell's extent plus 1e-11 of the corners' magnitude). Cells
/// failed in either direction are left out; the counts must agree, and at
/// least one cell must be computed in both.
ResultPairCheck check_result_pair(const std::vector<SCalibrateResult>& forward,
                                  const std::vector<SCalibrateResult>& backward);

}  // namespace motorcal::tool
