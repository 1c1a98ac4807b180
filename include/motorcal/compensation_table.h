// Equidistant compensation tables: the correction sampled at the nodes of a
// regular grid of positions, as offsets a motion controller interpolates
// bilinearly between nodes.
//
// PlanCompTable() resolves the defaults and checks the request against the
// calibrator's records; ComputeCompTable() then streams the nodes through
// the batch correction in blocks and hands each block to a consumer;
// CCompTableVerifier, fed the same blocks, measures how far bilinear
// interpolation of the table strays from the correction.
//
//   SCompTableLayout layout;
//   SCompTableError error;
//   if (!PlanCompTable(calibrator, request, layout, error) ||
//       !ComputeCompTable(calibrator, layout, [&](const SCompTableBlock& block) {
//         copy block.nodes and block.offsets to position block.first on;
//         return true;
//       }, error))
//     report error.message (error.status says which kind of failure);
//
// The calibrated region is the union of the regions of the records that
// did not fail. Every function reports through its int result (1 success,
// 0 failure) and throws nothing of its own; running out of memory reaches
// the host as std::bad_alloc, and an exception thrown by a consumer passes
// through unchanged.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "motorcal/export.h"
#include "motorcal/motor_calibrator.h"
#include "motorcal/records.h"

/// Directions: backward maps design to motor coordinates (the offset a
/// controller adds to a commanded position), forward motor to design.
enum : int { kCompTableBackward = 0, kCompTableForward = 1 };

/// What a node outside the calibrated region gets.
enum : int {
  kCompTableOutsideError = 0,        ///< the table is refused, naming the node
  kCompTableOutsideClamp = 1,        ///< the offset at the region's nearest point
  kCompTableOutsideExtrapolate = 2,  ///< the transform of the nearest cell, at the node
  kCompTableOutsideZero = 3,         ///< an offset of 0
};

/// How the table's nodes were chosen (SCompTableLayout::areaChoice).
enum : int {
  kCompTableAreaGiven = 0,       ///< origin and both counts as requested
  kCompTableAreaLargest = 1,     ///< the largest rectangle of nodes inside the region
  kCompTableAreaFromOrigin = 2,  ///< the largest rectangle from the requested origin
  kCompTableAreaToEdge = 3,      ///< from the origin to the calibrated box's far edges
  kCompTableAreaCovering = 4,    ///< the round nodes covering the calibrated box
};

/// Status codes of SCompTableError.
enum : int {
  kCompTableOk = 0,
  kCompTableNoCells = 1,          ///< the records hold no calibrated cell
  kCompTableNoPitch = 2,          ///< no step given, and no complete cell to take it from
  kCompTableBadStep = 3,          ///< a step that is not a positive finite number
  kCompTableBadOrigin = 4,        ///< a non-finite origin
  kCompTableBadCount = 5,         ///< a count below 1
  kCompTableBadScale = 6,         ///< a scale or node scale of 0 or not finite
  kCompTableTooManyNodes = 7,     ///< more than kCompTableMaxCount along an axis or MaxNodes in all
  kCompTableOriginOutside = 8,    ///< the origin lies outside the calibrated area
  kCompTablePastArea = 9,         ///< the counts carry the table past the calibrated area
  kCompTableNodeOutside = 10,     ///< a node outside the calibrated region (outside mode error)
  kCompTableNotFinite = 11,       ///< the correction at a node is not finite
  kCompTableStopped = 12,         ///< the block consumer returned false
  kCompTableBadZeroAt = 13,       ///< the zero point is not finite or outside the table's area
  kCompTableNoArea = 14,          ///< no node of the step lattice lies in the region
  kCompTableBadOutside = 15,      ///< an outside mode that is none of the above
  kCompTableNodesNotFinite = 16,  ///< the last node is not finite (origin, step, counts)
  kCompTableScaleOverflow = 17,   ///< an offset times the scale is not finite
  kCompTableNodeScaleOverflow = 18,  ///< a node or the step times the node scale is not finite
};

/// status kCompTableOk and an empty message, or the reason and one line of
/// text naming what failed (an option, a node), without a trailing line end.
struct MOTORCAL_EXPORT SCompTableError {
  int status = kCompTableOk;
  std::string message;
};

/// What the user asks for; every optional left empty takes its default.
struct MOTORCAL_EXPORT SCompTableRequest {
  int direction = kCompTableBackward;
  /// Node spacing (SX, SY), grid units. Default, per axis: the largest
  /// number of the series {1, 2, 2.5, 5} x 10^k not above 1.001 times the
  /// smallest pitch of the records' grid along that axis.
  std::optional<SPosition2D> step;
  /// Node (0, 0), grid units. Default: a multiple of the step along each
  /// axis; with outside mode error, the low corner of the largest rectangle
  /// of such nodes that lies wholly inside the calibrated region; otherwise
  /// the last such node at or below the calibrated box's low edge.
  std::optional<SPosition2D> origin;
  /// Nodes along x and along y. Default: with outside mode error, the
  /// largest rectangle inside the region (from the origin, when one is
  /// given); otherwise, without an origin, up to the first multiple of the
  /// step at or above the box's high edge, and with one, as many as fit up
  /// to the box's far edge.
  std::optional<long long> countX;
  std::optional<long long> countY;
  /// The offsets are (corrected - node - zero) * scale: 10 gives tenths of
  /// the grid's unit.
  double scale = 1.0;
  /// The node coordinates handed out are the nodes times this (encoder
  /// counts per grid unit); the offsets keep scale.
  double nodeScale = 1.0;
  int outside = kCompTableOutsideError;
  /// Subtract the offset at this point (grid units, inside the table's
  /// area) from every offset, so that the table is zero there.
  std::optional<SPosition2D> zeroAt;
};

inline constexpr long long kCompTableMaxCount = 1LL << 31;  // nodes along one axis
inline constexpr long long kCompTableMaxNodes = 1LL << 40;  // nodes in all

/// A table ready to compute: every value known and checked.
struct MOTORCAL_EXPORT SCompTableLayout {
  int direction = kCompTableBackward;
  SPosition2D origin;  // grid units
  SPosition2D step;    // grid units, both > 0
  long long countX = 0;
  long long countY = 0;
  double scale = 1.0;
  double nodeScale = 1.0;
  int outside = kCompTableOutsideError;
  bool hasZeroAt = false;
  SPosition2D zeroAt;  // grid units
  int areaChoice = kCompTableAreaGiven;
  /// Node (i, j) is lattice node (firstColumn + i, firstRow + j) of the step
  /// lattice: the nodes are the very points the default area was chosen
  /// with. Along an axis whose stepDivisor is above 0 (the default origin),
  /// lattice node n lies at (n * stepDigits) / stepDivisor, a multiple of
  /// the step (correctly rounded when the step is a decimal of up to 22
  /// places: stepDivisor a power of ten, stepDigits a whole number);
  /// otherwise at latticeOrigin + n * step.
  SPosition2D latticeOrigin;
  long long firstColumn = 0;
  long long firstRow = 0;
  SPosition2D stepDigits;
  SPosition2D stepDivisor;
  /// The calibrated box: the smallest box holding the boxes of all records
  /// that did not fail (records with an empty region are failed).
  SPosition2D areaLow;
  SPosition2D areaHigh;
  /// How close to an edge of the box a node counts as on it, per axis:
  /// about 1e-9 of the box's extent plus a few units in the last place, at
  /// most a quarter step.
  SPosition2D edgeTolerance;

  long long Nodes() const { return countX * countY; }
  /// Node (i, j), number j * countX + i: lattice node (firstColumn + i,
  /// firstRow + j), origin + (i * SX, j * SY) but for rounding, except
  /// that a coordinate within edgeTolerance of an edge of the box is that
  /// edge, so that rounding of the step neither loses the last node of a
  /// table covering the box nor carries it out of the cells.
  SPosition2D Node(long long i, long long j) const;
  /// The last node, Node(countX - 1, countY - 1).
  SPosition2D Last() const { return Node(countX - 1, countY - 1); }
};

/// Resolves the request's defaults against the calibrator's records of the
/// request's direction and checks it. With outside mode error, the origin
/// and the counts must lie in the calibrated box, within edgeTolerance.
/// Corrects nothing, so that a refused request is refused before any
/// output. Returns 0 with error set otherwise.
///
/// The pitch along x is the smallest positive distance along x between
/// neighbouring corners of a row of any complete record (corners (i, j) and
/// (i, j+1)); along y, between corners (i, j) and (i+1, j); the default
/// step is rounded down from it into the series above.
/// A lattice cell counts as inside the region when its corners, the middles
/// of its edges and its centre do. Nodes, their coordinates times the node
/// scale and the step times the node scale must be finite (status
/// nodesNotFinite otherwise).
MOTORCAL_EXPORT int PlanCompTable(CMotorCalibrator& calibrator, const SCompTableRequest& request,
                                  SCompTableLayout& layout, SCompTableError& error);

/// Nodes handed out at most per block.
inline constexpr std::size_t kCompTableBlockNodes = 4096;

/// A run of consecutive nodes, all in one row of the table.
struct MOTORCAL_EXPORT SCompTableBlock {
  long long first = 0;                     // number of nodes[0]: j * countX + i
  long long row = 0;                       // j
  long long column = 0;                    // i of nodes[0]
  std::span<const SPosition2D> gridNodes;  // grid units
  std::span<const SPosition2D> nodes;      // gridNodes * nodeScale, never -0
  std::span<const SPosition2D> offsets;    // (corrected - node - zero) * scale, never -0
  long long outside = 0;                   // nodes outside the region, in this block
};

/// Returns false to stop the computation (ComputeCompTable then fails with
/// status stopped and the message left empty for the caller to fill).
using CompTableConsumer = std::function<bool(const SCompTableBlock&)>;

/// Whether every offset of the table stays finite once scaled, decided
/// before anything is written: at once when a bound on the records'
/// corrections over the table's area says so, otherwise by computing every
/// offset without handing one out. Returns 0 with status scaleOverflow (the
/// node named) when one is not finite only through the scale, or with the
/// status ComputeCompTable would give (a node outside under outside mode
/// error, a correction that is not finite) when the full pass met it first.
MOTORCAL_EXPORT int CheckCompTableOffsets(CMotorCalibrator& calibrator,
                                          const SCompTableLayout& layout, SCompTableError& error);

/// Corrects the layout's nodes in order (x fastest, rows in increasing y),
/// kCompTableBlockNodes at most per call of the batch correction of the
/// layout's direction, and hands each block to consume. Memory stays at one
/// block (and the region's boundary, for clamp and extrapolate) whatever
/// the table's size. With outside mode error, fails, with the node named,
/// at the first node outside the calibrated region; the block holding it is
/// not handed out, earlier ones have been. Fails likewise at a correction
/// that is not finite.
MOTORCAL_EXPORT int ComputeCompTable(CMotorCalibrator& calibrator, const SCompTableLayout& layout,
                                     const CompTableConsumer& consume, SCompTableError& error);

/// The offset as a reader of the table sees it: value itself when decimals
/// is negative (shortest round-trip digits), otherwise value rounded to
/// that many decimals in fixed notation, as written and read back.
MOTORCAL_EXPORT double CompTableWrittenOffset(double value, int decimals);

/// The offsets a table holds (CCompTableVerifier): dx, dy, or both.
enum : int { kCompTableAxisX = 1, kCompTableAxisY = 2 };

/// What CCompTableVerifier found. Distances in grid units.
struct MOTORCAL_EXPORT SCompTableVerifyResult {
  /// Largest distance between bilinear interpolation of the table as
  /// written (and read back) and the correction, nothing taken out: over
  /// the 9 x 9 points of each table cell's own lattice (edges shared with
  /// its neighbours) and the points where the calibration's cell edges
  /// cross that lattice's lines or end, compared there with the transform
  /// of the cell on each side, as the correction approaches the edge from
  /// either side. Outside the calibrated region the correction is the one
  /// the table's nodes get there (the outside mode). 0 when no point was
  /// compared.
  double interpolation = 0.0;
  SPosition2D interpolationAt;  // the sample point where it occurs
  long long points = 0;         // comparisons made
  long long outside = 0;        // sample points outside the region, left out
  /// Largest distance between the transforms of two cells on either side of
  /// a shared edge, over points along the edges inside the table's area: a
  /// table cannot follow the correction closer than half of it there. 0 at
  /// the table's origin when no shared edge crosses the area.
  double edgeStep = 0.0;
  SPosition2D edgeStepAt;
};

/// Compares the table, as written, with the correction over every table
/// cell (see SCompTableVerifyResult). Fed the blocks of one ComputeCompTable
/// run in order; keeps two rows of nodes and the calibration's cell edges
/// meanwhile, and corrects about 64 points per node.
class MOTORCAL_EXPORT CCompTableVerifier {
 public:
  /// decimals: as for CompTableWrittenOffset, the digits the table is
  /// written with.
  /// axes: the offsets the table holds, kCompTableAxisX, kCompTableAxisY
  /// or both (distances then count only those components).
  CCompTableVerifier(CMotorCalibrator& calibrator, const SCompTableLayout& layout,
                     int decimals = -1, int axes = kCompTableAxisX | kCompTableAxisY);
  ~CCompTableVerifier();
  CCompTableVerifier(const CCompTableVerifier&) = delete;
  CCompTableVerifier& operator=(const CCompTableVerifier&) = delete;

  void Add(const SCompTableBlock& block);
  /// The figures so far; the edge step is computed on the first call.
  const SCompTableVerifyResult& Result();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
