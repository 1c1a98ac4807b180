#include "grid_fit/grid_spline.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "grid_fit/linear_fit.h"

namespace motorcal::detail {
namespace {

// The row-major 3 x 3 projective map of the unit square onto the
// quadrilateral p00 (0, 0), p10 (1, 0), p11 (1, 1), p01 (0, 1) (Heckbert's
// square-to-quad).
struct Projective {
  double m[9];
};

Projective square_to_quad(const SPosition2D& p00, const SPosition2D& p10, const SPosition2D& p11,
                          const SPosition2D& p01) {
  const double sx = (p00.x - p10.x) + (p11.x - p01.x);
  const double sy = (p00.y - p10.y) + (p11.y - p01.y);
  const double dx1 = p10.x - p11.x, dx2 = p01.x - p11.x;
  const double dy1 = p10.y - p11.y, dy2 = p01.y - p11.y;
  const double den = dx1 * dy2 - dx2 * dy1;
  const double g = (sx * dy2 - dx2 * sy) / den;
  const double h = (dx1 * sy - sx * dy1) / den;
  return {{p10.x - p00.x + g * p10.x, p01.x - p00.x + h * p01.x, p00.x, p10.y - p00.y + g * p10.y,
           p01.y - p00.y + h * p01.y, p00.y, g, h, 1.0}};
}

// a * adj(b): the map b^-1 followed by a, up to scale.
Projective compose_inverse(const Projective& a, const Projective& b) {
  const double* m = b.m;
  const double adj[9] = {
      m[4] * m[8] - m[5] * m[7], m[2] * m[7] - m[1] * m[8], m[1] * m[5] - m[2] * m[4],
      m[5] * m[6] - m[3] * m[8], m[0] * m[8] - m[2] * m[6], m[2] * m[3] - m[0] * m[5],
      m[3] * m[7] - m[4] * m[6], m[1] * m[6] - m[0] * m[7], m[0] * m[4] - m[1] * m[3]};
  Projective c;
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k)
      c.m[3 * r + k] =
          (a.m[3 * r] * adj[k] + a.m[3 * r + 1] * adj[3 + k]) + a.m[3 * r + 2] * adj[6 + k];
  return c;
}

SPosition2D apply(const Projective& p, double x, double y) {
  const double* c = p.m;
  const double w = (c[6] * x + c[7] * y) + c[8];
  return {((c[0] * x + c[1] * y) + c[2]) / w, ((c[3] * x + c[4] * y) + c[5]) / w};
}

// Knots along one axis: the running sum of the mean design step, or the
// index where a step is 0 or not finite. along_columns: steps (i, j) to
// (i, j + 1); otherwise (i, j) to (i + 1, j).
std::vector<double> knots(std::span<const SPosition2D> design, int rows, int columns,
                          bool along_columns) {
  const int n = along_columns ? columns : rows;
  const int lines = along_columns ? rows : columns;
  std::vector<double> t(static_cast<std::size_t>(n), 0.0);
  bool usable = true;
  for (int k = 0; k + 1 < n && usable; ++k) {
    double sum = 0.0;
    for (int l = 0; l < lines; ++l) {
      const int i = along_columns ? l : k;
      const int j = along_columns ? k : l;
      const int i1 = along_columns ? i : i + 1;
      const int j1 = along_columns ? j + 1 : j;
      const SPosition2D& p = design[static_cast<std::size_t>(i) * columns + j];
      const SPosition2D& q = design[static_cast<std::size_t>(i1) * columns + j1];
      sum += std::hypot(q.x - p.x, q.y - p.y);
    }
    const double step = sum / lines;
    usable = std::isfinite(step) && step > 0.0;
    t[static_cast<std::size_t>(k) + 1] = t[static_cast<std::size_t>(k)] + step;
  }
  if (!usable || !std::isfinite(t.back()))
    for (int k = 0; k < n; ++k) t[static_cast<std::size_t>(k)] = k;
  return t;
}

// The largest ratio of neighbouring steps along an axis for which the
// quintic is used; past it the not-a-knot cubic. Both amplify the noise
// left in the nodes more the more uneven the steps, the quintic faster
// (the largest sum of its cardinal splines' magnitudes: 5.8 against 4.1
// for the cubic at ratios up to 3, 124 against 39 at 10, 36 000 against
// 1 900 at 1 000).
constexpr double kQuinticStepRatio = 4.0;

}  // namespace

SplineAxis::SplineAxis(std::vector<double> nodes) : nodes_(std::move(nodes)) {
  const int n = size();
  double ratio = 1.0;
  for (int k = 0; k + 2 < n; ++k) {
    const double a = nodes_[static_cast<std::size_t>(k) + 1] - nodes_[static_cast<std::size_t>(k)];
    const double b =
        nodes_[static_cast<std::size_t>(k) + 2] - nodes_[static_cast<std::size_t>(k) + 1];
    ratio = std::max(ratio, std::max(a / b, b / a));
  }
  degree_ = n < 4 ? n - 1 : ratio <= kQuinticStepRatio ? 5 : 3;
  const int p = degree_;
  const bool end_rows = p == 5;
  // p + 1 copies of each end; inside, t_2 .. t_{n-3} (none with n <= 4).
  knots_.assign(static_cast<std::size_t>(p) + 1, nodes_.front());
  for (int k = 2; k < n - 2 && n >= 4; ++k) knots_.push_back(nodes_[static_cast<std::size_t>(k)]);
  knots_.insert(knots_.end(), static_cast<std::size_t>(p) + 1, nodes_.back());
  basis_ = static_cast<int>(knots_.size()) - p - 1;

  // The rows of the system: the value at t_0, f''' at t_0 (quintic), the
  // values at t_1 .. t_{n-2}, f''' at t_{n-1} (quintic), the value at
  // t_{n-1}. A row: its first column and up to six weights, exact zeros
  // at either end dropped so that the band is as narrow as it can be.
  struct Row {
    int first = 0, count = 0;
    double w[6] = {};
  };
  const auto value_row = [](const AxisSample& s) {
    Row r;
    int lead = 0, count = s.count;
    while (count > 0 && s.w[count - 1] == 0.0) --count;
    while (lead < count && s.w[lead] == 0.0) ++lead;
    r.first = s.first + lead;
    r.count = count - lead;
    for (int q = 0; q < r.count; ++q) r.w[q] = s.w[lead + q];
    return r;
  };
  // f''' at a clamped end: the coefficients differenced three times give
  // the derivative spline's, whose end coefficient is its value there; it
  // depends on the four coefficients at that end.
  const auto third_derivative_row = [&](bool left) {
    Row r;
    r.first = left ? 0 : basis_ - 4;
    r.count = 4;
    for (int unit = 0; unit < 4; ++unit) {
      double d[4] = {};
      d[unit] = 1.0;
      for (int order = 1; order <= 3; ++order)
        for (int q = 0; q + order < 4; ++q) {
          const int i = r.first + q;
          const double span =
              knots_[static_cast<std::size_t>(i) + static_cast<std::size_t>(p) + 1] -
              knots_[static_cast<std::size_t>(i) + static_cast<std::size_t>(order)];
          d[q] = (p - order + 1) * (d[q + 1] - d[q]) / span;
        }
      r.w[unit] = d[0];
    }
    return r;
  };
  std::vector<Row> rows;
  rows.push_back(value_row(sample(0, 0.0)));
  if (end_rows) rows.push_back(third_derivative_row(true));
  for (int i = 1; i + 1 < n; ++i) rows.push_back(value_row(sample(i, 0.0)));
  if (end_rows) rows.push_back(third_derivative_row(false));
  rows.push_back(value_row(sample(n - 2, 1.0)));

  const int m = basis_;
  for (int i = 0; i < m; ++i) {
    const Row& r = rows[static_cast<std::size_t>(i)];
    lower_ = std::max(lower_, i - r.first);
    upper_ = std::max(upper_, r.first + r.count - 1 - i);
  }
  // Banded LU with partial pivoting: U widens to lower_ + upper_ above
  // the diagonal; L's multipliers stay where they were made.
  const int width = 2 * lower_ + upper_ + 1;
  band_.assign(static_cast<std::size_t>(m) * static_cast<std::size_t>(width), 0.0);
  pivots_.assign(static_cast<std::size_t>(m), 0);
  for (int i = 0; i < m; ++i) {
    const Row& r = rows[static_cast<std::size_t>(i)];
    for (int q = 0; q < r.count; ++q) at(i, r.first + q) = r.w[q];
  }
  for (int k = 0; k < m; ++k) {
    const int last_row = std::min(m - 1, k + lower_);
    const int last_column = std::min(m - 1, k + lower_ + upper_);
    int pivot = k;
    for (int i = k + 1; i <= last_row; ++i)
      if (std::abs(at(i, k)) > std::abs(at(pivot, k))) pivot = i;
    pivots_[static_cast<std::size_t>(k)] = pivot;
    if (pivot != k)
      for (int j = k; j <= last_column; ++j) std::swap(at(k, j), at(pivot, j));
    const double inverse = 1.0 / at(k, k);
    at(k, k) = inverse;
    for (int i = k + 1; i <= last_row; ++i) {
      const double l = at(i, k) * inverse;
      at(i, k) = l;
      if (l == 0.0) continue;
      for (int j = k + 1; j <= last_column; ++j) at(i, j) -= l * at(k, j);
    }
  }
}

double& SplineAxis::at(int i, int j) {
  return band_[static_cast<std::size_t>(i) * static_cast<std::size_t>(2 * lower_ + upper_ + 1) +
               static_cast<std::size_t>(j - i + lower_)];
}

double SplineAxis::at(int i, int j) const {
  return band_[static_cast<std::size_t>(i) * static_cast<std::size_t>(2 * lower_ + upper_ + 1) +
               static_cast<std::size_t>(j - i + lower_)];
}

AxisSample SplineAxis::sample(int cell, double a) const {
  const int n = size();
  const int p = degree_;
  // The knot span [knots_[span], knots_[span + 1]) that holds the cell:
  // the first and the last span hold two cells each.
  const int span = p + std::clamp(cell - 1, 0, std::max(0, n - 4));
  const auto c = static_cast<std::size_t>(cell);
  const double t = a == 0.0   ? nodes_[c]
                   : a == 1.0 ? nodes_[c + 1]
                              : nodes_[c] + a * (nodes_[c + 1] - nodes_[c]);
  AxisSample s;
  s.cell = cell;
  s.a = a;
  s.first = span - p;
  s.count = p + 1;
  // Cox-de Boor: the p + 1 B-splines of degree p non-zero on the span.
  double left[6] = {}, right[6] = {};
  s.w[0] = 1.0;
  for (int j = 1; j <= p; ++j) {
    left[j] = t - knots_[static_cast<std::size_t>(span + 1 - j)];
    right[j] = knots_[static_cast<std::size_t>(span) + static_cast<std::size_t>(j)] - t;
    double saved = 0.0;
    for (int r = 0; r < j; ++r) {
      const double temp = s.w[r] / (right[r + 1] + left[j - r]);
      s.w[r] = saved + right[r + 1] * temp;
      saved = left[j - r] * temp;
    }
    s.w[j] = saved;
  }
  return s;
}

void SplineAxis::solve(const double* y, std::size_t stride, double* c, std::size_t c_stride) const {
  const int n = size();
  const int m = basis_;
  const auto v = [&](int k) -> double& { return c[static_cast<std::size_t>(k) * c_stride]; };
  const auto y_at = [&](int k) { return y[static_cast<std::size_t>(k) * stride]; };
  // The right-hand side in the rows' order, f''' = 0 at both ends of a
  // quintic.
  if (m == n + 2) {
    v(0) = y_at(0);
    v(1) = 0.0;
    for (int i = 1; i + 1 < n; ++i) v(i + 1) = y_at(i);
    v(m - 2) = 0.0;
    v(m - 1) = y_at(n - 1);
  } else {
    for (int i = 0; i < n; ++i) v(i) = y_at(i);
  }
  for (int k = 0; k < m; ++k) {
    const int pivot = pivots_[static_cast<std::size_t>(k)];
    if (pivot != k) std::swap(v(k), v(pivot));
    for (int i = k + 1; i <= std::min(m - 1, k + lower_); ++i) v(i) -= at(i, k) * v(k);
  }
  for (int i = m; i-- > 0;) {
    double sum = v(i);
    for (int j = i + 1; j <= std::min(m - 1, i + lower_ + upper_); ++j) sum -= at(i, j) * v(j);
    v(i) = sum * at(i, i);
  }
}

std::vector<AxisSample> refined_samples(const SplineAxis& axis, int fractions, bool end) {
  std::vector<AxisSample> samples;
  const int cells = axis.size() - 1;
  samples.reserve(static_cast<std::size_t>(cells) * static_cast<std::size_t>(fractions) + 1);
  for (int cell = 0; cell < cells; ++cell)
    for (int q = 0; q < fractions; ++q)
      samples.push_back(axis.sample(cell, static_cast<double>(q) / fractions));
  if (end) samples.push_back(axis.sample(cells - 1, 1.0));
  return samples;
}

GridModel::GridModel(std::span<const SPosition2D> design, int rows, int columns,
                     const SGridLinearTerms& linear, std::span<const SPosition2D> fitted)
    : design_(design),
      fitted_(fitted),
      rows_(rows),
      columns_(columns),
      linear_(linear),
      row_axis_(knots(design, rows, columns, false)),
      column_axis_(knots(design, rows, columns, true)) {
  const auto c = static_cast<std::size_t>(columns);
  const auto mr = static_cast<std::size_t>(row_axis_.basis());
  const auto mc = static_cast<std::size_t>(column_axis_.basis());
  // Separable: every row's line along the columns, then every column of
  // those coefficients down the rows.
  std::vector<double> deviation[2], along(static_cast<std::size_t>(rows) * mc);
  for (int k = 0; k < 2; ++k) deviation[k].resize(static_cast<std::size_t>(rows) * c);
  for (std::size_t k = 0; k < deviation[0].size(); ++k) {
    const SPosition2D a = apply_affine(linear, design[k]);
    deviation[0][k] = fitted[k].x - a.x;
    deviation[1][k] = fitted[k].y - a.y;
  }
  for (int k = 0; k < 2; ++k) {
    coefficients_[k].resize(mr * mc);
    for (std::size_t i = 0; i < static_cast<std::size_t>(rows); ++i)
      column_axis_.solve(&deviation[k][i * c], 1, &along[i * mc], 1);
    for (std::size_t j = 0; j < mc; ++j) row_axis_.solve(&along[j], mc, &coefficients_[k][j], mc);
  }
}

SPosition2D GridModel::design_at(const AxisSample& row, const AxisSample& column) const {
  const int i = row.cell;
  const int j = column.cell;
  // Exact at a = 1 as at a = 0: the last line of a refined grid is the
  // design's own.
  const auto between = [](const SPosition2D& p, const SPosition2D& q, double a) {
    if (a == 1.0) return q;
    return SPosition2D{p.x + a * (q.x - p.x), p.y + a * (q.y - p.y)};
  };
  const SPosition2D top = between(design_[node(i, j)], design_[node(i, j + 1)], column.a);
  const SPosition2D bottom =
      between(design_[node(i + 1, j)], design_[node(i + 1, j + 1)], column.a);
  return between(top, bottom, row.a);
}

void GridModel::sample_row(const AxisSample& row, std::span<const AxisSample> columns,
                           std::vector<SPosition2D>& out) const {
  out.resize(columns.size());
  // The rows' basis applied once to every column's coefficients, then the
  // columns' basis at each sample.
  const auto c = static_cast<std::size_t>(column_axis_.basis());
  std::vector<double> line[2];
  for (int k = 0; k < 2; ++k) {
    line[k].assign(c, 0.0);
    for (int q = 0; q < row.count; ++q) {
      const double w = row.w[q];
      if (w == 0.0) continue;
      const double* f =
          &coefficients_[k]
                        [(static_cast<std::size_t>(row.first) + static_cast<std::size_t>(q)) * c];
      for (std::size_t j = 0; j < c; ++j) line[k][j] += w * f[j];
    }
  }
  for (std::size_t s = 0; s < columns.size(); ++s) {
    const AxisSample& col = columns[s];
    double value[2] = {0.0, 0.0};
    for (int k = 0; k < 2; ++k)
      for (int q = 0; q < col.count; ++q)
        value[k] +=
            col.w[q] * line[k][static_cast<std::size_t>(col.first) + static_cast<std::size_t>(q)];
    out[s] = {value[0], value[1]};
  }
}

void GridModel::refine(int k, std::vector<SPosition2D>& design,
                       std::vector<SPosition2D>& motor) const {
  const std::vector<AxisSample> rows = refined_samples(row_axis_, k, true);
  const std::vector<AxisSample> columns = refined_samples(column_axis_, k, true);
  design.resize(rows.size() * columns.size());
  motor.resize(design.size());
  std::vector<SPosition2D> surface;
  std::size_t out = 0;
  for (const AxisSample& row : rows) {
    sample_row(row, columns, surface);
    const bool node_row = row.a == 0.0 || row.a == 1.0;
    const int i = row.cell + (row.a == 1.0 ? 1 : 0);
    for (std::size_t s = 0; s < columns.size(); ++s, ++out) {
      const AxisSample& column = columns[s];
      if (node_row && (column.a == 0.0 || column.a == 1.0)) {
        const std::size_t n = node(i, column.cell + (column.a == 1.0 ? 1 : 0));
        design[out] = design_[n];
        motor[out] = fitted_[n];
        continue;
      }
      const SPosition2D d = design_at(row, column);
      const SPosition2D a = apply_affine(linear_, d);
      design[out] = d;
      motor[out] = {a.x + surface[s].x, a.y + surface[s].y};
    }
  }
}

void GridModel::between_nodes(int k, double& rms, double& max) const {
  // Per node cell along each axis: the k refined node lines, then p
  // sample lines in each refined cell; the end node last.
  const int p = std::max(2, (8 + k - 1) / k);
  const auto samples = [&](const SplineAxis& axis) {
    std::vector<AxisSample> s;
    const int cells = axis.size() - 1;
    for (int cell = 0; cell < cells; ++cell) {
      for (int q = 0; q < k; ++q) s.push_back(axis.sample(cell, static_cast<double>(q) / k));
      for (int q = 0; q < k; ++q)
        for (int r = 0; r < p; ++r) s.push_back(axis.sample(cell, (q + (r + 0.5) / p) / k));
    }
    s.push_back(axis.sample(cells - 1, 1.0));
    return s;
  };
  const std::vector<AxisSample> columns = samples(column_axis_);
  const std::vector<AxisSample> all_rows = samples(row_axis_);
  const std::size_t block = static_cast<std::size_t>(k) * static_cast<std::size_t>(1 + p);
  const std::size_t width = columns.size();
  const double* m = linear_.matrix;

  // One band of node rows at a time: its refined node rows, the next node
  // row and the sample rows, each sampled along every column sample.
  const std::size_t band_rows = block + 1;
  std::vector<SPosition2D> values(band_rows * width), designs(band_rows * width);
  std::vector<SPosition2D> line;
  double sum = 0.0, largest = 0.0;
  double count = 0.0;
  for (int i = 0; i + 1 < rows_; ++i) {
    for (std::size_t r = 0; r < band_rows; ++r) {
      const AxisSample& row = all_rows[static_cast<std::size_t>(i) * block + r];
      sample_row(row, columns, line);
      for (std::size_t s = 0; s < width; ++s) {
        values[r * width + s] = line[s];
        designs[r * width + s] = design_at(row, columns[s]);
      }
    }
    // Band rows: refined node row q at q (the next node row at block),
    // sample row r of refined row q at k + q p + r.
    const auto node_row = [&](int q) { return static_cast<std::size_t>(q); };
    const auto sample_row_at = [&](int q, int r) {
      return static_cast<std::size_t>(k) + static_cast<std::size_t>(q) * p + r;
    };
    for (int j = 0; j + 1 < columns_; ++j)
      for (int qv = 0; qv < k; ++qv)
        for (int qu = 0; qu < k; ++qu) {
          const std::size_t c0 = static_cast<std::size_t>(j) * block + qu;
          const std::size_t c1 = qu + 1 < k ? c0 + 1 : (static_cast<std::size_t>(j) + 1) * block;
          const std::size_t r0 = node_row(qv);
          const std::size_t r1 = qv + 1 < k ? node_row(qv + 1) : block;
          const SPosition2D d0 = designs[r0 * width + c0];
          const SPosition2D s0 = values[r0 * width + c0];
          // Corners relative to corner 0, in both frames: the model's motor
          // point is M (d - d0) + s - s0 there.
          const auto local_design = [&](std::size_t r, std::size_t c) {
            const SPosition2D d = designs[r * width + c];
            return SPosition2D{d.x - d0.x, d.y - d0.y};
          };
          const auto local_model = [&](std::size_t r, std::size_t c, const SPosition2D& d) {
            const SPosition2D s = values[r * width + c];
            return SPosition2D{(m[0] * d.x + m[1] * d.y) + (s.x - s0.x),
                               (m[2] * d.x + m[3] * d.y) + (s.y - s0.y)};
          };
          const SPosition2D e00 = local_design(r0, c0), e10 = local_design(r0, c1);
          const SPosition2D e01 = local_design(r1, c0), e11 = local_design(r1, c1);
          const Projective from = square_to_quad(e00, e10, e11, e01);
          const Projective to = square_to_quad(local_model(r0, c0, e00), local_model(r0, c1, e10),
                                               local_model(r1, c1, e11), local_model(r1, c0, e01));
          const Projective cell = compose_inverse(to, from);
          for (int rv = 0; rv < p; ++rv)
            for (int ru = 0; ru < p; ++ru) {
              const std::size_t r = sample_row_at(qv, rv);
              const std::size_t c =
                  static_cast<std::size_t>(j) * block + k + static_cast<std::size_t>(qu) * p + ru;
              const SPosition2D e = local_design(r, c);
              const SPosition2D model = local_model(r, c, e);
              const SPosition2D interpolated = apply(cell, e.x, e.y);
              const double dist = std::hypot(interpolated.x - model.x, interpolated.y - model.y);
              if (!std::isfinite(dist)) continue;
              sum += dist * dist;
              largest = std::max(largest, dist);
              count += 1.0;
            }
        }
  }
  rms = count > 0.0 ? std::sqrt(sum / count) : std::numeric_limits<double>::quiet_NaN();
  max = count > 0.0 ? largest : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace motorcal::detail
