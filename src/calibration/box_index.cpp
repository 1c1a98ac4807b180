#include "calibration/box_index.h"

#include "calibration/large_vector.h"

#include <algorithm>
#include <cmath>

namespace motorcal::detail {
namespace {

// A box overlapping more buckets than this goes to the overflow list, so
// one huge box (an unmeasured corner at the origin, say) costs one check per
// search instead of thousands of bucket entries.
constexpr std::size_t kMaxBucketsPerBox = 64;
// Bounds the bucket grid for a few records spread over a long thin extent.
constexpr std::size_t kMaxBucketsPerAxis = std::size_t{1} << 20;

bool finite_box(const SCalibrateResult& r) {
  return std::isfinite(r.startPos.x) && std::isfinite(r.startPos.y) && std::isfinite(r.endPos.x) &&
         std::isfinite(r.endPos.y);
}

bool empty_box(const SCalibrateResult& r) {
  // NaN bounds or inverted boxes contain no point at all.
  return !(r.startPos.x <= r.endPos.x) || !(r.startPos.y <= r.endPos.y);
}

std::size_t axis_buckets(double want) {
  if (!(want >= 1)) return 1;
  if (want >= static_cast<double>(kMaxBucketsPerAxis)) return kMaxBucketsPerAxis;
  return static_cast<std::size_t>(std::ceil(want));
}

}  // namespace

BoxIndex::BoxIndex(const std::vector<SCalibrateResult>& records) {
  std::size_t finite = 0;
  double min_x = HUGE_VAL, min_y = HUGE_VAL, max_x = -HUGE_VAL, max_y = -HUGE_VAL;
  for (const auto& r : records) {
    if (empty_box(r) || !finite_box(r)) continue;
    ++finite;
    min_x = std::min(min_x, r.startPos.x);
    min_y = std::min(min_y, r.startPos.y);
    max_x = std::max(max_x, r.endPos.x);
    max_y = std::max(max_y, r.endPos.y);
  }
  const double width = max_x - min_x;
  const double height = max_y - min_y;
  const bool gridded = finite > 0 && std::isfinite(width) && std::isfinite(height);
  if (gridded) {
    min_x_ = min_x;
    min_y_ = min_y;
    max_x_ = max_x;
    max_y_ = max_y;
    // About one bucket per record, shaped like the extent.
    const double n = static_cast<double>(finite);
    if (width > 0 && height > 0) {
      nx_ = axis_buckets(std::sqrt(n * width / height));
      ny_ = axis_buckets(n / static_cast<double>(nx_));
    } else {
      nx_ = width > 0 ? axis_buckets(n) : 1;
      ny_ = height > 0 ? axis_buckets(n) : 1;
    }
    scale_x_ = width > 0 ? static_cast<double>(nx_) / width : 0;
    scale_y_ = height > 0 ? static_cast<double>(ny_) / height : 0;
    if (!std::isfinite(scale_x_) || !std::isfinite(scale_y_)) {
      // Extent so small that buckets per unit overflow: one bucket.
      nx_ = ny_ = 1;
      scale_x_ = scale_y_ = 0;
    }
  }

  // Two passes in record order, so that every bucket lists ascending ids.
  const std::size_t buckets = gridded ? nx_ * ny_ : 0;
  std::vector<std::uint32_t> counts;
  resize_large(counts, buckets);
  auto for_each_bucket = [&](const SCalibrateResult& r, auto&& visit) {
    const std::size_t x0 = bucket_x(r.startPos.x), x1 = bucket_x(r.endPos.x);
    const std::size_t y0 = bucket_y(r.startPos.y), y1 = bucket_y(r.endPos.y);
    for (std::size_t by = y0; by <= y1; ++by)
      for (std::size_t bx = x0; bx <= x1; ++bx) visit(by * nx_ + bx);
  };
  auto placement = [&](const SCalibrateResult& r) {
    if (empty_box(r)) return 0;                // left out
    if (!gridded || !finite_box(r)) return 2;  // overflow
    const std::size_t span = (bucket_x(r.endPos.x) - bucket_x(r.startPos.x) + 1) *
                             (bucket_y(r.endPos.y) - bucket_y(r.startPos.y) + 1);
    return span > kMaxBucketsPerBox ? 2 : 1;
  };
  for (const auto& r : records)
    if (placement(r) == 1) for_each_bucket(r, [&](std::size_t b) { ++counts[b]; });
  // Short lists sit in the bucket itself; longer ones in the spill array.
  resize_large(buckets_, buckets);
  std::size_t spilled = 0;
  for (std::size_t b = 0; b < buckets; ++b) {
    buckets_[b].count = counts[b];
    if (counts[b] > Bucket::kInline) {
      buckets_[b].ids[0] = static_cast<std::uint32_t>(spilled);
      spilled += counts[b];
    }
    counts[b] = 0;  // from here on: entries filled so far
  }
  resize_large(spill_, spilled);
  for (std::size_t id = 0; id < records.size(); ++id) {
    const int where = placement(records[id]);
    if (where == 1)
      for_each_bucket(records[id], [&](std::size_t b) {
        Bucket& k = buckets_[b];
        const std::uint32_t at = counts[b]++;
        (k.count <= Bucket::kInline ? k.ids[at] : spill_[k.ids[0] + at]) =
            static_cast<std::uint32_t>(id);
      });
    if (where == 2) overflow_.push_back(static_cast<std::uint32_t>(id));
  }
  overflow_.shrink_to_fit();
}

// Monotone in the coordinate, so a box [s, e] covers every bucket between
// bucket(s) and bucket(e), and a point in the box falls into one of them.
// Callers pass values inside [min, max] only, so the products are finite
// and in range before the conversion.
std::size_t BoxIndex::bucket_x(double x) const {
  const double t = (x - min_x_) * scale_x_;
  return t >= static_cast<double>(nx_ - 1) ? nx_ - 1 : static_cast<std::size_t>(t);
}

std::size_t BoxIndex::bucket_y(double y) const {
  const double t = (y - min_y_) * scale_y_;
  return t >= static_cast<double>(ny_ - 1) ? ny_ - 1 : static_cast<std::size_t>(t);
}

std::ptrdiff_t BoxIndex::find(const std::vector<SCalibrateResult>& records, double x,
                              double y) const {
  const std::uint32_t* a = nullptr;
  const std::uint32_t* a_end = nullptr;
  // The range check also turns NaN away before any conversion.
  if (!buckets_.empty() && x >= min_x_ && x <= max_x_ && y >= min_y_ && y <= max_y_) {
    const Bucket& k = buckets_[bucket_y(y) * nx_ + bucket_x(x)];
    a = k.count <= Bucket::kInline ? k.ids : spill_.data() + k.ids[0];
    a_end = a + k.count;
  }
  const std::uint32_t* o = overflow_.data();
  const std::uint32_t* o_end = o + overflow_.size();
  // Merge the two ascending lists; the first box that holds the point wins.
  while (a != a_end || o != o_end) {
    std::uint32_t id;
    if (o == o_end || (a != a_end && *a < *o))
      id = *a++;  // NOLINT(clang-analyzer-core.NullDereference): a is null only when a == a_end
    else
      id = *o++;
    if (box_contains(records[id], x, y)) return id;
  }
  return -1;
}

std::size_t BoxIndex::memory_bytes() const {
  return sizeof(*this) + buckets_.capacity() * sizeof(Bucket) +
         (spill_.capacity() + overflow_.capacity()) * sizeof(std::uint32_t);
}

std::unique_ptr<BoxIndex> make_index(const std::vector<SCalibrateResult>& records) {
  return records.empty() ? nullptr : std::make_unique<BoxIndex>(records);
}

std::ptrdiff_t find_record(const BoxIndex* index, const std::vector<SCalibrateResult>& records,
                           double x, double y) {
  if (index != nullptr) return index->find(records, x, y);
  for (std::size_t k = 0; k < records.size(); ++k)
    if (box_contains(records[k], x, y)) return static_cast<std::ptrdiff_t>(k);
  return -1;
}

}  // namespace motorcal::detail
