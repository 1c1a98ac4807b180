// Search index over the bounding boxes of a result vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "motorcal/records.h"

namespace motorcal::detail {

/// A uniform bucket grid over the extent of the records' finite boxes. Each
/// bucket lists, in ascending order, the records whose box overlaps it; boxes
/// that are infinite or span many buckets sit in one overflow list that every
/// search also visits. Boxes with a NaN bound or with start > end contain no
/// point and are left out.
///
/// find() returns exactly what a pass over the records in order would: the
/// lowest-numbered record whose closed box contains the point.
class BoxIndex {
 public:
  BoxIndex() = default;
  explicit BoxIndex(const std::vector<SCalibrateResult>& records);

  /// Record number, or -1 when no box contains (x, y).
  std::ptrdiff_t find(const std::vector<SCalibrateResult>& records, double x, double y) const;

  /// Bytes held by the index itself (not the records).
  std::size_t memory_bytes() const;

 private:
  std::size_t bucket_x(double x) const;
  std::size_t bucket_y(double y) const;

  double min_x_ = 0, min_y_ = 0, max_x_ = -1, max_y_ = -1;
  double scale_x_ = 0, scale_y_ = 0;  // buckets per unit
  std::size_t nx_ = 0, ny_ = 0;
  // One bucket per grid square, half a cache line: a search reads one line
  // for its candidates. Lists longer than kInline live in spill_, starting
  // at ids[0].
  struct alignas(32) Bucket {
    static constexpr std::uint32_t kInline = 7;
    std::uint32_t count = 0;
    std::uint32_t ids[kInline] = {};
  };
  std::vector<Bucket> buckets_;  // nx_ * ny_, row-major
  std::vector<std::uint32_t> spill_;
  std::vector<std::uint32_t> overflow_;
};

/// The index for a result vector, or none for an empty one.
std::unique_ptr<BoxIndex> make_index(const std::vector<SCalibrateResult>& records);

/// The correction search: lowest-numbered record whose closed box contains
/// (x, y), or -1. Uses the index when there is one, else a plain pass.
std::ptrdiff_t find_record(const BoxIndex* index, const std::vector<SCalibrateResult>& records,
                           double x, double y);

/// True when the closed box of r contains (x, y); false for NaN anywhere.
inline bool box_contains(const SCalibrateResult& r, double x, double y) {
  return x >= r.startPos.x && x <= r.endPos.x && y >= r.startPos.y && y <= r.endPos.y;
}

/// Applies r's matrix to (x, y), exactly in this order of operations.
inline void apply_transform(const SCalibrateResult& r, double& x, double& y) {
  const double* c = r.coefficient;
  const double w = (c[6] * x + c[7] * y) + c[8];
  const double xp = ((c[0] * x + c[1] * y) + c[2]) / w;
  const double yp = ((c[3] * x + c[4] * y) + c[5]) / w;
  x = xp;
  y = yp;
}

}  // namespace motorcal::detail
