#include "calibration/box_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>
#include <limits>
#include <utility>

#include "calibration/large_vector.h"

namespace motorcal::detail {
namespace {

// A box overlapping more buckets than this goes to the overflow list, so
// one huge box costs one check per search instead of thousands of bucket
// entries.
constexpr std::size_t kMaxBucketsPerBox = 64;
// Bounds the bucket grid for a few records spread over a long thin extent.
constexpr std::size_t kMaxBucketsPerAxis = std::size_t{1} << 20;
// Records sampled to find the bulk of the boxes.
constexpr std::size_t kSample = 4096;

bool finite_box(const SCalibrateResult& r) {
  return std::isfinite(r.startPos.x) && std::isfinite(r.startPos.y) && std::isfinite(r.endPos.x) &&
         std::isfinite(r.endPos.y);
}

std::size_t axis_buckets(double want) {
  if (!(want >= 1)) return 1;
  if (want >= static_cast<double>(kMaxBucketsPerAxis)) return kMaxBucketsPerAxis;
  return static_cast<std::size_t>(std::ceil(want));
}

// The value at fraction f of v (v is reordered).
double quantile(std::vector<double>& v, double f) {
  const auto at = static_cast<std::ptrdiff_t>(std::lround(f * static_cast<double>(v.size() - 1)));
  std::nth_element(v.begin(), v.begin() + at, v.end());
  return v[static_cast<std::size_t>(at)];
}

// Where the bulk of the boxes lies along one axis: the centres' 1% and 99%
// points widened by a margin, and the largest size a box of the bulk has.
struct Bulk {
  double lo = 0, hi = 0, max_size = 0;
  bool holds(double start, double end) const {
    const double centre = start / 2 + end / 2;
    return centre >= lo && centre <= hi && end - start <= max_size;
  }
};

Bulk bulk_of(std::vector<double>& centres, std::vector<double>& sizes) {
  const double lo = quantile(centres, 0.01), hi = quantile(centres, 0.99);
  const double typical = quantile(sizes, 0.5);
  const double pad = 0.05 * (hi - lo) + 4 * typical;
  return {lo - pad, hi + pad, 0.5 * (hi - lo) + 16 * typical};
}

// True when the plain filtered turns show the rectangle [x0, x1] x [y0, y1]
// strictly inside q. Per edge only the corner whose turn is least needs the
// test (the turn is affine in the corner, with coefficients of exact sign):
// four turns instead of sixteen.
bool rect_strictly_held(const Quad& q, double x0, double y0, double x1, double y1) {
  for (int k = 0; k < 4; ++k) {
    const int n = (k + 1) & 3;
    const double dx = q.x[n] - q.x[k], dy = q.y[n] - q.y[k];
    const double l = dx * ((dx > 0 ? y0 : y1) - q.y[k]);
    const double r = dy * ((dy > 0 ? x1 : x0) - q.x[k]);
    if (!(l - r > turn_error_bound(l, r))) return false;
  }
  return true;
}

enum Kind : std::uint8_t { kSkip, kSimple, kOddRegion, kOddNoRegion };
constexpr std::uint8_t kUnitWKind = 1u << 4;  // beside the kind: the record's c8 is exactly 1

}  // namespace

BoxIndex::BoxIndex(const std::vector<SCalibrateResult>& records) {
  if (make_lattice(records) || make_near_lattice(records, 1)) return;
  // A near-lattice of extreme magnitude, in the frame its turn filters work in.
  if (const double s = frame_factor(records); s != 1 && make_near_lattice(records, s)) {
    scale_ = s;
    unscale_ = 1 / s;
    return;
  }
  if (make_scaled(records)) {
    if (build(scaled_, &records)) return;
    *this = BoxIndex();  // a corner that does not scale exactly: the records' own frame
  }
  build(records);
}

double BoxIndex::frame_factor(const std::vector<SCalibrateResult>& records) {
  // The typical magnitude of the coordinates: the median over a sample of
  // the boxes with area.
  std::vector<double> magnitude;
  const std::size_t stride = std::max<std::size_t>(1, records.size() / kSample);
  for (std::size_t id = 0; id < records.size(); id += stride) {
    const SCalibrateResult& r = records[id];
    if (!box_has_area(r) || !finite_box(r)) continue;
    magnitude.push_back(std::max({std::fabs(r.startPos.x), std::fabs(r.startPos.y),
                                  std::fabs(r.endPos.x), std::fabs(r.endPos.y)}));
  }
  if (magnitude.empty()) return 1;
  const double typical = quantile(magnitude, 0.5);
  // Within 2^+-400 the turns of cells stay far from both ends of the range.
  constexpr int kRange = 400;
  const int exponent = std::ilogb(typical);
  if (exponent >= -kRange && exponent <= kRange) return 1;
  // Both factors normal, so that a product that does not overflow or round
  // to a subnormal is exact.
  return std::ldexp(1.0, std::clamp(-exponent, -1022, 1022));
}

bool BoxIndex::make_scaled(const std::vector<SCalibrateResult>& records) {
  const double scale = frame_factor(records), unscale = 1 / scale;
  if (scale == 1) return false;
  bool exact = true;
  const auto scaled = [&](double v) {
    const double s = v * scale;
    exact = exact && (s * unscale == v || v != v);
    return s;
  };
  // No regions: an allocation per record, and a second read of every
  // region, for what build() reads once.
  std::vector<SCalibrateResult> copy;
  resize_large(copy, records.size());
  for (std::size_t id = 0; id < records.size() && exact; ++id) {
    const SCalibrateResult& r = records[id];
    SCalibrateResult& c = copy[id];
    std::copy(std::begin(r.coefficient), std::end(r.coefficient), c.coefficient);
    c.startPos = {scaled(r.startPos.x), scaled(r.startPos.y)};
    c.endPos = {scaled(r.endPos.x), scaled(r.endPos.y)};
  }
  if (!exact) return false;
  scale_ = scale;
  unscale_ = unscale;
  scaled_ = std::move(copy);
  return true;
}

bool BoxIndex::build(const std::vector<SCalibrateResult>& records,
                     const std::vector<SCalibrateResult>* regions) {
  const std::size_t n = records.size();
  auto sampled = [](const SCalibrateResult& r) { return box_has_area(r) && finite_box(r); };
  // The bucket grid spans the bulk of the finite boxes, found from a sample
  // (every stride-th record, so that it costs no pass of its own), so that
  // a few boxes far from the rest do not stretch it. Where that finds too
  // few, every stride-th of the finite boxes.
  std::vector<double> cx, cy, w, h;
  auto sample = [&](const SCalibrateResult& r) {
    cx.push_back(r.startPos.x / 2 + r.endPos.x / 2);
    cy.push_back(r.startPos.y / 2 + r.endPos.y / 2);
    w.push_back(r.endPos.x - r.startPos.x);
    h.push_back(r.endPos.y - r.startPos.y);
  };
  constexpr std::size_t kFewest = 64;
  for (std::size_t id = 0; id < n; id += std::max<std::size_t>(1, n / kSample))
    if (sampled(records[id])) sample(records[id]);
  if (cx.size() < kFewest) {
    cx.clear(), cy.clear(), w.clear(), h.clear();
    const auto finite =
        static_cast<std::size_t>(std::count_if(records.begin(), records.end(), sampled));
    const std::size_t stride = std::max<std::size_t>(1, finite / kSample);
    std::size_t seen = 0;
    for (const SCalibrateResult& r : records)
      if (sampled(r) && seen++ % stride == 0) sample(r);
  }
  const bool any = !cx.empty();
  const Bulk bulk_x = any ? bulk_of(cx, w) : Bulk{}, bulk_y = any ? bulk_of(cy, h) : Bulk{};

  // One pass over the records (their boxes and regions, each read once):
  // the packed regions, each record's kind, and the extent of the bulk.
  reserve_large(quads_, n);
  std::vector<std::uint8_t> kind;
  resize_large(kind, n);
  double min_x = HUGE_VAL, min_y = HUGE_VAL, max_x = -HUGE_VAL, max_y = -HUGE_VAL;
  std::size_t bulk = 0;
  bool exact = true;  // every scaled corner
  for (std::size_t id = 0; id < n; ++id) {
    const SCalibrateResult& r = records[id];
    Quad q{};
    std::uint8_t k = kSkip;
    if (box_has_area(r)) {
      const std::vector<SPosition2D>& region = regions ? (*regions)[id].region : r.region;
      SPosition2D corners[4];
      if (region.size() == 4) std::copy(region.begin(), region.end(), corners);
      if (regions && region.size() == 4)
        for (SPosition2D& p : corners) {
          const double x = p.x * scale_, y = p.y * scale_;
          exact =
              exact && (x * unscale_ == p.x || p.x != p.x) && (y * unscale_ == p.y || p.y != p.y);
          p = {x, y};
        }
      if (region.size() == 4 && make_quad(corners, q)) {
        const bool own_box = r.startPos.x == std::min({q.x[0], q.x[1], q.x[2], q.x[3]}) &&
                             r.endPos.x == std::max({q.x[0], q.x[1], q.x[2], q.x[3]}) &&
                             r.startPos.y == std::min({q.y[0], q.y[1], q.y[2], q.y[3]}) &&
                             r.endPos.y == std::max({q.y[0], q.y[1], q.y[2], q.y[3]});
        k = own_box ? kSimple : kOddRegion;
      } else {
        k = kOddNoRegion;
      }
      if (r.coefficient[8] == 1.0) k |= kUnitWKind;
      if (any && finite_box(r) && bulk_x.holds(r.startPos.x, r.endPos.x) &&
          bulk_y.holds(r.startPos.y, r.endPos.y)) {
        ++bulk;
        min_x = std::min(min_x, r.startPos.x);
        min_y = std::min(min_y, r.startPos.y);
        max_x = std::max(max_x, r.endPos.x);
        max_y = std::max(max_y, r.endPos.y);
      }
    }
    quads_.push_back(q);
    kind[id] = k;
  }
  if (!exact) return false;

  const double width = max_x - min_x;
  const double height = max_y - min_y;
  const bool gridded = bulk > 0 && std::isfinite(width) && std::isfinite(height);
  if (gridded) {
    min_x_ = min_x;
    min_y_ = min_y;
    max_x_ = max_x;
    max_y_ = max_y;
    // About one bucket per record of the bulk, shaped like its extent.
    const double count = static_cast<double>(bulk);
    nx_ = axis_buckets(std::sqrt(count * width / height));
    ny_ = axis_buckets(count / static_cast<double>(nx_));
    scale_x_ = static_cast<double>(nx_) / width;
    scale_y_ = static_cast<double>(ny_) / height;
    if (!std::isfinite(scale_x_) || !std::isfinite(scale_y_)) {
      // Extent so small that buckets per unit overflow: one bucket.
      nx_ = ny_ = 1;
      scale_x_ = scale_y_ = 0;
    }
    last_x_ = static_cast<double>(nx_ - 1);
    last_y_ = static_cast<double>(ny_ - 1);
  }

  // Where each box goes: the buckets its part inside the grid overlaps (or
  // the overflow list when that is many), and the outer list when it
  // reaches beyond the grid. Found in the pass that counts the buckets'
  // entries and kept for the pass that fills them, which so reads no
  // record: per record its first and last bucket column and row, the
  // last row with the lists it goes to above it.
  constexpr std::uint32_t kInBuckets = 1u << 31, kInOverflow = 1u << 30, kInOuter = 1u << 29;
  constexpr std::uint32_t kRowMask = kInOuter - 1;
  std::vector<std::uint32_t> spans;
  resize_large(spans, 4 * n);
  auto span_of = [&](const SCalibrateResult& r, std::uint32_t* s) {
    s[0] = s[1] = s[2] = s[3] = 0;
    if (!gridded) {
      s[3] = kInOuter;
      return;
    }
    if (!(r.startPos.x >= min_x_ && r.endPos.x <= max_x_ && r.startPos.y >= min_y_ &&
          r.endPos.y <= max_y_))
      s[3] = kInOuter;
    if (r.startPos.x > max_x_ || r.endPos.x < min_x_ || r.startPos.y > max_y_ ||
        r.endPos.y < min_y_)
      return;
    const std::size_t x0 = bucket_x(std::max(r.startPos.x, min_x_));
    const std::size_t x1 = bucket_x(std::min(r.endPos.x, max_x_));
    const std::size_t y0 = bucket_y(std::max(r.startPos.y, min_y_));
    const std::size_t y1 = bucket_y(std::min(r.endPos.y, max_y_));
    s[0] = static_cast<std::uint32_t>(x0);
    s[1] = static_cast<std::uint32_t>(y0);
    s[2] = static_cast<std::uint32_t>(x1);
    s[3] |= static_cast<std::uint32_t>(y1) |
            ((x1 - x0 + 1) * (y1 - y0 + 1) > kMaxBucketsPerBox ? kInOverflow : kInBuckets);
  };
  auto entry = [&](std::size_t id) {
    const auto e = static_cast<std::uint32_t>(id) | ((kind[id] & kUnitWKind) != 0 ? kUnitW : 0);
    switch (kind[id] & ~kUnitWKind) {
      case kOddRegion:
        return e | kOdd;
      case kOddNoRegion:
        return e | kOdd | kNoRegion;
      default:
        return e;
    }
  };

  // Counted, then filled in record order, so that every list is ascending.
  const std::size_t buckets = gridded ? nx_ * ny_ : 0;
  std::vector<std::uint32_t> counts;
  resize_large(counts, buckets);
  for (std::size_t id = 0; id < n; ++id) {
    if (kind[id] == kSkip) continue;
    std::uint32_t* s = &spans[4 * id];
    span_of(records[id], s);
    if (!(s[3] & kInBuckets)) continue;
    for (std::size_t y = s[1]; y <= (s[3] & kRowMask); ++y)
      for (std::size_t x = s[0]; x <= s[2]; ++x) ++counts[y * nx_ + x];
  }
  // Short lists sit in the bucket itself; longer ones in the spill array.
  reserve_large(buckets_, buckets);
  std::size_t spilled = 0;
  for (std::size_t b = 0; b < buckets; ++b) {
    Bucket k;
    k.count = std::min(counts[b], Bucket::kSpilled);
    if (counts[b] > Bucket::kInline) {
      k.ids[0] = static_cast<std::uint32_t>(spilled);
      k.ids[1] = counts[b];
      spilled += counts[b];
    }
    buckets_.push_back(k);
    counts[b] = 0;  // from here on: entries filled so far
  }
  resize_large(spill_, spilled);
  for (std::size_t id = 0; id < n; ++id) {
    if (kind[id] == kSkip) continue;
    const std::uint32_t* s = &spans[4 * id];
    const std::uint32_t e = entry(id);
    if (s[3] & kInBuckets)
      for (std::size_t y = s[1]; y <= (s[3] & kRowMask); ++y)
        for (std::size_t x = s[0]; x <= s[2]; ++x) {
          const std::size_t b = y * nx_ + x;
          Bucket& k = buckets_[b];
          const std::uint32_t at = counts[b]++;
          ((k.count & 15) <= Bucket::kInline ? k.ids[at] : spill_[k.ids[0] + at]) = e;
        }
    if (s[3] & kInOverflow) overflow_.push_back(e);
    if (s[3] & kInOuter) outer_.push_back(e);
  }
  overflow_.shrink_to_fit();
  outer_.shrink_to_fit();
  if (gridded) {
    // Two records are compared only in the first bucket they share.
    for (std::size_t id = 0; id < n; ++id) spans[4 * id + 3] &= kRowMask;
    mark_clear(spans);
    set_guesses();
  }
  return true;
}

void BoxIndex::mark_clear(const std::vector<std::uint32_t>& spans) {
  const std::size_t n = quads_.size();
  constexpr std::uint32_t kNotSimple = kOdd | kNoRegion;
  std::vector<std::uint8_t> clear(n, 0);
  for (const Bucket& b : buckets_) {
    const std::uint32_t* ids = list(b);
    for (std::uint32_t i = 0; i < b.size(); ++i)
      if (!(ids[i] & kNotSimple)) clear[ids[i] & kIdMask] = 1;
  }
  // A lower-numbered region that may overlap a region's interior sits in a
  // bucket with it, or in the overflow list.
  auto overlaps = [&](std::uint32_t lower, std::uint32_t upper) {
    return !(lower & kNoRegion) &&
           !interiors_disjoint(quads_[lower & kIdMask], quads_[upper & kIdMask]);
  };
  constexpr std::uint32_t kMaxPairs = 32;  // entries of a bucket worth comparing pairwise
  // Per entry of a bucket: whether the bucket is in its first column and
  // row (two records share their first bucket where one starts in its
  // column and one in its row), and its region's box.
  struct Entry {
    double lo_x, lo_y, hi_x, hi_y;
    bool first_x, first_y;
  };
  Entry at[kMaxPairs];
  for (std::size_t by = 0; by < ny_; ++by)
    for (std::size_t bx = 0; bx < nx_; ++bx) {
      const Bucket& b = buckets_[by * nx_ + bx];
      const std::uint32_t* ids = list(b);
      const std::uint32_t size = b.size();
      if (size > kMaxPairs) {
        for (std::uint32_t j = 1; j < size; ++j) clear[ids[j] & kIdMask] = 0;
        continue;
      }
      for (std::uint32_t i = 0; i < size; ++i) {
        const std::uint32_t id = ids[i] & kIdMask;
        const Quad& q = quads_[id];
        at[i] = {std::min({q.x[0], q.x[1], q.x[2], q.x[3]}),
                 std::min({q.y[0], q.y[1], q.y[2], q.y[3]}),
                 std::max({q.x[0], q.x[1], q.x[2], q.x[3]}),
                 std::max({q.y[0], q.y[1], q.y[2], q.y[3]}),
                 spans[4 * id] == bx,
                 spans[4 * id + 1] == by};
      }
      for (std::uint32_t j = 1; j < size; ++j) {
        const std::uint32_t u = ids[j] & kIdMask;
        for (std::uint32_t i = 0; i < j && clear[u]; ++i) {
          const Entry &l = at[i], &h = at[j];
          // Boxes that meet at most along an edge hold disjoint interiors,
          // as interiors_disjoint() would find first.
          if (!((l.first_x | h.first_x) & (l.first_y | h.first_y)) || (ids[i] & kNoRegion) ||
              l.hi_x <= h.lo_x || h.hi_x <= l.lo_x || l.hi_y <= h.lo_y || h.hi_y <= l.lo_y)
            continue;
          if (!interiors_disjoint(quads_[ids[i] & kIdMask], quads_[u])) clear[u] = 0;
        }
      }
    }
  // Overflow regions against the buckets they reach, within a budget of
  // work; past it every record above them simply is not clear. A region
  // reaches, per row of buckets, the columns between the least and the
  // greatest abscissa of its edges within the row (it is convex), widened
  // by a bucket on either side for the rounding: far fewer than its box
  // covers when it is a sliver across the grid, as the cells beside a
  // mistyped point are.
  std::size_t budget = 16 * n + 4096;
  std::vector<std::pair<std::size_t, std::size_t>> reach;  // per row: first and last column
  for (const std::uint32_t o : overflow_) {
    if (o & kNoRegion) continue;
    const std::uint32_t* s = &spans[4 * (o & kIdMask)];
    const std::size_t x0 = s[0], y0 = s[1], x1 = s[2], y1 = s[3];
    const Quad& q = quads_[o & kIdMask];
    double tx[4], ty[4];  // the corners in buckets from the grid's low corner
    bool finite = true;
    for (int k = 0; k < 4; ++k) {
      tx[k] = (q.x[k] - min_x_) * scale_x_;
      ty[k] = (q.y[k] - min_y_) * scale_y_;
      finite = finite && std::isfinite(tx[k]) && std::isfinite(ty[k]);
    }
    reach.clear();
    std::size_t span = 0;
    for (std::size_t y = y0; y <= y1; ++y) {
      if (!finite) {  // the whole box
        reach.emplace_back(x0, x1);
        span += x1 - x0 + 1;
        continue;
      }
      // The first and the last row also hold what lies beyond the grid.
      const double lo = y == 0 ? -HUGE_VAL : static_cast<double>(y) - 0.5;
      const double hi = y + 1 == ny_ ? HUGE_VAL : static_cast<double>(y) + 1.5;
      double from = HUGE_VAL, to = -HUGE_VAL;
      for (int k = 0; k < 4; ++k) {
        const int m = (k + 1) & 3;
        const double ya = std::min(ty[k], ty[m]), yb = std::max(ty[k], ty[m]);
        if (!(yb >= lo && ya <= hi)) continue;
        if (ty[m] == ty[k]) {  // along the band: both ends
          from = std::min({from, tx[k], tx[m]});
          to = std::max({to, tx[k], tx[m]});
          continue;
        }
        // The edge's ends within the band, by the fraction along it.
        for (const double at : {std::max(ya, lo), std::min(yb, hi)}) {
          const double f = std::clamp((at - ty[k]) / (ty[m] - ty[k]), 0.0, 1.0);
          const double x = tx[k] + f * (tx[m] - tx[k]);
          from = std::min(from, x);
          to = std::max(to, x);
        }
      }
      if (!(from <= to)) {
        reach.emplace_back(1, 0);  // none
        continue;
      }
      const double last = static_cast<double>(x1);
      const std::size_t a = from - 1 <= static_cast<double>(x0)
                                ? x0
                                : static_cast<std::size_t>(std::min(from - 1, last));
      const std::size_t b =
          to + 1 >= last ? x1 : std::max(x0, static_cast<std::size_t>(std::max(to + 1, 0.0)));
      reach.emplace_back(a, b);
      if (a <= b) span += b - a + 1;
    }
    if (span > budget) {
      std::fill(clear.begin() + (o & kIdMask) + 1, clear.end(), std::uint8_t{0});
      continue;
    }
    budget -= span;
    for (std::size_t y = y0; y <= y1; ++y)
      for (std::size_t x = reach[y - y0].first; x <= reach[y - y0].second; ++x) {
        const Bucket& b = buckets_[y * nx_ + x];
        const std::uint32_t* ids = list(b);
        for (std::uint32_t i = 0; i < b.size(); ++i) {
          const std::uint32_t e = ids[i];
          if ((e & kIdMask) > (o & kIdMask) && clear[e & kIdMask] && overlaps(o, e))
            clear[e & kIdMask] = 0;
        }
      }
  }
  auto flag = [&](std::uint32_t& e) {
    if (clear[e & kIdMask]) e |= kClear;
  };
  for (Bucket& b : buckets_)
    if (b.size() <= Bucket::kInline)
      for (std::uint32_t i = 0; i < b.size(); ++i) flag(b.ids[i]);
  for (std::uint32_t& e : spill_) flag(e);
}

namespace {

// Two doubles, and the lane masks their comparisons give (GCC and Clang
// vector extensions: SIMD where the target has it, scalar code elsewhere).
using Pair = double __attribute__((vector_size(2 * sizeof(double))));
using PairMask = long long __attribute__((vector_size(2 * sizeof(double))));

// The parts of a bucket's square that q holds strictly, as far as rounded
// turns prove it, one bit per part (row * kSide + column), for the parts
// wanted (the others are left clear): for each part the rectangle
// [xs_lo[column], xs_hi[column]] x [ys_lo[row], ys_hi[row]], or, with
// lo = hi, the point. Per edge only the corner whose turn is least needs
// the test (as in rect_strictly_held()); its turn is l - r, l a product for
// the row, r one for the column, computed once for all parts along them.
//
// The proof: l and r come from two rounded differences and a rounded
// product, so each is within (3 eps + 7 eps^2) |l| (|r|) of its exact value
// (eps = 2^-53). Lowered and raised by 2^-50 = 8 eps of themselves (exact:
// a power of two) and rounded once more, l' > r' leaves the exact turn
// above 0 with 4 eps (|l| + |r|) to spare; the absolute 2^-1000 covers
// products that underflow, and NaN or infinite values compare false. The
// proof is a little stricter than rect_strictly_held()'s bound, and costs
// one comparison per part and edge instead of a bound for each.
std::uint32_t held_parts(const Quad& q, const double* xs_lo, const double* xs_hi,
                         const double* ys_lo, const double* ys_hi, std::uint32_t wanted) {
  constexpr double kMargin = 0x1p-50;
  constexpr double kAbsolute = 0x1p-1000;
  const PairMask magnitude = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL};
  const auto abs = [&](Pair v) {
    return reinterpret_cast<Pair>(reinterpret_cast<PairMask>(v) & magnitude);
  };
  // held[row][half]: columns 2 half and 2 half + 1.
  PairMask held[4][2];
  for (auto& row : held) row[0] = row[1] = ~PairMask{};
  for (int k = 0; k < 4; ++k) {
    const int n = (k + 1) & 3;
    const double dx = q.x[n] - q.x[k], dy = q.y[n] - q.y[k];
    const double* ys = dx > 0 ? ys_lo : ys_hi;  // the part corner whose turn is least
    const double* xs = dy > 0 ? xs_hi : xs_lo;
    const Pair px = {q.x[k], q.x[k]}, py = {q.y[k], q.y[k]};
    const Pair vdx = {dx, dx}, vdy = {dy, dy};
    Pair low[2], high[2];  // l' for rows 2 h and 2 h + 1, r' for those columns
    for (unsigned h = 0; h < 2; ++h) {
      const Pair l = vdx * (Pair{ys[2 * h], ys[2 * h + 1]} - py);
      const Pair r = vdy * (Pair{xs[2 * h], xs[2 * h + 1]} - px);
      low[h] = l - kMargin * abs(l);
      high[h] = (r + kMargin * abs(r)) + kAbsolute;
    }
    for (unsigned row = 0; row < 4; ++row) {
      if (((wanted >> (4 * row)) & 15) == 0) continue;
      const double lv = low[row / 2][row % 2];
      const Pair a = {lv, lv};
      held[row][0] &= a > high[0];
      held[row][1] &= a > high[1];
    }
  }
  std::uint32_t bits = 0;
  for (unsigned row = 0; row < 4; ++row)
    for (unsigned c = 0; c < 4; ++c)
      bits |= static_cast<std::uint32_t>(held[row][c / 2][c % 2] & 1) << (row * 4 + c);
  return bits & wanted;
}

// The bits of a 16-bit mask moved to the lowest bit of the nibbles they
// number: bit p to bit 4 p.
std::uint64_t nibbles(std::uint32_t mask) {
  std::uint64_t v = mask;
  v = (v | v << 24) & 0x000000ff000000ffu;
  v = (v | v << 12) & 0x000f000f000f000fu;
  v = (v | v << 6) & 0x0303030303030303u;
  v = (v | v << 3) & 0x1111111111111111u;
  return v;
}

// The second smallest and the second largest of four values: of the
// smaller and the larger of each pair, the two that are not extremes.
std::pair<double, double> middle_two(const double (&v)[4]) {
  const double a = std::max(std::min(v[0], v[1]), std::min(v[2], v[3]));
  const double b = std::min(std::max(v[0], v[1]), std::max(v[2], v[3]));
  return {std::min(a, b), std::max(a, b)};
}

struct Rect {
  double x0, y0, x1, y1;
};

// The rectangle between the two middle corner abscissae and ordinates of
// q: inside it for a cell of a grid, unless the cell is strongly rotated or
// skewed, when it is shrunk towards its centre a few times. First a hair
// inside (a rectangular cell's rectangle touches its edges), then by an
// eighth a side at a time. Empty (x0 >= x1) when none is shown inside.
Rect inner_rect(const Quad& q) {
  const std::pair<double, double> mx = middle_two(q.x), my = middle_two(q.y);
  Rect r = {mx.first, my.first, mx.second, my.second};
  double fraction = 0x1p-20;
  for (int tries = 0; tries < 4 && r.x0 < r.x1 && r.y0 < r.y1; ++tries, fraction = 0.125) {
    const double shrink_x = (r.x1 - r.x0) * fraction, shrink_y = (r.y1 - r.y0) * fraction;
    r = {r.x0 + shrink_x, r.y0 + shrink_y, r.x1 - shrink_x, r.y1 - shrink_y};
    if (rect_strictly_held(q, r.x0, r.y0, r.x1, r.y1)) return r;
  }
  return {1, 1, 0, 0};
}

}  // namespace

// Per record, its inner rectangle in 1/65536ths of a bucket's side from
// the grid's low corner, as locate() measures points (bucket number times
// 65536 plus the fine coordinate), rounded inwards: a point measured
// strictly inside lies strictly inside the rectangle, locate()'s
// t = (x - min) * scale being monotone in x. Empty (x0 >= x1) where there
// is no rectangle or its bounds are beyond 2^52. Direct-mapped by record
// number: the records of a few rows of buckets fit without evicting each
// other when records run row by row.
struct BoxIndex::InnerCache {
  struct Fine {
    std::int64_t x0, y0, x1, y1;
  };
  InnerCache(const BoxIndex& index, std::size_t records_per_row) : index(index) {
    std::size_t size = 64;
    while (size < 8 * records_per_row && size < (std::size_t{1} << 16)) size *= 2;
    ids.assign(size, ~std::uint32_t{0});
    rects.resize(size);
  }
  const Fine& get(std::uint32_t id, const Quad& q) {
    const std::size_t slot = id & (ids.size() - 1);
    if (ids[slot] != id) {
      ids[slot] = id;
      rects[slot] = measure(inner_rect(q));
    }
    return rects[slot];
  }
  Fine measure(const Rect& r) const {
    const double t[4] = {(r.x0 - index.min_x_) * index.scale_x_ * Bucket::kFine,
                         (r.y0 - index.min_y_) * index.scale_y_ * Bucket::kFine,
                         (r.x1 - index.min_x_) * index.scale_x_ * Bucket::kFine,
                         (r.y1 - index.min_y_) * index.scale_y_ * Bucket::kFine};
    bool in_range = r.x0 < r.x1 && r.y0 < r.y1;
    for (const double v : t) in_range = in_range && std::fabs(v) < 0x1p52;
    if (!in_range) return {1, 1, 0, 0};
    return {static_cast<std::int64_t>(std::ceil(t[0])), static_cast<std::int64_t>(std::ceil(t[1])),
            static_cast<std::int64_t>(std::floor(t[2])),
            static_cast<std::int64_t>(std::floor(t[3]))};
  }
  const BoxIndex& index;
  std::vector<std::uint32_t> ids;
  std::vector<Fine> rects;
};

void BoxIndex::set_guesses() {
  // A part of a bucket's square, widened well beyond the rounding of the
  // bucket and part arithmetic, so that every point that falls into a part
  // lies inside its rectangle: part p of bucket i spans
  // [i + p / kSide, i + (p + 1) / kSide]. The spans along x are the same
  // for every bucket of a column, those along y for every bucket of a row.
  const double step_x = scale_x_ == 0 ? 0 : 1 / scale_x_;
  const double step_y = scale_y_ == 0 ? 0 : 1 / scale_y_;
  constexpr unsigned kSide = Bucket::kSide;
  auto spans = [](double lo, double step, std::size_t i, double max) {
    PartSpans s;
    for (unsigned p = 0; p < kSide; ++p) {
      if (step == 0) {
        s.lo[p] = lo;
        s.hi[p] = max;
      } else {
        constexpr double kParts = kSide;
        const double a = lo + (static_cast<double>(i) + p / kParts) * step;
        const double b = lo + (static_cast<double>(i) + (p + 1) / kParts) * step;
        const double pad = (b - a) * 1e-3 + (std::fabs(a) + std::fabs(b) + std::fabs(lo)) * 1e-15;
        s.lo[p] = a - pad;
        s.hi[p] = b + pad;
      }
      s.mid[p] = s.lo[p] / 2 + s.hi[p] / 2;
    }
    return s;
  };
  std::vector<PartSpans> columns(nx_);
  InnerCache inner(*this, nx_);
  for (std::size_t bx = 0; bx < nx_; ++bx) columns[bx] = spans(min_x_, step_x, bx, max_x_);
  for (std::size_t by = 0; by < ny_; ++by) {
    const PartSpans rows = spans(min_y_, step_y, by, max_y_);
    for (std::size_t bx = 0; bx < nx_; ++bx) {
      Bucket& b = buckets_[by * nx_ + bx];
      const PartSpans& cols = columns[bx];
      const std::uint32_t n = b.count & 15;
      b.parts = Bucket::kNoGuesses;
      b.count = (b.count & ~Bucket::kInnerBits) | Bucket::kNoInner;
      for (auto& r : b.inner) r[0] = r[1] = 1, r[2] = r[3] = 0;
      if (n == 0 || n > Bucket::kInline) continue;
      // Per clear entry, the parts whose centre its region holds and the
      // parts it holds whole, strictly, as held_parts() proves them: never
      // more than the exact tests would claim. So they hold only parts
      // strictly inside the region's box, and no part that another clear
      // region holds (clear regions' interiors are disjoint): those are
      // not tested. An entry is the guess only where it holds the centre,
      // so only there is it tested whole.
      std::uint32_t centre[Bucket::kInline] = {}, whole[Bucket::kInline] = {};
      std::uint32_t claimed = 0;
      bool any_clear = false;
      for (std::uint32_t i = n; i-- > 0;) {
        if ((b.ids[i] & (kOdd | kNoRegion)) != 0) continue;
        const Quad& q = quads_[b.ids[i] & kIdMask];
        const double lo_x = std::min({q.x[0], q.x[1], q.x[2], q.x[3]});
        const double hi_x = std::max({q.x[0], q.x[1], q.x[2], q.x[3]});
        const double lo_y = std::min({q.y[0], q.y[1], q.y[2], q.y[3]});
        const double hi_y = std::max({q.y[0], q.y[1], q.y[2], q.y[3]});
        // A strictly convex region whose corners are all corners of its box
        // is that box: strictly inside one is strictly inside the other.
        bool rectangle = true;
        for (int k = 0; k < 4; ++k)
          rectangle &=
              ((q.x[k] == lo_x) | (q.x[k] == hi_x)) & ((q.y[k] == lo_y) | (q.y[k] == hi_y));
        b.count |= static_cast<std::uint32_t>(rectangle) << (4 + i);
        if (!(b.ids[i] & kClear)) continue;
        any_clear = true;
        // A bit per column in the lowest nibble, one per row at the lowest
        // bit of its nibble: their product has a bit per part, no carries.
        std::uint32_t in_columns = 0, in_rows = 0;
        for (unsigned k = 0; k < kSide; ++k) {
          in_columns |= static_cast<std::uint32_t>((cols.mid[k] > lo_x) & (cols.mid[k] < hi_x))
                        << k;
          in_rows |= static_cast<std::uint32_t>((rows.mid[k] > lo_y) & (rows.mid[k] < hi_y))
                     << (k * kSide);
        }
        const std::uint32_t in_box = in_columns * in_rows;
        if ((in_box & ~claimed) == 0) continue;
        centre[i] = held_parts(q, cols.mid, cols.mid, rows.mid, rows.mid, in_box & ~claimed);
        claimed |= centre[i];
        if (centre[i] != 0) whole[i] = held_parts(q, cols.lo, cols.hi, rows.lo, rows.hi, centre[i]);
      }
      if (!any_clear) continue;
      // Per part: the entry whose region holds the part's centre (one at
      // most), with the flag that it holds the whole part.
      std::uint64_t parts = Bucket::kNoGuesses;
      for (std::uint32_t i = 0; i < n; ++i) {
        if (centre[i] == 0) continue;
        const std::uint64_t at = nibbles(centre[i]);
        parts = (parts & ~(at * 15)) | at * i | nibbles(centre[i] & whole[i]) * 8;
      }
      b.parts = parts;
      set_inner(b, bx, by, inner);
    }
  }
}

void BoxIndex::set_inner(Bucket& b, std::size_t bx, std::size_t by, InnerCache& cache) const {
  // Per clear entry, its record's inner rectangle within the bucket.
  // Kept are those that reach into parts whose guess does not hold them
  // whole; of more than three, the three that cover most of those parts.
  // Each lies strictly inside its region and the interiors of clear
  // regions are disjoint, so no two overlap: none takes from another's
  // cover, and their order is free.
  constexpr unsigned kSide = Bucket::kSide;
  constexpr auto kFineSide = static_cast<std::int64_t>(Bucket::kFine);
  constexpr std::int64_t kPart = kFineSide / kSide;
  std::uint32_t open_parts = 0;  // those whose guess does not hold them whole
  for (unsigned part = 0; part < kSide * kSide; ++part)
    open_parts |= static_cast<std::uint32_t>(!b.resolved(part)) << part;
  if (open_parts == 0) return;  // no rectangle would cover anything
  const auto base_x = static_cast<std::int64_t>(bx) * kFineSide;
  const auto base_y = static_cast<std::int64_t>(by) * kFineSide;
  struct Candidate {
    std::int64_t f[4];  // within the bucket: x0, y0, x1, y1
    std::int64_t area;  // over the open parts, when there are more than kInner
    std::uint32_t slot;
  };
  Candidate candidates[Bucket::kInline];
  std::uint32_t count = 0;
  for (std::uint32_t i = 0; i < (b.count & 15); ++i) {
    const std::uint32_t e = b.ids[i];
    if ((e & (kOdd | kNoRegion)) != 0 || !(e & kClear)) continue;
    const InnerCache::Fine& g = cache.get(e & kIdMask, quads_[e & kIdMask]);
    // A lower bound below the bucket becomes 0, an upper one above it
    // 65535: both only narrow the rectangle.
    Candidate& c = candidates[count];
    c.f[0] = std::max<std::int64_t>(g.x0 - base_x, 0);
    c.f[1] = std::max<std::int64_t>(g.y0 - base_y, 0);
    c.f[2] = std::min<std::int64_t>(g.x1 - base_x, kFineSide - 1);
    c.f[3] = std::min<std::int64_t>(g.y1 - base_y, kFineSide - 1);
    if (!(c.f[0] < c.f[2] && c.f[1] < c.f[3])) continue;
    // The parts it reaches into: a bit per column in the lowest nibble, one
    // per row at the lowest bit of its nibble, multiplied.
    std::uint32_t columns = 0, rows = 0;
    for (unsigned k = 0; k < kSide; ++k) {
      const std::int64_t lo = k * kPart, hi = lo + kPart;
      columns |= static_cast<std::uint32_t>((c.f[0] < hi) & (c.f[2] > lo)) << k;
      rows |= static_cast<std::uint32_t>((c.f[1] < hi) & (c.f[3] > lo)) << (k * kSide);
    }
    if ((columns * rows & open_parts) == 0) continue;
    c.slot = i;
    ++count;
  }
  if (count > Bucket::kInner) {
    // The three that cover most of the open parts first, the first of
    // equal ones.
    for (std::uint32_t j = 0; j < count; ++j) {
      Candidate& c = candidates[j];
      std::int64_t w[kSide], h[kSide];
      for (unsigned k = 0; k < kSide; ++k) {
        const std::int64_t lo = k * kPart, hi = lo + kPart;
        w[k] = std::max<std::int64_t>(std::min(c.f[2], hi) - std::max(c.f[0], lo), 0);
        h[k] = std::max<std::int64_t>(std::min(c.f[3], hi) - std::max(c.f[1], lo), 0);
      }
      c.area = 0;
      for (unsigned part = 0; part < kSide * kSide; ++part)
        c.area += ((open_parts >> part) & 1) * w[part % kSide] * h[part / kSide];
    }
    for (std::uint32_t j = 1; j < count; ++j)
      for (std::uint32_t k = j; k > 0 && candidates[k].area > candidates[k - 1].area; --k)
        std::swap(candidates[k], candidates[k - 1]);
    count = Bucket::kInner;
  }
  for (std::uint32_t k = 0; k < count; ++k) {
    const Candidate& c = candidates[k];
    for (int e = 0; e < 4; ++e) b.inner[k][e] = static_cast<std::uint16_t>(c.f[e]);
    const unsigned shift = Bucket::kInnerShift + 3 * k;
    b.count = (b.count & ~(7u << shift)) | c.slot << shift;
  }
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

void BoxIndex::candidates(double x, double y, const std::uint32_t*& a, const std::uint32_t*& a_end,
                          const std::uint32_t*& o, const std::uint32_t*& o_end) const {
  // The range check also sends NaN outside, before any conversion.
  if (!buckets_.empty() && inside(x, y)) {
    const Bucket& k = buckets_[bucket_y(y) * nx_ + bucket_x(x)];
    a = list(k);
    a_end = a + k.size();
    o = overflow_.data();
    o_end = o + overflow_.size();
  } else {
    a = outer_.data();
    a_end = a + outer_.size();
    o = o_end = nullptr;
  }
}

bool BoxIndex::box_holds(const std::vector<SCalibrateResult>& records, std::uint32_t entry,
                         double x, double y) const {
  const std::uint32_t id = entry & kIdMask;
  if (entry & kOdd) return box_contains(records[id], x, y);
  // The record's box is its region's own box.
  const Quad& q = quads_[id];
  return x >= std::min({q.x[0], q.x[1], q.x[2], q.x[3]}) &&
         x <= std::max({q.x[0], q.x[1], q.x[2], q.x[3]}) &&
         y >= std::min({q.y[0], q.y[1], q.y[2], q.y[3]}) &&
         y <= std::max({q.y[0], q.y[1], q.y[2], q.y[3]});
}

bool BoxIndex::region_holds(const std::vector<SCalibrateResult>& records, std::uint32_t entry,
                            double x, double y) const {
  if (entry & kNoRegion) return false;
  // The box test too, even where the region is its own box: the turn test
  // is not exact for points far smaller than the corners (a coordinate of
  // 1e-320 beside corners at 4), and the rule only ever picks a record
  // whose box holds the point.
  return box_holds(records, entry, x, y) && quad_contains(quads_[entry & kIdMask], x, y);
}

namespace {

// Merges two ascending lists of entries (flags above the record number do
// not change the order of distinct records) and returns the first entry
// that holds, or -1.
template <typename Holds>
std::ptrdiff_t first_of(const std::uint32_t* a, const std::uint32_t* a_end, const std::uint32_t* o,
                        const std::uint32_t* o_end, std::uint32_t mask, Holds&& holds) {
  while (a != a_end || o != o_end) {
    std::uint32_t e;
    // NOLINTNEXTLINE(clang-analyzer-core.NullDereference): a list is null only when empty
    if (o == o_end || (a != a_end && (*a & mask) < (*o & mask)))
      e = *a++;
    else
      e = *o++;
    if (holds(e)) return static_cast<std::ptrdiff_t>(e);
  }
  return -1;
}

}  // namespace

std::ptrdiff_t BoxIndex::find_entry(const std::vector<SCalibrateResult>& records, double x,
                                    double y) const {
  if (std::isnan(x) || std::isnan(y)) return -1;
  if (!buckets_.empty() && inside(x, y)) {
    // A clear region holding the point strictly inside is the answer: try
    // the entries other than the guess for the point's part of the bucket
    // from the top (in a grid the point's own cell tends to be the
    // highest-numbered candidate).
    unsigned part;
    double fine[2];
    const Bucket& b = locate(x, y, part, fine);
    const std::uint32_t* ids = list(b);
    const std::uint32_t g = b.guess(part);  // tried already by find()
    for (std::uint32_t i = b.size(); i-- > 0;) {
      const std::uint32_t e = ids[i];
      if (i != g && (e & kClear) && quad_strictly_holds(quads_[e & kIdMask], x, y)) return e;
    }
  }
  const std::uint32_t *a, *a_end, *o, *o_end;
  candidates(x, y, a, a_end, o, o_end);
  const std::ptrdiff_t k = first_of(
      a, a_end, o, o_end, kIdMask, [&](std::uint32_t e) { return region_holds(records, e, x, y); });
  if (k >= 0) return k;
  return first_of(a, a_end, o, o_end, kIdMask,
                  [&](std::uint32_t e) { return box_holds(records, e, x, y); });
}

bool BoxIndex::make_lattice(const std::vector<SCalibrateResult>& records) {
  // The first row gives the columns (its cells share their lower edge),
  // the first column the rows; then every record must be its cell.
  const std::size_t n = records.size();
  if (n == 0 || records[0].region.size() != 4) return false;
  const double bottom = records[0].region[0].y;
  std::size_t cols = 0;
  while (cols < n && records[cols].region.size() == 4 && records[cols].region[0].y == bottom)
    ++cols;
  if (cols == 0 || n % cols != 0) return false;  // none: a NaN corner
  const std::size_t rows = n / cols;
  std::vector<double> x(cols + 1), y(rows + 1);
  x[0] = records[0].region[0].x;
  for (std::size_t c = 0; c < cols; ++c) x[c + 1] = records[c].region[1].x;
  y[0] = bottom;
  for (std::size_t r = 0; r < rows; ++r) {
    const SCalibrateResult& first = records[r * cols];
    if (first.region.size() != 4) return false;
    y[r + 1] = first.region[2].y;
  }
  auto rising = [](const std::vector<double>& v) {
    for (std::size_t k = 0; k < v.size(); ++k)
      if (!std::isfinite(v[k]) || (k > 0 && !(v[k - 1] < v[k]))) return false;
    return true;
  };
  if (!rising(x) || !rising(y)) return false;
  auto at = [](const SPosition2D& p, double px, double py) { return p.x == px && p.y == py; };
  bool unit_w = true;
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c) {
      const SCalibrateResult& rec = records[r * cols + c];
      const std::vector<SPosition2D>& g = rec.region;
      if (g.size() != 4 || !at(g[0], x[c], y[r]) || !at(g[1], x[c + 1], y[r]) ||
          !at(g[2], x[c], y[r + 1]) || !at(g[3], x[c + 1], y[r + 1]) ||
          !at(rec.startPos, x[c], y[r]) || !at(rec.endPos, x[c + 1], y[r + 1]) ||
          !strictly_convex(g.data()))  // as the rule tests a region, where it cannot be exact
        return false;
      unit_w = unit_w && rec.coefficient[8] == 1.0;
    }
  lattice_scale_x_ = static_cast<double>(cols) / (x[cols] - x[0]);
  lattice_scale_y_ = static_cast<double>(rows) / (y[rows] - y[0]);
  lattice_unit_w_ = unit_w;
  lattice_x_ = std::move(x);
  lattice_y_ = std::move(y);
  return true;
}

bool BoxIndex::make_near_axis(const std::vector<double>& lo, const std::vector<double>& hi,
                              std::vector<std::uint32_t>& bins, NearQuery::Axis& axis,
                              std::vector<double>& from, std::vector<double>& to) {
  // Bins of half the narrowest gap between bands: a bin widened by a
  // quarter either side still fits in a gap, so it lies strictly between
  // the bands of the lines before and after some line, the first line
  // whose next band begins beyond it.
  const std::size_t lines = lo.size();
  double gap = HUGE_VAL;
  for (std::size_t l = 1; l < lines; ++l) gap = std::min(gap, lo[l] - hi[l - 1]);
  const double origin = lo.front(), extent = hi.back() - origin;
  const double width = gap / 2, scale = 1 / width;
  // Bins far finer than the spacing of most lines, or so fine against the
  // coordinates that their edges round, are left to the general index.
  constexpr double kBinsPerLine = 64;
  const double count = std::floor(extent * scale) + 2;
  if (!(count <= kBinsPerLine * static_cast<double>(lines) + 64) ||
      !(width > 0x1p-30 * std::max(std::fabs(origin), std::fabs(hi.back()))))
    return false;
  const auto count_bins = static_cast<std::size_t>(count);
  const double step = 1 / scale;  // the width the bin arithmetic measures
  bins.resize(count_bins);
  from.assign(lines, HUGE_VAL);
  to.assign(lines, -HUGE_VAL);
  std::size_t l = 0;
  for (std::size_t b = 0; b < count_bins; ++b) {
    const double start = origin + (static_cast<double>(b) - 0.25) * step;
    const double end = origin + (static_cast<double>(b) + 1.25) * step;
    while (l + 1 < lines && !(lo[l + 1] > end)) ++l;
    if (l > 0 && !(hi[l - 1] < start)) return false;
    bins[b] = static_cast<std::uint32_t>(l);
    from[l] = std::min(from[l], start);
    to[l] = std::max(to[l], end);
  }
  // Every line's band meets a bin, and that bin is the line's.
  for (std::size_t k = 0; k < lines; ++k)
    if (!(from[k] <= lo[k] && to[k] >= hi[k])) return false;
  axis.origin = origin;
  axis.scale = scale;
  axis.last = static_cast<double>(count_bins - 1);
  return true;
}

bool BoxIndex::make_near_lattice(const std::vector<SCalibrateResult>& records, double scale) {
  const std::size_t n = records.size();
  // The row length: the first record with a region names its corner (i+1, j),
  // which the record a row further on has as its corner (i, j); a single row
  // has none.
  std::size_t first = 0;
  while (first < n && !(box_has_area(records[first]) && records[first].region.size() == 4)) ++first;
  if (first == n) return false;
  // Coordinates times scale (a power of two), each product checked exact.
  const double unscale = 1 / scale;
  bool exact = true;
  const auto framed = [&](const SPosition2D& p) {
    const SPosition2D s{p.x * scale, p.y * scale};
    exact = exact && s.x * unscale == p.x && s.y * unscale == p.y;
    return s;
  };
  // Grids of extreme magnitude are taken in a frame where the turn filters
  // of the search work.
  constexpr double kLarge = 0x1p400, kSmall = 0x1p-400;
  const SPosition2D sample_from = framed(records[first].startPos);
  const SPosition2D sample_to = framed(records[first].endPos);
  if (!(sample_to.x - sample_from.x > kSmall) || !(sample_to.y - sample_from.y > kSmall) || !exact)
    return false;
  const SPosition2D below = records[first].region[2];
  std::size_t cols = n;
  for (std::size_t k = first + 1; k < n; ++k) {
    const std::vector<SPosition2D>& g = records[k].region;
    if (g.size() == 4 && g[0].x == below.x && g[0].y == below.y) {
      cols = k - first;
      break;
    }
  }
  if (n % cols != 0) return false;
  const std::size_t rows = n / cols;

  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> x_lo(cols + 1, HUGE_VAL), x_hi(cols + 1, -HUGE_VAL);
  std::vector<double> y_lo(rows + 1, HUGE_VAL), y_hi(rows + 1, -HUGE_VAL);
  std::vector<SPosition2D> points;
  reserve_large(points, (rows + 1) * (cols + 1));
  points.resize((rows + 1) * (cols + 1), SPosition2D{kNaN, kNaN});
  std::vector<std::uint64_t> valid((n + 63) / 64, 0);
  bool unit_w = true;

  // A point shared by neighbouring cells must be the same in each of them.
  const auto agree = [](SPosition2D& at, const SPosition2D& p) {
    if (at.x != at.x) {
      at = p;
      return true;
    }
    return at.x == p.x && at.y == p.y;
  };
  // Horizontal edges run closer to x than to y, vertical ones the other way,
  // decided on the rounded differences: rounding is monotone, so
  // fl(a) > |fl(b)| shows a > |b|.
  const auto along = [](double a0, double a1, double b0, double b1) {
    return a1 - a0 > std::fabs(b1 - b0);
  };
  const auto widen = [](double& lo, double& hi, double v) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  };
  for (std::size_t r = 0, k = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c, ++k) {
      const SCalibrateResult& rec = records[k];
      if (!box_has_area(rec)) continue;  // holds no point
      const std::vector<SPosition2D>& g = rec.region;
      if (g.size() != 4) return false;
      const SPosition2D p00 = framed(g[0]), p01 = framed(g[1]), p10 = framed(g[2]),
                        p11 = framed(g[3]);
      const SPosition2D from = framed(rec.startPos), to = framed(rec.endPos);
      for (const SPosition2D& p : {p00, p01, p10, p11})
        if (!(std::fabs(p.x) < kLarge) || !(std::fabs(p.y) < kLarge)) return false;
      if (!along(p00.x, p01.x, p00.y, p01.y) || !along(p10.x, p11.x, p10.y, p11.y) ||
          !along(p00.y, p10.y, p00.x, p10.x) || !along(p01.y, p11.y, p01.x, p11.x))
        return false;
      // The box must be the region's own.
      if (!exact || from.x != std::min({p00.x, p01.x, p10.x, p11.x}) ||
          from.y != std::min({p00.y, p01.y, p10.y, p11.y}) ||
          to.x != std::max({p00.x, p01.x, p10.x, p11.x}) ||
          to.y != std::max({p00.y, p01.y, p10.y, p11.y}))
        return false;
      SPosition2D* row = &points[r * (cols + 1) + c];
      if (!agree(row[0], p00) || !agree(row[1], p01) || !agree(row[cols + 1], p10) ||
          !agree(row[cols + 2], p11))
        return false;
      valid[k >> 6] |= std::uint64_t{1} << (k & 63);
      unit_w = unit_w && rec.coefficient[8] == 1.0;
      widen(x_lo[c], x_hi[c], std::min(p00.x, p10.x));
      widen(x_lo[c], x_hi[c], std::max(p00.x, p10.x));
      widen(x_lo[c + 1], x_hi[c + 1], std::min(p01.x, p11.x));
      widen(x_lo[c + 1], x_hi[c + 1], std::max(p01.x, p11.x));
      widen(y_lo[r], y_hi[r], std::min(p00.y, p01.y));
      widen(y_lo[r], y_hi[r], std::max(p00.y, p01.y));
      widen(y_lo[r + 1], y_hi[r + 1], std::min(p10.y, p11.y));
      widen(y_lo[r + 1], y_hi[r + 1], std::max(p10.y, p11.y));
    }
  }
  // Every line has points, and each line's band lies wholly below the
  // next one's: a box then reaches from one line's band to the next
  // line's, so the boxes that hold a point lie within one column and one
  // row of each other. Among those, cells that share an edge lie on its
  // two sides, and cells that share a corner lie in the opposite quarters
  // its edges bound; no region of one reaches into another's interior.
  const auto apart = [](const std::vector<double>& lo, const std::vector<double>& hi) {
    for (std::size_t l = 0; l < lo.size(); ++l)
      if (!(lo[l] <= hi[l]) || (l > 0 && !(hi[l - 1] < lo[l]))) return false;
    return true;
  };
  if (!apart(x_lo, x_hi) || !apart(y_lo, y_hi)) return false;
  std::vector<std::uint32_t> bins_x, bins_y;
  NearQuery::Axis axis_x, axis_y;
  std::vector<double> x_from, x_to, y_from, y_to;
  if (!make_near_axis(x_lo, x_hi, bins_x, axis_x, x_from, x_to) ||
      !make_near_axis(y_lo, y_hi, bins_y, axis_y, y_from, y_to))
    return false;
  std::vector<NearBands> bands;
  resize_large(bands, points.size());
  const std::size_t stride = cols + 1;
  // Positions in bins as NearQuery::begin() computes them, and bounds on
  // them: every position the query meets lies within [-1, last + 2].
  const auto tx = [&](double v) { return (v - axis_x.origin) * axis_x.scale; };
  const auto ty = [&](double v) { return (v - axis_y.origin) * axis_y.scale; };
  const double big_x = axis_x.last + 2, big_y = axis_y.last + 2;
  constexpr double kFloat = 0x1p-24, kDouble = 0x1p-50;  // unit roundoff; 4 ulp of a double
  for (std::size_t r = 0; r <= rows; ++r)
    for (std::size_t c = 0; c <= cols; ++c) {
      const SPosition2D* p = &points[r * stride + c];
      // Quarters whose cell holds points (which also makes its corners
      // known).
      const auto holds = [&](std::size_t row, std::size_t column) {
        const std::size_t k = row * cols + column;
        return ((valid[k >> 6] >> (k & 63)) & 1) != 0;
      };
      const bool bl = c > 0 && r > 0 && holds(r - 1, c - 1);
      const bool br = c < cols && r > 0 && holds(r - 1, c);
      const bool al = c > 0 && r < rows && holds(r, c - 1);
      const bool ar = c < cols && r < rows && holds(r, c);
      const unsigned mask = static_cast<unsigned>(bl) | static_cast<unsigned>(br) << 1 |
                            static_cast<unsigned>(al) << 2 | static_cast<unsigned>(ar) << 3;
      const double gx = tx(p->x), gy = ty(p->y);
      // The widths of the rectangle of p's intervals bound how far a point
      // the query tests lies from p along each axis.
      const double wide = (x_to[c] - x_from[c]) * axis_x.scale * (1 + kDouble);
      const double high = (y_to[r] - y_from[r]) * axis_y.scale * (1 + kDouble);
      // How far the query's u = px - gx and v = py - gy, in floats, may be
      // from the exact offsets: two float roundings of positions up to big,
      // one of the difference.
      const double du = kFloat * (2 * big_x + wide) * (1 + 0x1p-18) + 0x1p-100;
      const double dv = kFloat * (2 * big_y + high) * (1 + 0x1p-18) + 0x1p-100;
      double margin = 0;
      // The slope of the half-line from p to q across its axis (dx / dy of
      // a column line, dy / dx of a row line), and the error bound of the
      // query's side u - slope * v (v - slope * u for a row line) against
      // the exact side of the line through p and q: the offsets' errors,
      // the slope's (its parts differ from the exact ones by the double
      // rounding of positions up to big, the float by its rounding), and
      // the product's and difference's float roundings. 0 for a missing
      // line: the quarters it bounds have no cell.
      const auto slope = [&](bool there, const SPosition2D& q, bool row_line) {
        if (!there) return 0.0f;
        const double across = row_line ? ty(q.y) - gy : tx(q.x) - gx;
        const double along = row_line ? tx(q.x) - gx : ty(q.y) - gy;
        const double big_across = row_line ? big_y : big_x, big_along = row_line ? big_x : big_y;
        const double d_across = row_line ? dv : du, d_along = row_line ? du : dv;
        const double reach_across = row_line ? high : wide, reach_along = row_line ? wide : high;
        const double exact = across / along;
        const auto s = static_cast<float>(exact);
        const double m = std::fabs(s);
        const double room = std::fabs(along) - kDouble * big_along;
        const double ds = (kDouble * (big_across + std::fabs(exact) * big_along)) / room +
                          kDouble * std::fabs(exact) + kFloat * m * 1.01;
        const double e = d_across + m * d_along + ds * reach_along +
                         2 * kFloat * m * (reach_along + d_along) +
                         kFloat * (reach_across + d_across);
        // A line too steep to bound (never for a near-lattice's) decides
        // nothing.
        margin = room > 0 ? std::max(margin, e) : HUGE_VAL;
        return s;
      };
      NearBands& q = bands[r * stride + c];
      q.s = NearBands::F4{slope(bl || br, *(p - (r > 0 ? stride : 0)), false),
                          slope(al || ar, p[r < rows ? stride : 0], false),
                          slope(bl || al, *(p - (c > 0 ? 1 : 0)), true),
                          slope(br || ar, p[c < cols ? 1 : 0], true)};
      // The bound is all but reached where a point lies on a line far from
      // the origin (two positions rounded half an ulp apart): four times
      // it, rounded up, leaves room for the terms it drops.
      const float m = std::nextafter(static_cast<float>(4 * margin), HUGE_VALF);
      q.g = NearBands::F4{static_cast<float>(gx), static_cast<float>(gy), m,
                          std::bit_cast<float>(mask)};
    }
  near_rows_ = rows;
  near_cols_ = cols;
  near_bins_x_ = std::move(bins_x);
  near_bins_y_ = std::move(bins_y);
  near_bands_ = std::move(bands);
  near_points_ = std::move(points);
  near_valid_ = std::move(valid);
  near_unit_w_ = unit_w;
  NearQuery& q = near_query_;
  q.x_ = axis_x;
  q.x_.bins = near_bins_x_.data();
  q.y_ = axis_y;
  q.y_.bins = near_bins_y_.data();
  q.min_x_ = x_lo.front();
  q.max_x_ = x_hi.back();
  q.min_y_ = y_lo.front();
  q.max_y_ = y_hi.back();
  q.bands_ = near_bands_.data();
  q.cols_ = static_cast<std::uint32_t>(cols);
  // Quarters below left, below right, above left, above right.
  const auto c = static_cast<std::ptrdiff_t>(cols);
  q.offset_[1] = -c - 1;
  q.offset_[2] = -c;
  q.offset_[4] = -1;
  q.offset_[8] = 0;
  return true;
}

std::ptrdiff_t BoxIndex::near_search(double x, double y, std::size_t at, bool boxes_only) const {
  if (!near_query_.holds(x, y)) return -1;  // beyond every box, or NaN
  // The point lies strictly between the bands of the lines either side of
  // grid point (r, c): of all boxes only those of the (at most) four cells
  // around that point can hold it. In record order, the first whose region
  // holds the point, else the first whose box does.
  const std::size_t r = at >> 32, c = at & 0xffffffffu;
  const std::size_t stride = near_cols_ + 1;
  const auto quad = [&](std::size_t row, std::size_t column) {
    const SPosition2D* p = &near_points_[row * stride + column];
    return Quad{{p[0].x, p[1].x, p[stride + 1].x, p[stride].x},
                {p[0].y, p[1].y, p[stride + 1].y, p[stride].y}};
  };
  std::ptrdiff_t first_box = -1;
  for (std::size_t row = r == 0 ? 0 : r - 1; row <= r && row < near_rows_; ++row)
    for (std::size_t column = c == 0 ? 0 : c - 1; column <= c && column < near_cols_; ++column) {
      const std::size_t k = row * near_cols_ + column;
      if (!near_valid(k)) continue;
      const Quad q = quad(row, column);
      const bool box = x >= std::min({q.x[0], q.x[1], q.x[2], q.x[3]}) &&
                       x <= std::max({q.x[0], q.x[1], q.x[2], q.x[3]}) &&
                       y >= std::min({q.y[0], q.y[1], q.y[2], q.y[3]}) &&
                       y <= std::max({q.y[0], q.y[1], q.y[2], q.y[3]});
      if (!box) continue;
      if (boxes_only || quad_contains(q, x, y)) return static_cast<std::ptrdiff_t>(k);
      if (first_box < 0) first_box = static_cast<std::ptrdiff_t>(k);
    }
  return first_box;
}

std::ptrdiff_t BoxIndex::near_open(double x, double y) const {
  const std::size_t at = near_query_.at(x, y);
  const std::ptrdiff_t k = near_cone(x, y, at);
  return k != Pending::kOpen ? k : near_search(x, y, at);
}

std::ptrdiff_t BoxIndex::near_cone(double x, double y, std::size_t at) const {
  // Within the intervals' rectangle around grid point g the only edges are
  // g's own four half-lines, each running out of the rectangle; the cells'
  // far edges lie in the neighbouring lines' bands, beyond it. A point of
  // the rectangle strictly inside the angle that two neighbouring
  // half-lines make at g (under 180 degrees: the cells are strictly
  // convex) therefore lies strictly inside that quarter's cell, which no
  // other region then holds. The sides come from the filtered turns about
  // g, exact where they decide.
  const std::size_t r = at >> 32, c = at & 0xffffffffu;
  if (r == 0 || c == 0 || r == near_rows_ || c == near_cols_) return Pending::kOpen;
  const std::size_t stride = near_cols_ + 1;
  const SPosition2D* g = &near_points_[r * stride + c];
  const double dx = x - g->x, dy = y - g->y;
  // 1 where the point lies left of the way from g to p, -1 right, 0 not
  // shown (also for NaN).
  const auto turn = [&](const SPosition2D& p) {
    const double left = (p.x - g->x) * dy, right = (p.y - g->y) * dx;
    const double det = left - right, bound = turn_error_bound(left, right);
    return static_cast<int>(det > bound) - static_cast<int>(-det > bound);
  };
  // Left of the way down is east, of the way up west, of the way left
  // south, of the way right north.
  const int down = turn(g[-static_cast<std::ptrdiff_t>(stride)]), up = turn(g[stride]);
  const int left = turn(g[-1]), right = turn(g[1]);
  // The quarters exclude one another; which one holds the point is data,
  // so no branch picks it.
  const auto both = [](bool a, bool b) {
    return static_cast<unsigned>(a) & static_cast<unsigned>(b);
  };
  const unsigned below_left = both(left > 0, down < 0), below_right = both(down > 0, right < 0);
  const unsigned above_left = both(up > 0, left < 0), above_right = both(right > 0, up < 0);
  if ((below_left | below_right | above_left | above_right) == 0) return Pending::kOpen;
  const std::size_t k =
      (r - (below_left | below_right)) * near_cols_ + c - (below_left | above_left);
  return near_valid(k) ? static_cast<std::ptrdiff_t>(k) : Pending::kOpen;
}

std::ptrdiff_t BoxIndex::find_box(const std::vector<SCalibrateResult>& records, double x,
                                  double y) const {
  if (lattice()) return lattice_find(x, y);  // each box is its region
  if (std::isnan(x) || std::isnan(y)) return -1;
  const double x0 = x, y0 = y;
  if (scale_ == 1 || to_scaled(x, y)) {
    if (near_lattice()) return near_search(x, y, near_query_.at(x, y), true);
    return find_box_in(scale_ == 1 ? records : scaled_, x, y);
  }
  // A coordinate too small to scale exactly: the plain pass.
  std::ptrdiff_t first = -1;
  for (std::size_t k = 0; k < records.size() && first < 0; ++k)
    if (box_has_area(records[k]) && box_contains(records[k], x0, y0))
      first = static_cast<std::ptrdiff_t>(k);
  return first;
}

std::ptrdiff_t BoxIndex::find_box_in(const std::vector<SCalibrateResult>& records, double x,
                                     double y) const {
  const std::uint32_t *a, *a_end, *o, *o_end;
  candidates(x, y, a, a_end, o, o_end);
  const std::ptrdiff_t e = first_of(a, a_end, o, o_end, kIdMask,
                                    [&](std::uint32_t e) { return box_holds(records, e, x, y); });
  return e < 0 ? -1 : e & kIdMask;
}

std::size_t BoxIndex::memory_bytes() const {
  return sizeof(*this) + buckets_.capacity() * sizeof(Bucket) + quads_.capacity() * sizeof(Quad) +
         (spill_.capacity() + overflow_.capacity() + outer_.capacity()) * sizeof(std::uint32_t) +
         (lattice_x_.capacity() + lattice_y_.capacity()) * sizeof(double) +
         scaled_.capacity() * sizeof(SCalibrateResult) +
         (near_bins_x_.capacity() + near_bins_y_.capacity()) * sizeof(std::uint32_t) +
         near_bands_.capacity() * sizeof(NearBands) +
         near_points_.capacity() * sizeof(SPosition2D) +
         near_valid_.capacity() * sizeof(std::uint64_t);
}

std::unique_ptr<LazyIndex> make_index(const std::vector<SCalibrateResult>& /*records*/) {
  return std::make_unique<LazyIndex>();
}

std::ptrdiff_t scan_record(const std::vector<SCalibrateResult>& records, double x, double y) {
  std::ptrdiff_t first_box = -1;
  for (std::size_t k = 0; k < records.size(); ++k) {
    const SCalibrateResult& r = records[k];
    if (!box_has_area(r) || !box_contains(r, x, y)) continue;
    if (region_contains(r.region, x, y)) return static_cast<std::ptrdiff_t>(k);
    if (first_box < 0) first_box = static_cast<std::ptrdiff_t>(k);
  }
  return first_box;
}

std::ptrdiff_t find_record(const BoxIndex* index, const std::vector<SCalibrateResult>& records,
                           double x, double y) {
  return index != nullptr ? index->find(records, x, y) : scan_record(records, x, y);
}

}  // namespace motorcal::detail
