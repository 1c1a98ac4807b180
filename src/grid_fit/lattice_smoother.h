// Discrete smoothing spline on a rows x columns node lattice: for values z
// at the nodes (some of them missing), the node values f minimising
//   sum over present nodes (z - f)^2 + lr |Dr f|^2 + lc |Dc f|^2,
// with Dr, Dc third-order differences along the rows' index (down a
// column) and along the columns' index (along a row). Each axis's penalty
// is diagonalised once; it commutes with the reversal of the axis, so its
// modes are symmetric or antisymmetric and are kept as two half-size bases
// of folded vectors: a full lattice is smoothed by folding it (the sums and
// differences of mirrored rows and columns) and two half-size products per
// half each way, a quarter of the work of full bases. Missing nodes are
// solved for by conjugate gradients on the small system of the missing
// values.
#pragma once

#include <Eigen/Dense>
#include <memory>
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
  /// Whether the weights were chosen by cross-validation, and their powers
  /// of ten then.
  bool chosen = false;
  double chosen_log_rows = 0.0;
  double chosen_log_columns = 0.0;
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
  /// cross-validation score n RSS / (n - tr H)^2 over present nodes. A
  /// previous fit of nearly the same values (a few more nodes missing)
  /// gives the holes their first guess and the search its start.
  SmoothFit fit_gcv(const LatticeValues& z, const LatticeMask& present,
                    const SmoothFit* previous = nullptr) const;

 private:
  /// One axis of n nodes, folded: node i and its mirror n - 1 - i (i < pairs)
  /// become their sum and difference over sqrt 2, the middle node of an odd
  /// n stays. Modes 0 .. even - 1 are the symmetric ones, even .. n - 1 the
  /// antisymmetric ones.
  struct Axis {
    int n = 0;
    int pairs = 0;                ///< n / 2
    int even = 0;                 ///< n - pairs: symmetric modes (and folded sums)
    int odd = 0;                  ///< pairs: antisymmetric modes (and folded differences)
    Eigen::MatrixXd even_basis;   ///< even x even, orthonormal, on the folded sums
    Eigen::MatrixXd odd_basis;    ///< odd x odd, orthonormal, on the folded differences
    Eigen::VectorXd eigenvalues;  ///< of D^T D by mode; exact 0 for the free polynomials
    /// even x n: the squared mode values at nodes 0 .. even - 1 (a mirror
    /// node's are its partner's).
    Eigen::MatrixXd squared;
    /// The mode values at node i, as a row of n.
    Eigen::RowVectorXd row(int i) const;
  };
  static Axis make_axis(int n);

  /// The mode values at the folded rows that hold a hole (a row and its
  /// mirror are one folded row), scaled as the folding scales them.
  struct HoleRows {
    Eigen::MatrixXd even;     ///< symmetric modes
    Eigen::MatrixXd odd;      ///< antisymmetric modes, as at the row below the middle
    Eigen::MatrixXd squared;  ///< all modes, squared
  };
  /// The missing nodes, in the order fill_missing solves for them, and the
  /// folded rows that hold them.
  struct Holes {
    explicit Holes(const LatticeMask& present);
    std::vector<Eigen::Index> node;  ///< column-major index into the lattice
    std::vector<int> row_slot;       ///< index into rows
    std::vector<double> row_sign;  ///< of the antisymmetric modes: 1, -1 beyond the middle, 0 at it
    std::vector<int> column;
    std::vector<int> rows;  ///< distinct folded rows holding a hole
    HoleRows picked;
    /// The column axis's mode values (and their squares) at each distinct
    /// column holding a hole, one column of n each; column_slot is a hole's.
    Eigen::MatrixXd column_modes;
    Eigen::MatrixXd column_squared;
    std::vector<int> column_slot;
    /// The row axis's mode values at each distinct (unfolded) row holding a
    /// hole, one column of n each; row_mode_slot is a hole's.
    Eigen::MatrixXd row_modes;
    std::vector<int> row_mode_slot;
    /// The holes' share of each mode: the spectrum of the squared mode
    /// values summed over the holes.
    Eigen::MatrixXd share;
  };
  Holes holes_of(const LatticeMask& present) const;
  /// The holes of this mask: those of the last mask asked for if it is the
  /// same (both coordinates of a plate share their holes).
  const Holes& cached_holes(const LatticeMask& present) const;

  Eigen::MatrixXd to_spectrum(const LatticeValues& z) const;
  LatticeValues from_spectrum(const Eigen::MatrixXd& c) const;
  /// The diagonal of the operator of these mode weights, at every node.
  Eigen::MatrixXd diagonal(const Eigen::MatrixXd& weights) const;
  /// The spectrum of a lattice zero but for v at the holes (of its squares
  /// with the squared bases).
  Eigen::MatrixXd hole_spectrum(const Holes& holes, const Eigen::VectorXd& v, bool squared) const;
  /// The lattice of spectrum c at the holes (with the squared bases: the
  /// diagonal of the operator of c's weights there).
  Eigen::VectorXd at_holes(const Holes& holes, const Eigen::MatrixXd& c, bool squared) const;
  /// A first guess at the holes from their known neighbours.
  Eigen::VectorXd neighbour_fill(const LatticeValues& z, const LatticeMask& present,
                                 const Holes& holes) const;
  /// 1 - g of every mode for these weights.
  Eigen::MatrixXd complement_weights(double lr, double lc) const;
  /// Fills the holes of z (present nodes unchanged) with the weighted
  /// solution's values there; spectrum0 is the spectrum of z with zeros at
  /// the holes, spectrum (if not empty, that of z as given) becomes that of
  /// the filled z. Returns the squared residuals at the holes of z as given.
  /// What a fill of the holes keeps for the next fill of the same holes:
  /// the inverse of its preconditioner and the norm of its right side.
  /// Either may be given beforehand: the inverse as empty and the norm as
  /// negative are computed by the fill.
  struct FillScale {
    Eigen::VectorXd inv_diag;
    double rhs_norm = -1.0;
  };
  /// The Jacobi preconditioner of a fill with these weights from their
  /// leverage complement (the diagonal of I - S, at every node).
  static FillScale preconditioner(const Holes& holes, const Eigen::MatrixXd& leverage_complement);
  double fill_missing(LatticeValues& z, const Holes& holes, const Eigen::MatrixXd& spectrum0,
                      double lr, double lc, Eigen::MatrixXd& spectrum,
                      FillScale* scale = nullptr) const;
  /// The fit of the filled lattice; leverage_complement, if given, is the
  /// diagonal of the operator of 1 - g for these weights, computed before.
  SmoothFit finish(const LatticeValues& filled, const Eigen::MatrixXd& spectrum,
                   const LatticeMask& present, double lr, double lc,
                   const Eigen::MatrixXd* leverage_complement = nullptr) const;
  /// I - S for a small weight along one axis (the banded one): along the
  /// other through its modes, along the banded axis for each of those modes
  /// by a banded solve with (1 + w_s e_k) I + w_b D^T D, whose condition
  /// stays near 1. Factored once for its weights (L D L^T, three
  /// subdiagonals, all modes at once).
  struct BandedComplement {
    bool rows_banded = false;  ///< banded along the row index, modes of the columns
    double spectral_weight = 0.0, banded_weight = 0.0;
    Eigen::MatrixXd d, l1, l2, l3;  ///< modes x banded nodes: D and L's subdiagonals
  };
  /// Whether this weight along an axis keeps every banded system within a
  /// condition of 2 (the weight times the largest eigenvalue at most 1).
  static bool banded_fits(const Axis& axis, double weight);
  BandedComplement banded_complement(bool rows_banded, double spectral_weight,
                                     double banded_weight) const;
  /// (I - S) of a lattice zero but for v at the holes, at the holes.
  Eigen::VectorXd banded_at_holes(const Holes& holes, const BandedComplement& b,
                                  const Eigen::VectorXd& v) const;
  /// The weights' powers of ten as last chosen.
  struct WeightLogs {
    double r = 0.0;
    double c = 0.0;
    bool known = false;
  };
  /// Chooses the weights by GCV over the spectrum; where logs are known,
  /// by the finer searches about them alone.
  void choose_weights(const Eigen::MatrixXd& spectrum, const Holes& holes, double& lr, double& lc,
                      WeightLogs& logs) const;

  int rows_;
  int columns_;
  Axis row_axis_;     // along the row index (size rows)
  Axis column_axis_;  // along the column index (size columns)
  // D^T D along each axis: its diagonal and three subdiagonals.
  Eigen::VectorXd row_band_[4];
  Eigen::VectorXd column_band_[4];
  // The last mask's holes; a smoother is used by one thread at a time.
  mutable LatticeMask holes_mask_;
  mutable std::unique_ptr<const Holes> holes_;
};

}  // namespace motorcal::detail
