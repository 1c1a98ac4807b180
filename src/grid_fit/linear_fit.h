// Least-squares affine fit of motor points against design points, and the
// linear terms a calibration report states.
#pragma once

#include <motorcal/grid_fit.h>

#include <span>

namespace motorcal::detail {

/// Fits motor = t + M * design over the nodes where use[k] is set, by least
/// squares, about the used design points' centroid (so coordinates far from
/// the origin lose no digits). False when fewer than three used points span
/// an area.
bool fit_affine(std::span<const SPosition2D> design, std::span<const SPosition2D> motor,
                std::span<const unsigned char> use, SGridLinearTerms& terms);

/// t + M * design.
SPosition2D apply_affine(const SGridLinearTerms& terms, const SPosition2D& design);

}  // namespace motorcal::detail
