// Several runs of one plate made into one grid of marks: placeholders set
// aside, the runs aligned onto their mean (a rigid placement each), bad
// readings flagged by run, and the mean and repeatability of what is left.
#pragma once

#include <motorcal/grid_fit.h>

#include <limits>
#include <vector>

namespace motorcal::detail {

struct CombinedRuns {
  std::vector<SPosition2D> mean;       ///< per node, of the aligned readings used; NaN where none
  std::vector<unsigned char> missing;  ///< per node, 1 where no reading is used
  std::vector<SPosition2D> repeatability;  ///< per node and axis with two runs or more
  double repeatability_max = std::numeric_limits<double>::quiet_NaN();
  double repeatability_rms = std::numeric_limits<double>::quiet_NaN();
  std::vector<SGridRunDrift> drift;            ///< per run with two runs or more
  std::vector<SGridReading> placeholders;      ///< by run, then row-major
  std::vector<SGridReading> flagged;           ///< by run, then row-major
  std::vector<SGridReading> missing_readings;  ///< by run, then row-major
};

/// Combines the runs (each rows x columns readings, row-major, NaN for a
/// missed mark) of one plate measured against design. Every reading is
/// multiplied by 2^exponent (the frame the fit works in); the results, and
/// floor, are in that frame. A reading is flagged when its residual
/// against the median of its mark's other runs exceeds sigmas robust
/// standard deviations (or sqrt(2 ln(1000 n)) for n readings tested, when
/// larger) and floor; infinite sigmas flags none.
void combine_runs(const std::vector<SPosition2D>& design, int rows, int columns,
                  const std::vector<std::vector<SPosition2D>>& runs, int exponent, double sigmas,
                  double floor, CombinedRuns& out);

}  // namespace motorcal::detail
