// The solver compiled with FMA and AVX code generation; chosen at run time
// only on processors that have both. Same results as the portable build.
#define MOTORCAL_SOLVER_FMA 1
#include "calibration/perspective_solver_impl.h"

namespace motorcal::detail {

SolveStatus solve_perspective_fma(const SPosition2D src[4], const SPosition2D dst[4],
                                  double coefficient[9]) {
  return solve<true>(src, dst, coefficient);
}

}  // namespace motorcal::detail
