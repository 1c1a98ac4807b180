// Four-point projective transform solve.
#pragma once

#include <cstddef>

#include "motorcal/records.h"

namespace motorcal::detail {

enum class SolveStatus {
  ok,
  non_finite_input,    // a coordinate is NaN or infinite
  degenerate_cell,     // coincident or collinear points: no unique transform
  origin_at_infinity,  // the transform exists but needs c8 = 0
};

/// One line of text per status, for tools and tests.
const char* solve_status_message(SolveStatus status);

/// Solves for c0..c7 of the transform that carries src[k] onto dst[k]
/// (k = 0..3) with c8 = 1, writing them into coefficient[0..7]. On failure
/// coefficient[0..7] receive the identity's values. coefficient[8] is never
/// written.
/// The result is the same whether or not the processor's FMA instruction is
/// used; allow_fma = false forces the portable path (tests compare the two).
SolveStatus solve_perspective(const SPosition2D src[4], const SPosition2D dst[4],
                              double coefficient[9], bool allow_fma = true);

/// Both directions of one cell: a_to_b carries a[k] onto b[k], b_to_a the
/// reverse, each exactly as solve_perspective would compute it, for about
/// two thirds of the work of two calls.
void solve_perspective_pair(const SPosition2D a[4], const SPosition2D b[4], double a_to_b[9],
                            double b_to_a[9], SolveStatus status[2], bool allow_fma = true);

/// One cell for solve_perspective_pairs: its two corner sets, where its two
/// results go, and their status.
struct PairSolve {
  SPosition2D a[4], b[4];
  double* a_to_b;
  double* b_to_a;
  SolveStatus status[2];
};

/// Many cells, each exactly as solve_perspective_pair would solve it; the
/// FMA build solves four at a time in vector lanes.
void solve_perspective_pairs(PairSolve* cells, std::size_t count, bool allow_fma = true);

}  // namespace motorcal::detail
