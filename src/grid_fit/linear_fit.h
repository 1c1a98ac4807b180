// Least-squares affine fit of motor points against design points, and the
// linear terms a calibration report states.
#pragma once

#include <motorcal/grid_fit.h>

#include <span>

namespace motorcal::detail {

/// How fit_affine_matrix ended.
enum class AffineFit {
  ok,
  too_few,   ///< fewer than three used points, or the used design points on a line
  singular,  ///< M not finite, or det M 0 within rounding: the motor points span no area
};

/// Fits motor = t + M * design over the nodes where use[k] is set, by least
/// squares, about the used design points' centroid (so coordinates far from
/// the origin lose no digits); sets only terms.matrix and terms.offset. M is
/// singular when |det M| <= 1e-10 |M|^2 (Frobenius norm): the images of the
/// two axes parallel within 2e-10 rad, or one of them 1e-10 of the other's
/// length, which no stage comes near and rounding over any number of marks
/// stays far below (motor points on a line, or one motor axis stuck). The
/// points should be scaled to a pitch near 1 (design and motor each): the
/// normal equations hold squares and products of the centred coordinates.
AffineFit fit_affine_matrix(std::span<const SPosition2D> design, std::span<const SPosition2D> motor,
                            std::span<const unsigned char> use, SGridLinearTerms& terms);

/// The rotation, scales and orthogonality of terms.matrix.
void describe_linear(SGridLinearTerms& terms);

/// fit_affine_matrix and describe_linear: false when too few points span
/// an area or M is not finite.
bool fit_affine(std::span<const SPosition2D> design, std::span<const SPosition2D> motor,
                std::span<const unsigned char> use, SGridLinearTerms& terms);

/// t + M * design.
SPosition2D apply_affine(const SGridLinearTerms& terms, const SPosition2D& design);

}  // namespace motorcal::detail
