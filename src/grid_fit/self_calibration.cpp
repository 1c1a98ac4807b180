#include <motorcal/self_calibration.h>

#include <Eigen/Dense>
#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>
#include <algorithm>
#include <cmath>
#include <complex>
#include <string>
#include <unordered_map>

#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif

#include "grid_fit/linear_fit.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kGauge = 7;
// Pivots of the pinned system this far below the largest mean that the
// views leave plate and stage undetermined beyond the gauge.
constexpr double kDegenerateCondition = 1e12;
// The premise of the first-order model, in pitches: a view's readings
// within a quarter pitch of its stated turn and move (median deviation);
// misturn at the plate's corner, the stage's and the plate's errors under
// a tenth; the noise under a hundredth.
constexpr double kFitTolerance = 0.25;
constexpr double kPremiseError = 0.1;
constexpr double kPremiseNoise = 0.01;
// A view whose residual RMS is this many times the median of the views'
// does not fit its role (and is over kResidualFloor pitches).
constexpr double kResidualRatio = 3.0;
constexpr double kResidualFloor = 1e-6;
// The memory guard's model of the heap at the peak, per mark: the complex
// factor's entries (value and row index, the selected inverse in their
// place) per stage node grow a little faster than the log of the plate's
// side (AMD on the views' coupling; measured 32, 51 and 94 entries at 51,
// 101 and 301 marks a side, three views), and about 0.72 KB a mark besides.
constexpr double kBytesPerEntry = 20.0;
constexpr double kEntriesAt51 = 32.0;
constexpr double kEntriesPerDoubling = 27.0;
constexpr double kBytesPerMark = 800.0;

using Complex = std::complex<double>;
using ComplexMatrix = Eigen::SparseMatrix<Complex>;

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

// A vector turned by quarter turns counter-clockwise.
SPosition2D turn(int quarters, const SPosition2D& a) {
  switch (quarters & 3) {
    case 1:
      return {-a.y, a.x};
    case 2:
      return {-a.x, -a.y};
    case 3:
      return {a.y, -a.x};
    default:
      return a;
  }
}

// Nominal placement: turned about the centre, then moved by whole pitches.
SPosition2D place(int quarters, int move_columns, int move_rows, const SPosition2D& d,
                  const Lattice& lattice) {
  const SPosition2D& c = lattice.centre;
  const SPosition2D r = turn(quarters, {d.x - c.x, d.y - c.y});
  return {c.x + r.x + move_columns * lattice.pitch, c.y + r.y + move_rows * lattice.pitch};
}

double median(std::vector<double>& values) {
  if (values.empty()) return kNaN;
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  return *mid;
}

// A view's readings against the design turned by some quarters: the
// median offset and the median distance from it.
struct Placement {
  SPosition2D offset{kNaN, kNaN};
  double spread = kNaN;
};

Placement placement(const std::vector<SPosition2D>& marks, const std::vector<SPosition2D>& design,
                    int quarters, const Lattice& lattice) {
  std::vector<double> dx, dy;
  for (std::size_t k = 0; k < marks.size(); ++k) {
    if (!finite(marks[k])) continue;
    const SPosition2D g = place(quarters, 0, 0, design[k], lattice);
    // A 0,0 placeholder is no mark (as the grid fit sets it aside).
    if (marks[k].x == 0.0 && marks[k].y == 0.0 && !(g.x == 0.0 && g.y == 0.0)) continue;
    dx.push_back(marks[k].x - g.x);
    dy.push_back(marks[k].y - g.y);
  }
  Placement p;
  if (dx.empty()) return p;
  std::vector<double> sx = dx, sy = dy;
  p.offset = {median(sx), median(sy)};
  for (std::size_t k = 0; k < dx.size(); ++k)
    dx[k] = std::hypot(dx[k] - p.offset.x, dy[k] - p.offset.y);
  p.spread = median(dx);
  return p;
}

std::string whole(long long v, const char* unit) {
  return std::to_string(v) + " " + unit + (v == 1 || v == -1 ? "" : "s");
}

std::string pitches_text(double v) {
  const double r = std::round(v * 100.0) / 100.0;
  std::string s = std::to_string(r);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s == "-0" ? "0" : s;
}

bool options_valid(const SSelfCalOptions& o) {
  return o.outlierSigma > 0.0 && (std::isnan(o.floor) || o.floor >= 0.0) &&
         (std::isnan(o.scalePpm) || std::abs(o.scalePpm) < 1e5) && o.memoryLimit >= 0.0;
}

double machine_memory() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long size = sysconf(_SC_PAGESIZE);
  if (pages > 0 && size > 0) return static_cast<double>(pages) * static_cast<double>(size);
#endif
  return std::numeric_limits<double>::infinity();
}

// The selected inverse of a Hermitian factor L D L^H (L unit lower, strictly
// lower part stored column by column with ascending rows): Z = (L D L^H)^-1 at
// the diagonal and at L's pattern, by Takahashi's recurrence from the last
// column back. Z takes L's place (column j of Z needs L's column j alone,
// and Z's later columns), so the factor costs no second copy; zd holds the
// diagonal.
void selected_inverse_in_place(int n, const int* outer, const int* inner, Complex* value,
                               const Eigen::VectorXcd& d, std::vector<double>& zd) {
  zd.assign(static_cast<std::size_t>(n), 0.0);
  std::vector<Complex> column;
  // Where each row of the current column sits in it (-1: not there).
  std::vector<int> position(static_cast<std::size_t>(n), -1);
  for (int j = n - 1; j >= 0; --j) {
    const int begin = outer[j], end = outer[j + 1];
    const int count = end - begin;
    column.assign(static_cast<std::size_t>(count), Complex(0.0));
    for (int a = 0; a < count; ++a) position[static_cast<std::size_t>(inner[begin + a])] = a;
    // column[a] = Z(I_a, j) = -sum_b Z(I_a, I_b) L(I_b, j), Z(I_b, I_c) the
    // conjugate of Z(I_c, I_b).
    for (int b = 0; b < count; ++b) {
      const int ib = inner[begin + b];
      const Complex lb = value[begin + b];
      Complex sum_b = zd[static_cast<std::size_t>(ib)] * lb;
      // Z's column ib holds the rows I_c, c > b (the factor's fill is
      // closed), among others.
      for (int p = outer[ib]; p < outer[ib + 1]; ++p) {
        const int c = position[static_cast<std::size_t>(inner[p])];
        if (c < 0) continue;
        const Complex zcb = value[p];
        column[static_cast<std::size_t>(c)] -= zcb * lb;
        sum_b += std::conj(zcb) * value[begin + c];
      }
      column[static_cast<std::size_t>(b)] -= sum_b;
    }
    double diagonal = 1.0 / d(j).real();
    for (int a = 0; a < count; ++a)
      diagonal -= (std::conj(value[begin + a]) * column[static_cast<std::size_t>(a)]).real();
    for (int a = 0; a < count; ++a) {
      value[begin + a] = column[static_cast<std::size_t>(a)];
      position[static_cast<std::size_t>(inner[begin + a])] = -1;
    }
    zd[static_cast<std::size_t>(j)] = diagonal;
  }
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
      return "a turn, a move or an option is out of range";
    case kSelfCalDegenerate:
      return "the views do not determine plate and stage (degenerate set of views)";
    case kSelfCalTooFewMarks:
      return "a view has too few usable marks";
    case kSelfCalViewMismatch:
      return "a view's marks do not fit its turn and move";
    case kSelfCalBadPremise:
      return "the views break the premise of self-calibration (small errors against the pitch)";
    case kSelfCalTooLarge:
      return "the plate needs more memory than this machine has";
    default:
      return "unknown error";
  }
}

int SelfCalibrate(const std::vector<SPosition2D>& design, int rows, int columns,
                  const std::vector<SPosition2D>& placed, const std::vector<SPosition2D>& turned,
                  const std::vector<SPosition2D>& moved, const SSelfCalOptions& options,
                  SSelfCalResult& result) {
  std::vector<SSelfCalInput> views(3);
  views[0].marks = &placed;
  views[1].marks = &turned;
  views[1].turnDegrees = 90;
  views[2].marks = &moved;
  views[2].moveColumns = options.moveColumns;
  views[2].moveRows = options.moveRows;
  views[2].inferMove = options.inferMove;
  if (!options.inferMove && options.moveColumns == 0 && options.moveRows == 0) {
    result = SSelfCalResult{};
    result.error = kSelfCalBadOptions;
    return 0;
  }
  return SelfCalibrateViews(design, rows, columns, views, options, result);
}

int SelfCalibrateViews(const std::vector<SPosition2D>& design, int rows, int columns,
                       const std::vector<SSelfCalInput>& inputs, const SSelfCalOptions& options,
                       SSelfCalResult& result) {
  result = SSelfCalResult{};
  const auto fail = [&](int error, int view = -1, std::string detail = {}) {
    const double needed = result.memoryNeeded;
    result = SSelfCalResult{};
    result.error = error;
    result.errorView = view;
    result.errorDetail = std::move(detail);
    result.memoryNeeded = needed;
    return 0;
  };
  if (!options_valid(options) || inputs.size() < 2 || inputs.size() > 1000)
    return fail(kSelfCalBadOptions);
  for (const SSelfCalInput& in : inputs)
    if (in.marks == nullptr || in.turnDegrees < 0 || in.turnDegrees > 270 ||
        in.turnDegrees % 90 != 0 || std::abs(in.moveColumns) >= (1 << 20) ||
        std::abs(in.moveRows) >= (1 << 20))
      return fail(kSelfCalBadOptions);
  if (rows != columns || rows < 3 || rows > 4096) return fail(kSelfCalBadSize);
  const int n_side = rows;
  const std::size_t n = node(n_side, 0, n_side);
  const auto view_count = static_cast<int>(inputs.size());
  if (design.size() != n) return fail(kSelfCalBadSize);
  for (const SSelfCalInput& in : inputs)
    if (in.marks->size() != n) return fail(kSelfCalBadSize);
  Lattice lattice;
  if (!square_lattice(design, n_side, lattice)) return fail(kSelfCalBadDesign);
  const double pitch = lattice.pitch;

  // The memory guard, before anything large.
  {
    const double side = static_cast<double>(n_side);
    const double entries =
        kEntriesAt51 + kEntriesPerDoubling * std::max(0.0, std::log2(side / 51.0));
    const double views_factor = std::max(static_cast<double>(view_count), 3.0) / 3.0;
    result.memoryNeeded =
        static_cast<double>(n) * (kBytesPerMark + kBytesPerEntry * entries * views_factor);
    const double limit = options.memoryLimit > 0.0 ? options.memoryLimit : machine_memory();
    if (result.memoryNeeded > limit) return fail(kSelfCalTooLarge);
    result.memoryNeeded = 0.0;
  }

  // Each view against its stated turn and move, by medians (robust to bad
  // and missing marks): the turn that fits, and the move against the views'
  // common placement (the median over the views of their offsets less
  // their stated moves: the stage's origin may lie anywhere).
  std::vector<int> quarters(inputs.size()), move_c(inputs.size()), move_r(inputs.size());
  std::vector<SPosition2D> offset(inputs.size());
  for (int v = 0; v < view_count; ++v) {
    const SSelfCalInput& in = inputs[static_cast<std::size_t>(v)];
    const int stated = in.turnDegrees / 90;
    Placement fits[4];
    for (int q = 0; q < 4; ++q) fits[q] = placement(*in.marks, design, q, lattice);
    int best = stated;
    for (int q = 0; q < 4; ++q)
      if (fits[q].spread < fits[best].spread) best = q;
    if (std::isnan(fits[stated].spread)) return fail(kSelfCalTooFewMarks, v, "it has no marks");
    if (fits[best].spread > kFitTolerance * pitch)
      return fail(kSelfCalViewMismatch, v,
                  "its marks fit no turn of 0, 90, 180 or 270 degrees about the plate's centre "
                  "(they lie " +
                      pitches_text(fits[best].spread / pitch) +
                      " pitches from the best; mirrored, reordered or not this plate)");
    if (best != stated && fits[stated].spread > kFitTolerance * pitch)
      return fail(kSelfCalViewMismatch, v,
                  "its marks fit a turn of " + std::to_string(90 * best) + " degrees, not " +
                      std::to_string(in.turnDegrees));
    quarters[static_cast<std::size_t>(v)] = stated;
    offset[static_cast<std::size_t>(v)] = fits[stated].offset;
  }
  SPosition2D reference{kNaN, kNaN};
  {
    std::vector<double> rx, ry;
    for (int v = 0; v < view_count; ++v) {
      const SSelfCalInput& in = inputs[static_cast<std::size_t>(v)];
      if (in.inferMove) continue;
      rx.push_back(offset[static_cast<std::size_t>(v)].x - in.moveColumns * pitch);
      ry.push_back(offset[static_cast<std::size_t>(v)].y - in.moveRows * pitch);
    }
    if (rx.empty()) return fail(kSelfCalBadOptions);
    // The lower median: with two views, the first's.
    const auto lower = [](std::vector<double>& values) {
      std::sort(values.begin(), values.end());
      return values[(values.size() - 1) / 2];
    };
    reference = {lower(rx), lower(ry)};
    if (rx.size() == 2) {
      // Two stated views: the first view's placement is the reference.
      for (int v = 0; v < view_count; ++v)
        if (!inputs[static_cast<std::size_t>(v)].inferMove) {
          reference = {offset[static_cast<std::size_t>(v)].x -
                           inputs[static_cast<std::size_t>(v)].moveColumns * pitch,
                       offset[static_cast<std::size_t>(v)].y -
                           inputs[static_cast<std::size_t>(v)].moveRows * pitch};
          break;
        }
    }
  }
  for (int v = 0; v < view_count; ++v) {
    const SSelfCalInput& in = inputs[static_cast<std::size_t>(v)];
    const double sc = (offset[static_cast<std::size_t>(v)].x - reference.x) / pitch;
    const double sr = (offset[static_cast<std::size_t>(v)].y - reference.y) / pitch;
    const double wc = std::round(sc), wr = std::round(sr);
    const bool near_whole =
        std::abs(sc - wc) <= kFitTolerance && std::abs(sr - wr) <= kFitTolerance;
    int mc = in.moveColumns, mr = in.moveRows;
    if (in.inferMove) {
      if (!near_whole || std::abs(wc) >= (1 << 20) || std::abs(wr) >= (1 << 20))
        return fail(kSelfCalViewMismatch, v,
                    "its marks lie moved by " + pitches_text(sc) + " columns and " +
                        pitches_text(sr) +
                        " rows against the other views, no whole number of pitches");
      mc = static_cast<int>(wc);
      mr = static_cast<int>(wr);
    } else if (std::abs(sc - mc) > kFitTolerance || std::abs(sr - mr) > kFitTolerance) {
      return fail(
          kSelfCalViewMismatch, v,
          "its marks lie moved by " +
              (near_whole ? whole(static_cast<long long>(wc), "column") + " and " +
                                whole(static_cast<long long>(wr), "row")
                          : pitches_text(sc) + " columns and " + pitches_text(sr) + " rows") +
              " against the other views, not by " + whole(mc, "column") + " and " +
              whole(mr, "row"));
    }
    move_c[static_cast<std::size_t>(v)] = mc;
    move_r[static_cast<std::size_t>(v)] = mr;
  }
  // Plate and stage need a turn and a move among the views.
  {
    bool turned = false, moved = false;
    for (int v = 1; v < view_count; ++v) {
      const auto u = static_cast<std::size_t>(v);
      turned |= quarters[u] != quarters[0];
      moved |= move_c[u] != move_c[0] || move_r[u] != move_r[0];
    }
    if (!turned) return fail(kSelfCalDegenerate, -1, "no view is turned against the others");
    if (!moved) return fail(kSelfCalDegenerate, -1, "no view is moved against the others");
  }
  result.rows = rows;
  result.columns = columns;
  result.views.resize(inputs.size());

  // Each view's marks through the grid fit's tests: missing and flagged
  // marks stay out.
  std::vector<std::vector<SPosition2D>> nominal(inputs.size());
  for (int v = 0; v < view_count; ++v) {
    const auto u = static_cast<std::size_t>(v);
    nominal[u].resize(n);
    for (std::size_t k = 0; k < n; ++k)
      nominal[u][k] = place(quarters[u], move_c[u], move_r[u], design[k], lattice);
    SGridFitOptions fit_options;
    fit_options.outlierSigma = options.outlierSigma;
    fit_options.floor = options.floor;
    SGridFitResult fit;
    if (!FitGrid(nominal[u], rows, columns, {*inputs[u].marks}, fit_options, fit))
      return fail(fit.error == kGridFitBadOptions ? kSelfCalBadOptions : kSelfCalTooFewMarks, v);
    SSelfCalView& view = result.views[u];
    view.turnDegrees = 90 * quarters[u];
    view.moveColumns = move_c[u];
    view.moveRows = move_r[u];
    view.used.assign(n, 0);
    for (std::size_t k = 0; k < n; ++k) view.used[k] = fit.missing[k] ? 0 : 1;
    for (const SGridMark& mark : fit.flagged) view.used[node(mark.row, mark.column, n_side)] = 0;
    view.flagged = fit.flagged;
  }

  // Stage nodes: the union of the views' nodes on the pitch lattice, those
  // that some used reading lands on.
  const auto key = [&](const SPosition2D& p) {
    const auto i = std::lround((p.y - lattice.origin.y) / pitch);
    const auto j = std::lround((p.x - lattice.origin.x) / pitch);
    return (static_cast<long long>(i) << 32) ^ static_cast<long long>(j & 0xffffffff);
  };
  std::unordered_map<long long, int> stage_index;
  std::vector<SPosition2D> stage_nodes;
  // Per mark, its readings: (view, stage node), marks in order.
  std::vector<std::size_t> reading_begin(n + 1, 0);
  std::vector<std::pair<int, int>> readings;
  readings.reserve(n * inputs.size());
  for (std::size_t k = 0; k < n; ++k) {
    reading_begin[k] = readings.size();
    for (int v = 0; v < view_count; ++v) {
      const auto u = static_cast<std::size_t>(v);
      if (!result.views[u].used[k]) continue;
      const auto [it, added] =
          stage_index.emplace(key(nominal[u][k]), static_cast<int>(stage_nodes.size()));
      if (added) stage_nodes.push_back(nominal[u][k]);
      readings.emplace_back(v, it->second);
    }
    if (readings.size() == reading_begin[k])
      return fail(kSelfCalDegenerate, -1, "a mark is missing in every view");
  }
  reading_begin[n] = readings.size();
  // The design's own nodes, for the stage's gauge and its linear terms.
  std::vector<int> placed_node(n, -1);
  for (std::size_t k = 0; k < n; ++k) {
    const auto it = stage_index.find(key(design[k]));
    if (it != stage_index.end()) placed_node[k] = it->second;
  }
  stage_index = {};

  // Unknowns: P (2 per mark), then y: E (2 per stage node), t (2 per view),
  // theta (1 per view, scaled by the half size of the plate so that its
  // column is of the others' order). P is eliminated: its normal block is
  // c_k I for a mark read c_k times, and the solve runs on y's Schur
  // complement.
  const auto s_count = static_cast<Eigen::Index>(stage_nodes.size());
  const Eigen::Index e0 = 0, t0 = 2 * s_count, q0 = t0 + 2 * view_count;
  const Eigen::Index y_count = q0 + view_count;
  const double scale = std::max(0.5 * (n_side - 1) * pitch, pitch);
  const SPosition2D& c = lattice.centre;
  const auto theta_column = [&](const SPosition2D& g) {
    return SPosition2D{-(g.y - c.y) / scale, (g.x - c.x) / scale};
  };
  const auto reading_rhs = [&](int v, std::size_t k) {
    const SPosition2D& g = nominal[static_cast<std::size_t>(v)][k];
    const SPosition2D& m = (*inputs[static_cast<std::size_t>(v)].marks)[k];
    return SPosition2D{m.x - g.x, m.y - g.y};
  };

  // The seven null directions at y (the plate translation, stage
  // translation, plate rotation, stage rotation, shared isotropic scale),
  // and at P.
  const auto null_y = [&](Eigen::Index y, int j) -> double {
    if (y < t0) {
      const SPosition2D& x = stage_nodes[static_cast<std::size_t>(y / 2)];
      const bool is_x = y % 2 == 0;
      const double u = (x.x - c.x) / scale, w = (x.y - c.y) / scale;
      switch (j) {
        case 2:
          return is_x ? 1.0 : 0.0;
        case 3:
          return is_x ? 0.0 : 1.0;
        case 5:
          return is_x ? -w : u;
        case 6:
          return is_x ? -u : -w;
        default:
          return 0.0;
      }
    }
    if (y < q0) {
      const auto v = static_cast<std::size_t>((y - t0) / 2);
      const bool is_x = (y - t0) % 2 == 0;
      const SPosition2D ax = turn(quarters[v], {1.0, 0.0}), ay = turn(quarters[v], {0.0, 1.0});
      const SPosition2D s{move_c[v] * pitch / scale, move_r[v] * pitch / scale};
      switch (j) {
        case 0:
          return is_x ? -ax.x : -ax.y;
        case 1:
          return is_x ? -ay.x : -ay.y;
        case 2:
          return is_x ? -1.0 : 0.0;
        case 3:
          return is_x ? 0.0 : -1.0;
        case 4:
          return is_x ? -s.y : s.x;
        case 6:
          return is_x ? s.x : s.y;
        default:
          return 0.0;
      }
    }
    return j == 4 || j == 5 ? -1.0 : 0.0;
  };
  const auto null_p = [&](std::size_t k, bool is_x, int j) -> double {
    const double u = (design[k].x - c.x) / scale, w = (design[k].y - c.y) / scale;
    switch (j) {
      case 0:
        return is_x ? 1.0 : 0.0;
      case 1:
        return is_x ? 0.0 : 1.0;
      case 4:
        return is_x ? -w : u;
      case 6:
        return is_x ? u : w;
      default:
        return 0.0;
    }
  };

  // Seven unknowns of y pinned to zero make the system definite, if the
  // views determine the rest: both components of two stage nodes far apart
  // (they hold the stage's translation, rotation and isotropic scale, and
  // keep the stage's part whole nodes) and three of the globals, those
  // where the other null directions are best told apart.
  std::size_t extreme[2] = {0, 0};
  for (std::size_t s = 0; s < stage_nodes.size(); ++s) {
    const SPosition2D& x = stage_nodes[s];
    if (x.x + x.y < stage_nodes[extreme[0]].x + stage_nodes[extreme[0]].y) extreme[0] = s;
    if (x.x + x.y > stage_nodes[extreme[1]].x + stage_nodes[extreme[1]].y) extreme[1] = s;
  }
  if (extreme[0] == extreme[1]) return fail(kSelfCalDegenerate);
  const Eigen::Index g_count = y_count - t0;
  std::vector<Eigen::Index> reduced_of(static_cast<std::size_t>(y_count), 0);
  {
    Eigen::MatrixXd pinned_null(kGauge, 4), global_null(kGauge, g_count);
    for (int a = 0; a < 4; ++a)
      for (int j = 0; j < kGauge; ++j)
        pinned_null(j, a) = null_y(e0 + 2 * static_cast<Eigen::Index>(extreme[a / 2]) + a % 2, j);
    for (Eigen::Index g = 0; g < g_count; ++g)
      for (int j = 0; j < kGauge; ++j) global_null(j, g) = null_y(t0 + g, j);
    // The globals' null directions beyond those the pinned nodes hold.
    const Eigen::HouseholderQR<Eigen::MatrixXd> held(pinned_null);
    const Eigen::MatrixXd rest =
        (held.householderQ().transpose() * global_null).bottomRows(kGauge - 4);
    Eigen::ColPivHouseholderQR<Eigen::MatrixXd> pick(rest);
    pick.setThreshold(1e-9);
    if (pick.rank() < kGauge - 4) return fail(kSelfCalDegenerate);
    for (const std::size_t s : extreme) {
      reduced_of[2 * s] = -1;
      reduced_of[2 * s + 1] = -1;
    }
    for (int i = 0; i < kGauge - 4; ++i)
      reduced_of[static_cast<std::size_t>(t0 + pick.colsPermutation().indices()(i))] = -1;
  }
  // Reduced unknowns: the stage nodes left (two components each), then the
  // globals left.
  Eigen::Index r_count = 0;
  for (Eigen::Index y = 0; y < y_count; ++y)
    if (reduced_of[static_cast<std::size_t>(y)] >= 0)
      reduced_of[static_cast<std::size_t>(y)] = r_count++;
  const auto red = [&](Eigen::Index y) { return reduced_of[static_cast<std::size_t>(y)]; };
  const Eigen::Index a_count = s_count - 2;        // stage nodes in the complex part
  const Eigen::Index e_count = 2 * a_count;        // their real unknowns
  const Eigen::Index m_count = r_count - e_count;  // globals

  // One reading's Jacobian in y: E at its node (2), t (2), theta (1); the
  // plate's part is the view's turn R_v.
  struct Local {
    Eigen::Index index[5];
    double jx[5], jy[5];  // d(reading x) / d y, d(reading y) / d y
  };
  const auto local = [&](int v, int s, std::size_t k) {
    Local l{};
    const SPosition2D th = theta_column(nominal[static_cast<std::size_t>(v)][k]);
    l.index[0] = e0 + 2 * s;
    l.index[1] = e0 + 2 * s + 1;
    l.index[2] = t0 + 2 * v;
    l.index[3] = t0 + 2 * v + 1;
    l.index[4] = q0 + v;
    const double jx[5] = {1.0, 0.0, 1.0, 0.0, th.x}, jy[5] = {0.0, 1.0, 0.0, 1.0, th.y};
    std::copy(jx, jx + 5, l.jx);
    std::copy(jy, jy + 5, l.jy);
    return l;
  };
  // F's rows for mark k: R_v^T J summed over its readings, over at most
  // 5 per reading entries of y; g = (R_v^T b summed), count c_k.
  struct MarkRows {
    std::vector<Eigen::Index> index;
    std::vector<double> fx, fy;
  };
  const auto mark_rows = [&](std::size_t k, MarkRows& rows_k) {
    rows_k.index.clear();
    rows_k.fx.clear();
    rows_k.fy.clear();
    for (std::size_t r = reading_begin[k]; r < reading_begin[k + 1]; ++r) {
      const auto [v, s] = readings[r];
      const Local l = local(v, s, k);
      const int q = quarters[static_cast<std::size_t>(v)];
      for (int a = 0; a < 5; ++a) {
        // R^T (jx, jy): the inverse turn of the column.
        const SPosition2D back = turn(4 - q, {l.jx[a], l.jy[a]});
        const auto at = std::find(rows_k.index.begin(), rows_k.index.end(), l.index[a]);
        if (at == rows_k.index.end()) {
          rows_k.index.push_back(l.index[a]);
          rows_k.fx.push_back(back.x);
          rows_k.fy.push_back(back.y);
        } else {
          const auto i = static_cast<std::size_t>(at - rows_k.index.begin());
          rows_k.fx[i] += back.x;
          rows_k.fy[i] += back.y;
        }
      }
    }
  };

  // The Schur complement S splits into the stage nodes' block A, a border
  // B to the globals and the globals' block D. A commutes with quarter
  // turns (each of its 2 x 2 blocks is a sum of turns: E's own readings
  // and R_v R_w^T from the plate's elimination), so it is held as a complex
  // Hermitian matrix of a quarter of the entries, x + iy for a node's two
  // components; B and D are dense and small.
  std::vector<Eigen::Index> complex_of(stage_nodes.size(), -1);
  for (std::size_t s = 0; s < stage_nodes.size(); ++s)
    if (red(e0 + 2 * static_cast<Eigen::Index>(s)) >= 0)
      complex_of[s] = red(e0 + 2 * static_cast<Eigen::Index>(s)) / 2;
  // A's pattern: the nodes that share a mark, upper triangle, column by
  // column.
  ComplexMatrix a_matrix(a_count, a_count);
  {
    std::vector<std::vector<int>> neighbours(static_cast<std::size_t>(a_count));
    for (std::size_t k = 0; k < n; ++k)
      for (std::size_t r = reading_begin[k]; r < reading_begin[k + 1]; ++r)
        for (std::size_t q = reading_begin[k]; q < reading_begin[k + 1]; ++q) {
          const Eigen::Index row = complex_of[static_cast<std::size_t>(readings[r].second)];
          const Eigen::Index col = complex_of[static_cast<std::size_t>(readings[q].second)];
          if (row >= 0 && col >= 0 && row <= col)
            neighbours[static_cast<std::size_t>(col)].push_back(static_cast<int>(row));
        }
    std::size_t entries = 0;
    for (auto& list : neighbours) {
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
      list.shrink_to_fit();
      entries += list.size();
    }
    a_matrix.resizeNonZeros(static_cast<Eigen::Index>(entries));
    int* outer = a_matrix.outerIndexPtr();
    int* inner = a_matrix.innerIndexPtr();
    outer[0] = 0;
    for (std::size_t col = 0; col < neighbours.size(); ++col) {
      std::copy(neighbours[col].begin(), neighbours[col].end(), inner + outer[col]);
      outer[col + 1] = outer[col] + static_cast<int>(neighbours[col].size());
    }
    std::fill(a_matrix.valuePtr(), a_matrix.valuePtr() + entries, Complex(0.0, 0.0));
  }
  const auto add_complex = [&](Eigen::Index row, Eigen::Index col, Complex value) {
    const int* begin = a_matrix.innerIndexPtr() + a_matrix.outerIndexPtr()[col];
    const int* end = a_matrix.innerIndexPtr() + a_matrix.outerIndexPtr()[col + 1];
    const int* at = std::lower_bound(begin, end, static_cast<int>(row));
    a_matrix.valuePtr()[at - a_matrix.innerIndexPtr()] += value;
  };
  Eigen::MatrixXd border = Eigen::MatrixXd::Zero(e_count, m_count);
  Eigen::MatrixXd globals = Eigen::MatrixXd::Zero(m_count, m_count);
  // A contribution to S at y's a, b, past A (A's part comes whole, below).
  const auto add = [&](Eigen::Index a, Eigen::Index b, double value) {
    Eigen::Index ra = red(a), rb = red(b);
    if (ra < 0 || rb < 0) return;
    if (ra > rb) std::swap(ra, rb);
    if (rb < e_count) return;
    if (ra < e_count) {
      border(ra, rb - e_count) += value;
    } else {
      globals(ra - e_count, rb - e_count) += value;
      if (ra != rb) globals(rb - e_count, ra - e_count) += value;
    }
  };
  MarkRows rows_k;
  {
    // A mark's stage nodes and, per node, the sum of its readings' inverse
    // turns (the plate's column there, as a complex factor).
    std::vector<std::pair<Eigen::Index, Complex>> turns_k;
    for (std::size_t k = 0; k < n; ++k) {
      turns_k.clear();
      for (std::size_t r = reading_begin[k]; r < reading_begin[k + 1]; ++r) {
        const auto [v, s] = readings[r];
        const Local l = local(v, s, k);
        for (int a = 0; a < 5; ++a)
          for (int e = 0; e < 5; ++e)
            if (l.index[e] >= l.index[a])
              add(l.index[a], l.index[e], l.jx[a] * l.jx[e] + l.jy[a] * l.jy[e]);
        const Eigen::Index node_c = complex_of[static_cast<std::size_t>(s)];
        if (node_c < 0) continue;
        add_complex(node_c, node_c, Complex(1.0, 0.0));
        const SPosition2D back = turn(4 - quarters[static_cast<std::size_t>(v)], {1.0, 0.0});
        const auto at = std::find_if(turns_k.begin(), turns_k.end(),
                                     [&](const auto& t) { return t.first == node_c; });
        if (at == turns_k.end())
          turns_k.emplace_back(node_c, Complex(back.x, back.y));
        else
          at->second += Complex(back.x, back.y);
      }
      mark_rows(k, rows_k);
      const double inv = 1.0 / static_cast<double>(reading_begin[k + 1] - reading_begin[k]);
      for (std::size_t a = 0; a < rows_k.index.size(); ++a)
        for (std::size_t e = 0; e < rows_k.index.size(); ++e)
          if (rows_k.index[e] >= rows_k.index[a])
            add(rows_k.index[a], rows_k.index[e],
                -inv * (rows_k.fx[a] * rows_k.fx[e] + rows_k.fy[a] * rows_k.fy[e]));
      for (const auto& [row, rho_row] : turns_k)
        for (const auto& [col, rho_col] : turns_k)
          if (row <= col) add_complex(row, col, -inv * std::conj(rho_row) * rho_col);
    }
  }

  Eigen::SimplicialLDLT<ComplexMatrix, Eigen::Upper> ldlt;
  ldlt.compute(a_matrix);
  a_matrix = ComplexMatrix();
  if (ldlt.info() != Eigen::Success) return fail(kSelfCalDegenerate);
  // The border through A: X = A^-1 B in B's place, and the globals' Schur
  // complement G = D - B^T X (its entry i, j from B's column i before it
  // turns into X's).
  Eigen::MatrixXd& x_border = border;
  Eigen::MatrixXd g_matrix(m_count, m_count);
  {
    Eigen::VectorXcd phi(a_count);
    for (Eigen::Index j = 0; j < m_count; ++j) {
      for (Eigen::Index i = 0; i < a_count; ++i)
        phi(i) = Complex(border(2 * i, j), border(2 * i + 1, j));
      const Eigen::VectorXcd chi = ldlt.solve(phi);
      Eigen::VectorXd xj(e_count);
      for (Eigen::Index i = 0; i < a_count; ++i) {
        xj(2 * i) = chi(i).real();
        xj(2 * i + 1) = chi(i).imag();
      }
      for (Eigen::Index i = j; i < m_count; ++i) {
        g_matrix(i, j) = globals(i, j) - border.col(i).dot(xj);
        g_matrix(j, i) = g_matrix(i, j);
      }
      x_border.col(j) = xj;
    }
  }
  const Eigen::LDLT<Eigen::MatrixXd> g_ldlt(g_matrix);
  if (g_ldlt.info() != Eigen::Success) return fail(kSelfCalDegenerate);
  // A direction the views leave open beyond the gauge shows as a pivot
  // that is nothing against the largest.
  {
    const double a_min = ldlt.vectorD().real().cwiseAbs().minCoeff();
    const double a_max = ldlt.vectorD().real().cwiseAbs().maxCoeff();
    const double g_min = m_count > 0 ? g_ldlt.vectorD().cwiseAbs().minCoeff() : a_min;
    const double g_max = m_count > 0 ? g_ldlt.vectorD().cwiseAbs().maxCoeff() : a_max;
    if (!(std::min(a_min, g_min) > 1.0 / kDegenerateCondition * std::max(a_max, g_max)))
      return fail(kSelfCalDegenerate);
  }
  // Solves S z = q (reduced y): the globals from G, then the stage nodes.
  const auto solve_reduced = [&](const Eigen::VectorXd& q) {
    Eigen::VectorXcd phi(a_count);
    for (Eigen::Index i = 0; i < a_count; ++i) phi(i) = Complex(q(2 * i), q(2 * i + 1));
    const Eigen::VectorXcd u = ldlt.solve(phi);
    const Eigen::VectorXd g =
        g_ldlt.solve(q.tail(m_count) - x_border.transpose() * q.head(e_count));
    Eigen::VectorXd z(r_count);
    for (Eigen::Index i = 0; i < a_count; ++i) {
      z(2 * i) = u(i).real();
      z(2 * i + 1) = u(i).imag();
    }
    z.head(e_count) -= x_border * g;
    z.tail(m_count) = g;
    return z;
  };
  // Solves the pinned full system for a right side (qp at P, qy at reduced
  // y): y first, then P mark by mark.
  const auto solve_full = [&](const Eigen::VectorXd& qp, Eigen::VectorXd qy, Eigen::VectorXd& zp,
                              Eigen::VectorXd& zy) {
    for (std::size_t k = 0; k < n; ++k) {
      mark_rows(k, rows_k);
      const double inv = 1.0 / static_cast<double>(reading_begin[k + 1] - reading_begin[k]);
      const double px = qp(2 * static_cast<Eigen::Index>(k)),
                   py = qp(2 * static_cast<Eigen::Index>(k) + 1);
      for (std::size_t a = 0; a < rows_k.index.size(); ++a)
        if (red(rows_k.index[a]) >= 0)
          qy(red(rows_k.index[a])) -= inv * (rows_k.fx[a] * px + rows_k.fy[a] * py);
    }
    zy = solve_reduced(qy);
    zp.resize(static_cast<Eigen::Index>(2 * n));
    for (std::size_t k = 0; k < n; ++k) {
      mark_rows(k, rows_k);
      const double inv = 1.0 / static_cast<double>(reading_begin[k + 1] - reading_begin[k]);
      double px = qp(2 * static_cast<Eigen::Index>(k)),
             py = qp(2 * static_cast<Eigen::Index>(k) + 1);
      for (std::size_t a = 0; a < rows_k.index.size(); ++a) {
        const Eigen::Index ry = red(rows_k.index[a]);
        if (ry < 0) continue;
        px -= rows_k.fx[a] * zy(ry);
        py -= rows_k.fy[a] * zy(ry);
      }
      zp(2 * static_cast<Eigen::Index>(k)) = inv * px;
      zp(2 * static_cast<Eigen::Index>(k) + 1) = inv * py;
    }
  };
  // The least-squares right side at P.
  Eigen::VectorXd bp = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(2 * n));
  {
    for (std::size_t k = 0; k < n; ++k)
      for (std::size_t r = reading_begin[k]; r < reading_begin[k + 1]; ++r) {
        const int v = readings[r].first;
        const SPosition2D back = turn(4 - quarters[static_cast<std::size_t>(v)], reading_rhs(v, k));
        bp(2 * static_cast<Eigen::Index>(k)) += back.x;
        bp(2 * static_cast<Eigen::Index>(k) + 1) += back.y;
      }
  }
  Eigen::VectorXd xp, xy_reduced;
  {
    // y's plain right side J^T b.
    Eigen::VectorXd qy = Eigen::VectorXd::Zero(r_count);
    for (std::size_t k = 0; k < n; ++k)
      for (std::size_t r = reading_begin[k]; r < reading_begin[k + 1]; ++r) {
        const auto [v, s] = readings[r];
        const Local l = local(v, s, k);
        const SPosition2D b = reading_rhs(v, k);
        for (int a = 0; a < 5; ++a)
          if (red(l.index[a]) >= 0) qy(red(l.index[a])) += l.jx[a] * b.x + l.jy[a] * b.y;
      }
    solve_full(bp, qy, xp, xy_reduced);
  }
  if (!xp.allFinite() || !xy_reduced.allFinite()) return fail(kSelfCalDegenerate);
  Eigen::VectorXd y = Eigen::VectorXd::Zero(y_count);
  for (Eigen::Index i = 0; i < y_count; ++i)
    if (red(i) >= 0) y(i) = xy_reduced(red(i));

  // The gauge: seven constraint rows C (P's mean, rotation and isotropic
  // scale; E's mean and no rotation of its x axis over the design's nodes),
  // applied as x -= H (C H)^-1 C x with H the null directions.
  const auto constraint_p = [&](int row, std::size_t k, bool is_x) -> double {
    const double u = (design[k].x - c.x) / scale, w = (design[k].y - c.y) / scale;
    switch (row) {
      case 0:
        return is_x ? 1.0 : 0.0;
      case 1:
        return is_x ? 0.0 : 1.0;
      case 2:
        return is_x ? -w : u;
      case 3:
        return is_x ? u : w;
      default:
        return 0.0;
    }
  };
  std::vector<double> constraint_e_rot(static_cast<std::size_t>(s_count), 0.0);
  for (std::size_t k = 0; k < n; ++k)
    if (placed_node[k] >= 0)
      constraint_e_rot[static_cast<std::size_t>(placed_node[k])] = (design[k].x - c.x) / scale;
  const auto constraint_y = [&](int row, Eigen::Index i) -> double {
    if (i >= t0) return 0.0;
    const bool is_x = i % 2 == 0;
    switch (row) {
      case 4:
        return is_x ? 1.0 : 0.0;
      case 5:
        return is_x ? 0.0 : 1.0;
      case 6:
        return is_x ? 0.0 : constraint_e_rot[static_cast<std::size_t>(i / 2)];
      default:
        return 0.0;
    }
  };
  const auto apply_constraints = [&](const Eigen::VectorXd& p, const Eigen::VectorXd& yy) {
    Eigen::VectorXd cx = Eigen::VectorXd::Zero(kGauge);
    for (int row = 0; row < kGauge; ++row) {
      double sum = 0.0;
      if (row < 4)
        for (std::size_t k = 0; k < n; ++k)
          sum += constraint_p(row, k, true) * p(2 * static_cast<Eigen::Index>(k)) +
                 constraint_p(row, k, false) * p(2 * static_cast<Eigen::Index>(k) + 1);
      else
        for (Eigen::Index i = 0; i < t0; ++i) sum += constraint_y(row, i) * yy(i);
      cx(row) = sum;
    }
    return cx;
  };
  Eigen::MatrixXd ch(kGauge, kGauge);
  for (int j = 0; j < kGauge; ++j) {
    Eigen::VectorXd hp(static_cast<Eigen::Index>(2 * n)), hy(y_count);
    for (std::size_t k = 0; k < n; ++k) {
      hp(2 * static_cast<Eigen::Index>(k)) = null_p(k, true, j);
      hp(2 * static_cast<Eigen::Index>(k) + 1) = null_p(k, false, j);
    }
    for (Eigen::Index i = 0; i < y_count; ++i) hy(i) = null_y(i, j);
    ch.col(j) = apply_constraints(hp, hy);
  }
  const Eigen::FullPivLU<Eigen::MatrixXd> ch_lu(ch);
  if (!ch_lu.isInvertible()) return fail(kSelfCalDegenerate);
  {
    const Eigen::VectorXd gamma = ch_lu.solve(-apply_constraints(xp, y));
    for (std::size_t k = 0; k < n; ++k)
      for (int j = 0; j < kGauge; ++j) {
        xp(2 * static_cast<Eigen::Index>(k)) += null_p(k, true, j) * gamma(j);
        xp(2 * static_cast<Eigen::Index>(k) + 1) += null_p(k, false, j) * gamma(j);
      }
    for (Eigen::Index i = 0; i < y_count; ++i)
      for (int j = 0; j < kGauge; ++j) y(i) += null_y(i, j) * gamma(j);
  }

  // Residuals per view and mark, and the noise from their sum of squares.
  for (SSelfCalView& view : result.views) view.residual.assign(n, {kNaN, kNaN});
  std::vector<double> view_sum(inputs.size(), 0.0), view_n(inputs.size(), 0.0);
  double rss = 0.0;
  for (std::size_t k = 0; k < n; ++k)
    for (std::size_t r = reading_begin[k]; r < reading_begin[k + 1]; ++r) {
      const auto [v, s] = readings[r];
      const Local l = local(v, s, k);
      const SPosition2D b = reading_rhs(v, k);
      const SPosition2D p =
          turn(quarters[static_cast<std::size_t>(v)],
               {xp(2 * static_cast<Eigen::Index>(k)), xp(2 * static_cast<Eigen::Index>(k) + 1)});
      SPosition2D e{b.x - p.x, b.y - p.y};
      for (int a = 0; a < 5; ++a) {
        e.x -= l.jx[a] * y(l.index[a]);
        e.y -= l.jy[a] * y(l.index[a]);
      }
      result.views[static_cast<std::size_t>(v)].residual[k] = e;
      const double d2 = e.x * e.x + e.y * e.y;
      rss += d2;
      view_sum[static_cast<std::size_t>(v)] += d2;
      view_n[static_cast<std::size_t>(v)] += 1.0;
    }
  const double dof = 2.0 * static_cast<double>(readings.size()) -
                     (2.0 * static_cast<double>(n) + static_cast<double>(y_count - kGauge));
  if (!(dof > 0.5)) return fail(kSelfCalDegenerate, -1, "the views leave no redundancy");
  result.noiseEstimate = std::sqrt(rss / dof);
  for (int v = 0; v < view_count; ++v) {
    const auto u = static_cast<std::size_t>(v);
    if (view_n[u] > 0.0) result.views[u].residualRms = std::sqrt(view_sum[u] / view_n[u]);
  }

  // The premise: small errors against the pitch, every view in its role.
  if (result.noiseEstimate > kPremiseNoise * pitch)
    return fail(kSelfCalBadPremise, -1,
                "the noise estimate is " + pitches_text(result.noiseEstimate / pitch) +
                    " pitches, more than " + pitches_text(kPremiseNoise) +
                    ": the readings are not of this plate in these views");
  for (int v = 0; v < view_count; ++v) {
    const double misturn = std::abs(y(q0 + v)) * std::sqrt(2.0);  // at the corner, in lengths
    if (misturn > kPremiseError * pitch)
      return fail(kSelfCalBadPremise, v,
                  "its misturn moves the plate's corners by " + pitches_text(misturn / pitch) +
                      " pitches, more than " + pitches_text(kPremiseError));
  }
  {
    double e_max = 0.0, p_max = 0.0;
    for (Eigen::Index s = 0; s < s_count; ++s)
      e_max = std::max(e_max, std::hypot(y(e0 + 2 * s), y(e0 + 2 * s + 1)));
    for (std::size_t k = 0; k < n; ++k)
      p_max = std::max(p_max, std::hypot(xp(2 * static_cast<Eigen::Index>(k)),
                                         xp(2 * static_cast<Eigen::Index>(k) + 1)));
    if (!(e_max <= kPremiseError * pitch))
      return fail(kSelfCalBadPremise, -1,
                  "the stage's errors reach " + pitches_text(e_max / pitch) +
                      " pitches, more than " + pitches_text(kPremiseError));
    if (!(p_max <= kPremiseError * pitch))
      return fail(kSelfCalBadPremise, -1,
                  "the plate's errors reach " + pitches_text(p_max / pitch) +
                      " pitches, more than " + pitches_text(kPremiseError));
  }
  {
    std::vector<double> rms;
    for (const SSelfCalView& view : result.views)
      if (!std::isnan(view.residualRms)) rms.push_back(view.residualRms);
    std::vector<double> sorted = rms;
    std::sort(sorted.begin(), sorted.end());
    const double mid = sorted.size() % 2 == 1
                           ? sorted[sorted.size() / 2]
                           : 0.5 * (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]);
    for (int v = 0; v < view_count; ++v) {
      const double r = result.views[static_cast<std::size_t>(v)].residualRms;
      if (r > kResidualRatio * mid && r > kResidualFloor * pitch)
        return fail(kSelfCalViewMismatch, v,
                    "its residual RMS " + pitches_text(r / mid) +
                        " times the views' median: it does not fit its turn and move");
    }
  }

  // The plate's uncertainty: the covariance of P in the gauge, sigma^2 times
  //   M+_ii - 2 h_i^T Q^-1 (C M+)_i + h_i^T Q^-1 (C M+ C^T) Q^-T h_i
  // (M+ the pinned system's inverse, h_i the null directions at P_i, C the
  // constraint rows, Q = C H), with M+_ii = 1/c + f_i^T S^-1 f_i / c^2 from
  // the selected inverse of the Schur complement S at its factor's pattern.
  {
    // W = M+ C^T, kept at P; C M+ C^T.
    Eigen::MatrixXd wp(static_cast<Eigen::Index>(2 * n), kGauge), cmc(kGauge, kGauge);
    for (int j = 0; j < kGauge; ++j) {
      Eigen::VectorXd qp(static_cast<Eigen::Index>(2 * n)), qy = Eigen::VectorXd::Zero(r_count);
      for (std::size_t k = 0; k < n; ++k) {
        qp(2 * static_cast<Eigen::Index>(k)) = constraint_p(j, k, true);
        qp(2 * static_cast<Eigen::Index>(k) + 1) = constraint_p(j, k, false);
      }
      for (Eigen::Index i = 0; i < t0; ++i)
        if (red(i) >= 0) qy(red(i)) = constraint_y(j, i);
      Eigen::VectorXd zp, zy;
      solve_full(qp, qy, zp, zy);
      Eigen::VectorXd full_y = Eigen::VectorXd::Zero(y_count);
      for (Eigen::Index i = 0; i < y_count; ++i)
        if (red(i) >= 0) full_y(i) = zy(red(i));
      cmc.col(j) = apply_constraints(zp, full_y);
      wp.col(j) = zp;
    }
    // The factor is not needed for solves past here: its values become the
    // selected inverse's.
    std::vector<double> zd;
    const ComplexMatrix& l = ldlt.matrixL().nestedExpression();
    selected_inverse_in_place(static_cast<int>(l.cols()), l.outerIndexPtr(), l.innerIndexPtr(),
                              const_cast<Complex*>(l.valuePtr()), ldlt.vectorD(), zd);
    const Complex* z = l.valuePtr();
    const auto& perm = ldlt.permutationP().indices();
    // A^-1 at nodes a, b, from Z = (P A P^T)^-1 kept at L's pattern.
    const auto a_inverse = [&](Eigen::Index a, Eigen::Index b) -> Complex {
      const int pa = perm.size() > 0 ? perm(a) : static_cast<int>(a);
      const int pb = perm.size() > 0 ? perm(b) : static_cast<int>(b);
      if (pa == pb) return {zd[static_cast<std::size_t>(pa)], 0.0};
      const int col = std::min(pa, pb), row = std::max(pa, pb);
      const int* begin = l.innerIndexPtr() + l.outerIndexPtr()[col];
      const int* end = l.innerIndexPtr() + l.outerIndexPtr()[col + 1];
      const int* at = std::lower_bound(begin, end, row);
      if (at == end || *at != row) return {kNaN, kNaN};
      const Complex value = z[at - l.innerIndexPtr()];
      return pa > pb ? value : std::conj(value);
    };
    // S^-1's quadratic form f^T S^-1 f = f_E^T A^-1 f_E + w^T G^-1 w with
    // w = X^T f_E - f_g (f_E at the stage nodes, f_g at the globals).
    const Eigen::MatrixXd g_inverse = g_ldlt.solve(Eigen::MatrixXd::Identity(m_count, m_count));
    std::vector<std::pair<Eigen::Index, Complex>> phi;
    Eigen::VectorXd w(m_count);
    const auto quadratic = [&](const std::vector<double>& f) {
      phi.clear();
      w.setZero();
      for (std::size_t i = 0; i < rows_k.index.size(); ++i) {
        const Eigen::Index ri = red(rows_k.index[i]);
        if (ri < 0 || f[i] == 0.0) continue;
        if (ri >= e_count) {
          w(ri - e_count) -= f[i];
          continue;
        }
        w += f[i] * x_border.row(ri).transpose();
        const Complex part = ri % 2 == 0 ? Complex(f[i], 0.0) : Complex(0.0, f[i]);
        const auto at =
            std::find_if(phi.begin(), phi.end(), [&](const auto& p) { return p.first == ri / 2; });
        if (at == phi.end())
          phi.emplace_back(ri / 2, part);
        else
          at->second += part;
      }
      double quad = w.dot(g_inverse * w);
      for (const auto& [r, phi_r] : phi)
        for (const auto& [c, phi_c] : phi)
          quad += (std::conj(phi_r) * a_inverse(r, c) * phi_c).real();
      return quad;
    };
    const Eigen::MatrixXd q_inverse = ch_lu.inverse();
    const Eigen::MatrixXd middle = q_inverse * cmc * q_inverse.transpose();
    const double variance = result.noiseEstimate * result.noiseEstimate;
    result.plateUncertainty.resize(n);
    double sum = 0.0, largest = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      mark_rows(k, rows_k);
      const double inv = 1.0 / static_cast<double>(reading_begin[k + 1] - reading_begin[k]);
      double u2[2];
      for (int a = 0; a < 2; ++a) {
        const double quad = quadratic(a == 0 ? rows_k.fx : rows_k.fy);
        const auto row = static_cast<Eigen::Index>(2 * k) + a;
        Eigen::VectorXd h(kGauge);
        for (int j = 0; j < kGauge; ++j) h(j) = null_p(k, a == 0, j);
        const Eigen::VectorXd qh = q_inverse.transpose() * h;
        const double m_ii = inv + inv * inv * quad;
        u2[a] = variance * (m_ii - 2.0 * qh.dot(wp.row(row).transpose()) + h.dot(middle * h));
      }
      result.plateUncertainty[k] = {std::sqrt(std::max(u2[0], 0.0)),
                                    std::sqrt(std::max(u2[1], 0.0))};
      const double len2 = std::max(u2[0], 0.0) + std::max(u2[1], 0.0);
      sum += len2;
      largest = std::max(largest, std::sqrt(len2));
    }
    result.plateUncertaintyRms = std::sqrt(sum / static_cast<double>(n));
    result.plateUncertaintyMax = largest;
    if (result.noiseEstimate > 0.0)
      result.noisePropagationRatio =
          result.plateUncertaintyRms / (std::sqrt(2.0) * result.noiseEstimate);
  }

  std::vector<SPosition2D> plate_error(n), stage_error(stage_nodes.size());
  for (std::size_t k = 0; k < n; ++k)
    plate_error[k] = {xp(2 * static_cast<Eigen::Index>(k)),
                      xp(2 * static_cast<Eigen::Index>(k) + 1)};
  for (Eigen::Index s = 0; s < s_count; ++s)
    stage_error[static_cast<std::size_t>(s)] = {y(e0 + 2 * s), y(e0 + 2 * s + 1)};
  std::vector<SPosition2D> offsets(inputs.size());
  std::vector<double> turns(inputs.size());
  for (int v = 0; v < view_count; ++v) {
    offsets[static_cast<std::size_t>(v)] = {y(t0 + 2 * v), y(t0 + 2 * v + 1)};
    turns[static_cast<std::size_t>(v)] = y(q0 + v) / scale;
  }

  // The stage's isotropic scale from outside: moved between plate and stage
  // along the shared null direction (P += a (d - c), E -= a (x - c); each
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
    for (int v = 0; v < view_count; ++v) {
      offsets[static_cast<std::size_t>(v)].x += alpha * move_c[static_cast<std::size_t>(v)] * pitch;
      offsets[static_cast<std::size_t>(v)].y += alpha * move_r[static_cast<std::size_t>(v)] * pitch;
    }
    stage_terms(stage_linear);
    result.scaleFromPlate = false;
  }
  result.stageLinear = stage_linear;
  for (int v = 0; v < view_count; ++v) {
    result.views[static_cast<std::size_t>(v)].offset = offsets[static_cast<std::size_t>(v)];
    result.views[static_cast<std::size_t>(v)].rotationUrad =
        turns[static_cast<std::size_t>(v)] * 1e6;
  }

  // The plate as it is, in the frame of the first view as placed (turn 0,
  // no move), if there is one.
  int frame = -1;
  for (int v = view_count - 1; v >= 0; --v)
    if (quarters[static_cast<std::size_t>(v)] == 0 && move_c[static_cast<std::size_t>(v)] == 0 &&
        move_r[static_cast<std::size_t>(v)] == 0)
      frame = v;
  const SPosition2D frame_offset =
      frame >= 0 ? offsets[static_cast<std::size_t>(frame)] : SPosition2D{0.0, 0.0};
  const double frame_turn = frame >= 0 ? turns[static_cast<std::size_t>(frame)] : 0.0;
  result.plateError = plate_error;
  result.plate.resize(n);
  result.stageError.assign(n, {kNaN, kNaN});
  std::vector<SPosition2D> true_marks(n);
  double err_sum = 0.0, err_max = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const SPosition2D& d = design[k];
    const SPosition2D& p = plate_error[k];
    true_marks[k] = {d.x + p.x, d.y + p.y};
    result.plate[k] = {true_marks[k].x + frame_offset.x - frame_turn * (d.y - c.y),
                       true_marks[k].y + frame_offset.y + frame_turn * (d.x - c.x)};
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
