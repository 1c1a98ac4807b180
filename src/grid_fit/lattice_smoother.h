// Discrete smoothing spline on a rows x columns node lattice: for values z
// at the nodes (some of them missing), the node values f minimising
//   sum over present nodes (z - f)^2 + lr |Dr f|^2 + lc |Dc f|^2,
// with Dr, Dc third-order differences along the rows' index (down a
// column) and along the columns' index (along a row). Each axis's penalty
// is diagonalised once (Eigen's symmetric eigensolver), so a full lattice
// is smoothed by two matrix products each way; missing nodes are solved
// for by conjugate gradients on the small system of the missing values.
#pragma once

#include <Eigen/Dense>
#include <vector>

namespace motorcal::detail {

/// Node values, rows x columns (column-major: z(i, j) is row i, column j).
using LatticeValues = Eigen::MatrixXd;
/// 1 where a node is present, rows x columns.
using LatticeMask = Eigen::Matrix<unsigned char, Eigen::Dynamic, Eigen::Dynamic>;

struct SmoothFit {
  double lambda_rows = 0.0;     ///< penalty weight down the columns (along the row index: y)
  double lambda_columns = 0.0;  ///< penalty weight along the rows (along the column index: x)
  LatticeValues fitted;         ///< f at every node, missing ones included
  LatticeValues residual;       ///< z - f at present nodes, 0 at missing ones
  /// 1 - H_kk, the leverage's complement at every node, of the smoother on
  /// a full lattice (an approximation where nodes are missing).
  LatticeValues leverage_complement;
  /// [(I - H)^2]_kk: the residual's variance at each node in units of the
  /// noise's, of the smoother on a full lattice.
  LatticeValues residual_variance;
  double trace_present = 0.0;  ///< sum of H_kk over the present nodes: effective parameters
};

class LatticeSmoother {
 public:
  LatticeSmoother(int rows, int columns);

  /// Smooths z over the present nodes with the given weights; lambda 0
  /// keeps present nodes as they are and fills missing ones with the
  /// smoothest values (the limit of small weights).
  SmoothFit fit(const LatticeValues& z, const LatticeMask& present, double lambda_rows,
                double lambda_columns) const;

  /// As fit, with the weights that minimise the generalised
  /// cross-validation score n RSS / (n - tr H)^2 over present nodes.
  SmoothFit fit_gcv(const LatticeValues& z, const LatticeMask& present) const;

 private:
  struct Axis {
    Eigen::MatrixXd basis;          ///< orthonormal eigenvectors of D^T D, as columns
    Eigen::VectorXd eigenvalues;    ///< exact 0 for the polynomials the penalty leaves free
    Eigen::MatrixXd squared_basis;  ///< basis, squared elementwise
  };
  static Axis make_axis(int n);

  Eigen::MatrixXd to_spectrum(const LatticeValues& z) const;
  LatticeValues from_spectrum(const Eigen::MatrixXd& c) const;
  /// (I - S) z for the full-lattice smoother S with these weights.
  LatticeValues apply_complement(const LatticeValues& z, double lr, double lc) const;
  /// Fills missing nodes of z (present ones unchanged) with the weighted
  /// solution's values there.
  void fill_missing(LatticeValues& z, const LatticeMask& present, double lr, double lc) const;
  SmoothFit finish(const LatticeValues& filled, const Eigen::MatrixXd& spectrum,
                   const LatticeMask& present, double lr, double lc) const;
  void choose_weights(const Eigen::MatrixXd& spectrum, const LatticeMask& present, double& lr,
                      double& lc) const;

  int rows_;
  int columns_;
  Axis row_axis_;     // along the row index (size rows)
  Axis column_axis_;  // along the column index (size columns)
};

}  // namespace motorcal::detail
