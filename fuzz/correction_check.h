// Correction checked against a plain pass over the records, for the fuzz
// targets that build or load calibrations.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "calibration/cell_geometry.h"
#include "fuzz_util.h"
#include "motorcal/motor_calibrator.h"

namespace motorcal::fuzz {

inline bool same_point(const SPosition2D& a, const SPosition2D& b) {
  return same_value(a.x, b.x) && same_value(a.y, b.y);
}

inline bool same_bits(const SPosition2D& a, const SPosition2D& b) {
  return std::bit_cast<std::uint64_t>(a.x) == std::bit_cast<std::uint64_t>(b.x) &&
         std::bit_cast<std::uint64_t>(a.y) == std::bit_cast<std::uint64_t>(b.y);
}

// The correction by the rule, in its plainest form: of the records whose box
// has area and holds the point, the lowest-numbered whose region holds it
// too, else the lowest-numbered of them; then the formula in this order of
// operations.
inline int reference_correct(const std::vector<SCalibrateResult>& records, double& x, double& y) {
  const SCalibrateResult* chosen = nullptr;
  for (const SCalibrateResult& r : records) {
    if (!(r.startPos.x < r.endPos.x && r.startPos.y < r.endPos.y)) continue;
    if (!(x >= r.startPos.x && x <= r.endPos.x && y >= r.startPos.y && y <= r.endPos.y)) continue;
    if (motorcal::detail::region_contains(r.region, x, y)) {
      chosen = &r;
      break;
    }
    if (chosen == nullptr) chosen = &r;
  }
  if (chosen == nullptr) return 0;
  const double* c = chosen->coefficient;
  const double w = (c[6] * x + c[7] * y) + c[8];
  const double xp = ((c[0] * x + c[1] * y) + c[2]) / w;
  const double yp = ((c[3] * x + c[4] * y) + c[5]) / w;
  x = xp;
  y = yp;
  return 1;
}

// Single and batch corrections in both directions against the reference,
// to the bit: the same formula in the same order gives the same result.
inline void check_corrections(CMotorCalibrator& cal, const std::vector<SPosition2D>& probes) {
  for (int forward = 0; forward < 2; ++forward) {
    const std::vector<SCalibrateResult>& records =
        forward ? *cal.GetForwardResult() : *cal.GetBackwardResult();
    std::vector<SPosition2D> batch = probes;
    const auto flags = std::make_unique<bool[]>(batch.size());
    bool* found = flags.get();
    const int corrected = forward ? cal.FCalibratePositions(batch, {found, batch.size()})
                                  : cal.BCalibratePositions(batch, {found, batch.size()});
    int expected_corrected = 0;
    for (std::size_t k = 0; k < probes.size(); ++k) {
      double x = probes[k].x, y = probes[k].y;
      const int ok = forward ? cal.FCalibratePosition(x, y) : cal.BCalibratePosition(x, y);
      double rx = probes[k].x, ry = probes[k].y;
      const int rok = reference_correct(records, rx, ry);
      MOTORCAL_FUZZ_CHECK(ok == rok);
      // Which NaN an operation with two NaN operands returns is the
      // compiler's choice of operand order: against the reference, built
      // apart, a NaN matches any NaN. The batch gives the single call's bits.
      MOTORCAL_FUZZ_CHECK(same_point({x, y}, {rx, ry}));
      MOTORCAL_FUZZ_CHECK(same_bits(batch[k], {x, y}));
      MOTORCAL_FUZZ_CHECK(found[k] == (rok == 1));
      expected_corrected += rok;
    }
    MOTORCAL_FUZZ_CHECK(corrected == expected_corrected);
  }
}

}  // namespace motorcal::fuzz
