// Equidistant compensation tables: the correction sampled at the nodes of a
// regular grid of positions, as offsets a motion controller interpolates
// bilinearly between nodes.
//
// Built on the library's public interface only, and compiled with
// -ffp-contract=off, so that every host linking this unit (the motorcal
// tool, the Python module) produces the same table bit for bit.
//
// Use: plan_table() resolves the defaults and checks the request against the
// records; compute_table() then streams the nodes through the library's
// batch correction in blocks and hands each block to a consumer;
// TableVerifier, fed the same blocks, measures how far bilinear
// interpolation of the table strays from the library's own correction.
//
//   motorcal::table::TableLayout layout;
//   motorcal::table::TableError error;
//   if (!plan_table(*calibrator.GetBackwardResult(), request, layout, error) ||
//       !compute_table(calibrator, layout, [&](const TableBlock& block) {
//         copy block.nodes and block.offsets to position block.first on;
//         return true;
//       }, error))
//     report error.message (error.status says which kind of failure);
#pragma once

#include <motorcal/motorcal.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace motorcal::table {

/// backward: design to motor coordinates, the offset a controller adds to a
/// commanded position. forward: motor to design coordinates.
enum class Direction { forward, backward };

enum class TableStatus {
  ok,
  no_cells,        // the records hold no calibrated cell
  no_pitch,        // no step given, and the records hold no complete cell to take it from
  bad_step,        // a step that is not a positive finite number
  bad_origin,      // a non-finite origin
  bad_count,       // a count below 1
  bad_scale,       // a scale of 0 or not finite
  too_many_nodes,  // more than kMaxCount nodes along an axis or kMaxNodes in all
  origin_outside,  // the origin lies outside the calibrated area
  past_area,       // the counts carry the table past the calibrated area
  node_outside,    // a node that no cell holds
  not_finite,      // the correction at a node is not finite (a record with w = 0 there)
  stopped,         // the block consumer returned false
};

/// status ok and an empty message, or the reason and one line of text
/// naming what failed (an option, a node), without a trailing line end.
struct TableError {
  TableStatus status = TableStatus::ok;
  std::string message;
};

/// What the user asks for; every optional left empty takes its default.
struct TableRequest {
  Direction direction = Direction::backward;
  /// Node spacing (SX, SY), grid units. Default: the smallest pitch of the
  /// records' grid along each axis.
  std::optional<SPosition2D> step;
  /// Node (0, 0), grid units. Default: the low corner of the calibrated area.
  std::optional<SPosition2D> origin;
  /// Nodes along x and along y. Default: as many as fit in the calibrated
  /// area from the origin on, the last within rounding of the area's edge.
  std::optional<long long> count_x;
  std::optional<long long> count_y;
  /// The offsets are (corrected - node) * scale: 10 gives tenths of the
  /// grid's unit.
  double scale = 1.0;
};

inline constexpr long long kMaxCount = 1LL << 31;  // nodes along one axis
inline constexpr long long kMaxNodes = 1LL << 40;  // nodes in all

/// A table ready to compute: every value known and checked.
struct TableLayout {
  Direction direction = Direction::backward;
  SPosition2D origin;  // grid units
  SPosition2D step;    // grid units, both > 0
  long long count_x = 0;
  long long count_y = 0;
  double scale = 1.0;
  /// The calibrated area: the smallest box holding the boxes of all
  /// records that did not fail (records with an empty region are failed).
  SPosition2D area_low;
  SPosition2D area_high;
  /// How close to an edge of the area a node counts as on it, per axis:
  /// about 1e-9 of the area's extent plus a few units in the last place,
  /// at most a quarter step.
  SPosition2D edge_tolerance;

  long long nodes() const { return count_x * count_y; }
  /// Node (i, j), number j * count_x + i: origin + (i * SX, j * SY), except
  /// that a coordinate within edge_tolerance of an edge of the area is that
  /// edge, so that rounding of the step neither loses the last node of a
  /// table covering the area nor carries it out of the cells.
  SPosition2D node(long long i, long long j) const;
};

/// Resolves the request's defaults against records (the vector of the
/// request's direction: GetForwardResult() or GetBackwardResult()) and
/// checks it: every node must lie in the calibrated area, within
/// edge_tolerance. Reads nothing but the records'
/// regions and boxes and corrects nothing, so that a refused request is
/// refused before any output. Returns false with error set otherwise.
///
/// The default step along x is the smallest positive distance along x
/// between neighbouring corners of a row of any complete record (corners
/// (i, j) and (i, j+1)); along y, between corners (i, j) and (i+1, j).
bool plan_table(const std::vector<SCalibrateResult>& records, const TableRequest& request,
                TableLayout& layout, TableError& error);

/// Nodes handed out at most per block.
inline constexpr std::size_t kBlockNodes = 4096;

/// A run of consecutive nodes, all in one row of the table.
struct TableBlock {
  long long first = 0;                   // number of nodes[0]: j * count_x + i
  long long row = 0;                     // j
  long long column = 0;                  // i of nodes[0]
  std::span<const SPosition2D> nodes;    // grid units
  std::span<const SPosition2D> offsets;  // (corrected - node) * scale
};

/// Returns false to stop the computation (compute_table then fails with
/// status stopped and the message left empty for the caller to fill).
using BlockConsumer = std::function<bool(const TableBlock&)>;

/// Corrects the layout's nodes in order (x fastest, rows in increasing y),
/// kBlockNodes at most per call of the library's batch correction of the
/// layout's direction, and hands each block to consume. Memory stays at one
/// block whatever the table's size. Fails, with the node named, at the
/// first node that no cell holds or whose correction is not finite; the
/// block holding it is not handed out, earlier ones have been.
bool compute_table(CMotorCalibrator& calibrator, const TableLayout& layout,
                   const BlockConsumer& consume, TableError& error);

/// The offset as a reader of the table sees it: value itself when decimals
/// is negative (shortest round-trip digits), otherwise value rounded to
/// that many decimals in fixed notation, as written and read back.
double written_offset(double value, int decimals);

/// The largest difference found by TableVerifier.
struct VerifyResult {
  /// Largest distance, grid units, between the correction interpolated
  /// bilinearly from the table and the library's correction. 0 when no
  /// point was compared.
  double largest = 0.0;
  SPosition2D where;      // the check point where it occurs
  long long points = 0;   // check points compared
  long long outside = 0;  // check points in no cell, or not finite, left out
};

/// Compares the table, as written, with the library's correction at the
/// centre of every table cell and the middle of every table edge (between
/// neighbouring nodes along x and along y). Fed the blocks of one
/// compute_table run in order; keeps two rows of offsets meanwhile.
/// Interpolated correction at point p: p + (bilinear interpolation of the
/// written offsets) / scale; distance: the Euclidean norm of its difference
/// from the library's corrected p.
class TableVerifier {
 public:
  /// decimals: as for written_offset, the digits the table is written with.
  TableVerifier(CMotorCalibrator& calibrator, const TableLayout& layout, int decimals = -1);

  void add(const TableBlock& block);
  const VerifyResult& result() const { return result_; }

 private:
  void check_row(long long row);
  void check_points();

  CMotorCalibrator& calibrator_;
  TableLayout layout_;
  int decimals_;
  std::vector<SPosition2D> previous_;  // written offsets / scale of the row below, grid units
  std::vector<SPosition2D> current_;   // the same for the row being filled
  std::vector<SPosition2D> previous_nodes_;
  std::vector<SPosition2D> current_nodes_;
  // Check points waiting for one batch call (at most kBlockNodes), the
  // interpolated offsets there (grid units), and the call's results.
  std::vector<SPosition2D> points_;
  std::vector<SPosition2D> interpolated_;
  std::vector<SPosition2D> corrected_;
  std::unique_ptr<bool[]> found_;
  VerifyResult result_;
};

}  // namespace motorcal::table
