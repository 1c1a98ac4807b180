// Three-point line calculator.
#pragma once

#include <vector>

#include "motorcal/export.h"
#include "motorcal/records.h"

/// The two lines through three points P0, P1, P2: P0-P1 and P1-P2.
/// Every field is 0 by default.
struct MOTORCAL_EXPORT SCalculateResult {
  double slope1 = 0.0;      ///< (y1 - y0) / (x1 - x0)
  double intercept1 = 0.0;  ///< (x1*y0 - x0*y1) / (x1 - x0): y at x = 0
  double slope2 = 0.0;      ///< (y2 - y1) / (x2 - x1)
  double intercept2 = 0.0;  ///< (x2*y1 - x1*y2) / (x2 - x1)
  double deltaY = 0.0;      ///< y0 - y1
  double reserved = 0.0;    ///< not computed; stays 0
  double lineAngle = 0.0;   ///< atan((slope1 - slope2) / (slope2*slope1 + 1)), radians
};

/// Computes SCalculateResult from three motor points. Design points are
/// required (exactly three) but not read. Vertical lines give infinite or
/// NaN fields, which are intended results, not errors.
///
/// The index given at construction is stored and copied, nothing more. One
/// calculator is used by one thread at a time; distinct calculators share
/// nothing.
class MOTORCAL_EXPORT CMotorCalculator {
 public:
  explicit CMotorCalculator(int index = -1);
  CMotorCalculator(const CMotorCalculator& other);
  CMotorCalculator& operator=(const CMotorCalculator& other);
  virtual ~CMotorCalculator();

  /// Empties both point vectors and zeroes the record; keeps the index.
  void Reset();

  /// Replace the point vector with a copy, whatever its size (passing the
  /// calculator's own vector from its getter leaves it unchanged). No setter
  /// touches the record.
  void SetDesignPosition(const std::vector<SPosition2D>& points);
  void SetMotorPosition(const std::vector<SPosition2D>& points);
  /// List setters: point k = (x[k], y[k]).
  /// NOTE the order: the first list holds the X values, the second the Y
  /// values -- the opposite of CMotorCalibrator's grid builder, whose first
  /// list holds row (y) coordinates. Ignored unless both lists hold exactly
  /// three values.
  void SetDesignPosition(const std::vector<double>& x, const std::vector<double>& y);
  void SetMotorPosition(const std::vector<double>& x, const std::vector<double>& y);

  /// Read-only views; never null, valid for the object's lifetime.
  const std::vector<SPosition2D>* GetDesignPosition();
  const std::vector<SPosition2D>* GetMotorPosition();
  const SCalculateResult* GetCalculateResult();

  /// Computes the record from motor points 0, 1, 2, each field by its formula
  /// as written (products, their difference, then the quotient; no
  /// denominator is checked). Returns 1, also when fields come out infinite
  /// or NaN: x1 == x0 gives slope1 = +-inf or NaN, intercept1 NaN or +-inf and
  /// lineAngle NaN (likewise for x2 == x1); slope2*slope1 + 1 == 0 gives
  /// lineAngle = +-pi/2. Returns 0 with the record unchanged when either
  /// vector does not hold exactly three points. `reserved` is never written.
  int CalculateResult();

 private:
  int index;
  std::vector<SPosition2D> designPosition;
  std::vector<SPosition2D> motorPosition;
  SCalculateResult calculateResult;
};
