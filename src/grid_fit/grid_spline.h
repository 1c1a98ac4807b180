// The fit's smooth model between the nodes: a tensor-product quintic
// spline through the fitted node values less the linear terms, built from
// those values alone. It refines the grid (K - 1 lines between
// neighbouring rows and columns) and measures how far the cells'
// projective interpolation strays from it.
//
// Why quintic: the fit's smoother penalises third differences, whose
// continuous counterpart, the integral of the squared third derivative,
// is minimised through given node values by a quintic spline with
// f''' = 0 and f'''' = 0 at the ends. So this evaluates the smoother's
// model in a continuous basis: C4, and well below a cubic's error inside.
// The ends keep f''' = 0 but trade f'''' = 0 for no knot at the second and
// the last-but-one node: free end derivatives (not-a-knot at both) let a
// lead-screw error of 3 pitches' period ring in the border cells, and
// f'''' = 0 as well loses more at long periods and on smooth plates.
// Held exactly: quadratics, and the quintics whose third derivative
// vanishes at both ends (refine_test.cpp, ExactSurface).
//
// Knots: along the columns, the mean distance of neighbouring design
// points of each row, summed from the first column (and likewise down the
// rows), so that on a rectilinear design of any spacing the spline is
// smooth in design coordinates; index spacing where a design step is 0 or
// not finite. The design between the nodes is bilinear in each cell, which
// keeps a rectilinear design rectilinear, bit for bit.
#pragma once

#include <motorcal/grid_fit.h>

#include <span>
#include <vector>

namespace motorcal::detail {

/// A position along an axis, in cell `cell` at fraction a of it, with the
/// spline's basis there: value = sum over q < count of w[q] c[first + q],
/// c the spline's coefficients along the axis.
struct AxisSample {
  int cell = 0;
  double a = 0.0;
  int first = 0;
  int count = 1;
  double w[6] = {1.0, 0.0, 0.0, 0.0, 0.0, 0.0};
};

/// Nodes t_0 < ... < t_{n-1} along one axis and the interpolating spline
/// through them: with n >= 4, quintic B-splines on the knots t_0 (six
/// times), t_2 .. t_{n-3}, t_{n-1} (six times), n + 2 of them, with
/// f''' = 0 at both ends; with n <= 3 the polynomial of degree n - 1 (for
/// which f''' = 0 holds). Where neighbouring steps differ more than
/// fourfold, the not-a-knot cubic instead (the same knots, four times at
/// the ends, n B-splines), which amplifies the nodes' noise less there. The system is banded,
/// factored once by banded elimination with partial pivoting and solved for every line.
class SplineAxis {
 public:
  explicit SplineAxis(std::vector<double> nodes);

  int size() const { return static_cast<int>(nodes_.size()); }
  /// The number of B-splines, the coefficients of a line.
  int basis() const { return basis_; }

  /// The basis at fraction a of cell `cell` (0 <= cell < size() - 1); the
  /// position is the node itself at a = 0 and at a = 1.
  AxisSample sample(int cell, double a) const;

  /// The basis() coefficients c[k * c_stride] of the spline through the
  /// node values y[k * stride], k < size().
  void solve(const double* y, std::size_t stride, double* c, std::size_t c_stride) const;

 private:
  double& at(int i, int j);
  double at(int i, int j) const;

  std::vector<double> nodes_;
  std::vector<double> knots_;  // the B-splines' knot vector
  int degree_ = 1;
  int basis_ = 2;
  int lower_ = 0, upper_ = 0;  // the system's band widths below and above
  // Row-major LU factors, 2 lower_ + upper_ + 1 a row (column j of row i
  // at j - i + lower_), the diagonal held as its reciprocal; the row
  // swapped with row k at step k.
  std::vector<double> band_;
  std::vector<int> pivots_;
};

/// The model of a fit over its design grid.
class GridModel {
 public:
  /// design and fitted: rows x columns, row-major, finite; linear: the
  /// fit's linear terms. fitted less the linear terms is interpolated.
  GridModel(std::span<const SPosition2D> design, int rows, int columns,
            const SGridLinearTerms& linear, std::span<const SPosition2D> fitted);

  /// The grid refined k times, (rows - 1) k + 1 by (columns - 1) k + 1,
  /// row-major: the design bilinear in each cell, the motor points the
  /// linear terms plus the spline there. Node points keep design's and
  /// fitted's values exactly.
  void refine(int k, std::vector<SPosition2D>& design, std::vector<SPosition2D>& motor) const;

  /// RMS and largest distance, motor frame, between the backward (design
  /// to motor) projective interpolation of each cell of the grid refined k
  /// times and the model, over max(2, ceil(8 / k)) x as many points evenly
  /// spread over each refined cell (cell-centred): at least 8 x 8 a node
  /// cell.
  void between_nodes(int k, double& rms, double& max) const;

 private:
  /// Both coordinates' spline values along the column samples at row
  /// sample `row`: out[s] for columns[s].
  void sample_row(const AxisSample& row, std::span<const AxisSample> columns,
                  std::vector<SPosition2D>& out) const;
  /// The design point at a row and column position (bilinear in the cell).
  SPosition2D design_at(const AxisSample& row, const AxisSample& column) const;
  std::size_t node(int i, int j) const {
    return static_cast<std::size_t>(i) * static_cast<std::size_t>(columns_) +
           static_cast<std::size_t>(j);
  }

  std::span<const SPosition2D> design_;
  std::span<const SPosition2D> fitted_;
  int rows_;
  int columns_;
  SGridLinearTerms linear_;
  SplineAxis row_axis_;
  SplineAxis column_axis_;
  // Per coordinate (0: x, 1: y), row-major, row_axis_.basis() by
  // column_axis_.basis(): the tensor spline's coefficients of the
  // deviation from the linear terms.
  std::vector<double> coefficients_[2];
};

/// Samples along an axis of cells [0, cells): positions k / fractions of
/// every cell (k < fractions), and with the end node last when `end`.
std::vector<AxisSample> refined_samples(const SplineAxis& axis, int fractions, bool end);

}  // namespace motorcal::detail
