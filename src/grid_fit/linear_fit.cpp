#include "grid_fit/linear_fit.h"

#include <Eigen/Dense>
#include <cmath>
#include <numbers>

namespace motorcal::detail {

AffineFit fit_affine_matrix(std::span<const SPosition2D> design, std::span<const SPosition2D> motor,
                            std::span<const unsigned char> use, SGridLinearTerms& terms) {
  // Centroids first, then the 2 x 2 normal equations of the centred
  // points: the design spread is what the matrix is resolved against.
  double n = 0.0;
  double dx = 0.0, dy = 0.0, mx = 0.0, my = 0.0;
  for (std::size_t k = 0; k < design.size(); ++k) {
    if (!use[k]) continue;
    n += 1.0;
    dx += design[k].x;
    dy += design[k].y;
    mx += motor[k].x;
    my += motor[k].y;
  }
  if (n < 3.0) return AffineFit::too_few;
  dx /= n;
  dy /= n;
  mx /= n;
  my /= n;
  Eigen::Matrix2d normal = Eigen::Matrix2d::Zero();  // sum of d d^T
  Eigen::Matrix2d cross = Eigen::Matrix2d::Zero();   // sum of m d^T
  for (std::size_t k = 0; k < design.size(); ++k) {
    if (!use[k]) continue;
    const Eigen::Vector2d d(design[k].x - dx, design[k].y - dy);
    const Eigen::Vector2d m(motor[k].x - mx, motor[k].y - my);
    normal += d * d.transpose();
    cross += m * d.transpose();
  }
  // A design whose used points lie on a line has no area to fit against.
  const double scale = normal.trace();
  if (!(scale > 0.0) || !(normal.determinant() > 1e-12 * scale * scale)) return AffineFit::too_few;
  const Eigen::Matrix2d m = cross * normal.inverse();
  terms.matrix[0] = m(0, 0);
  terms.matrix[1] = m(0, 1);
  terms.matrix[2] = m(1, 0);
  terms.matrix[3] = m(1, 1);
  terms.offset = {mx - (m(0, 0) * dx + m(0, 1) * dy), my - (m(1, 0) * dx + m(1, 1) * dy)};
  if (!m.allFinite() || !std::isfinite(terms.offset.x) || !std::isfinite(terms.offset.y))
    return AffineFit::singular;
  const double det = m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0);
  if (!(std::abs(det) > 1e-10 * m.squaredNorm())) return AffineFit::singular;
  return AffineFit::ok;
}

void describe_linear(SGridLinearTerms& terms) {
  const double* m = terms.matrix;
  const double ax = std::atan2(m[2], m[0]);  // image of the design x axis
  const double ay = std::atan2(m[3], m[1]);  // image of the design y axis
  double between = ay - ax;                  // angle from M e_x to M e_y
  if (between > std::numbers::pi) between -= 2.0 * std::numbers::pi;
  if (between <= -std::numbers::pi) between += 2.0 * std::numbers::pi;
  terms.rotationUrad = ax * 1e6;
  terms.scaleXPpm = (std::hypot(m[0], m[2]) - 1.0) * 1e6;
  terms.scaleYPpm = (std::hypot(m[1], m[3]) - 1.0) * 1e6;
  terms.orthogonalityUrad = (std::numbers::pi / 2.0 - between) * 1e6;
}

bool fit_affine(std::span<const SPosition2D> design, std::span<const SPosition2D> motor,
                std::span<const unsigned char> use, SGridLinearTerms& terms) {
  const AffineFit fit = fit_affine_matrix(design, motor, use, terms);
  if (fit == AffineFit::too_few) return false;
  for (const double v : terms.matrix)
    if (!std::isfinite(v)) return false;
  describe_linear(terms);
  return true;
}

SPosition2D apply_affine(const SGridLinearTerms& terms, const SPosition2D& design) {
  const double* m = terms.matrix;
  return {terms.offset.x + (m[0] * design.x + m[1] * design.y),
          terms.offset.y + (m[2] * design.x + m[3] * design.y)};
}

}  // namespace motorcal::detail
