#include "grid_fit/lattice_smoother.h"

#include "grid_fit/dense_product.h"

#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace motorcal::detail {
namespace {

// Order of the difference penalty: quadratics along each axis (bow) are
// left free.
constexpr int kOrder = 3;

// What "no smoothing" is computed with where the limit is needed (filling
// holes, leave-one-out residuals): far below any weight cross-validation
// picks, yet every product with it stays a normal number.
constexpr double kTinyWeight = 1e-8;

// Two doubles worked on at once (each lane rounds as the scalar would).
using Pair = double __attribute__((vector_size(16)));
Pair load(const double* p) {
  Pair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The share of the residual sum of squares the residuals at the holes'
// first guess may hold without the weights being chosen again: far below
// what moves the score's minimum by a step of the search.
constexpr double kGuessShare = 1e-4;

// Weights searched, as powers of ten.
constexpr double kLowestLog = -10.0;
constexpr double kHighestLog = 16.0;

constexpr double kHalfRoot = 0.70710678118654752440;  // 1 / sqrt 2

// A column-major matrix or block of one, for dense_product.
template <class M>
DenseBlock dense(const M& m) {
  return {const_cast<double*>(m.data()), m.rows(), m.cols(), m.outerStride()};
}

// c = op(a) op(b) through dense_product; c sized already.
template <class C, class A, class B>
void product(C&& c, const A& a, bool transpose_a, const B& b, bool transpose_b) {
  dense_product(dense(c), dense(a), transpose_a, dense(b), transpose_b);
}

// The axis's folding applied down the rows of m (P^T m, P orthogonal):
// rows i and n - 1 - i (i < pairs) become their sum and, after the even
// ones, their difference, each over sqrt 2; a middle row stays.
Eigen::MatrixXd fold_rows(const Eigen::MatrixXd& m, int pairs, int even) {
  const Eigen::Index n = m.rows();
  Eigen::MatrixXd f(n, m.cols());
  for (int i = 0; i < pairs; ++i) {
    f.row(i) = kHalfRoot * (m.row(i) + m.row(n - 1 - i));
    f.row(even + i) = kHalfRoot * (m.row(i) - m.row(n - 1 - i));
  }
  if (even > pairs) f.row(pairs) = m.row(pairs);
  return f;
}

// The inverse of fold_rows (P m).
Eigen::MatrixXd unfold_rows(const Eigen::MatrixXd& f, int pairs, int even) {
  const Eigen::Index n = f.rows();
  Eigen::MatrixXd m(n, f.cols());
  for (int i = 0; i < pairs; ++i) {
    m.row(i) = kHalfRoot * (f.row(i) + f.row(even + i));
    m.row(n - 1 - i) = kHalfRoot * (f.row(i) - f.row(even + i));
  }
  if (even > pairs) m.row(pairs) = f.row(pairs);
  return m;
}

// As fold_rows and unfold_rows across the columns (m P and f P^T).
Eigen::MatrixXd fold_columns(const Eigen::MatrixXd& m, int pairs, int even) {
  const Eigen::Index n = m.cols();
  Eigen::MatrixXd f(m.rows(), n);
  for (int j = 0; j < pairs; ++j) {
    f.col(j) = kHalfRoot * (m.col(j) + m.col(n - 1 - j));
    f.col(even + j) = kHalfRoot * (m.col(j) - m.col(n - 1 - j));
  }
  if (even > pairs) f.col(pairs) = m.col(pairs);
  return f;
}

Eigen::MatrixXd unfold_columns(const Eigen::MatrixXd& f, int pairs, int even) {
  const Eigen::Index n = f.cols();
  Eigen::MatrixXd m(f.rows(), n);
  for (int j = 0; j < pairs; ++j) {
    m.col(j) = kHalfRoot * (f.col(j) + f.col(even + j));
    m.col(n - 1 - j) = kHalfRoot * (f.col(j) - f.col(even + j));
  }
  if (even > pairs) m.col(pairs) = f.col(pairs);
  return m;
}

// The right singular vectors of d on one half (the folded sums or
// differences), with the squares of its singular values; the last free
// ones, those of the polynomials the penalty leaves free, are exact zeros.
void half_basis(const Eigen::MatrixXd& d, int free, Eigen::MatrixXd& basis,
                Eigen::Ref<Eigen::VectorXd> eigenvalues) {
  const auto size = d.cols();
  eigenvalues.setZero();
  if (d.rows() == 0) {
    // Nothing of this half is penalised.
    basis = Eigen::MatrixXd::Identity(size, size);
    return;
  }
  Eigen::BDCSVD<Eigen::MatrixXd> svd(d, Eigen::ComputeFullV);
  basis = svd.matrixV();
  const Eigen::VectorXd& sv = svd.singularValues();
  for (Eigen::Index k = 0; k < size - free; ++k) eigenvalues(k) = sv(k) * sv(k);
}

}  // namespace

LatticeSmoother::Axis LatticeSmoother::make_axis(int n) {
  Axis axis;
  axis.n = n;
  axis.pairs = n / 2;
  axis.even = n - axis.pairs;
  axis.odd = axis.pairs;
  axis.eigenvalues = Eigen::VectorXd::Zero(n);
  if (n <= kOrder) {
    // No difference of this order fits: nothing along this axis is penalised.
    axis.even_basis = Eigen::MatrixXd::Identity(axis.even, axis.even);
    axis.odd_basis = Eigen::MatrixXd::Identity(axis.odd, axis.odd);
  } else {
    // The penalty D^T D through the singular values of D on each half:
    // their squares keep full relative accuracy where the eigenvalues of
    // D^T D would not (the smallest nonzero one is about (pi / n)^6, 1e-12
    // at n = 300). D's columns are folded as the lattice is; D maps a
    // symmetric vector to an antisymmetric one and back, so each
    // half's rows fold too: r and its mirror m - 1 - r (r < m / 2) as one
    // row, their common value times sqrt 2 (a middle row stays, and is zero
    // for symmetric vectors). Entries are sums of D's integers, exact; the
    // singular values and right vectors are those of the unfolded half.
    const int m = n - kOrder;
    const int row_pairs = m / 2;
    const bool middle_row = m % 2 == 1;
    const auto entry = [](int r, int i) {
      const int k = i - r;
      return k == 0 ? -1.0 : k == 1 ? 3.0 : k == 2 ? -3.0 : k == 3 ? 1.0 : 0.0;
    };
    Eigen::MatrixXd even_d(row_pairs, axis.even);
    Eigen::MatrixXd odd_d(row_pairs + (middle_row ? 1 : 0), axis.odd);
    for (int r = 0; r < row_pairs; ++r) {
      for (int i = 0; i < axis.pairs; ++i) {
        even_d(r, i) = entry(r, i) + entry(r, n - 1 - i);
        odd_d(r, i) = entry(r, i) - entry(r, n - 1 - i);
      }
      if (axis.even > axis.pairs) even_d(r, axis.pairs) = std::sqrt(2.0) * entry(r, axis.pairs);
    }
    if (middle_row)
      for (int i = 0; i < axis.pairs; ++i)
        odd_d(row_pairs, i) = kHalfRoot * (entry(row_pairs, i) - entry(row_pairs, n - 1 - i));
    // Constants and quadratics are symmetric, lines antisymmetric.
    half_basis(even_d, kOrder - 1, axis.even_basis, axis.eigenvalues.head(axis.even));
    half_basis(odd_d, 1, axis.odd_basis, axis.eigenvalues.tail(axis.odd));
  }
  axis.squared.resize(axis.even, n);
  for (int i = 0; i < axis.even; ++i) axis.squared.row(i) = axis.row(i).cwiseAbs2();
  return axis;
}

Eigen::RowVectorXd LatticeSmoother::Axis::row(int i) const {
  Eigen::RowVectorXd v(n);
  const bool mirror = i >= even;
  const int k = mirror ? n - 1 - i : i;
  if (k < pairs) {
    v.head(even) = kHalfRoot * even_basis.row(k);
    v.tail(odd) = (mirror ? -kHalfRoot : kHalfRoot) * odd_basis.row(k);
  } else {
    v.head(even) = even_basis.row(k);
    v.tail(odd).setZero();
  }
  return v;
}

LatticeSmoother::LatticeSmoother(int rows, int columns)
    : rows_(rows),
      columns_(columns),
      row_axis_(make_axis(rows)),
      // A square lattice's axes are the same: decomposed once.
      column_axis_(columns == rows ? row_axis_ : make_axis(columns)) {
  const double d[kOrder + 1] = {-1.0, 3.0, -3.0, 1.0};
  const auto make_band = [&](int n, Eigen::VectorXd* band) {
    for (int o = 0; o < 4; ++o) band[o] = Eigen::VectorXd::Zero(n);
    for (int r = 0; r + kOrder < n; ++r)
      for (int a = 0; a <= kOrder; ++a)
        for (int b = a; b <= kOrder; ++b) band[b - a](r + a) += d[a] * d[b];
  };
  make_band(rows, row_band_);
  make_band(columns, column_band_);
}

Eigen::MatrixXd LatticeSmoother::to_spectrum(const LatticeValues& z) const {
  // basis_r^T z basis_c, with each basis the folding times its two halves.
  const Axis& r = row_axis_;
  const Axis& c = column_axis_;
  Eigen::MatrixXd f = fold_rows(z, r.pairs, r.even);
  Eigen::MatrixXd t(rows_, columns_);
  product(t.topRows(r.even), r.even_basis, true, f.topRows(r.even), false);
  product(t.bottomRows(r.odd), r.odd_basis, true, f.bottomRows(r.odd), false);
  f = fold_columns(t, c.pairs, c.even);
  product(t.leftCols(c.even), f.leftCols(c.even), false, c.even_basis, false);
  product(t.rightCols(c.odd), f.rightCols(c.odd), false, c.odd_basis, false);
  return t;
}

LatticeValues LatticeSmoother::from_spectrum(const Eigen::MatrixXd& s) const {
  const Axis& r = row_axis_;
  const Axis& c = column_axis_;
  Eigen::MatrixXd t(rows_, columns_);
  product(t.topRows(r.even), r.even_basis, false, s.topRows(r.even), false);
  product(t.bottomRows(r.odd), r.odd_basis, false, s.bottomRows(r.odd), false);
  Eigen::MatrixXd f = unfold_rows(t, r.pairs, r.even);
  product(t.leftCols(c.even), f.leftCols(c.even), false, c.even_basis, true);
  product(t.rightCols(c.odd), f.rightCols(c.odd), false, c.odd_basis, true);
  return unfold_columns(t, c.pairs, c.even);
}

Eigen::MatrixXd LatticeSmoother::diagonal(const Eigen::MatrixXd& weights) const {
  // sum over modes of the squared mode values times the weights: a node
  // and its mirror along either axis share it, so a quarter is computed.
  const Axis& r = row_axis_;
  const Axis& c = column_axis_;
  Eigen::MatrixXd right(weights.rows(), c.squared.rows());
  product(right, weights, false, c.squared, true);
  Eigen::MatrixXd quarter(r.squared.rows(), right.cols());
  product(quarter, r.squared, false, right, false);
  Eigen::MatrixXd full(rows_, columns_);
  for (int j = 0; j < columns_; ++j) {
    const int jq = j < c.even ? j : columns_ - 1 - j;
    for (int i = 0; i < rows_; ++i) full(i, j) = quarter(i < r.even ? i : rows_ - 1 - i, jq);
  }
  return full;
}

LatticeSmoother::Holes::Holes(const LatticeMask& present) {
  // A row and its mirror share their symmetric modes' values and their
  // antisymmetric ones' but for the sign: both are one folded row here.
  const auto n = static_cast<int>(present.rows());
  const int pairs = n / 2;
  const int even = n - pairs;
  std::vector<int> slot(static_cast<std::size_t>(even), -1);
  for (Eigen::Index j = 0; j < present.cols(); ++j)
    for (int i = 0; i < n; ++i)
      if (!present(i, j)) {
        const int folded = i < even ? i : n - 1 - i;
        int& r = slot[static_cast<std::size_t>(folded)];
        if (r < 0) {
          r = static_cast<int>(rows.size());
          rows.push_back(folded);
        }
        node.push_back(j * n + i);
        row_slot.push_back(r);
        row_sign.push_back(i < pairs ? 1.0 : (i >= even ? -1.0 : 0.0));
        column.push_back(static_cast<int>(j));
      }
}

LatticeSmoother::Holes LatticeSmoother::holes_of(const LatticeMask& present) const {
  Holes holes(present);
  const Axis& r = row_axis_;
  const auto h = static_cast<Eigen::Index>(holes.rows.size());
  HoleRows& picked = holes.picked;
  picked.even.resize(h, r.even);
  picked.odd.resize(h, r.odd);
  picked.squared.resize(h, rows_);
  for (Eigen::Index k = 0; k < h; ++k) {
    const int i = holes.rows[static_cast<std::size_t>(k)];
    if (i < r.pairs) {
      picked.even.row(k) = kHalfRoot * r.even_basis.row(i);
      picked.odd.row(k) = kHalfRoot * r.odd_basis.row(i);
    } else {
      picked.even.row(k) = r.even_basis.row(i);
      picked.odd.row(k).setZero();
    }
    picked.squared.row(k) = r.squared.row(i);
  }
  const Axis& c = column_axis_;
  std::vector<int> slot(static_cast<std::size_t>(columns_), -1);
  std::vector<int> distinct;
  holes.column_slot.reserve(holes.column.size());
  for (const int j : holes.column) {
    int& s = slot[static_cast<std::size_t>(j)];
    if (s < 0) {
      s = static_cast<int>(distinct.size());
      distinct.push_back(j);
    }
    holes.column_slot.push_back(s);
  }
  {
    std::vector<int> row_slot(static_cast<std::size_t>(rows_), -1);
    std::vector<int> row_distinct;
    holes.row_mode_slot.reserve(holes.node.size());
    for (const Eigen::Index k : holes.node) {
      const int i = static_cast<int>(k % rows_);
      int& rs = row_slot[static_cast<std::size_t>(i)];
      if (rs < 0) {
        rs = static_cast<int>(row_distinct.size());
        row_distinct.push_back(i);
      }
      holes.row_mode_slot.push_back(rs);
    }
    holes.row_modes.resize(rows_, static_cast<Eigen::Index>(row_distinct.size()));
    for (std::size_t e = 0; e < row_distinct.size(); ++e)
      holes.row_modes.col(static_cast<Eigen::Index>(e)) = r.row(row_distinct[e]).transpose();
  }
  holes.column_modes.resize(columns_, static_cast<Eigen::Index>(distinct.size()));
  holes.column_squared.resize(columns_, static_cast<Eigen::Index>(distinct.size()));
  for (std::size_t s = 0; s < distinct.size(); ++s) {
    const int j = distinct[s];
    const auto e = static_cast<Eigen::Index>(s);
    holes.column_modes.col(e) = c.row(j).transpose();
    holes.column_squared.col(e) = c.squared.row(j < c.even ? j : columns_ - 1 - j).transpose();
  }
  if (!holes.node.empty())
    holes.share = hole_spectrum(
        holes, Eigen::VectorXd::Ones(static_cast<Eigen::Index>(holes.node.size())), true);
  return holes;
}

const LatticeSmoother::Holes& LatticeSmoother::cached_holes(const LatticeMask& present) const {
  if (!holes_ || holes_mask_.rows() != present.rows() || holes_mask_.cols() != present.cols() ||
      holes_mask_ != present) {
    holes_.reset();
    holes_ = std::make_unique<const Holes>(holes_of(present));
    holes_mask_ = present;
  }
  return *holes_;
}

Eigen::MatrixXd LatticeSmoother::hole_spectrum(const Holes& holes, const Eigen::VectorXd& v,
                                               bool squared) const {
  const HoleRows& picked = holes.picked;
  // The lattice zero but for v at the holes, through the spectrum: only the
  // folded rows that hold a hole take part, so few holes cost little. Each
  // folded row's column spectrum is gathered as a column (of modes).
  const auto h = static_cast<Eigen::Index>(holes.rows.size());
  Eigen::MatrixXd spectrum(rows_, columns_);
  if (squared) {
    Eigen::MatrixXd along = Eigen::MatrixXd::Zero(columns_, h);
    for (std::size_t p = 0; p < holes.node.size(); ++p)
      along.col(holes.row_slot[p]) +=
          v(static_cast<Eigen::Index>(p)) * holes.column_squared.col(holes.column_slot[p]);
    spectrum.noalias() = picked.squared.transpose() * along.transpose();
    return spectrum;
  }
  Eigen::MatrixXd sums = Eigen::MatrixXd::Zero(columns_, h);
  Eigen::MatrixXd differences = Eigen::MatrixXd::Zero(columns_, h);
  for (std::size_t p = 0; p < holes.node.size(); ++p) {
    const double value = v(static_cast<Eigen::Index>(p));
    const auto modes = holes.column_modes.col(holes.column_slot[p]);
    sums.col(holes.row_slot[p]) += value * modes;
    differences.col(holes.row_slot[p]) += (holes.row_sign[p] * value) * modes;
  }
  const Axis& r = row_axis_;
  spectrum.topRows(r.even).noalias() = picked.even.transpose() * sums.transpose();
  spectrum.bottomRows(r.odd).noalias() = picked.odd.transpose() * differences.transpose();
  return spectrum;
}

Eigen::VectorXd LatticeSmoother::at_holes(const Holes& holes, const Eigen::MatrixXd& c,
                                          bool squared) const {
  const HoleRows& picked = holes.picked;
  // The lattice of spectrum c, at the holes only: each folded row's column
  // spectrum as a column, taken at each hole's column.
  Eigen::VectorXd v(static_cast<Eigen::Index>(holes.node.size()));
  if (squared) {
    Eigen::MatrixXd along(columns_, static_cast<Eigen::Index>(holes.rows.size()));
    along.noalias() = c.transpose() * picked.squared.transpose();
    for (std::size_t p = 0; p < holes.node.size(); ++p)
      v(static_cast<Eigen::Index>(p)) =
          along.col(holes.row_slot[p]).dot(holes.column_squared.col(holes.column_slot[p]));
    return v;
  }
  const Axis& r = row_axis_;
  const auto h = static_cast<Eigen::Index>(holes.rows.size());
  Eigen::MatrixXd sums(columns_, h);
  Eigen::MatrixXd differences(columns_, h);
  sums.noalias() = c.topRows(r.even).transpose() * picked.even.transpose();
  differences.noalias() = c.bottomRows(r.odd).transpose() * picked.odd.transpose();
  for (std::size_t p = 0; p < holes.node.size(); ++p) {
    const int k = holes.row_slot[p];
    const auto modes = holes.column_modes.col(holes.column_slot[p]);
    v(static_cast<Eigen::Index>(p)) =
        sums.col(k).dot(modes) + holes.row_sign[p] * differences.col(k).dot(modes);
  }
  return v;
}

Eigen::MatrixXd LatticeSmoother::complement_weights(double lr, double lc) const {
  Eigen::MatrixXd one_minus_g(rows_, columns_);
  for (int l = 0; l < columns_; ++l)
    for (int k = 0; k < rows_; ++k) {
      // 1 - g = a / (1 + a), never as 1 - 1 / (1 + a): small weights keep
      // their digits.
      const double a = lr * row_axis_.eigenvalues(k) + lc * column_axis_.eigenvalues(l);
      one_minus_g(k, l) = a / (1.0 + a);
    }
  return one_minus_g;
}

bool LatticeSmoother::banded_fits(const Axis& axis, double weight) {
  return axis.n > kOrder && weight >= 0.0 && weight * axis.eigenvalues.maxCoeff() <= 1.0;
}

LatticeSmoother::BandedComplement LatticeSmoother::banded_complement(bool rows_banded,
                                                                     double spectral_weight,
                                                                     double banded_weight) const {
  // L D L^T of (1 + w_s e_k) I + w_b A along the banded axis for every mode
  // k of the other at once (a column of the factors per banded node): entry
  // (j + o, j) of L is lo(k, j).
  const Axis& spectral = rows_banded ? column_axis_ : row_axis_;
  const Eigen::VectorXd* band = rows_banded ? row_band_ : column_band_;
  const int modes = spectral.n;
  const auto n = static_cast<int>(band[0].size());
  BandedComplement b;
  b.rows_banded = rows_banded;
  b.spectral_weight = spectral_weight;
  b.banded_weight = banded_weight;
  b.d.resize(modes, n);
  b.l1 = Eigen::MatrixXd::Zero(modes, n);
  b.l2 = Eigen::MatrixXd::Zero(modes, n);
  b.l3 = Eigen::MatrixXd::Zero(modes, n);
  const Eigen::ArrayXd shift = 1.0 + spectral_weight * spectral.eigenvalues.array();
  const auto m = [&](int o, int j) { return banded_weight * band[o](j); };
  for (int j = 0; j < n; ++j) {
    Eigen::ArrayXd dj = shift + m(0, j);
    if (j >= 1) dj -= b.l1.col(j - 1).array().square() * b.d.col(j - 1).array();
    if (j >= 2) dj -= b.l2.col(j - 2).array().square() * b.d.col(j - 2).array();
    if (j >= 3) dj -= b.l3.col(j - 3).array().square() * b.d.col(j - 3).array();
    b.d.col(j) = dj.matrix();
    if (j + 1 < n) {
      Eigen::ArrayXd e = Eigen::ArrayXd::Constant(modes, m(1, j));
      if (j >= 1) e -= b.l2.col(j - 1).array() * b.l1.col(j - 1).array() * b.d.col(j - 1).array();
      if (j >= 2) e -= b.l3.col(j - 2).array() * b.l2.col(j - 2).array() * b.d.col(j - 2).array();
      b.l1.col(j) = (e / dj).matrix();
    }
    if (j + 2 < n) {
      Eigen::ArrayXd e = Eigen::ArrayXd::Constant(modes, m(2, j));
      if (j >= 1) e -= b.l3.col(j - 1).array() * b.l1.col(j - 1).array() * b.d.col(j - 1).array();
      b.l2.col(j) = (e / dj).matrix();
    }
    if (j + 3 < n) b.l3.col(j) = (Eigen::ArrayXd::Constant(modes, m(3, j)) / dj).matrix();
  }
  return b;
}

Eigen::VectorXd LatticeSmoother::banded_at_holes(const Holes& holes, const BandedComplement& b,
                                                 const Eigen::VectorXd& v) const {
  // The lattice's spectrum along the other axis, x (its modes down, the
  // banded nodes across); then for each mode (I - S_k) x_k =
  // M_k^-1 (w_s e_k x_k + w_b A x_k), with no difference of nearly equal
  // terms; back at the holes.
  const Axis& spectral = b.rows_banded ? column_axis_ : row_axis_;
  const Eigen::VectorXd* band = b.rows_banded ? row_band_ : column_band_;
  const Eigen::MatrixXd& modes_at = b.rows_banded ? holes.column_modes : holes.row_modes;
  const std::vector<int>& mode_slot = b.rows_banded ? holes.column_slot : holes.row_mode_slot;
  const auto node_of = [&](std::size_t p) {
    return b.rows_banded ? static_cast<int>(holes.node[p] % rows_) : holes.column[p];
  };
  const int modes = spectral.n;
  const auto n = static_cast<int>(band[0].size());
  Eigen::MatrixXd x = Eigen::MatrixXd::Zero(modes, n);
  for (std::size_t p = 0; p < holes.node.size(); ++p)
    x.col(node_of(p)) += v(static_cast<Eigen::Index>(p)) * modes_at.col(mode_slot[p]);
  const Eigen::ArrayXd scale = b.spectral_weight * spectral.eigenvalues.array();
  const double w = b.banded_weight;
  Eigen::MatrixXd y(modes, n);
  for (int j = 0; j < n; ++j) {
    Eigen::ArrayXd e = scale * x.col(j).array() + (w * band[0](j)) * x.col(j).array();
    for (int o = 1; o <= kOrder; ++o) {
      if (j + o < n) e += (w * band[o](j)) * x.col(j + o).array();
      if (j - o >= 0) e += (w * band[o](j - o)) * x.col(j - o).array();
    }
    // Forward through L.
    if (j >= 1) e -= b.l1.col(j - 1).array() * y.col(j - 1).array();
    if (j >= 2) e -= b.l2.col(j - 2).array() * y.col(j - 2).array();
    if (j >= 3) e -= b.l3.col(j - 3).array() * y.col(j - 3).array();
    y.col(j) = e.matrix();
  }
  y.array() /= b.d.array();
  for (int j = n - 1; j >= 0; --j) {
    Eigen::ArrayXd e = y.col(j).array();
    if (j + 1 < n) e -= b.l1.col(j).array() * y.col(j + 1).array();
    if (j + 2 < n) e -= b.l2.col(j).array() * y.col(j + 2).array();
    if (j + 3 < n) e -= b.l3.col(j).array() * y.col(j + 3).array();
    y.col(j) = e.matrix();
  }
  Eigen::VectorXd q(static_cast<Eigen::Index>(holes.node.size()));
  for (std::size_t p = 0; p < holes.node.size(); ++p)
    q(static_cast<Eigen::Index>(p)) = modes_at.col(mode_slot[p]).dot(y.col(node_of(p)));
  return q;
}

double LatticeSmoother::fill_missing(LatticeValues& z, const Holes& holes,
                                     const Eigen::MatrixXd& spectrum0, double lr, double lc,
                                     Eigen::MatrixXd& spectrum, FillScale* scale) const {
  // The weighted solution f is the full-lattice smooth of z with its
  // missing values replaced by f's own there. With Q = I - S and z0 = z
  // zero at the missing nodes m, that is Q_mm f_m = -(Q z0)_m: a small
  // symmetric positive definite system, solved by conjugate gradients with
  // Q applied through the spectrum (Jacobi-preconditioned; Q_kk = 1 - H_kk).
  // spectrum0 is that of z0; spectrum, if not empty, is that of z as given
  // (its holes the first guess), and becomes that of the filled lattice:
  // each step's spectrum is added to it as the step is taken. Returns the
  // sum of the squared residuals at the holes of z as given.
  const auto m = static_cast<Eigen::Index>(holes.node.size());
  if (m == 0) {
    spectrum = spectrum0;
    return 0.0;
  }
  Eigen::VectorXd x(m);
  for (Eigen::Index p = 0; p < m; ++p) {
    const double v = z.data()[holes.node[static_cast<std::size_t>(p)]];
    x(p) = std::isfinite(v) ? v : 0.0;
  }
  if (spectrum.rows() != rows_ || spectrum.cols() != columns_)
    spectrum = spectrum0 + hole_spectrum(holes, x, false);
  const Eigen::MatrixXd one_minus_g = complement_weights(lr, lc);
  // The preconditioner and the scale of the right side, or those of an
  // earlier fill of the same holes (any positive diagonal preconditions; the
  // scale only sets where to stop).
  FillScale own;
  if (scale == nullptr) scale = &own;
  if (scale->inv_diag.size() != m) {
    scale->inv_diag = at_holes(holes, one_minus_g, true);
    for (Eigen::Index p = 0; p < m; ++p)
      scale->inv_diag(p) = scale->inv_diag(p) > 0.0 ? 1.0 / scale->inv_diag(p) : 1.0;
  }
  if (!(scale->rhs_norm >= 0.0))
    scale->rhs_norm = at_holes(holes, one_minus_g.cwiseProduct(spectrum0), false).norm();
  const Eigen::VectorXd& inv_diag = scale->inv_diag;
  // rhs - Q_mm x (rhs = -(Q z0)_m), through the spectrum of the lattice
  // holding x.
  Eigen::VectorXd r = -at_holes(holes, one_minus_g.cwiseProduct(spectrum), false);
  const double start_residual = r.squaredNorm();
  const double stop = 1e-13 * std::max(scale->rhs_norm, std::numeric_limits<double>::min());
  Eigen::VectorXd y = inv_diag.cwiseProduct(r);
  Eigen::VectorXd p = y;
  double ry = r.dot(y);
  const Eigen::Index max_iterations = 100 + 2 * m;
  // With a small weight along one axis, Q_mm goes by banded solves along
  // it (a small share of the products through the spectrum); the spectrum
  // then follows the holes' change once, at the end.
  const bool along_rows = banded_fits(column_axis_, lc);
  const bool banded = along_rows || banded_fits(row_axis_, lr);
  BandedComplement band;
  if (along_rows) {
    band = banded_complement(false, lr, lc);
  } else if (banded) {
    band = banded_complement(true, lc, lr);
  }
  const Eigen::VectorXd x_start = x;
  for (Eigen::Index it = 0; it < max_iterations && r.norm() > stop; ++it) {
    Eigen::MatrixXd step;
    Eigen::VectorXd q;
    if (banded) {
      q = banded_at_holes(holes, band, p);
    } else {
      step = hole_spectrum(holes, p, false);
      q = at_holes(holes, one_minus_g.cwiseProduct(step), false);
    }
    const double pq = p.dot(q);
    if (!(pq > 0.0)) break;
    const double alpha = ry / pq;
    x += alpha * p;
    if (!banded) spectrum += alpha * step;
    r -= alpha * q;
    y = inv_diag.cwiseProduct(r);
    const double ry_next = r.dot(y);
    p = y + (ry_next / ry) * p;
    ry = ry_next;
  }
  if (banded) spectrum += hole_spectrum(holes, x - x_start, false);
  for (Eigen::Index q = 0; q < m; ++q) z.data()[holes.node[static_cast<std::size_t>(q)]] = x(q);
  return start_residual;
}

LatticeSmoother::FillScale LatticeSmoother::preconditioner(
    const Holes& holes, const Eigen::MatrixXd& leverage_complement) {
  FillScale scale;
  scale.inv_diag.resize(static_cast<Eigen::Index>(holes.node.size()));
  for (std::size_t p = 0; p < holes.node.size(); ++p) {
    const double d = leverage_complement.data()[holes.node[p]];
    scale.inv_diag(static_cast<Eigen::Index>(p)) = d > 0.0 ? 1.0 / d : 1.0;
  }
  return scale;
}

SmoothFit LatticeSmoother::finish(const LatticeValues& filled, const Eigen::MatrixXd& c,
                                  const LatticeMask& present, double lr, double lc,
                                  const Eigen::MatrixXd* leverage_complement) const {
  SmoothFit fit;
  fit.lambda_rows = lr;
  fit.lambda_columns = lc;
  Eigen::MatrixXd rough(rows_, columns_);
  Eigen::MatrixXd one_minus_g(rows_, columns_);
  for (int l = 0; l < columns_; ++l)
    for (int k = 0; k < rows_; ++k) {
      const double a = lr * row_axis_.eigenvalues(k) + lc * column_axis_.eigenvalues(l);
      const double h = a / (1.0 + a);
      one_minus_g(k, l) = h;
      rough(k, l) = h * c(k, l);
    }
  // The residual through the spectrum keeps its own digits; the fit is the
  // rest, to the rounding of the values themselves.
  fit.residual = from_spectrum(rough);
  fit.fitted = filled - fit.residual;
  fit.leverage_complement =
      leverage_complement != nullptr ? *leverage_complement : diagonal(one_minus_g);
  fit.residual_variance = diagonal(one_minus_g.cwiseProduct(one_minus_g));
  for (int j = 0; j < columns_; ++j)
    for (int i = 0; i < rows_; ++i) {
      if (present(i, j)) {
        fit.trace_present += 1.0 - fit.leverage_complement(i, j);
      } else {
        fit.residual(i, j) = 0.0;
      }
    }
  return fit;
}

void LatticeSmoother::choose_weights(const Eigen::MatrixXd& c, const Holes& holes, double& lr,
                                     double& lc, WeightLogs& logs) const {
  // GCV over the spectrum: with g = 1 / (1 + lr s_k + lc t_l),
  //   RSS = sum (1 - g)^2 c_kl^2,  tr H over present nodes = sum g (1 - w_kl),
  // where w_kl is the missing nodes' share of mode (k, l). Filled nodes
  // carry (nearly) no residual, so RSS is that of the present ones.
  const double n = static_cast<double>(rows_) * columns_ - static_cast<double>(holes.node.size());
  // Per mode, only the squared spectrum (and the share kept at present
  // nodes) is streamed from memory; the eigenvalues are read along each
  // axis, a column's from a register and the rows' from the first-level
  // cache. Modes free of both penalties (g = 1, 1 - g = 0 exactly) add
  // exactly nothing to the residual and their kept share to the trace, as
  // every other mode's terms would give them.
  const Eigen::MatrixXd c2 = c.cwiseAbs2();
  const Eigen::MatrixXd keep_share =
      holes.node.empty() ? Eigen::MatrixXd() : Eigen::MatrixXd(1.0 - holes.share.array());
  const double* s = row_axis_.eigenvalues.data();
  const int rows = rows_;
  // The scores of one weight down the columns and several along the rows,
  // in one pass over the modes: each column's squared spectrum is read from
  // memory once for all of them and stays in the first-level cache. Each
  // score's sums are those of its own pass, in the same order.
  struct Sums {
    Pair rss01, rss23, tr01, tr23;
    double rss_tail, tr_tail;
  };
  std::vector<Sums> sums;
  std::vector<double> a_c;
  const auto scores = [&](double log_r, const double* log_c, int count, double* out) {
    const double a_r = std::pow(10.0, log_r);
    // Four partial sums, two to a vector: independent chains the processor
    // overlaps, each lane the arithmetic of one chain as written.
    const Pair ar = {a_r, a_r};
    const Pair one = {1.0, 1.0};
    Sums zero;
    zero.rss01 = zero.rss23 = zero.tr01 = zero.tr23 = Pair{0.0, 0.0};
    zero.rss_tail = zero.tr_tail = 0.0;
    sums.assign(static_cast<std::size_t>(count), zero);
    a_c.resize(static_cast<std::size_t>(count));
    for (int b = 0; b < count; ++b) a_c[static_cast<std::size_t>(b)] = std::pow(10.0, log_c[b]);
    for (int l = 0; l < columns_; ++l) {
      const double* c2l = c2.data() + static_cast<Eigen::Index>(l) * rows;
      const double* keep = keep_share.size() == 0
                               ? nullptr
                               : keep_share.data() + static_cast<Eigen::Index>(l) * rows;
      for (int b = 0; b < count; ++b) {
        const double act = a_c[static_cast<std::size_t>(b)] * column_axis_.eigenvalues(l);
        const Pair ac = {act, act};
        Sums& sum = sums[static_cast<std::size_t>(b)];
        const auto lanes = [&](int i, Pair& rss, Pair& tr) {
          const Pair a = ar * load(s + i) + ac;
          const Pair g = one / (one + a);
          const Pair h = a * g;
          rss += h * h * load(c2l + i);
          tr += keep == nullptr ? g : g * load(keep + i);
        };
        int k = 0;
        for (; k + 4 <= rows; k += 4) {
          lanes(k, sum.rss01, sum.tr01);
          lanes(k + 2, sum.rss23, sum.tr23);
        }
        for (; k < rows; ++k) {
          const double a = a_r * s[k] + act;
          const double g = 1.0 / (1.0 + a);
          const double h = a * g;
          sum.rss_tail += h * h * c2l[k];
          sum.tr_tail += keep == nullptr ? g : g * keep[k];
        }
      }
    }
    for (int b = 0; b < count; ++b) {
      const Sums& sum = sums[static_cast<std::size_t>(b)];
      const double trace =
          ((sum.tr01[0] + sum.tr01[1]) + (sum.tr23[0] + sum.tr23[1])) + sum.tr_tail;
      const double rss_sum =
          ((sum.rss01[0] + sum.rss01[1]) + (sum.rss23[0] + sum.rss23[1])) + sum.rss_tail;
      const double dof = n - trace;
      out[b] = dof > 0.5 ? n * rss_sum / (dof * dof) : std::numeric_limits<double>::infinity();
    }
  };
  const auto score = [&](double log_r, double log_c) {
    double value = 0.0;
    scores(log_r, &log_c, 1, &value);
    return value;
  };

  // A coarse grid, then two finer ones about the best point; or, about a
  // choice made on nearly the same lattice, the finer ones alone. Ties go
  // to the smoother fit: scanning from the largest weights, only a
  // strictly better score moves the choice.
  const bool near = logs.known;
  double best_r = near ? logs.r : kHighestLog;
  double best_c = near ? logs.c : kHighestLog;
  double best = score(best_r, best_c);
  const auto scan = [&](double r0, double r1, double c0, double c1, double step) {
    const int steps_r = static_cast<int>(std::lround((r1 - r0) / step));
    const int steps_c = static_cast<int>(std::lround((c1 - c0) / step));
    std::vector<double> lc_logs(static_cast<std::size_t>(steps_c + 1));
    std::vector<double> values(lc_logs.size());
    for (int a = 0; a <= steps_r; ++a) {
      // Near a choice, on the tenths of a decade as the first search.
      const double lr_log = near ? std::round(10.0 * (r1 - a * step)) / 10.0 : r1 - a * step;
      for (int b = 0; b <= steps_c; ++b)
        lc_logs[static_cast<std::size_t>(b)] =
            near ? std::round(10.0 * (c1 - b * step)) / 10.0 : c1 - b * step;
      scores(lr_log, lc_logs.data(), steps_c + 1, values.data());
      for (int b = 0; b <= steps_c; ++b) {
        const double value = values[static_cast<std::size_t>(b)];
        if (value < best) {
          best = value;
          best_r = lr_log;
          best_c = lc_logs[static_cast<std::size_t>(b)];
        }
      }
    }
  };
  // An axis without penalised modes needs no search.
  const bool rows_free = row_axis_.eigenvalues.maxCoeff() == 0.0;
  const bool columns_free = column_axis_.eigenvalues.maxCoeff() == 0.0;
  const auto range = [](bool free, double centre, double half, double& lo, double& hi) {
    if (free) {
      lo = hi = kHighestLog;
    } else {
      lo = std::max(kLowestLog, centre - half);
      hi = std::min(kHighestLog, centre + half);
    }
  };
  double r0, r1, c0, c1;
  if (!near) {
    range(rows_free, (kLowestLog + kHighestLog) / 2, (kHighestLog - kLowestLog) / 2, r0, r1);
    range(columns_free, (kLowestLog + kHighestLog) / 2, (kHighestLog - kLowestLog) / 2, c0, c1);
    scan(r0, r1, c0, c1, 2.0);
  }
  for (const double step : {0.5, 0.1}) {
    range(rows_free, best_r, 3.0 * step, r0, r1);
    range(columns_free, best_c, 3.0 * step, c0, c1);
    scan(r0, r1, c0, c1, step);
  }
  if (near && (std::abs(best_r - logs.r) > 1.45 || std::abs(best_c - logs.c) > 1.45)) {
    // The choice ran to the edge of the finer searches: far from the
    // start, so the whole range is searched.
    logs.known = false;
    choose_weights(c, holes, lr, lc, logs);
    return;
  }
  logs = {best_r, best_c, true};
  lr = rows_free ? 0.0 : std::pow(10.0, best_r);
  lc = columns_free ? 0.0 : std::pow(10.0, best_c);
}

SmoothFit LatticeSmoother::fit(const LatticeValues& z, const LatticeMask& present,
                               double lambda_rows, double lambda_columns) const {
  const bool keep = lambda_rows == 0.0 && lambda_columns == 0.0;
  const double lr = keep ? kTinyWeight : lambda_rows;
  const double lc = keep ? kTinyWeight : lambda_columns;
  const Holes& holes = cached_holes(present);
  LatticeValues filled = z;
  for (const Eigen::Index k : holes.node) filled.data()[k] = 0.0;
  const Eigen::MatrixXd spectrum0 = to_spectrum(filled);
  for (const Eigen::Index k : holes.node) filled.data()[k] = z.data()[k];
  Eigen::MatrixXd spectrum;
  // The fill's preconditioner is the fit's leverage complement at the holes.
  Eigen::MatrixXd leverage;
  FillScale scale;
  if (!holes.node.empty()) {
    leverage = diagonal(complement_weights(lr, lc));
    scale = preconditioner(holes, leverage);
  }
  fill_missing(filled, holes, spectrum0, lr, lc, spectrum, &scale);
  SmoothFit fit =
      finish(filled, spectrum, present, lr, lc, holes.node.empty() ? nullptr : &leverage);
  if (keep) {
    // The marks as measured; the residual and leverage of the limit stay,
    // for leave-one-out residuals.
    for (int j = 0; j < columns_; ++j)
      for (int i = 0; i < rows_; ++i)
        if (present(i, j)) fit.fitted(i, j) = z(i, j);
    fit.lambda_rows = 0.0;
    fit.lambda_columns = 0.0;
  }
  return fit;
}

Eigen::VectorXd LatticeSmoother::neighbour_fill(const LatticeValues& z, const LatticeMask& present,
                                                const Holes& holes) const {
  // Each hole the mean of its known row and column neighbours, in passes
  // that reach from the known nodes inward; a hole with none known by the
  // last pass (no known node at all) is 0.
  LatticeMask known = present;
  LatticeValues value = z;
  std::vector<std::size_t> open(holes.node.size());
  for (std::size_t p = 0; p < open.size(); ++p) open[p] = p;
  std::vector<std::pair<std::size_t, double>> found;
  while (!open.empty()) {
    found.clear();
    std::vector<std::size_t> still;
    for (const std::size_t p : open) {
      const auto k = holes.node[p];
      const int i = static_cast<int>(k % rows_);
      const int j = holes.column[p];
      double sum = 0.0;
      int count = 0;
      const auto take = [&](int a, int b) {
        if (a >= 0 && b >= 0 && a < rows_ && b < columns_ && known(a, b)) {
          sum += value(a, b);
          ++count;
        }
      };
      take(i - 1, j);
      take(i + 1, j);
      take(i, j - 1);
      take(i, j + 1);
      if (count > 0) {
        found.emplace_back(p, sum / count);
      } else {
        still.push_back(p);
      }
    }
    if (found.empty()) break;
    for (const auto& [p, v] : found) {
      value.data()[holes.node[p]] = v;
      known.data()[holes.node[p]] = 1;
    }
    open.swap(still);
  }
  Eigen::VectorXd start(static_cast<Eigen::Index>(holes.node.size()));
  for (std::size_t p = 0; p < holes.node.size(); ++p) {
    const double v = value.data()[holes.node[p]];
    start(static_cast<Eigen::Index>(p)) = known.data()[holes.node[p]] && std::isfinite(v) ? v : 0.0;
  }
  return start;
}

SmoothFit LatticeSmoother::fit_gcv(const LatticeValues& z, const LatticeMask& present,
                                   const SmoothFit* previous) const {
  const Holes& holes = cached_holes(present);
  LatticeValues filled = z;
  for (const Eigen::Index k : holes.node) filled.data()[k] = 0.0;
  // The spectrum of the lattice with its holes at zero, once: each fill
  // adds its holes' share.
  const Eigen::MatrixXd spectrum0 = to_spectrum(filled);
  double lr = 1.0;
  double lc = 1.0;
  WeightLogs logs;
  const auto done = [&](SmoothFit fit) {
    fit.chosen = true;
    fit.chosen_log_rows = logs.r;
    fit.chosen_log_columns = logs.c;
    return fit;
  };
  if (holes.node.empty()) {
    choose_weights(spectrum0, holes, lr, lc, logs);
    return done(finish(filled, spectrum0, present, lr, lc));
  }
  // With holes, the choice and the fill depend on each other. The weights
  // are chosen first on the lattice with its holes filled from their
  // neighbours (or from the previous fit, about whose choice the search
  // then starts), and the holes filled with them. The first guess's
  // residuals at the holes, which the choice took for residuals of marks,
  // tell whether it could have moved the choice: where they are more than
  // a small share of the whole, the weights are chosen again on the filled
  // lattice and the holes refilled, at most twice.
  const bool warm = previous != nullptr && previous->chosen && previous->fitted.rows() == rows_ &&
                    previous->fitted.cols() == columns_;
  Eigen::VectorXd start = neighbour_fill(z, present, holes);
  if (warm) {
    logs = {previous->chosen_log_rows, previous->chosen_log_columns, true};
    for (std::size_t p = 0; p < holes.node.size(); ++p) {
      const double v = previous->fitted.data()[holes.node[p]];
      if (std::isfinite(v)) start(static_cast<Eigen::Index>(p)) = v;
    }
  }
  for (std::size_t p = 0; p < holes.node.size(); ++p)
    filled.data()[holes.node[p]] = start(static_cast<Eigen::Index>(p));
  Eigen::MatrixXd spectrum = spectrum0 + hole_spectrum(holes, start, false);
  const auto weight = [](double w) { return w == 0.0 ? kTinyWeight : w; };
  // The first fill's preconditioner is the leverage complement of its
  // weights, which the fit keeps where they stay chosen.
  FillScale scale;
  Eigen::MatrixXd leverage;
  double leverage_r = 0.0, leverage_c = 0.0;
  for (int round = 0; round < 3; ++round) {
    const WeightLogs last = logs;
    choose_weights(spectrum, holes, lr, lc, logs);
    if (round > 0 && std::lround(10.0 * logs.r) == std::lround(10.0 * last.r) &&
        std::lround(10.0 * logs.c) == std::lround(10.0 * last.c))
      break;
    const Eigen::MatrixXd one_minus_g = complement_weights(weight(lr), weight(lc));
    const double rss = one_minus_g.cwiseProduct(spectrum).squaredNorm();
    if (round == 0) {
      leverage = diagonal(one_minus_g);
      leverage_r = lr;
      leverage_c = lc;
      scale = preconditioner(holes, leverage);
    }
    const double guessed =
        fill_missing(filled, holes, spectrum0, weight(lr), weight(lc), spectrum, &scale);
    if (!(guessed > kGuessShare * rss)) break;
  }
  const bool same = leverage.size() != 0 && lr == leverage_r && lc == leverage_c;
  return done(finish(filled, spectrum, present, lr, lc, same ? &leverage : nullptr));
}

}  // namespace motorcal::detail
