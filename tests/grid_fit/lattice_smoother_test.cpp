// The lattice smoother against the minimiser of its own objective, solved
// densely: sum over present nodes (z - f)^2 + lr |Dr f|^2 + lc |Dc f|^2.
// Holes are filled with the minimiser's values, whichever way the fill
// goes (banded solves along an axis of small weight, the spectrum
// otherwise), and so is the fit with the weights GCV chose.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "grid_fit/lattice_smoother.h"

namespace {

using motorcal::detail::LatticeMask;
using motorcal::detail::LatticeSmoother;
using motorcal::detail::LatticeValues;
using motorcal::detail::SmoothFit;

// Third differences along an axis of n nodes, (n - 3) x n.
Eigen::MatrixXd third_differences(int n) {
  Eigen::MatrixXd d = Eigen::MatrixXd::Zero(std::max(n - 3, 0), n);
  for (int r = 0; r + 3 < n; ++r) {
    d(r, r) = -1.0;
    d(r, r + 1) = 3.0;
    d(r, r + 2) = -3.0;
    d(r, r + 3) = 1.0;
  }
  return d;
}

// The objective's minimiser as the least-squares solution of the stacked
// system [P; sqrt(lr) Dr; sqrt(lc) Dc] f = [P z; 0; 0] (column-major nodes),
// by Householder QR: the normal equations would square its condition.
LatticeValues dense_minimiser(const LatticeValues& z, const LatticeMask& present, double lr,
                              double lc) {
  const int rows = static_cast<int>(z.rows());
  const int columns = static_cast<int>(z.cols());
  const Eigen::MatrixXd dr = third_differences(rows);
  const Eigen::MatrixXd dc = third_differences(columns);
  const int n = rows * columns;
  const int down = static_cast<int>(dr.rows()) * columns;
  const int along = rows * static_cast<int>(dc.rows());
  Eigen::MatrixXd a = Eigen::MatrixXd::Zero(n + down + along, n);
  Eigen::VectorXd b = Eigen::VectorXd::Zero(n + down + along);
  for (int j = 0; j < columns; ++j)
    for (int i = 0; i < rows; ++i)
      if (present(i, j)) {
        a(j * rows + i, j * rows + i) = 1.0;
        b(j * rows + i) = z(i, j);
      }
  for (int j = 0; j < columns; ++j)
    for (int r = 0; r < dr.rows(); ++r)
      for (int i = 0; i < rows; ++i)
        a(n + j * static_cast<int>(dr.rows()) + r, j * rows + i) = std::sqrt(lr) * dr(r, i);
  for (int i = 0; i < rows; ++i)
    for (int r = 0; r < dc.rows(); ++r)
      for (int j = 0; j < columns; ++j)
        a(n + down + i * static_cast<int>(dc.rows()) + r, j * rows + i) = std::sqrt(lc) * dc(r, j);
  const Eigen::VectorXd f = a.householderQr().solve(b);
  return Eigen::Map<const LatticeValues>(f.data(), rows, columns);
}

struct Case {
  const char* name;
  int rows, columns;
  double lr, lc;
};

class SmootherFill : public ::testing::TestWithParam<Case> {};

TEST_P(SmootherFill, HolesTakeTheMinimisersValues) {
  const Case& c = GetParam();
  std::mt19937_64 rng(7);
  std::normal_distribution<double> noise(0.0, 0.3);
  LatticeValues z(c.rows, c.columns);
  LatticeMask present = LatticeMask::Ones(c.rows, c.columns);
  for (int j = 0; j < c.columns; ++j)
    for (int i = 0; i < c.rows; ++i)
      z(i, j) = 2.0 * std::sin(0.9 * j) + 0.05 * i * i / c.rows + noise(rng);
  // Holes at a corner, side by side, on both mirrors of a row, in the middle.
  const int holes[][2] = {
      {0, 0}, {1, 0},          {c.rows / 2, c.columns / 2}, {c.rows / 2, c.columns / 2 + 1},
      {2, 5}, {c.rows - 3, 5}, {c.rows - 1, c.columns - 2}};
  for (const auto& h : holes) {
    present(h[0], h[1]) = 0;
    z(h[0], h[1]) = 1e3;  // never read
  }
  const LatticeSmoother smoother(c.rows, c.columns);
  const SmoothFit fit = smoother.fit(z, present, c.lr, c.lc);
  const LatticeValues truth = dense_minimiser(z, present, c.lr, c.lc);
  const double scale = truth.cwiseAbs().maxCoeff();
  EXPECT_LE((fit.fitted - truth).cwiseAbs().maxCoeff(), 1e-10 * scale);
  for (const auto& h : holes) EXPECT_EQ(fit.residual(h[0], h[1]), 0.0);
}

// A weight along the rows or down the columns small enough for the banded
// fill along that axis (at most 1/64), and both beyond it.
const Case kFillCases[] = {
    {"banded_stiff_columns", 24, 19, 1e8, 1e-3},
    {"banded_both_small", 24, 19, 1e-2, 1e-2},
    {"banded_at_its_bound", 17, 22, 10.0, 1.0 / 64.0},
    {"banded_free_columns", 20, 16, 0.0, 1e-4},
    {"banded_down_stiff_rows", 24, 19, 1e-3, 1e8},
    {"banded_down_at_its_bound", 19, 22, 1.0 / 64.0, 10.0},
    {"spectral_moderate", 23, 18, 2.0, 3.0},
    {"spectral_stiff", 21, 18, 1e6, 1e4},
};
INSTANTIATE_TEST_SUITE_P(LatticeSmoother, SmootherFill, ::testing::ValuesIn(kFillCases),
                         [](const auto& info) { return std::string(info.param.name); });

// With the weights cross-validation chose, a wave along the rows (its
// weight small, filled by banded solves) and a bow (its weight along the
// rows large).
TEST(LatticeSmoother, GcvFitIsTheMinimiserOfItsChoice) {
  const int rows = 31, columns = 27;
  std::mt19937_64 rng(11);
  std::normal_distribution<double> noise(0.0, 0.3);
  LatticeValues zx(rows, columns), zy(rows, columns);
  LatticeMask present = LatticeMask::Ones(rows, columns);
  for (int j = 0; j < columns; ++j)
    for (int i = 0; i < rows; ++i) {
      zx(i, j) = 0.5 * std::sin(1.5707963267948966 * j) + noise(rng);
      zy(i, j) = 1e-3 * (i - 15.0) * (i - 15.0) + noise(rng);
    }
  std::uniform_int_distribution<int> pick(0, rows * columns - 1);
  for (int h = 0; h < 30; ++h) present.data()[pick(rng)] = 0;
  const LatticeSmoother smoother(rows, columns);
  const SmoothFit x = smoother.fit_gcv(zx, present);
  const SmoothFit y = smoother.fit_gcv(zy, present);
  EXPECT_LT(x.lambda_columns, 1.0 / 64.0);
  EXPECT_GT(y.lambda_columns, 1e6);
  // The dense solution keeps its digits for moderate weights only.
  const LatticeValues truth = dense_minimiser(zx, present, x.lambda_rows, x.lambda_columns);
  EXPECT_LE((x.fitted - truth).cwiseAbs().maxCoeff(), 1e-9 * truth.cwiseAbs().maxCoeff())
      << "weights " << x.lambda_rows << " " << x.lambda_columns;
}

}  // namespace
