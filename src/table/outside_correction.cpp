/*
 * Corrects points in place, block by block, and returns how many lie outside the calibrated
 * region. In outside mode error the library's own result stands and its found flags decide the
 * count. In clamp and extrapolate mode a point is inside only if the record found for it holds it
 * within its four corners. For the others, the library's result is replaced by the original point
 * plus an offset from an OutsideRule. That rule is built at the first outside point and kept, so
 * its boundary is that of the records at that moment.
 */
#include "motorcal/outside_correction.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "calibration/cell_geometry.h"
#include "table/outside_rule.h"

struct COutsideCorrector::Impl {
  Impl(CMotorCalibrator& c, int d, int o) : calibrator(c), direction(d), outside(o) {}

  CMotorCalibrator& calibrator;
  int direction;
  int outside;
  // The rule and its boundary, built by the first call with a point outside.
  mutable std::once_flag once;
  mutable std::unique_ptr<motorcal::detail::OutsideRule> rule;

  // Concurrent Correct calls share one build through std::call_once; if the build throws, the next
  // caller tries again.
  const motorcal::detail::OutsideRule& outside_rule() const {
    std::call_once(once, [this] {
      rule = std::make_unique<motorcal::detail::OutsideRule>(calibrator, direction, outside);
    });
    return *rule;
  }
};

// A direction other than kCorrectForward means backward, and an outside value that is neither
// clamp nor extrapolate means error.
COutsideCorrector::COutsideCorrector(CMotorCalibrator& calibrator, int direction, int outside)
    : impl_(std::make_unique<Impl>(
          calibrator, direction == kCorrectForward ? kCompTableForward : kCompTableBackward,
          outside == kCorrectOutsideClamp         ? kCompTableOutsideClamp
          : outside == kCorrectOutsideExtrapolate ? kCompTableOutsideExtrapolate
                                                  : kCompTableOutsideError)) {}

// Defaulted here because unique_ptr needs the complete Impl to delete it.
COutsideCorrector::~COutsideCorrector() = default;

long long COutsideCorrector::Correct(std::span<SPosition2D> points, std::span<bool> inside) const {
  CMotorCalibrator& calibrator = impl_->calibrator;
  const bool forward = impl_->direction == kCompTableForward;
  // A span inside of another size than points is left unwritten, without an error.
  const bool flags = inside.size() == points.size() && !points.empty();
  constexpr std::size_t kBlock = 4096;
  bool found[kBlock];
  long long outside = 0;
  if (impl_->outside == kCompTableOutsideError) {
    // Pass: the library's own correction.
    for (std::size_t i = 0; i < points.size(); i += kBlock) {
      const std::size_t n = std::min(kBlock, points.size() - i);
      const std::span<SPosition2D> part = points.subspan(i, n);
      if (forward)
        calibrator.FCalibratePositions(part, {found, n});
      else
        calibrator.BCalibratePositions(part, {found, n});
      for (std::size_t k = 0; k < n; ++k) {
        outside += found[k] ? 0 : 1;
        if (flags) inside[i + k] = found[k];
      }
    }
    return outside;
  }
  const motorcal::detail::Records& records =
      motorcal::detail::records_of(calibrator, impl_->direction);
  std::vector<SPosition2D> given(std::min(kBlock, points.size()));
  std::vector<int> cells(given.size());
  for (std::size_t i = 0; i < points.size(); i += kBlock) {
    const std::size_t n = std::min(kBlock, points.size() - i);
    const std::span<SPosition2D> part = points.subspan(i, n);
    // The correction below overwrites part, while the region test and the offset need the original
    // coordinates.
    std::copy(part.begin(), part.end(), given.begin());
    // The region holds a point when the record the library corrects it
    // with has it inside its four corners (see Region).
    if (forward) {
      calibrator.FFindRecords({given.data(), n}, {cells.data(), n});
      calibrator.FCalibratePositions(part, {found, n});
    } else {
      calibrator.BFindRecords({given.data(), n}, {cells.data(), n});
      calibrator.BCalibratePositions(part, {found, n});
    }
    for (std::size_t k = 0; k < n; ++k) {
      const int r = cells[k];
      const SPosition2D& p = given[k];
      const bool in =
          found[k] && r >= 0 &&
          motorcal::detail::region_contains(records[static_cast<std::size_t>(r)].region, p.x, p.y);
      if (flags) inside[i + k] = in;
      if (in) continue;
      ++outside;
      SPosition2D offset;
      // The constructor never selects the zero mode, so this stays false and needs no check.
      bool zeroed = false;
      // In clamp mode, a point (12, 5) whose nearest boundary point (10, 5) is corrected to (10.1,
      // 5) becomes (12.1, 5). Without a boundary point the original is put back.
      if (impl_->outside_rule().outside_offset(p, offset, zeroed))
        part[k] = {p.x + offset.x, p.y + offset.y};
      else
        part[k] = p;
    }
  }
  return outside;
}
