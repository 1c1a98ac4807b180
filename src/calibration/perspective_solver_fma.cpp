// The solver compiled with FMA and AVX code generation; chosen at run time
// only on processors that have both. Same results as the portable build.
#define MOTORCAL_SOLVER_FMA 1
#include "calibration/perspective_solver_impl.h"

namespace motorcal::detail {

SolveStatus solve_perspective_fma(const SPosition2D src[4], const SPosition2D dst[4],
                                  double coefficient[9]) {
  return solve<true>(src, dst, coefficient);
}

void solve_perspective_pair_fma(const SPosition2D a[4], const SPosition2D b[4], double a_to_b[9],
                                double b_to_a[9], SolveStatus status[2]) {
  solve_pair<true>(a, b, a_to_b, b_to_a, status);
}

void solve_perspective_pairs_fma(PairSolve* cells, std::size_t count) { solve_pairs(cells, count); }

}  // namespace motorcal::detail
