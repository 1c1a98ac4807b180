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
  double lo, hi, max_size;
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

}  // namespace

BoxIndex::BoxIndex(const std::vector<SCalibrateResult>& records) {
  if (make_lattice(records) || make_near_lattice(records)) return;
  if (make_scaled(records)) {
    build(scaled_);
    for (SCalibrateResult& r : scaled_) std::vector<SPosition2D>().swap(r.region);
    return;
  }
  build(records);
}

bool BoxIndex::make_scaled(const std::vector<SCalibrateResult>& records) {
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
  if (magnitude.empty()) return false;
  const double typical = quantile(magnitude, 0.5);
  // Within 2^+-400 the turns of cells stay far from both ends of the range.
  constexpr int kRange = 400;
  const int exponent = std::ilogb(typical);
  if (exponent >= -kRange && exponent <= kRange) return false;
  // Both factors normal, so that a product that does not overflow or round
  // to a subnormal is exact.
  const int shift = std::clamp(-exponent, -1022, 1022);
  const double scale = std::ldexp(1.0, shift), unscale = std::ldexp(1.0, -shift);
  bool exact = true;
  const auto scaled = [&](double v) {
    const double s = v * scale;
    exact = exact && (s * unscale == v || v != v);
    return s;
  };
  std::vector<SCalibrateResult> copy;
  resize_large(copy, records.size());
  for (std::size_t id = 0; id < records.size() && exact; ++id) {
    const SCalibrateResult& r = records[id];
    SCalibrateResult& c = copy[id];
    std::copy(std::begin(r.coefficient), std::end(r.coefficient), c.coefficient);
    c.startPos = {scaled(r.startPos.x), scaled(r.startPos.y)};
    c.endPos = {scaled(r.endPos.x), scaled(r.endPos.y)};
    if (!box_has_area(r)) continue;  // holds nothing, scaled or not
    c.region.reserve(r.region.size());
    for (const SPosition2D& p : r.region) c.region.push_back({scaled(p.x), scaled(p.y)});
  }
  if (!exact) return false;
  scale_ = scale;
  unscale_ = unscale;
  scaled_ = std::move(copy);
  return true;
}

void BoxIndex::build(const std::vector<SCalibrateResult>& records) {
  const std::size_t n = records.size();
  resize_large(quads_, n);
  std::vector<std::uint8_t> kind(n, kSkip);
  std::size_t finite = 0;
  for (std::size_t id = 0; id < n; ++id) {
    const SCalibrateResult& r = records[id];
    if (!box_has_area(r)) continue;
    Quad& q = quads_[id];
    if (r.region.size() == 4 && make_quad(r.region.data(), q)) {
      const bool own_box = r.startPos.x == std::min({q.x[0], q.x[1], q.x[2], q.x[3]}) &&
                           r.endPos.x == std::max({q.x[0], q.x[1], q.x[2], q.x[3]}) &&
                           r.startPos.y == std::min({q.y[0], q.y[1], q.y[2], q.y[3]}) &&
                           r.endPos.y == std::max({q.y[0], q.y[1], q.y[2], q.y[3]});
      kind[id] = own_box ? kSimple : kOddRegion;
    } else {
      kind[id] = kOddNoRegion;
    }
    if (finite_box(r)) ++finite;
  }

  // The bucket grid spans the bulk of the finite boxes, found from a sample,
  // so that a few boxes far from the rest do not stretch it.
  bool gridded = false;
  if (finite > 0) {
    const std::size_t stride = std::max<std::size_t>(1, finite / kSample);
    std::vector<double> cx, cy, w, h;
    std::size_t seen = 0;
    for (std::size_t id = 0; id < n; ++id) {
      const SCalibrateResult& r = records[id];
      if (kind[id] == kSkip || !finite_box(r) || seen++ % stride != 0) continue;
      cx.push_back(r.startPos.x / 2 + r.endPos.x / 2);
      cy.push_back(r.startPos.y / 2 + r.endPos.y / 2);
      w.push_back(r.endPos.x - r.startPos.x);
      h.push_back(r.endPos.y - r.startPos.y);
    }
    const Bulk bx = bulk_of(cx, w), by = bulk_of(cy, h);
    double min_x = HUGE_VAL, min_y = HUGE_VAL, max_x = -HUGE_VAL, max_y = -HUGE_VAL;
    std::size_t bulk = 0;
    for (std::size_t id = 0; id < n; ++id) {
      const SCalibrateResult& r = records[id];
      if (kind[id] == kSkip || !finite_box(r) || !bx.holds(r.startPos.x, r.endPos.x) ||
          !by.holds(r.startPos.y, r.endPos.y))
        continue;
      ++bulk;
      min_x = std::min(min_x, r.startPos.x);
      min_y = std::min(min_y, r.startPos.y);
      max_x = std::max(max_x, r.endPos.x);
      max_y = std::max(max_y, r.endPos.y);
    }
    const double width = max_x - min_x;
    const double height = max_y - min_y;
    gridded = bulk > 0 && std::isfinite(width) && std::isfinite(height);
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
  }

  // Where each box goes: the buckets its part inside the grid overlaps (or
  // the overflow list when that is many), and the outer list when it
  // reaches beyond the grid.
  struct Span {
    std::size_t x0, x1, y0, y1;
    bool in_buckets, in_overflow, in_outer;
  };
  auto span_of = [&](const SCalibrateResult& r) {
    Span s{0, 0, 0, 0, false, false, true};
    if (!gridded) return s;
    s.in_outer = !(r.startPos.x >= min_x_ && r.endPos.x <= max_x_ && r.startPos.y >= min_y_ &&
                   r.endPos.y <= max_y_);
    if (r.startPos.x > max_x_ || r.endPos.x < min_x_ || r.startPos.y > max_y_ ||
        r.endPos.y < min_y_)
      return s;
    s.x0 = bucket_x(std::max(r.startPos.x, min_x_));
    s.x1 = bucket_x(std::min(r.endPos.x, max_x_));
    s.y0 = bucket_y(std::max(r.startPos.y, min_y_));
    s.y1 = bucket_y(std::min(r.endPos.y, max_y_));
    if ((s.x1 - s.x0 + 1) * (s.y1 - s.y0 + 1) > kMaxBucketsPerBox)
      s.in_overflow = true;
    else
      s.in_buckets = true;
    return s;
  };
  auto entry = [&](std::size_t id) {
    const auto e =
        static_cast<std::uint32_t>(id) | (records[id].coefficient[8] == 1.0 ? kUnitW : 0);
    switch (kind[id]) {
      case kOddRegion:
        return e | kOdd;
      case kOddNoRegion:
        return e | kOdd | kNoRegion;
      default:
        return e;
    }
  };

  // Two passes in record order, so that every list is ascending.
  const std::size_t buckets = gridded ? nx_ * ny_ : 0;
  std::vector<std::uint32_t> counts;
  resize_large(counts, buckets);
  for (std::size_t id = 0; id < n; ++id) {
    if (kind[id] == kSkip) continue;
    const Span s = span_of(records[id]);
    if (!s.in_buckets) continue;
    for (std::size_t y = s.y0; y <= s.y1; ++y)
      for (std::size_t x = s.x0; x <= s.x1; ++x) ++counts[y * nx_ + x];
  }
  // Short lists sit in the bucket itself; longer ones in the spill array.
  resize_large(buckets_, buckets);
  std::size_t spilled = 0;
  for (std::size_t b = 0; b < buckets; ++b) {
    buckets_[b].count = std::min(counts[b], Bucket::kSpilled);
    if (counts[b] > Bucket::kInline) {
      buckets_[b].ids[0] = static_cast<std::uint32_t>(spilled);
      buckets_[b].ids[1] = counts[b];
      spilled += counts[b];
    }
    counts[b] = 0;  // from here on: entries filled so far
  }
  resize_large(spill_, spilled);
  // The first bucket of each record, so that two records are compared only
  // in the first bucket they share.
  std::vector<std::uint32_t> first;
  resize_large(first, 2 * n);
  for (std::size_t id = 0; id < n; ++id) {
    if (kind[id] == kSkip) continue;
    const Span s = span_of(records[id]);
    const std::uint32_t e = entry(id);
    first[2 * id] = static_cast<std::uint32_t>(s.x0);
    first[2 * id + 1] = static_cast<std::uint32_t>(s.y0);
    if (s.in_buckets)
      for (std::size_t y = s.y0; y <= s.y1; ++y)
        for (std::size_t x = s.x0; x <= s.x1; ++x) {
          const std::size_t b = y * nx_ + x;
          Bucket& k = buckets_[b];
          const std::uint32_t at = counts[b]++;
          ((k.count & 15) <= Bucket::kInline ? k.ids[at] : spill_[k.ids[0] + at]) = e;
        }
    if (s.in_overflow) overflow_.push_back(e);
    if (s.in_outer) outer_.push_back(e);
  }
  overflow_.shrink_to_fit();
  outer_.shrink_to_fit();
  if (gridded) {
    mark_clear(records, first);
    set_guesses();
  }
}

void BoxIndex::mark_clear(const std::vector<SCalibrateResult>& records,
                          const std::vector<std::uint32_t>& first) {
  constexpr std::uint32_t kNotSimple = kOdd | kNoRegion;
  std::vector<std::uint8_t> clear(records.size(), 0);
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
  for (std::size_t by = 0; by < ny_; ++by)
    for (std::size_t bx = 0; bx < nx_; ++bx) {
      const Bucket& b = buckets_[by * nx_ + bx];
      const std::uint32_t* ids = list(b);
      if (b.size() > kMaxPairs) {
        for (std::uint32_t j = 1; j < b.size(); ++j) clear[ids[j] & kIdMask] = 0;
        continue;
      }
      for (std::uint32_t j = 1; j < b.size(); ++j) {
        const std::uint32_t u = ids[j] & kIdMask;
        for (std::uint32_t i = 0; i < j && clear[u]; ++i) {
          const std::uint32_t l = ids[i] & kIdMask;
          const bool first_shared = std::max(first[2 * l], first[2 * u]) == bx &&
                                    std::max(first[2 * l + 1], first[2 * u + 1]) == by;
          if (first_shared && overlaps(ids[i], ids[j])) clear[u] = 0;
        }
      }
    }
  // Overflow regions against the buckets they cover, within a budget of
  // work; past it every record above them simply is not clear.
  std::size_t budget = 16 * records.size() + 4096;
  for (const std::uint32_t o : overflow_) {
    if (o & kNoRegion) continue;
    const SCalibrateResult& r = records[o & kIdMask];
    const std::size_t x0 = bucket_x(std::max(r.startPos.x, min_x_));
    const std::size_t x1 = bucket_x(std::min(r.endPos.x, max_x_));
    const std::size_t y0 = bucket_y(std::max(r.startPos.y, min_y_));
    const std::size_t y1 = bucket_y(std::min(r.endPos.y, max_y_));
    const std::size_t span = (x1 - x0 + 1) * (y1 - y0 + 1);
    if (span > budget) {
      std::fill(clear.begin() + (o & kIdMask) + 1, clear.end(), std::uint8_t{0});
      continue;
    }
    budget -= span;
    for (std::size_t y = y0; y <= y1; ++y)
      for (std::size_t x = x0; x <= x1; ++x) {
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

void BoxIndex::set_guesses() {
  // A part of a bucket's square, widened well beyond the rounding of the
  // bucket and part arithmetic, so that every point that falls into a part
  // lies inside its rectangle: part p of bucket i spans
  // [i + p / kSide, i + (p + 1) / kSide].
  const double step_x = scale_x_ == 0 ? 0 : 1 / scale_x_;
  const double step_y = scale_y_ == 0 ? 0 : 1 / scale_y_;
  constexpr double kSide = Bucket::kSide;
  auto span = [](double lo, double step, std::size_t i, unsigned p, double max) {
    if (step == 0) return std::pair<double, double>(lo, max);
    const double a = lo + (static_cast<double>(i) + p / kSide) * step;
    const double b = lo + (static_cast<double>(i) + (p + 1) / kSide) * step;
    const double pad = (b - a) * 1e-3 + (std::fabs(a) + std::fabs(b) + std::fabs(lo)) * 1e-15;
    return std::pair<double, double>(a - pad, b + pad);
  };
  for (std::size_t by = 0; by < ny_; ++by) {
    for (std::size_t bx = 0; bx < nx_; ++bx) {
      Bucket& b = buckets_[by * nx_ + bx];
      const std::uint32_t n = b.count & 15;
      b.parts = Bucket::kNoGuesses;
      b.count = (b.count & ~Bucket::kInnerBits) | Bucket::kNoInner;
      for (auto& r : b.inner) r[0] = r[1] = 1, r[2] = r[3] = 0;
      if (n == 0 || n > Bucket::kInline) continue;
      // A strictly convex region whose corners are all corners of its box
      // is that box: strictly inside one is strictly inside the other.
      for (std::uint32_t i = 0; i < n; ++i) {
        const Quad& q = quads_[b.ids[i] & kIdMask];
        if ((b.ids[i] & (kOdd | kNoRegion)) != 0) continue;
        const double lo_x = std::min({q.x[0], q.x[1], q.x[2], q.x[3]});
        const double hi_x = std::max({q.x[0], q.x[1], q.x[2], q.x[3]});
        const double lo_y = std::min({q.y[0], q.y[1], q.y[2], q.y[3]});
        const double hi_y = std::max({q.y[0], q.y[1], q.y[2], q.y[3]});
        bool rectangle = true;
        for (int k = 0; k < 4; ++k)
          rectangle =
              rectangle && (q.x[k] == lo_x || q.x[k] == hi_x) && (q.y[k] == lo_y || q.y[k] == hi_y);
        if (rectangle) b.count |= 1u << (4 + i);
      }
      // Per part: the entry whose region holds the part's centre (trying
      // the previous part's first), and whether it holds the whole part
      // strictly. The plain filtered tests suffice: they never claim more
      // than the exact ones.
      auto holds = [&](std::uint32_t i, double x, double y) {
        return (b.ids[i] & kClear) && quad_strictly_holds(quads_[b.ids[i] & kIdMask], x, y);
      };
      bool any_clear = false;
      for (std::uint32_t i = 0; i < n; ++i) any_clear = any_clear || (b.ids[i] & kClear) != 0;
      if (!any_clear) continue;
      std::uint64_t parts = 0;
      std::uint32_t last = Bucket::kNoGuess;
      for (unsigned part = 0; part < Bucket::kSide * Bucket::kSide; ++part) {
        const std::pair<double, double> sx = span(min_x_, step_x, bx, part % Bucket::kSide, max_x_);
        const std::pair<double, double> sy = span(min_y_, step_y, by, part / Bucket::kSide, max_y_);
        const double cx = sx.first / 2 + sx.second / 2, cy = sy.first / 2 + sy.second / 2;
        auto whole = [&](std::uint32_t i) {
          return rect_strictly_held(quads_[b.ids[i] & kIdMask], sx.first, sy.first, sx.second,
                                    sy.second);
        };
        std::uint64_t nibble = Bucket::kNoGuess;
        if (last != Bucket::kNoGuess && whole(last)) {
          nibble = last | 8;
        } else {
          std::uint32_t guess = Bucket::kNoGuess;
          if (last != Bucket::kNoGuess && holds(last, cx, cy)) guess = last;
          for (std::uint32_t i = n; guess == Bucket::kNoGuess && i-- > 0;)
            if (i != last && holds(i, cx, cy)) guess = i;
          if (guess != Bucket::kNoGuess) {
            nibble = guess | (guess != last && whole(guess) ? 8 : 0);
            last = guess;
          }
        }
        parts |= nibble << (4 * part);
      }
      b.parts = parts;
      set_inner(b, bx, by, span(min_x_, step_x, bx, 0, max_x_).first,
                span(min_y_, step_y, by, 0, max_y_).first,
                span(min_x_, step_x, bx, Bucket::kSide - 1, max_x_).second,
                span(min_y_, step_y, by, Bucket::kSide - 1, max_y_).second);
    }
  }
}

namespace {

// The second smallest and the second largest of four values: of the
// smaller and the larger of each pair, the two that are not extremes.
std::pair<double, double> middle_two(const double (&v)[4]) {
  const double a = std::max(std::min(v[0], v[1]), std::min(v[2], v[3]));
  const double b = std::min(std::max(v[0], v[1]), std::max(v[2], v[3]));
  return {std::min(a, b), std::max(a, b)};
}

}  // namespace

void BoxIndex::set_inner(Bucket& b, std::size_t bx, std::size_t by, double x0, double y0, double x1,
                         double y1) const {
  // Per clear entry, the rectangle between its two middle corner abscissae
  // and ordinates, within the bucket's square: inside the region for a
  // cell of a grid, unless the cell is strongly rotated or skewed, when it
  // is shrunk towards its centre a few times. Kept are the one that covers
  // most of the parts whose guess does not hold them whole, then each time
  // the one that covers most of what those before leave.
  struct Rect {
    double x0, y0, x1, y1;
  };
  const double part_w = (x1 - x0) / Bucket::kSide, part_h = (y1 - y0) / Bucket::kSide;
  auto open_area = [&](const Rect& r) {
    double area = 0;
    for (unsigned part = 0; part < Bucket::kSide * Bucket::kSide; ++part) {
      if (b.resolved(part)) continue;
      const unsigned column = part % Bucket::kSide, row = part / Bucket::kSide;
      const double px = x0 + column * part_w, py = y0 + row * part_h;
      const double w = std::min(r.x1, px + part_w) - std::max(r.x0, px);
      const double h = std::min(r.y1, py + part_h) - std::max(r.y0, py);
      if (w > 0 && h > 0) area += w * h;
    }
    return area;
  };
  // A point at x lies beyond edge when locate() measures it beyond the
  // fine coordinate returned: locate()'s t = (x - min) * scale is monotone
  // in x, so t(x) > t(edge) needs x > edge; and the bound, an integer
  // count of 1/65536ths, is rounded inwards from t(edge) exactly.
  // A lower edge below the bucket becomes 0, an upper one above it 65535:
  // both only narrow the rectangle.
  auto fine = [](double min, double scale, std::size_t i, double edge, bool lower,
                 std::int64_t& out) {
    const double t = (edge - min) * scale * Bucket::kFine;
    if (!(std::fabs(t) < 0x1p52)) return false;
    constexpr auto kSide = static_cast<std::int64_t>(Bucket::kFine);
    out = static_cast<std::int64_t>(lower ? std::ceil(t) : std::floor(t)) -
          static_cast<std::int64_t>(i) * kSide;
    out = lower ? std::max<std::int64_t>(out, 0) : std::min<std::int64_t>(out, kSide - 1);
    return lower ? out < kSide : out >= 0;
  };
  Rect chosen[Bucket::kInner] = {};
  double best[Bucket::kInner] = {};
  for (int k = 0; k < Bucket::kInner; ++k) {
    for (std::uint32_t i = 0; i < (b.count & 15); ++i) {
      if ((b.ids[i] & (kOdd | kNoRegion)) != 0 || !(b.ids[i] & kClear)) continue;
      bool taken = false;
      for (int j = 0; j < k; ++j) taken = taken || b.inner_entry(j) == i;
      if (taken) continue;
      const Quad& q = quads_[b.ids[i] & kIdMask];
      const std::pair<double, double> mx = middle_two(q.x), my = middle_two(q.y);
      Rect r = {std::max(mx.first, x0), std::max(my.first, y0), std::min(mx.second, x1),
                std::min(my.second, y1)};
      // First a hair inside (a rectangular cell's rectangle touches its
      // edges), then by an eighth a side at a time.
      double fraction = 0x1p-20;
      bool held = false;
      for (int tries = 0; tries < 4 && r.x0 < r.x1 && r.y0 < r.y1; ++tries, fraction = 0.125) {
        const double sx = (r.x1 - r.x0) * fraction, sy = (r.y1 - r.y0) * fraction;
        r = {r.x0 + sx, r.y0 + sy, r.x1 - sx, r.y1 - sy};
        if ((held = rect_strictly_held(q, r.x0, r.y0, r.x1, r.y1))) break;
      }
      if (!held) continue;
      double area = open_area(r);
      for (int j = 0; j < k; ++j) {  // less what those chosen before cover
        if (!(best[j] > 0)) continue;
        const Rect& c = chosen[j];
        const Rect both = {std::max(r.x0, c.x0), std::max(r.y0, c.y0), std::min(r.x1, c.x1),
                           std::min(r.y1, c.y1)};
        if (both.x0 < both.x1 && both.y0 < both.y1) area -= open_area(both);
      }
      std::int64_t f[4];
      if (!(area > best[k]) || !fine(min_x_, scale_x_, bx, r.x0, true, f[0]) ||
          !fine(min_y_, scale_y_, by, r.y0, true, f[1]) ||
          !fine(min_x_, scale_x_, bx, r.x1, false, f[2]) ||
          !fine(min_y_, scale_y_, by, r.y1, false, f[3]) || !(f[0] < f[2] && f[1] < f[3]))
        continue;
      best[k] = area;
      chosen[k] = r;
      for (int c = 0; c < 4; ++c) b.inner[k][c] = static_cast<std::uint16_t>(f[c]);
      const unsigned shift = Bucket::kInnerShift + 3 * static_cast<unsigned>(k);
      b.count = (b.count & ~(7u << shift)) | i << shift;
    }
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

namespace {

// How far a line strays across from grid point p towards its neighbour q,
// up to where it leaves p's interval at `until' along the line (along x
// for a row line, along y for a column line): the least and greatest
// across-coordinate of that piece, widened beyond the rounding of the
// cut. NaN when q is unknown.
std::pair<double, double> stray(const SPosition2D& p, const SPosition2D& q, double until,
                                bool row_line) {
  const double p_along = row_line ? p.x : p.y, q_along = row_line ? q.x : q.y;
  const double p_across = row_line ? p.y : p.x, q_across = row_line ? q.y : q.x;
  const double t = std::clamp((until - p_along) / (q_along - p_along), 0.0, 1.0);
  const double d = q_across - p_across;
  const double cut = p_across + d * t;
  const double pad = (std::fabs(d) + std::fabs(cut) + std::fabs(p_across)) * 0x1p-45 + 0x1p-1000;
  return {std::min(p_across, cut) - pad, std::max(p_across, cut) + pad};
}

}  // namespace

bool BoxIndex::make_near_axis(const std::vector<double>& lo, const std::vector<double>& hi,
                              NearAxis& axis, std::vector<double>& from, std::vector<double>& to) {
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
  const auto bins = static_cast<std::size_t>(count);
  const double step = 1 / scale;  // the width the bin arithmetic measures
  axis.bins.resize(bins);
  from.assign(lines, HUGE_VAL);
  to.assign(lines, -HUGE_VAL);
  std::size_t l = 0;
  for (std::size_t b = 0; b < bins; ++b) {
    const double start = origin + (static_cast<double>(b) - 0.25) * step;
    const double end = origin + (static_cast<double>(b) + 1.25) * step;
    while (l + 1 < lines && !(lo[l + 1] > end)) ++l;
    if (l > 0 && !(hi[l - 1] < start)) return false;
    axis.bins[b] = static_cast<std::uint32_t>(l);
    from[l] = std::min(from[l], start);
    to[l] = std::max(to[l], end);
  }
  // Every line's band meets a bin, and that bin is the line's.
  for (std::size_t k = 0; k < lines; ++k)
    if (!(from[k] <= lo[k] && to[k] >= hi[k])) return false;
  axis.origin = origin;
  axis.scale = scale;
  axis.last = static_cast<double>(bins - 1);
  return true;
}

bool BoxIndex::make_near_lattice(const std::vector<SCalibrateResult>& records) {
  const std::size_t n = records.size();
  // The row length: the first record with a region names its corner (i+1, j),
  // which the record a row further on has as its corner (i, j); a single row
  // has none.
  std::size_t first = 0;
  while (first < n && !(box_has_area(records[first]) && records[first].region.size() == 4)) ++first;
  if (first == n) return false;
  // Grids of extreme magnitude keep the general index in its scaled frame,
  // whose turn filters work there.
  constexpr double kLarge = 0x1p400, kSmall = 0x1p-400;
  const SCalibrateResult& sample = records[first];
  if (!(sample.endPos.x - sample.startPos.x > kSmall) ||
      !(sample.endPos.y - sample.startPos.y > kSmall))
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
      const SPosition2D p00 = g[0], p01 = g[1], p10 = g[2], p11 = g[3];
      for (const SPosition2D& p : {p00, p01, p10, p11})
        if (!(std::fabs(p.x) < kLarge) || !(std::fabs(p.y) < kLarge)) return false;
      if (!along(p00.x, p01.x, p00.y, p01.y) || !along(p10.x, p11.x, p10.y, p11.y) ||
          !along(p00.y, p10.y, p00.x, p10.x) || !along(p01.y, p11.y, p01.x, p11.x))
        return false;
      // The box must be the region's own.
      if (rec.startPos.x != std::min({p00.x, p01.x, p10.x, p11.x}) ||
          rec.startPos.y != std::min({p00.y, p01.y, p10.y, p11.y}) ||
          rec.endPos.x != std::max({p00.x, p01.x, p10.x, p11.x}) ||
          rec.endPos.y != std::max({p00.y, p01.y, p10.y, p11.y}))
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
  NearAxis axis_x, axis_y;
  std::vector<double> x_from, x_to, y_from, y_to;
  if (!make_near_axis(x_lo, x_hi, axis_x, x_from, x_to) ||
      !make_near_axis(y_lo, y_hi, axis_y, y_from, y_to))
    return false;
  std::vector<NearBands> bands;
  resize_large(bands, points.size());
  const std::size_t stride = cols + 1;
  for (std::size_t r = 0; r <= rows; ++r)
    for (std::size_t c = 0; c <= cols; ++c) {
      const SPosition2D* p = &points[r * stride + c];
      // The column line below and above the point within the row's
      // interval, the row line left and right of it within the column's;
      // a line beyond the grid's edge goes on straight from its last point.
      const auto [xb_lo, xb_hi] =
          r == 0 ? std::pair(p->x, p->x) : stray(*p, *(p - stride), y_from[r], false);
      const auto [xa_lo, xa_hi] =
          r == rows ? std::pair(p->x, p->x) : stray(*p, p[stride], y_to[r], false);
      const auto [yl_lo, yl_hi] =
          c == 0 ? std::pair(p->y, p->y) : stray(*p, *(p - 1), x_from[c], true);
      const auto [yr_lo, yr_hi] =
          c == cols ? std::pair(p->y, p->y) : stray(*p, p[1], x_to[c], true);
      // Bounds of quarters without a cell that holds points (which covers
      // those that come from an unknown point): -infinity.
      const bool left = c > 0, right = c<cols, below = r> 0, above = r < rows;
      const auto holds = [&](std::size_t row, std::size_t column) {
        const std::size_t k = row * cols + column;
        return ((valid[k >> 6] >> (k & 63)) & 1) != 0;
      };
      const bool bl = left && below && holds(r - 1, c - 1);
      const bool br = right && below && holds(r - 1, c);
      const bool al = left && above && holds(r, c - 1);
      const bool ar = right && above && holds(r, c);
      // In bins, as near_guess() measures a point.
      const auto least = [](bool there, const NearAxis& axis, double v) {
        return there ? axis.position(v) : -HUGE_VALF;
      };
      const auto most = [](bool there, const NearAxis& axis, double v) {
        return there ? -axis.position(v) : -HUGE_VALF;
      };
      NearBands& q = bands[r * stride + c];
      q.x = NearBands::F4{least(bl, axis_x, xb_lo), most(br, axis_x, xb_hi),
                          least(al, axis_x, xa_lo), most(ar, axis_x, xa_hi)};
      q.y = NearBands::F4{least(bl, axis_y, yl_lo), least(br, axis_y, yr_lo),
                          most(al, axis_y, yl_hi), most(ar, axis_y, yr_hi)};
    }
  near_rows_ = rows;
  near_cols_ = cols;
  near_min_x_ = x_lo.front();
  near_max_x_ = x_hi.back();
  near_min_y_ = y_lo.front();
  near_max_y_ = y_hi.back();
  near_x_lo_ = std::move(x_lo);
  near_x_hi_ = std::move(x_hi);
  near_y_lo_ = std::move(y_lo);
  near_y_hi_ = std::move(y_hi);
  near_axis_x_ = std::move(axis_x);
  near_axis_y_ = std::move(axis_y);
  near_bands_ = std::move(bands);
  near_points_ = std::move(points);
  near_valid_ = std::move(valid);
  near_unit_w_ = unit_w;
  return true;
}

std::ptrdiff_t BoxIndex::near_search(double x, double y, std::size_t at, bool boxes_only) const {
  if (!near_holds(x, y)) return -1;  // beyond every box, or NaN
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
  if (!boxes_only) {
    // Mostly the point lies a little way off one line, strictly inside one
    // of the cells: the region that the filtered turns show holding it
    // strictly is the only one that holds it. The four are tested without
    // branches (a cell beyond the grid reads its neighbour and counts as
    // none).
    std::size_t ks[4];
    unsigned held = 0;
    for (unsigned i = 0; i < 4; ++i) {
      const std::size_t row = r + (i >> 1), column = c + (i & 1);  // one past the cell
      const bool there = row > 0 && row <= near_rows_ && column > 0 && column <= near_cols_;
      const std::size_t rr = there ? row - 1 : 0, cc = there ? column - 1 : 0;
      ks[i] = rr * near_cols_ + cc;
      held |= (static_cast<unsigned>(there) & static_cast<unsigned>(near_valid(ks[i])) &
               static_cast<unsigned>(quad_strictly_holds(quad(rr, cc), x, y)))
              << i;
    }
    if (held != 0) return static_cast<std::ptrdiff_t>(ks[std::countr_zero(held)]);
  }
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

void BoxIndex::near_prefetch(std::size_t at) const {
  // The three rows of grid points around the point's own, three points
  // each (48 bytes: one or two cache lines).
  const std::size_t r = at >> 32, c = at & 0xffffffffu;
  const std::size_t stride = near_cols_ + 1;
  const std::size_t first = c == 0 ? 0 : c - 1, last = std::min(c + 1, near_cols_);
  for (std::size_t row = r == 0 ? 0 : r - 1; row <= std::min(r + 1, near_rows_); ++row) {
    prefetch(&near_points_[row * stride + first]);
    prefetch(&near_points_[row * stride + last]);
  }
}

std::ptrdiff_t BoxIndex::find_box(const std::vector<SCalibrateResult>& records, double x,
                                  double y) const {
  if (lattice()) return lattice_find(x, y);  // each box is its region
  if (near_lattice()) {
    return near_search(x, y, near_at(x, y), true);
  }
  if (std::isnan(x) || std::isnan(y)) return -1;
  if (scale_ == 1) return find_box_in(records, x, y);
  const double x0 = x, y0 = y;
  if (to_scaled(x, y)) return find_box_in(scaled_, x, y);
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
         (near_x_lo_.capacity() + near_x_hi_.capacity() + near_y_lo_.capacity() +
          near_y_hi_.capacity()) *
             sizeof(double) +
         (near_axis_x_.bins.capacity() + near_axis_y_.bins.capacity()) * sizeof(std::uint32_t) +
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
