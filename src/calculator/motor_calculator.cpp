#include "motorcal/motor_calculator.h"

#include <cmath>
#include <utility>

namespace {

constexpr std::size_t kPointCount = 3;

// Replaces target with (x[i], y[i]), i = 0..2, when both lists hold exactly
// three values; otherwise leaves it alone. The new vector is built first so
// that an allocation failure leaves target as it was.
void set_from_lists(std::vector<SPosition2D>& target, const std::vector<double>& x,
                    const std::vector<double>& y) {
  if (x.size() != kPointCount || y.size() != kPointCount) return;
  std::vector<SPosition2D> points(kPointCount);
  for (std::size_t i = 0; i < kPointCount; ++i) points[i] = SPosition2D{x[i], y[i]};
  target = std::move(points);
}

}  // namespace

CMotorCalculator::CMotorCalculator(int index) : index(index) {}

CMotorCalculator::CMotorCalculator(const CMotorCalculator& other) = default;

CMotorCalculator& CMotorCalculator::operator=(const CMotorCalculator& other) {
  if (this != &other) {
    // Copy first, then swap: an allocation failure leaves *this untouched.
    CMotorCalculator copy(other);
    std::swap(index, copy.index);
    designPosition.swap(copy.designPosition);
    motorPosition.swap(copy.motorPosition);
    std::swap(calculateResult, copy.calculateResult);
  }
  return *this;
}

CMotorCalculator::~CMotorCalculator() = default;

void CMotorCalculator::Reset() {
  designPosition.clear();
  motorPosition.clear();
  calculateResult = SCalculateResult{};
}

// Vector copy assignment is a no-op for self-assignment, so passing the
// calculator's own vector (from its getter) leaves it unchanged.
void CMotorCalculator::SetDesignPosition(const std::vector<SPosition2D>& points) {
  designPosition = points;
}

void CMotorCalculator::SetMotorPosition(const std::vector<SPosition2D>& points) {
  motorPosition = points;
}

void CMotorCalculator::SetDesignPosition(const std::vector<double>& x,
                                         const std::vector<double>& y) {
  set_from_lists(designPosition, x, y);
}

void CMotorCalculator::SetMotorPosition(const std::vector<double>& x,
                                        const std::vector<double>& y) {
  set_from_lists(motorPosition, x, y);
}

const std::vector<SPosition2D>* CMotorCalculator::GetDesignPosition() { return &designPosition; }

const std::vector<SPosition2D>* CMotorCalculator::GetMotorPosition() { return &motorPosition; }

const SCalculateResult* CMotorCalculator::GetCalculateResult() { return &calculateResult; }

int CMotorCalculator::CalculateResult() {
  if (designPosition.size() != kPointCount) return 0;
  if (motorPosition.size() != kPointCount) return 0;

  const double x0 = motorPosition[0].x, y0 = motorPosition[0].y;
  const double x1 = motorPosition[1].x, y1 = motorPosition[1].y;
  const double x2 = motorPosition[2].x, y2 = motorPosition[2].y;

  // Each value as written: products, their difference, then the quotient.
  // Nothing is guarded; a vertical line gives infinities or NaN (the build
  // keeps multiply-adds unfused so the rounding matches the formulas).
  SCalculateResult& r = calculateResult;
  r.slope1 = (y1 - y0) / (x1 - x0);
  r.intercept1 = (x1 * y0 - x0 * y1) / (x1 - x0);
  r.slope2 = (y2 - y1) / (x2 - x1);
  r.intercept2 = (x2 * y1 - x1 * y2) / (x2 - x1);
  r.deltaY = y0 - y1;
  // The slopes as stored; a zero denominator gives atan(+-inf) = +-pi/2.
  r.lineAngle = std::atan((r.slope1 - r.slope2) / (r.slope2 * r.slope1 + 1.0));
  return 1;
}
