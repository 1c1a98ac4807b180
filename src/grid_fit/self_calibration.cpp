#include <motorcal/self_calibration.h>

#include <Eigen/Dense>
#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "grid_fit/linear_fit.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kViews = 3;
// Pivots of the pinned system this far below the largest mean that the
// views leave plate and stage undetermined beyond the gauge.
constexpr double kDegenerateCondition = 1e12;

using SparseMatrix = Eigen::SparseMatrix<double>;
using Triplet = Eigen::Triplet<double>;

bool finite(const SPosition2D& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

std::size_t node(int i, int j, int columns) {
  return static_cast<std::size_t>(i) * static_cast<std::size_t>(columns) +
         static_cast<std::size_t>(j);
}

struct Lattice {
  SPosition2D origin;
  double pitch = 0.0;
  SPosition2D centre;
};

// The design must be origin + (j, i) * pitch, to a billionth of the plate.
bool square_lattice(const std::vector<SPosition2D>& design, int n, Lattice& lattice) {
  if (!std::all_of(design.begin(), design.end(), [](const SPosition2D& p) { return finite(p); }))
    return false;
  lattice.origin = design[0];
  lattice.pitch = design[1].x - design[0].x;
  if (!(lattice.pitch > 0.0)) return false;
  const double tolerance = 1e-9 * lattice.pitch * n;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const SPosition2D& p = design[node(i, j, n)];
      if (std::abs(p.x - (lattice.origin.x + j * lattice.pitch)) > tolerance ||
          std::abs(p.y - (lattice.origin.y + i * lattice.pitch)) > tolerance)
        return false;
    }
  const double half = 0.5 * (n - 1) * lattice.pitch;
  lattice.centre = {lattice.origin.x + half, lattice.origin.y + half};
  return true;
}

// Nominal placement of view v: as placed, turned by +90 degrees about the
// centre, moved by whole pitches.
SPosition2D place(int view, const SPosition2D& d, const Lattice& lattice, int move_columns,
                  int move_rows) {
  const SPosition2D& c = lattice.centre;
  switch (view) {
    case 1:
      return {c.x - (d.y - c.y), c.y + (d.x - c.x)};
    case 2:
      return {d.x + move_columns * lattice.pitch, d.y + move_rows * lattice.pitch};
    default:
      return d;
  }
}

bool options_valid(const SSelfCalOptions& o) {
  return (o.moveColumns != 0 || o.moveRows != 0) && std::abs(o.moveColumns) < (1 << 20) &&
         std::abs(o.moveRows) < (1 << 20) && o.outlierSigma > 0.0 &&
         (std::isnan(o.floor) || o.floor >= 0.0) && !std::isinf(o.scalePpm);
}

}  // namespace

const char* SelfCalErrorText(int error) {
  switch (error) {
    case kSelfCalOk:
      return "no error";
    case kSelfCalBadSize:
      return "the plate must be square, at least 3 x 3, and every view of its size";
    case kSelfCalBadDesign:
      return "the design grid is not a square lattice of one pitch";
    case kSelfCalBadOptions:
      return "the move is zero or an option is out of range";
    case kSelfCalDegenerate:
      return "the views do not determine plate and stage (degenerate set of views)";
    case kSelfCalTooFewMarks:
      return "a view has too few usable marks";
    default:
      return "unknown error";
  }
}

int SelfCalibrate(const std::vector<SPosition2D>& design, int rows, int columns,
                  const std::vector<SPosition2D>& placed, const std::vector<SPosition2D>& turned,
                  const std::vector<SPosition2D>& moved, const SSelfCalOptions& options,
                  SSelfCalResult& result) {
  result = SSelfCalResult{};
  const auto fail = [&](int error) {
    result = SSelfCalResult{};
    result.error = error;
    return 0;
  };
  if (!options_valid(options)) return fail(kSelfCalBadOptions);
  if (rows != columns || rows < 3 || rows > 4096) return fail(kSelfCalBadSize);
  const int n_side = rows;
  const std::size_t n = node(n_side, 0, n_side);
  const std::vector<SPosition2D>* readings[kViews] = {&placed, &turned, &moved};
  if (design.size() != n) return fail(kSelfCalBadSize);
  for (const auto* view : readings)
    if (view->size() != n) return fail(kSelfCalBadSize);
  Lattice lattice;
  if (!square_lattice(design, n_side, lattice)) return fail(kSelfCalBadDesign);
  result.rows = rows;
  result.columns = columns;

  // Each view's marks through the grid fit's tests: missing and flagged
  // marks stay out.
  std::vector<SPosition2D> nominal[kViews];
  for (int v = 0; v < kViews; ++v) {
    nominal[v].resize(n);
    for (std::size_t k = 0; k < n; ++k)
      nominal[v][k] = place(v, design[k], lattice, options.moveColumns, options.moveRows);
    SGridFitOptions fit_options;
    fit_options.outlierSigma = options.outlierSigma;
    fit_options.floor = options.floor;
    SGridFitResult fit;
    if (!FitGrid(nominal[v], rows, columns, {*readings[v]}, fit_options, fit))
      return fail(fit.error == kGridFitBadOptions ? kSelfCalBadOptions : kSelfCalTooFewMarks);
    SSelfCalView& view = result.views[v];
    view.used.assign(n, 0);
    for (std::size_t k = 0; k < n; ++k) view.used[k] = fit.missing[k] ? 0 : 1;
    for (const SGridMark& mark : fit.flagged) view.used[node(mark.row, mark.column, n_side)] = 0;
    view.flagged = fit.flagged;
  }

  // Stage nodes: the union of the views' nodes on the pitch lattice, those
  // that some used reading lands on.
  const auto key = [&](const SPosition2D& p) {
    const auto i = std::lround((p.y - lattice.origin.y) / lattice.pitch);
    const auto j = std::lround((p.x - lattice.origin.x) / lattice.pitch);
    return (static_cast<long long>(i) << 32) ^ static_cast<long long>(j & 0xffffffff);
  };
  std::unordered_map<long long, int> stage_index;
  std::vector<SPosition2D> stage_nodes;
  std::vector<int> reading_node[kViews];
  for (int v = 0; v < kViews; ++v) {
    reading_node[v].assign(n, -1);
    for (std::size_t k = 0; k < n; ++k) {
      if (!result.views[v].used[k]) continue;
      const auto [it, added] =
          stage_index.emplace(key(nominal[v][k]), static_cast<int>(stage_nodes.size()));
      if (added) stage_nodes.push_back(nominal[v][k]);
      reading_node[v][k] = it->second;
    }
  }
  // The placed view's nodes, all of them, for the stage's gauge and its
  // linear terms.
  std::vector<int> placed_node(n, -1);
  for (std::size_t k = 0; k < n; ++k) {
    const auto it = stage_index.find(key(design[k]));
    if (it != stage_index.end()) placed_node[k] = it->second;
  }

  // Unknowns: P (2 n), E (2 per stage node), t (2 per view), theta (1 per
  // view, scaled by the half size of the plate so that its column is of
  // the others' order).
  const auto s_count = static_cast<Eigen::Index>(stage_nodes.size());
  const auto pn = static_cast<Eigen::Index>(n);
  const Eigen::Index p0 = 0, e0 = 2 * pn, t0 = e0 + 2 * s_count, q0 = t0 + 2 * kViews;
  const Eigen::Index unknowns = q0 + kViews;
  const double scale = std::max(0.5 * (n_side - 1) * lattice.pitch, lattice.pitch);
  const SPosition2D& c = lattice.centre;

  std::vector<Triplet> a;
  std::vector<double> b;
  struct Row {
    int view;
    std::size_t mark;
  };
  std::vector<Row> row_of;
  for (int v = 0; v < kViews; ++v)
    for (std::size_t k = 0; k < n; ++k) {
      if (!result.views[v].used[k]) continue;
      const SPosition2D& g = nominal[v][k];
      const SPosition2D& m = (*readings[v])[k];
      const auto r = static_cast<int>(b.size());
      const auto pk = p0 + 2 * static_cast<Eigen::Index>(k);
      const auto es = e0 + 2 * static_cast<Eigen::Index>(reading_node[v][k]);
      // R_v P_k: the turned view turns the plate's errors with it.
      if (v == 1) {
        a.emplace_back(r, pk + 1, -1.0);
        a.emplace_back(r + 1, pk, 1.0);
      } else {
        a.emplace_back(r, pk, 1.0);
        a.emplace_back(r + 1, pk + 1, 1.0);
      }
      a.emplace_back(r, es, 1.0);
      a.emplace_back(r + 1, es + 1, 1.0);
      a.emplace_back(r, t0 + 2 * v, 1.0);
      a.emplace_back(r + 1, t0 + 2 * v + 1, 1.0);
      a.emplace_back(r, q0 + v, -(g.y - c.y) / scale);
      a.emplace_back(r + 1, q0 + v, (g.x - c.x) / scale);
      b.push_back(m.x - g.x);
      b.push_back(m.y - g.y);
      row_of.push_back({v, k});
    }
  const auto equations = static_cast<Eigen::Index>(b.size());
  if (equations <= unknowns - 7) return fail(kSelfCalDegenerate);
  SparseMatrix design_matrix(equations, unknowns);
  design_matrix.setFromTriplets(a.begin(), a.end());
  const Eigen::Map<const Eigen::VectorXd> rhs(b.data(), equations);

  // The gauge, as seven constraint rows.
  std::vector<Triplet> gauge;
  for (std::size_t k = 0; k < n; ++k) {
    const auto pk = p0 + 2 * static_cast<Eigen::Index>(k);
    const double u = (design[k].x - c.x) / scale;
    const double w = (design[k].y - c.y) / scale;
    gauge.emplace_back(0, pk, 1.0);      // mean of P, x
    gauge.emplace_back(1, pk + 1, 1.0);  // mean of P, y
    gauge.emplace_back(2, pk, -w);       // rotation of P
    gauge.emplace_back(2, pk + 1, u);
    gauge.emplace_back(3, pk, u);  // isotropic scale of P
    gauge.emplace_back(3, pk + 1, w);
  }
  for (Eigen::Index s = 0; s < s_count; ++s) {
    gauge.emplace_back(4, e0 + 2 * s, 1.0);      // mean of E, x
    gauge.emplace_back(5, e0 + 2 * s + 1, 1.0);  // mean of E, y
  }
  // No rotation of the x axis in E's affine fit over the placed nodes: on
  // a square lattice that is sum E_y (x - c_x) = 0.
  for (std::size_t k = 0; k < n; ++k)
    if (placed_node[k] >= 0)
      gauge.emplace_back(6, e0 + 2 * placed_node[k] + 1, (design[k].x - c.x) / scale);

  // The seven null directions of the views, each with the placements'
  // compensating parts: plate translation (2), stage translation (2),
  // plate rotation, stage rotation, and the isotropic scale that plate and
  // stage share.
  const SPosition2D shift{options.moveColumns * lattice.pitch, options.moveRows * lattice.pitch};
  Eigen::MatrixXd null(unknowns, 7);
  null.setZero();
  for (std::size_t k = 0; k < n; ++k) {
    const auto pk = p0 + 2 * static_cast<Eigen::Index>(k);
    const double u = (design[k].x - c.x) / scale;
    const double w = (design[k].y - c.y) / scale;
    null(pk, 0) = 1.0;
    null(pk + 1, 1) = 1.0;
    null(pk, 4) = -w;
    null(pk + 1, 4) = u;
    null(pk, 6) = u;
    null(pk + 1, 6) = w;
  }
  for (Eigen::Index s = 0; s < s_count; ++s) {
    const SPosition2D& x = stage_nodes[static_cast<std::size_t>(s)];
    const double u = (x.x - c.x) / scale;
    const double w = (x.y - c.y) / scale;
    null(e0 + 2 * s, 2) = 1.0;
    null(e0 + 2 * s + 1, 3) = 1.0;
    null(e0 + 2 * s, 5) = -w;
    null(e0 + 2 * s + 1, 5) = u;
    null(e0 + 2 * s, 6) = -u;
    null(e0 + 2 * s + 1, 6) = -w;
  }
  for (int v = 0; v < kViews; ++v) {
    // P moved by a takes R_v a off the view's offset (R_1 turns by 90).
    null(t0 + 2 * v, 0) = v == 1 ? 0.0 : -1.0;
    null(t0 + 2 * v + 1, 0) = v == 1 ? -1.0 : 0.0;
    null(t0 + 2 * v, 1) = v == 1 ? 1.0 : 0.0;
    null(t0 + 2 * v + 1, 1) = v == 1 ? 0.0 : -1.0;
    null(t0 + 2 * v, 2) = -1.0;
    null(t0 + 2 * v + 1, 3) = -1.0;
    null(q0 + v, 4) = -1.0;
    null(q0 + v, 5) = -1.0;
  }
  // The moved view sees the plate's rotation and scale about a centre
  // moved by the shift: its offset takes the difference.
  null(t0 + 4, 4) = -shift.y / scale;
  null(t0 + 5, 4) = shift.x / scale;
  null(t0 + 4, 6) = shift.x / scale;
  null(t0 + 5, 6) = shift.y / scale;

  // Seven unknowns pinned to zero make the system definite, if the views
  // determine the rest: those where the null directions are best told
  // apart (a column-pivoted QR of the null space's transpose picks them).
  Eigen::ColPivHouseholderQR<Eigen::MatrixXd> pick(null.transpose());
  std::vector<Eigen::Index> pinned(7);
  for (int i = 0; i < 7; ++i)
    pinned[static_cast<std::size_t>(i)] = pick.colsPermutation().indices()(i);
  std::vector<Eigen::Index> reduced_of(static_cast<std::size_t>(unknowns), 0);
  {
    std::vector<unsigned char> is_pinned(static_cast<std::size_t>(unknowns), 0);
    for (const Eigen::Index p : pinned) is_pinned[static_cast<std::size_t>(p)] = 1;
    Eigen::Index next = 0;
    for (Eigen::Index u = 0; u < unknowns; ++u)
      reduced_of[static_cast<std::size_t>(u)] =
          is_pinned[static_cast<std::size_t>(u)] ? -1 : next++;
  }
  std::vector<Triplet> reduced;
  reduced.reserve(a.size());
  for (const Triplet& t : a) {
    const Eigen::Index col = reduced_of[static_cast<std::size_t>(t.col())];
    if (col >= 0) reduced.emplace_back(t.row(), col, t.value());
  }
  SparseMatrix reduced_matrix(equations, unknowns - 7);
  reduced_matrix.setFromTriplets(reduced.begin(), reduced.end());
  const SparseMatrix normal = reduced_matrix.transpose() * reduced_matrix;
  Eigen::SimplicialLDLT<SparseMatrix> ldlt(normal);
  if (ldlt.info() != Eigen::Success) return fail(kSelfCalDegenerate);
  // A direction the views leave open beyond the gauge shows as a pivot
  // that is nothing against the largest.
  const Eigen::VectorXd pivots = ldlt.vectorD().cwiseAbs();
  if (!(pivots.minCoeff() > 1.0 / kDegenerateCondition * pivots.maxCoeff()))
    return fail(kSelfCalDegenerate);
  const Eigen::VectorXd reduced_x = ldlt.solve(reduced_matrix.transpose() * rhs);
  if (!reduced_x.allFinite()) return fail(kSelfCalDegenerate);
  Eigen::VectorXd x = Eigen::VectorXd::Zero(unknowns);
  for (Eigen::Index u = 0; u < unknowns; ++u)
    if (reduced_of[static_cast<std::size_t>(u)] >= 0)
      x(u) = reduced_x(reduced_of[static_cast<std::size_t>(u)]);

  // Then the gauge: the null combination that satisfies the constraints.
  SparseMatrix constraints(7, unknowns);
  constraints.setFromTriplets(gauge.begin(), gauge.end());
  const Eigen::MatrixXd cn = constraints * null;
  const Eigen::VectorXd gamma = cn.fullPivLu().solve(-(constraints * x));
  x += null * gamma;

  std::vector<SPosition2D> plate_error(n), stage_error(stage_nodes.size());
  for (std::size_t k = 0; k < n; ++k)
    plate_error[k] = {x(p0 + 2 * static_cast<Eigen::Index>(k)),
                      x(p0 + 2 * static_cast<Eigen::Index>(k) + 1)};
  for (Eigen::Index s = 0; s < s_count; ++s)
    stage_error[static_cast<std::size_t>(s)] = {x(e0 + 2 * s), x(e0 + 2 * s + 1)};
  SPosition2D offsets[kViews];
  double turns[kViews];
  for (int v = 0; v < kViews; ++v) {
    offsets[v] = {x(t0 + 2 * v), x(t0 + 2 * v + 1)};
    turns[v] = x(q0 + v) / scale;
  }

  // Residuals per view and mark, and the noise from their sum of squares.
  const Eigen::VectorXd residual = rhs - design_matrix * x.head(unknowns);
  double rss = 0.0;
  double view_sum[kViews] = {0.0, 0.0, 0.0};
  double view_count[kViews] = {0.0, 0.0, 0.0};
  for (int v = 0; v < kViews; ++v) result.views[v].residual.assign(n, {kNaN, kNaN});
  for (std::size_t r = 0; r < row_of.size(); ++r) {
    const auto [v, k] = row_of[r];
    const SPosition2D e{residual(2 * static_cast<Eigen::Index>(r)),
                        residual(2 * static_cast<Eigen::Index>(r) + 1)};
    result.views[v].residual[k] = e;
    const double d2 = e.x * e.x + e.y * e.y;
    rss += d2;
    view_sum[v] += d2;
    view_count[v] += 1.0;
  }
  const double dof = static_cast<double>(equations) - static_cast<double>(unknowns - 7);
  if (dof > 0.5) result.noiseEstimate = std::sqrt(rss / dof);

  // The stage's isotropic scale from outside: moved between plate and stage
  // along the shared null direction (P += a (d - c), E -= a (x - c); the
  // moved view's offset takes the constant it leaves).
  const auto stage_terms = [&](SGridLinearTerms& terms) {
    std::vector<SPosition2D> mapped(n), nodes(n);
    std::vector<unsigned char> use(n, 0);
    for (std::size_t k = 0; k < n; ++k) {
      if (placed_node[k] < 0) continue;
      const SPosition2D& e = stage_error[static_cast<std::size_t>(placed_node[k])];
      nodes[k] = design[k];
      mapped[k] = {design[k].x + e.x, design[k].y + e.y};
      use[k] = 1;
    }
    return motorcal::detail::fit_affine(nodes, mapped, use, terms);
  };
  SGridLinearTerms stage_linear;
  if (!stage_terms(stage_linear)) return fail(kSelfCalTooFewMarks);
  if (!std::isnan(options.scalePpm)) {
    const double alpha =
        (0.5 * (stage_linear.scaleXPpm + stage_linear.scaleYPpm) - options.scalePpm) * 1e-6;
    for (std::size_t k = 0; k < n; ++k) {
      plate_error[k].x += alpha * (design[k].x - c.x);
      plate_error[k].y += alpha * (design[k].y - c.y);
    }
    for (std::size_t s = 0; s < stage_nodes.size(); ++s) {
      stage_error[s].x -= alpha * (stage_nodes[s].x - c.x);
      stage_error[s].y -= alpha * (stage_nodes[s].y - c.y);
    }
    offsets[2].x += alpha * options.moveColumns * lattice.pitch;
    offsets[2].y += alpha * options.moveRows * lattice.pitch;
    stage_terms(stage_linear);
    result.scaleFromPlate = false;
  }
  result.stageLinear = stage_linear;

  for (int v = 0; v < kViews; ++v) {
    result.views[v].offset = offsets[v];
    result.views[v].rotationUrad = turns[v] * 1e6;
    if (view_count[v] > 0.0) result.views[v].residualRms = std::sqrt(view_sum[v] / view_count[v]);
  }

  // The plate as it is, in the placed view's frame.
  result.plateError = plate_error;
  result.plate.resize(n);
  result.stageError.assign(n, {kNaN, kNaN});
  std::vector<SPosition2D> true_marks(n);
  double err_sum = 0.0, err_max = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const SPosition2D& d = design[k];
    const SPosition2D& p = plate_error[k];
    true_marks[k] = {d.x + p.x, d.y + p.y};
    result.plate[k] = {true_marks[k].x + offsets[0].x - turns[0] * (d.y - c.y),
                       true_marks[k].y + offsets[0].y + turns[0] * (d.x - c.x)};
    if (placed_node[k] >= 0)
      result.stageError[k] = stage_error[static_cast<std::size_t>(placed_node[k])];
    const double e = std::hypot(p.x, p.y);
    err_sum += e * e;
    err_max = std::max(err_max, e);
  }
  result.plateErrorMax = err_max;
  result.plateErrorRms = std::sqrt(err_sum / static_cast<double>(n));
  const std::vector<unsigned char> all(n, 1);
  motorcal::detail::fit_affine(design, true_marks, all, result.plateLinear);
  return 1;
}
