/*
 * Routes each solve to one of two builds of the same templates: the FMA one when the caller allows
 * it and the processor supports it, otherwise the portable one instantiated here. Both yield
 * identical bits, so the choice affects speed only. The processor is queried on every call, and no
 * state is kept between calls.
 */
#include "calibration/perspective_solver.h"

// Must precede the include, which stops compilation without it; 0 also selects the solve_pairs
// that loops over single cells.
#define MOTORCAL_SOLVER_FMA 0
#include "calibration/perspective_solver_impl.h"

namespace motorcal::detail {

// Built in its own file with FMA code generation (perspective_solver_fma.cpp).
SolveStatus solve_perspective_fma(const SPosition2D src[4], const SPosition2D dst[4],
                                  double coefficient[9]);
void solve_perspective_pair_fma(const SPosition2D a[4], const SPosition2D b[4], double a_to_b[9],
                                double b_to_a[9], SolveStatus status[2]);
void solve_perspective_pairs_fma(PairSolve* cells, std::size_t count);

namespace {
bool use_fma(bool allow) {
  // Both features are needed: the FMA build may also use 256-bit AVX registers, and an unsupported
  // instruction would kill the process.
  return allow && __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx");
}
}  // namespace

const char* solve_status_message(SolveStatus status) {
  switch (status) {
    case SolveStatus::ok:
      return "transform computed";
    case SolveStatus::non_finite_input:
      return "a corner coordinate is not finite";
    case SolveStatus::degenerate_cell:
      return "corners coincide or are collinear: no unique transform";
    case SolveStatus::origin_at_infinity:
      return "the transform sends the origin to infinity (c8 would be 0)";
  }
  // Reached only by a value outside the enumerators; without a default label, compilers can warn
  // about an unhandled status.
  return "unknown status";
}

SolveStatus solve_perspective(const SPosition2D src[4], const SPosition2D dst[4],
                              double coefficient[9], bool allow_fma) {
  if (use_fma(allow_fma)) return solve_perspective_fma(src, dst, coefficient);
  return solve<false>(src, dst, coefficient);
}

void solve_perspective_pair(const SPosition2D a[4], const SPosition2D b[4], double a_to_b[9],
                            double b_to_a[9], SolveStatus status[2], bool allow_fma) {
  if (use_fma(allow_fma)) return solve_perspective_pair_fma(a, b, a_to_b, b_to_a, status);
  solve_pair<false>(a, b, a_to_b, b_to_a, status);
}

void solve_perspective_pairs(PairSolve* cells, std::size_t count, bool allow_fma) {
  if (use_fma(allow_fma)) return solve_perspective_pairs_fma(cells, count);
  // Takes no template flag because the macro above already fixed the variant.
  solve_pairs(cells, count);
}

}  // namespace motorcal::detail
