// Correction of points past the calibrated region: the batch correction of
// a calibrator's records with a rule for the points that lie outside the
// union of its computed cells, the rules motorcal table gives its nodes.
//
//   COutsideCorrector corrector(calibrator, kCorrectForward, kCorrectOutsideExtrapolate);
//   corrector.Correct(points, inside);   // every point corrected, in place
//
// The motorcal tool (correct --outside) and the Python module
// (forward/backward(outside=...)) both correct through this class, so that
// they agree bit for bit.
#pragma once

#include <memory>
#include <span>

#include "motorcal/export.h"
#include "motorcal/motor_calibrator.h"
#include "motorcal/records.h"

/// Directions of COutsideCorrector.
enum : int { kCorrectBackward = 0, kCorrectForward = 1 };

/// What a point outside the calibrated region gets.
enum : int {
  /// The library's own correction (FCalibratePositions / BCalibratePositions):
  /// a point in no cell's box is left unchanged and counts as outside.
  kCorrectOutsidePass = 0,
  /// The point plus the offset (corrected - q) at q, the point of the
  /// region's boundary nearest to it: the correction held at the edge.
  kCorrectOutsideClamp = 1,
  /// The point plus the offset that the transform of the cell nearest to
  /// it (the cell of that boundary point) gives the point itself.
  kCorrectOutsideExtrapolate = 2,
};

class MOTORCAL_EXPORT COutsideCorrector {
 public:
  /// Corrects with calibrator's forward (kCorrectForward: motor to design)
  /// or backward records; the calibrator must outlive the corrector and not
  /// change meanwhile. outside: one of kCorrectOutside*; any other value
  /// counts as kCorrectOutsidePass.
  COutsideCorrector(CMotorCalibrator& calibrator, int direction, int outside);
  ~COutsideCorrector();
  COutsideCorrector(const COutsideCorrector&) = delete;
  COutsideCorrector& operator=(const COutsideCorrector&) = delete;

  /// Corrects points in place. inside (empty, or as long as points) gets,
  /// per point, whether it lay inside: under pass, whether a cell's box
  /// held it (the batch call's found flag); under clamp and extrapolate,
  /// whether the calibrated region (some computed cell's four corners)
  /// holds it, as motorcal table decides for its nodes. Points outside are
  /// corrected by the rule; one that no rule can correct (a NaN point, no
  /// computed cell) is left unchanged. Returns the number of points outside.
  /// Const and safe to call from several threads at once: the region's
  /// boundary is found once, on the first call that needs it.
  long long Correct(std::span<SPosition2D> points, std::span<bool> inside = {}) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
