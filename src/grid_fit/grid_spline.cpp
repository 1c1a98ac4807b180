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

}  // namespace

SplineAxis::SplineAxis(std::vector<double> knots) : knots_(std::move(knots)) {
  const std::size_t n = knots_.size();
  for (std::size_t k = 0; k + 1 < n; ++k) steps_.push_back(knots_[k + 1] - knots_[k]);
  if (n < 4) return;
  // Unknowns m_1 .. m_{n-2}; the not-a-knot conditions (a continuous third
  // derivative at t_1 and t_{n-2}) give m_0 and m_{n-1} from their two
  // neighbours, which folds them into the first and last rows.
  const std::size_t m = n - 2;
  const std::vector<double>& h = steps_;
  std::vector<double> lower(m), diagonal(m), upper(m);
  for (std::size_t r = 0; r < m; ++r) {
    lower[r] = h[r];
    diagonal[r] = 2.0 * (h[r] + h[r + 1]);
    upper[r] = h[r + 1];
  }
  diagonal[0] += h[0] * (h[0] + h[1]) / h[1];
  upper[0] -= h[0] * h[0] / h[1];
  diagonal[m - 1] += h[n - 2] * (h[n - 3] + h[n - 2]) / h[n - 3];
  lower[m - 1] -= h[n - 2] * h[n - 2] / h[n - 3];
  lower_.assign(m, 0.0);
  upper_ = upper;
  inverse_diagonal_.assign(m, 0.0);
  double d = diagonal[0];
  inverse_diagonal_[0] = 1.0 / d;
  for (std::size_t r = 1; r < m; ++r) {
    lower_[r] = lower[r] * inverse_diagonal_[r - 1];
    d = diagonal[r] - lower_[r] * upper[r - 1];
    inverse_diagonal_[r] = 1.0 / d;
  }
}

void SplineAxis::second_derivatives(const double* y, std::size_t stride, double* m,
                                    std::size_t m_stride) const {
  const std::size_t n = knots_.size();
  const std::vector<double>& h = steps_;
  const auto slope = [&](std::size_t k) { return (y[(k + 1) * stride] - y[k * stride]) / h[k]; };
  if (n == 2) {
    m[0] = m[m_stride] = 0.0;
    return;
  }
  if (n == 3) {
    const double c = 2.0 * (slope(1) - slope(0)) / (h[0] + h[1]);
    m[0] = m[m_stride] = m[2 * m_stride] = c;
    return;
  }
  const std::size_t count = n - 2;
  // Forward elimination into m_1 .. m_{n-2}, then back substitution.
  double previous = slope(0);
  for (std::size_t r = 0; r < count; ++r) {
    const double next = slope(r + 1);
    double rhs = 6.0 * (next - previous);
    previous = next;
    if (r > 0) rhs -= lower_[r] * m[r * m_stride];
    m[(r + 1) * m_stride] = rhs;
  }
  m[count * m_stride] *= inverse_diagonal_[count - 1];
  for (std::size_t r = count - 1; r-- > 0;)
    m[(r + 1) * m_stride] =
        (m[(r + 1) * m_stride] - upper_[r] * m[(r + 2) * m_stride]) * inverse_diagonal_[r];
  m[0] = ((h[0] + h[1]) * m[m_stride] - h[0] * m[2 * m_stride]) / h[1];
  m[(n - 1) * m_stride] =
      ((h[n - 3] + h[n - 2]) * m[(n - 2) * m_stride] - h[n - 2] * m[(n - 3) * m_stride]) / h[n - 3];
}

AxisSample axis_sample(const SplineAxis& axis, int cell, double a) {
  const double h = axis.step(cell);
  const double b = 1.0 - a;
  const double scale = h * h / 6.0;
  return {cell, a, b, a, (b * b * b - b) * scale, (a * a * a - a) * scale};
}

std::vector<AxisSample> refined_samples(const SplineAxis& axis, int fractions, bool end) {
  std::vector<AxisSample> samples;
  const int cells = axis.size() - 1;
  samples.reserve(static_cast<std::size_t>(cells) * static_cast<std::size_t>(fractions) + 1);
  for (int cell = 0; cell < cells; ++cell)
    for (int q = 0; q < fractions; ++q)
      samples.push_back(axis_sample(axis, cell, static_cast<double>(q) / fractions));
  if (end) samples.push_back(axis_sample(axis, cells - 1, 1.0));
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
  const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns);
  const auto c = static_cast<std::size_t>(columns);
  for (int k = 0; k < 2; ++k) {
    f_[k].resize(n);
    fu_[k].resize(n);
    fv_[k].resize(n);
    fuv_[k].resize(n);
  }
  for (std::size_t k = 0; k < n; ++k) {
    const SPosition2D a = apply_affine(linear, design[k]);
    f_[0][k] = fitted[k].x - a.x;
    f_[1][k] = fitted[k].y - a.y;
  }
  for (int k = 0; k < 2; ++k) {
    for (int i = 0; i < rows; ++i)
      column_axis_.second_derivatives(&f_[k][i * c], 1, &fu_[k][i * c], 1);
    for (int j = 0; j < columns; ++j) {
      row_axis_.second_derivatives(&f_[k][static_cast<std::size_t>(j)], c,
                                   &fv_[k][static_cast<std::size_t>(j)], c);
      row_axis_.second_derivatives(&fu_[k][static_cast<std::size_t>(j)], c,
                                   &fuv_[k][static_cast<std::size_t>(j)], c);
    }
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
  const int i = row.cell;
  double value[2];
  for (std::size_t s = 0; s < columns.size(); ++s) {
    const AxisSample& col = columns[s];
    const std::size_t k00 = node(i, col.cell);
    const std::size_t k10 = k00 + static_cast<std::size_t>(columns_);
    for (int c = 0; c < 2; ++c) {
      const auto along = [&](const std::vector<double>& v, const std::vector<double>& m,
                             std::size_t k) {
        return (col.w0 * v[k] + col.w1 * v[k + 1]) + (col.c0 * m[k] + col.c1 * m[k + 1]);
      };
      const double g0 = along(f_[c], fu_[c], k00);
      const double g1 = along(f_[c], fu_[c], k10);
      const double gv0 = along(fv_[c], fuv_[c], k00);
      const double gv1 = along(fv_[c], fuv_[c], k10);
      value[c] = (row.w0 * g0 + row.w1 * g1) + (row.c0 * gv0 + row.c1 * gv1);
    }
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
      for (int q = 0; q < k; ++q) s.push_back(axis_sample(axis, cell, static_cast<double>(q) / k));
      for (int q = 0; q < k; ++q)
        for (int r = 0; r < p; ++r) s.push_back(axis_sample(axis, cell, (q + (r + 0.5) / p) / k));
    }
    s.push_back(axis_sample(axis, cells - 1, 1.0));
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
