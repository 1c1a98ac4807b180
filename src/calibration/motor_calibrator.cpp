#include "motorcal/motor_calibrator.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <utility>

#include "calibration/box_index.h"
#include "calibration/cell_geometry.h"
#include "calibration/large_vector.h"
#include "calibration/perspective_solver.h"

using motorcal::detail::BoxIndex;
using motorcal::detail::LazyIndex;

namespace {

// A copy's index is built anew when the copy first corrects a point.
std::unique_ptr<LazyIndex> clone(const std::unique_ptr<LazyIndex>& index) {
  return index ? std::make_unique<LazyIndex>() : nullptr;
}

const BoxIndex* built(const std::unique_ptr<LazyIndex>& index,
                      const std::vector<SCalibrateResult>& records) {
  return index ? index->get(records) : nullptr;
}

// The same four corners, to the bit (the sign of a zero included).
bool same_corners(const std::vector<SPosition2D>& region, const SPosition2D corners[4]) {
  if (region.size() != 4) return false;
  std::uint64_t differ = 0;
  for (std::size_t k = 0; k < 4; ++k)
    differ |=
        (std::bit_cast<std::uint64_t>(region[k].x) ^ std::bit_cast<std::uint64_t>(corners[k].x)) |
        (std::bit_cast<std::uint64_t>(region[k].y) ^ std::bit_cast<std::uint64_t>(corners[k].y));
  return differ == 0;
}

void set_box(SCalibrateResult& record, const SPosition2D corners[4]) {
  // A recomputation mostly finds the same four corners there already:
  // those bytes are left as they are, so that their cache lines need not be
  // written back.
  if (!same_corners(record.region, corners)) record.region.assign(corners, corners + 4);
  SPosition2D lo = corners[0], hi = corners[0];
  for (int k = 1; k < 4; ++k) {
    lo.x = std::min(lo.x, corners[k].x);
    lo.y = std::min(lo.y, corners[k].y);
    hi.x = std::max(hi.x, corners[k].x);
    hi.y = std::max(hi.y, corners[k].y);
  }
  record.startPos = lo;
  record.endPos = hi;
}

// No region and an empty box: a failed cell's record.
void clear_box(SCalibrateResult& record) {
  record.region.clear();
  record.startPos = record.endPos = SPosition2D{};
}

// A record in the default state: identity matrix, no region, empty box.
void blank(SCalibrateResult& record) {
  static constexpr double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::copy(std::begin(kIdentity), std::end(kIdentity), record.coefficient);
  clear_box(record);
}

// Records for the solve loop, which writes every record in full. A
// recomputation of the same grid keeps the n old ones, so that each record
// is walked once and its region keeps its storage instead of two regions per
// cell being freed and allocated again. Any other size empties the vector
// and makes room for n: true, the loop then appends each record as it
// reaches it, while its cache lines are being written anyway.
bool reset_records(std::vector<SCalibrateResult>& records, std::size_t n) {
  if (records.size() == n) return false;
  records.clear();
  motorcal::detail::reserve_large(records, n);
  return true;
}

int correct_one(const BoxIndex* index, const std::vector<SCalibrateResult>& records, double& x,
                double& y) {
  bool unit_w = false;
  const std::ptrdiff_t k = index != nullptr ? index->find(records, x, y, unit_w)
                                            : motorcal::detail::scan_record(records, x, y);
  if (k < 0) return 0;
  motorcal::detail::apply_transform(records[static_cast<std::size_t>(k)], x, y, unit_w);
  return 1;
}

// The batch works ahead in steps, so that the cache misses of many points
// overlap: it fetches the bucket of point i + kAhead; reads the bucket of
// point i + kAhead / 2, which for most points names the record, and
// fetches that; searches point i + kAhead / 4 where the bucket did not
// decide, and fetches the record it found; point i then only applies its
// record. Below about 2^13 records, the records and the index (some 300
// bytes a record) fit in the second-level cache and working ahead costs
// more than it saves; above, it pays already while they fit in the last
// level (3x on random points at 300 x 300).
constexpr std::size_t kAhead = 32;
constexpr std::size_t kLargeCalibration = std::size_t{1} << 13;

// The record number as the interface gives it. An index holds at most
// BoxIndex::kMaxRecords records; a plain scan of more than INT_MAX records
// could name one beyond an int, which no calibrator can hold in memory.
int record_number(std::ptrdiff_t k) {
  return k >= 0 && k <= std::numeric_limits<int>::max() ? static_cast<int>(k) : -1;
}

int find_one(const BoxIndex* index, const std::vector<SCalibrateResult>& records, double x,
             double y) {
  return record_number(motorcal::detail::find_record(index, records, x, y));
}

// The batches below find each point's record ahead and hand it to
// finish(i, record, unit_w), which applies it (correction) or stores its
// number (find), and returns whether a record holds the point. A finish
// that applies the record wants it fetched ahead (kApply); finding a
// record reads it only where the search itself does.

// On a lattice's cells each point's record is known at once, so one step
// ahead suffices -- find point i + kAhead's record and fetch it, finish
// point i. Without the steps for buckets and searches the loop costs about
// a quarter less a point, cached or not.
template <bool kApply, typename Finish>
int batch_lattice(const BoxIndex* index, const std::vector<SCalibrateResult>& records,
                  std::span<const SPosition2D> points, Finish&& finish) {
  const std::size_t n = points.size();
  std::ptrdiff_t ring[kAhead];  // point i's record: ring[i % kAhead]
  const bool unit_w = index->lattice_unit_w();
  const auto fetch = [&](std::size_t i) {
    const std::ptrdiff_t k = index->lattice_find(points[i].x, points[i].y);
    ring[i % kAhead] = k;
    if (kApply && k >= 0)
      motorcal::detail::prefetch_record(records[static_cast<std::size_t>(k)], unit_w);
  };
  for (std::size_t i = 0; i < std::min(n, kAhead); ++i) fetch(i);
  int held = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::ptrdiff_t k = ring[i % kAhead];
    if (i + kAhead < n) fetch(i + kAhead);
    held += finish(i, k, unit_w);
  }
  return held;
}

// On a near-lattice's cells, in two steps: the bands of point
// i + kNearAhead are fetched, and at i + kNearAhead / 2 they name the
// record (all but about one point in 1 700), which is fetched; the few
// others are decided there by the turns about their grid point, or the
// full search, whose misses are too rare to work ahead for. The query is
// the loop's own copy, and the steps test the batch's end only in its last
// kNearAhead points. In a scaled frame (kScaled: coordinates so small or so
// large that the index multiplies them by a power of two) the first step
// scales the point; one whose product rounds takes the plain pass on its
// own coordinates, as find() gives it.
template <bool kApply, bool kScaled, typename Finish>
int batch_near(const BoxIndex* index, const std::vector<SCalibrateResult>& records,
               std::span<const SPosition2D> points, Finish&& finish) {
  constexpr std::size_t kNearAhead = 64, kSettle = kNearAhead / 2;
  using Query = BoxIndex::NearQuery;
  // A step no grid point has: the point could not be scaled exactly.
  constexpr std::uint32_t kPlain = Query::kOutside - 1;
  const Query q = index->near_query();
  const std::size_t n = points.size();
  // Point i's place, then its record: steps[i % kNearAhead], ring[...].
  Query::Step steps[kNearAhead];
  std::ptrdiff_t ring[kNearAhead];
  // With every c8 exactly 1, the plain pass's record applies alike with the
  // literal 1.
  const bool unit_w = index->near_unit_w();
  const auto begin = [&](std::size_t i) {
    double x = points[i].x, y = points[i].y;
    if (kScaled && !index->to_scaled(x, y)) {
      steps[i % kNearAhead] = {0, kPlain, 0, 0};
      return;
    }
    steps[i % kNearAhead] = q.begin(x, y);
  };
  const auto settle = [&](std::size_t i) {
    const Query::Step& s = steps[i % kNearAhead];
    double x = points[i].x, y = points[i].y;
    std::ptrdiff_t k;
    if (kScaled && s.cell == kPlain) {
      k = std::isnan(x) || std::isnan(y) ? -1 : motorcal::detail::scan_record(records, x, y);
    } else {
      k = q.guess(s);
      if (k == BoxIndex::Pending::kOpen) {
        if (kScaled) index->to_scaled(x, y);
        k = index->near_open(x, y);
      }
    }
    ring[i % kNearAhead] = k;
    if (kApply && k >= 0)
      motorcal::detail::prefetch_record(records[static_cast<std::size_t>(k)], unit_w);
  };
  for (std::size_t i = 0; i < std::min(n, kNearAhead); ++i) begin(i);
  for (std::size_t i = 0; i < std::min(n, kSettle); ++i) settle(i);
  int held = 0;
  std::size_t i = 0;
  for (; i + kNearAhead < n; ++i) {
    const std::ptrdiff_t k = ring[i % kNearAhead];
    settle(i + kSettle);
    begin(i + kNearAhead);
    held += finish(i, k, unit_w);
  }
  for (; i < n; ++i) {
    const std::ptrdiff_t k = ring[i % kNearAhead];
    if (i + kSettle < n) settle(i + kSettle);
    held += finish(i, k, unit_w);
  }
  return held;
}

// Through the buckets: see kAhead.
template <bool kApply, typename Finish>
int batch_buckets(const BoxIndex* index, const std::vector<SCalibrateResult>& records,
                  std::span<const SPosition2D> points, Finish&& finish) {
  const std::size_t n = points.size();
  using Pending = BoxIndex::Pending;
  Pending ring[kAhead];  // point i's entry: ring[i % kAhead]
  const auto search = [&](std::size_t i) {
    Pending& p = ring[i % kAhead];
    if (p.record != Pending::kOpen) return;
    p.record = index->find(records, points[i].x, points[i].y, p.unit_w);
    if (kApply && p.record >= 0)
      motorcal::detail::prefetch_record(records[static_cast<std::size_t>(p.record)], p.unit_w);
  };
  // Start the pipeline: every step for the first points, as if from i < 0.
  const std::size_t first = std::min(n, kAhead);
  for (std::size_t i = 0; i < first; ++i) index->begin(points[i].x, points[i].y, ring[i]);
  for (std::size_t i = 0; i < std::min(n, kAhead / 2); ++i) index->settle(records, ring[i]);
  for (std::size_t i = 0; i < std::min(n, kAhead / 4); ++i) search(i);
  int held = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Pending p = ring[i % kAhead];
    if (const std::size_t a = i + kAhead; a < n)
      index->begin(points[a].x, points[a].y, ring[a % kAhead]);
    if (const std::size_t s = i + kAhead / 2; s < n) index->settle(records, ring[s % kAhead]);
    if (i + kAhead / 4 < n) search(i + kAhead / 4);
    held += finish(i, p.record, p.unit_w);
  }
  return held;
}

// Below kLargeCalibration records (or without an index) point by point;
// otherwise by the batch for the index's kind.
template <bool kApply, typename One, typename Finish>
int batch(const BoxIndex* index, const std::vector<SCalibrateResult>& records,
          std::span<const SPosition2D> points, One&& one, Finish&& finish) {
  if (index == nullptr || records.size() < kLargeCalibration) {
    int held = 0;
    for (std::size_t i = 0; i < points.size(); ++i) held += one(i);
    return held;
  }
  if (index->lattice()) return batch_lattice<kApply>(index, records, points, finish);
  if (index->near_lattice())
    return index->frame_scale() != 1 ? batch_near<kApply, true>(index, records, points, finish)
                                     : batch_near<kApply, false>(index, records, points, finish);
  return batch_buckets<kApply>(index, records, points, finish);
}

int correct_many(const BoxIndex* index, const std::vector<SCalibrateResult>& records,
                 std::span<SPosition2D> points, std::span<bool> found) {
  if (!found.empty() && found.size() != points.size()) return 0;
  const auto one = [&](std::size_t i) {
    const int ok = correct_one(index, records, points[i].x, points[i].y);
    if (!found.empty()) found[i] = ok != 0;
    return ok;
  };
  const auto finish = [&](std::size_t i, std::ptrdiff_t k, bool unit_w) {
    const int ok = k >= 0 ? 1 : 0;
    if (ok)
      motorcal::detail::apply_transform(records[static_cast<std::size_t>(k)], points[i].x,
                                        points[i].y, unit_w);
    if (!found.empty()) found[i] = ok != 0;
    return ok;
  };
  return batch<true>(index, records, points, one, finish);
}

int find_many(const BoxIndex* index, const std::vector<SCalibrateResult>& records,
              std::span<const SPosition2D> points, std::span<int> found) {
  if (found.size() != points.size()) return 0;
  const auto one = [&](std::size_t i) {
    found[i] = find_one(index, records, points[i].x, points[i].y);
    return found[i] >= 0 ? 1 : 0;
  };
  const auto finish = [&](std::size_t i, std::ptrdiff_t k, bool) {
    found[i] = record_number(k);
    return found[i] >= 0 ? 1 : 0;
  };
  return batch<false>(index, records, points, one, finish);
}

}  // namespace

CMotorCalibrator::CMotorCalibrator(int index) : index(index), rowCount(0), colCount(0) {}

CMotorCalibrator::CMotorCalibrator(const CMotorCalibrator& other)
    : index(other.index),
      rowCount(other.rowCount),
      colCount(other.colCount),
      designPosition(other.designPosition),
      motorPosition(other.motorPosition),
      forwardResult(other.forwardResult),
      backwardResult(other.backwardResult),
      forwardIndex(clone(other.forwardIndex)),
      backwardIndex(clone(other.backwardIndex)) {}

CMotorCalibrator& CMotorCalibrator::operator=(const CMotorCalibrator& other) {
  if (this != &other) {
    CMotorCalibrator copy(other);
    *this = std::move(copy);
  }
  return *this;
}

CMotorCalibrator::CMotorCalibrator(CMotorCalibrator&& other) noexcept
    : index(other.index),
      rowCount(std::exchange(other.rowCount, 0)),
      colCount(std::exchange(other.colCount, 0)),
      designPosition(std::move(other.designPosition)),
      motorPosition(std::move(other.motorPosition)),
      forwardResult(std::move(other.forwardResult)),
      backwardResult(std::move(other.backwardResult)),
      forwardIndex(std::move(other.forwardIndex)),
      backwardIndex(std::move(other.backwardIndex)) {
  other.Reset();
}

CMotorCalibrator& CMotorCalibrator::operator=(CMotorCalibrator&& other) noexcept {
  if (this != &other) {
    index = other.index;
    rowCount = std::exchange(other.rowCount, 0);
    colCount = std::exchange(other.colCount, 0);
    designPosition = std::move(other.designPosition);
    motorPosition = std::move(other.motorPosition);
    forwardResult = std::move(other.forwardResult);
    backwardResult = std::move(other.backwardResult);
    forwardIndex = std::move(other.forwardIndex);
    backwardIndex = std::move(other.backwardIndex);
    other.Reset();
  }
  return *this;
}

CMotorCalibrator::~CMotorCalibrator() = default;

int CMotorCalibrator::GetIndex() { return index; }

void CMotorCalibrator::Reset() {
  rowCount = 0;
  colCount = 0;
  designPosition.clear();
  motorPosition.clear();
  forwardResult.clear();
  backwardResult.clear();
  forwardIndex.reset();
  backwardIndex.reset();
}

void CMotorCalibrator::SetDesignPosition(const std::vector<double>& rows,
                                         const std::vector<double>& columns) {
  Reset();
  if (rows.size() < 2 || columns.size() < 2) return;
  // Counts are ints; a grid that large could not be held anyway.
  if (rows.size() > INT32_MAX || columns.size() > INT32_MAX / rows.size()) return;
  const std::size_t n = rows.size() * columns.size();
  designPosition.reserve(n);
  motorPosition.assign(n, SPosition2D{});
  for (double yr : rows)
    for (double xc : columns) designPosition.push_back({xc, yr});
  rowCount = static_cast<int>(rows.size());
  colCount = static_cast<int>(columns.size());
}

void CMotorCalibrator::SetDesignPosition(const std::vector<SPosition2D>& points) {
  if (&points != &designPosition) designPosition = points;
}

void CMotorCalibrator::SetMotorPosition(const std::vector<SPosition2D>& points) {
  if (&points != &motorPosition) motorPosition = points;
}

void CMotorCalibrator::SetMotorPosition(int n, const SPosition2D& point) {
  if (n >= 0 && static_cast<std::size_t>(n) < motorPosition.size())
    motorPosition[static_cast<std::size_t>(n)] = point;
}

void CMotorCalibrator::SetMotorPosition(int row, int column, const SPosition2D& point) {
  if (row < 0 || column < 0) return;
  const std::int64_t n = std::int64_t{row} * colCount + column;
  if (static_cast<std::uint64_t>(n) < motorPosition.size())
    motorPosition[static_cast<std::size_t>(n)] = point;
}

const std::vector<SPosition2D>* CMotorCalibrator::GetDesignPosition() { return &designPosition; }
const std::vector<SPosition2D>* CMotorCalibrator::GetMotorPosition() { return &motorPosition; }
int CMotorCalibrator::GetRowCount() { return rowCount; }
int CMotorCalibrator::GetColCount() { return colCount; }
const std::vector<SCalibrateResult>* CMotorCalibrator::GetForwardResult() { return &forwardResult; }
const std::vector<SCalibrateResult>* CMotorCalibrator::GetBackwardResult() {
  return &backwardResult;
}

int CMotorCalibrator::CalculatePerspectiveTransform(const std::vector<SPosition2D>& srcPoints,
                                                    const std::vector<SPosition2D>& dstPoints,
                                                    SCalibrateResult& result) {
  if (srcPoints.size() != 4 || dstPoints.size() != 4) return 0;
  const auto status =
      motorcal::detail::solve_perspective(srcPoints.data(), dstPoints.data(), result.coefficient);
  result.coefficient[8] = 1.0;
  return status == motorcal::detail::SolveStatus::ok ? 1 : 0;
}

int CMotorCalibrator::CalculateCoefficient() {
  if (rowCount < 2 || colCount < 2) return 1;
  const std::size_t rows = static_cast<std::size_t>(rowCount);
  const std::size_t cols = static_cast<std::size_t>(colCount);
  const std::size_t n = (rows - 1) * (cols - 1);
  // Drop the old records (and their indexes) before building the new ones.
  forwardIndex.reset();
  backwardIndex.reset();
  const bool append_forward = reset_records(forwardResult, n);
  const bool append_backward = reset_records(backwardResult, n);

  const std::size_t available = std::min(designPosition.size(), motorPosition.size());
  int failed = 0;
  // Cells are solved in small batches (four at a time in vector lanes where
  // the processor has them), each record finished once its batch is solved.
  constexpr std::size_t kBatch = 32;
  motorcal::detail::PairSolve batch[kBatch];
  std::size_t batched[kBatch];
  std::size_t queued = 0;
  const auto solve_batch = [&] {
    motorcal::detail::solve_perspective_pairs(batch, queued);
    // A failed solve has left the identity's values in its coefficients.
    const auto finish = [](SCalibrateResult& record, motorcal::detail::SolveStatus status,
                           const SPosition2D corners[4]) {
      const bool ok = status == motorcal::detail::SolveStatus::ok;
      if (ok)
        set_box(record, corners);
      else
        clear_box(record);
      return ok;
    };
    for (std::size_t b = 0; b < queued; ++b) {
      failed += !finish(forwardResult[batched[b]], batch[b].status[0], batch[b].a);
      finish(backwardResult[batched[b]], batch[b].status[1], batch[b].b);
    }
    queued = 0;
  };
  // Both lines of the records a few cells ahead are fetched early; a queued
  // cell's regions are fetched while its batch fills.
  constexpr std::size_t kRecordsAhead = 8;
  std::size_t row = 0, column = 0;  // of cell k
  for (std::size_t k = 0; k < n; ++k) {
    if (append_forward) forwardResult.emplace_back();
    if (append_backward) backwardResult.emplace_back();
    if (k + kRecordsAhead < n) {
      for (const auto* records : {&forwardResult, &backwardResult}) {
        if (records->size() != n) continue;  // appended as the loop goes
        const double* c = (*records)[k + kRecordsAhead].coefficient;
        motorcal::detail::prefetch(c);
        motorcal::detail::prefetch(c + 8);
      }
    }
    // Cell k = i * (cols - 1) + j has its first corner at element k + i.
    const std::size_t first = k + row;
    if (++column == cols - 1) column = 0, ++row;
    const std::size_t corner[4] = {first, first + 1, first + cols, first + cols + 1};
    if (corner[3] >= available) {
      // A grid shorter than its counts: the cell cannot be formed.
      blank(forwardResult[k]);
      blank(backwardResult[k]);
      ++failed;
      continue;
    }
    motorcal::detail::PairSolve& cell = batch[queued];
    SPosition2D* motor = cell.a;
    SPosition2D* design = cell.b;
    for (int c = 0; c < 4; ++c) {
      motor[c] = motorPosition[corner[c]];
      design[c] = designPosition[corner[c]];
    }
    // A folded or crossed cell has a pole inside it: its transform would
    // send a line through the cell to infinity.
    if (!motorcal::detail::strictly_convex(motor) || !motorcal::detail::strictly_convex(design)) {
      blank(forwardResult[k]);
      blank(backwardResult[k]);
      ++failed;
      continue;
    }
    cell.a_to_b = forwardResult[k].coefficient;
    cell.b_to_a = backwardResult[k].coefficient;
    cell.a_to_b[8] = cell.b_to_a[8] = 1.0;
    if (!forwardResult[k].region.empty())
      motorcal::detail::prefetch(forwardResult[k].region.data());
    if (!backwardResult[k].region.empty())
      motorcal::detail::prefetch(backwardResult[k].region.data());
    batched[queued] = k;
    if (++queued == kBatch) solve_batch();
  }
  solve_batch();
  RebuildIndexes();
  return failed;
}

void CMotorCalibrator::RebuildIndexes() {
  forwardIndex.reset();
  backwardIndex.reset();
  forwardIndex = motorcal::detail::make_index(forwardResult);
  backwardIndex = motorcal::detail::make_index(backwardResult);
}

int CMotorCalibrator::FCalibratePosition(double& posX, double& posY) {
  return correct_one(built(forwardIndex, forwardResult), forwardResult, posX, posY);
}

int CMotorCalibrator::BCalibratePosition(double& posX, double& posY) {
  return correct_one(built(backwardIndex, backwardResult), backwardResult, posX, posY);
}

int CMotorCalibrator::FCalibratePositions(std::span<SPosition2D> points, std::span<bool> found) {
  return correct_many(built(forwardIndex, forwardResult), forwardResult, points, found);
}

int CMotorCalibrator::BCalibratePositions(std::span<SPosition2D> points, std::span<bool> found) {
  return correct_many(built(backwardIndex, backwardResult), backwardResult, points, found);
}

int CMotorCalibrator::FFindRecord(double posX, double posY) {
  return find_one(built(forwardIndex, forwardResult), forwardResult, posX, posY);
}

int CMotorCalibrator::BFindRecord(double posX, double posY) {
  return find_one(built(backwardIndex, backwardResult), backwardResult, posX, posY);
}

int CMotorCalibrator::FFindRecords(std::span<const SPosition2D> points, std::span<int> records) {
  return find_many(built(forwardIndex, forwardResult), forwardResult, points, records);
}

int CMotorCalibrator::BFindRecords(std::span<const SPosition2D> points, std::span<int> records) {
  return find_many(built(backwardIndex, backwardResult), backwardResult, points, records);
}
