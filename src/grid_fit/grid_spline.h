// The fit's smooth model between the nodes: a tensor-product cubic spline
// (not-a-knot ends) through the fitted node values less the linear terms,
// built from those values alone. It refines the grid (K - 1 lines between
// neighbouring rows and columns) and measures how far the cells'
// projective interpolation strays from it.
//
// Knots: along the columns, the mean distance of neighbouring design
// points of each row, summed from the first column (and likewise down the
// rows), so that on a rectilinear design of any spacing the spline is C2
// in design coordinates; index spacing where a design step is 0 or not
// finite. The design between the nodes is bilinear in each cell, which
// keeps a rectilinear design rectilinear, bit for bit.
#pragma once

#include <motorcal/grid_fit.h>

#include <span>
#include <vector>

namespace motorcal::detail {

/// Knots t_0 < ... < t_{n-1} along one axis and the not-a-knot spline's
/// tridiagonal solve along it, factored once for every line.
class SplineAxis {
 public:
  explicit SplineAxis(std::vector<double> knots);

  int size() const { return static_cast<int>(knots_.size()); }
  double step(int cell) const { return steps_[static_cast<std::size_t>(cell)]; }

  /// The second derivatives m[k * m_stride] of the not-a-knot cubic spline
  /// through y[k * stride], k < size(): a line for two knots, the parabola
  /// for three.
  void second_derivatives(const double* y, std::size_t stride, double* m,
                          std::size_t m_stride) const;

 private:
  std::vector<double> knots_;
  std::vector<double> steps_;  // t_{k+1} - t_k
  // Thomas factors of the system for m_1 .. m_{n-2}: lower, and the
  // reciprocal of the eliminated diagonal.
  std::vector<double> lower_, upper_, inverse_diagonal_;
};

/// A position along an axis, in cell `cell` at fraction a of it, with the
/// spline's weights there: value = w0 y_cell + w1 y_cell+1 + c0 m_cell +
/// c1 m_cell+1.
struct AxisSample {
  int cell = 0;
  double a = 0.0;
  double w0 = 1.0, w1 = 0.0, c0 = 0.0, c1 = 0.0;
};

AxisSample axis_sample(const SplineAxis& axis, int cell, double a);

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
  // Per coordinate (0: x, 1: y), row-major: the deviation f, its second
  // derivative along the columns f_uu, down the rows f_vv, and both f_uuvv.
  std::vector<double> f_[2], fu_[2], fv_[2], fuv_[2];
};

/// Samples along an axis of cells [0, cells): positions k / fractions of
/// every cell (k < fractions), and with the end node last when `end`.
std::vector<AxisSample> refined_samples(const SplineAxis& axis, int fractions, bool end);

}  // namespace motorcal::detail
