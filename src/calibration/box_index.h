// The correction's choice of record, and the search index that makes it fast.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "calibration/cell_geometry.h"
#include "motorcal/records.h"

namespace motorcal::detail {

/// True when the closed box of r contains (x, y); false for NaN anywhere.
inline bool box_contains(const SCalibrateResult& r, double x, double y) {
  return x >= r.startPos.x && x <= r.endPos.x && y >= r.startPos.y && y <= r.endPos.y;
}

/// True when r's box has width and height (false for NaN bounds): a box
/// without area -- a failed cell's (0, 0)-(0, 0), a segment -- holds no point.
inline bool box_has_area(const SCalibrateResult& r) {
  return r.startPos.x < r.endPos.x && r.startPos.y < r.endPos.y;
}

/// The record that corrects (x, y), by one plain pass: of the records whose
/// box has area and holds the point, the lowest-numbered one whose region
/// holds it too; when no region does, the lowest-numbered of them. -1 when
/// no such box holds the point.
std::ptrdiff_t scan_record(const std::vector<SCalibrateResult>& records, double x, double y);

inline void prefetch(const void* p);

using I4 = std::int32_t __attribute__((vector_size(16)));

/// The sign bits of four lanes, lane i as bit i.
inline unsigned sign_bits(I4 v) {
#if defined(__SSE__)
  return static_cast<unsigned>(_mm_movemask_ps(std::bit_cast<__m128>(v)));
#else
  const auto sign = [](std::int32_t lane) { return static_cast<std::uint32_t>(lane) >> 31; };
  return sign(v[0]) | sign(v[1]) << 1 | sign(v[2]) << 2 | sign(v[3]) << 3;
#endif
}

/// A uniform bucket grid over the bulk of the records' boxes, with a packed
/// copy of every region (one cache line a record) so that the tests of a
/// candidate read one line; the full record is read for odd records only.
///
/// Each bucket lists, in ascending order, the records whose box overlaps it.
/// Boxes spanning many buckets sit in an overflow list that every search
/// inside the grid also visits; boxes reaching beyond the grid are also
/// listed for the searches outside it. Boxes far from the rest therefore
/// cost nothing to the searches among the others.
///
/// Records that are the cells of a rectilinear lattice, row by row, each
/// region the rectangle of its cell and its own box (the backward records
/// of a design grid given by rows and columns), need none of this: the
/// cell holding a point follows from the two sorted axes, and the search
/// reads nothing but the record it returns.
///
/// find() returns exactly what scan_record() returns.
class BoxIndex {
  struct NearBands;

 public:
  BoxIndex() = default;
  explicit BoxIndex(const std::vector<SCalibrateResult>& records);
  // The near-lattice's query points into the index's own arrays, which a
  // move hands on and a copy would not.
  BoxIndex(const BoxIndex&) = delete;
  BoxIndex& operator=(const BoxIndex&) = delete;
  BoxIndex(BoxIndex&&) = default;
  BoxIndex& operator=(BoxIndex&&) = default;

  /// scan_record(records, x, y) for the records the index was built from.
  std::ptrdiff_t find(const std::vector<SCalibrateResult>& records, double x, double y) const;
  /// The same, telling also whether the record's c8 is exactly 1. The common
  /// case -- the bucket's guess for the point's part of it holds it -- is
  /// decided inline; the rest by find_entry().
  std::ptrdiff_t find(const std::vector<SCalibrateResult>& records, double x, double y,
                      bool& unit_w) const;

  /// The lowest-numbered record whose box has area and holds (x, y),
  /// regions aside (the rule's fallback); -1 when there is none.
  std::ptrdiff_t find_box(const std::vector<SCalibrateResult>& records, double x, double y) const;

  /// Whether the records are a lattice's cells: find() then reads nothing
  /// but the arrays of its two axes, and the record it names.
  bool lattice() const { return !lattice_x_.empty(); }
  /// For a lattice: find(), and whether every record's c8 is exactly 1.
  std::ptrdiff_t lattice_find(double x, double y) const;
  bool lattice_unit_w() const { return lattice_unit_w_; }

  /// Whether the records are a near-lattice's cells: a grid of points, each
  /// cell's region its four, every edge closer to its axis than to the
  /// other, and each line of points within a band that keeps clear of the
  /// next line's. Each axis is then cut into intervals, one per line, each
  /// clear of the neighbouring lines' bands, and a table of fine bins names
  /// a point's interval at once. Within the rectangle of a grid point's two
  /// intervals the only edges are the point's four half-lines; a point
  /// strictly inside the angle of two of them lies strictly inside that
  /// quarter's cell, which no other region then holds. The index keeps per
  /// grid point, in floats, what decides the point's side of each line with
  /// an error bound; where that does not decide, the exact turns about the
  /// grid point do, and failing those the at most four cells whose boxes
  /// can hold the point are tested in the rule's order.
  bool near_lattice() const { return near_cols_ != 0; }
  /// A near-lattice's bins and bands, as a value: a batch loop holds its
  /// own copy, whose fields then stay in registers where the loop's stores
  /// to the points could alias the index's own. A search in two steps, so
  /// that the misses of many points overlap: begin() places the point and
  /// fetches its grid point's bands; once they have arrived, guess() names
  /// the record they decide.
  class NearQuery {
   public:
    /// Where a point lies: its grid point's bands, the grid point as
    /// row * cols + column (kOutside: the point is beyond every band, or
    /// NaN), and the point's position along each axis in bins.
    struct Step {
      std::uint32_t bands = 0, cell = 0;
      float px = 0, py = 0;
    };
    static constexpr std::uint32_t kOutside = ~std::uint32_t{0};
    Step begin(double x, double y) const;
    /// The record the bands decide, -1 for a point outside them, or
    /// Pending::kOpen where near_cone() must decide.
    std::ptrdiff_t guess(const Step& s) const;
    /// The grid point whose intervals hold (x, y): its row above 32 bits,
    /// its column below, as near_cone() and near_search() take it.
    std::size_t at(double x, double y) const;
    /// Whether a point lies within the outermost bands (false for NaN).
    bool holds(double x, double y) const {
      return x >= min_x_ && x <= max_x_ && y >= min_y_ && y <= max_y_;
    }

   private:
    friend class BoxIndex;
    struct Axis {
      const std::uint32_t* bins = nullptr;
      double origin = 0, scale = 0, last = 0;  // bins per unit; the last bin
      // The point's bin, clamped without branches (NaN counts as bin 0).
      std::uint32_t line(double t) const {
#if defined(__SSE2__) && defined(__x86_64__)
        // maxsd gives its second operand where the first is NaN.
        const __m128d clamped =
            _mm_min_sd(_mm_max_sd(_mm_set_sd(t), _mm_setzero_pd()), _mm_set_sd(last));
        return bins[static_cast<std::size_t>(_mm_cvttsd_si64(clamped))];
#else
        t = t > 0 ? t : 0;
        t = t < last ? t : last;
        return bins[static_cast<std::size_t>(static_cast<std::int64_t>(t))];
#endif
      }
    };
    Axis x_, y_;
    double min_x_ = 0, max_x_ = -1, min_y_ = 0, max_y_ = -1;
    const NearBands* bands_ = nullptr;
    std::uint32_t cols_ = 0;
    // Per mask of the quarters that hold the point (one bit set), the
    // offset of that quarter's record from the grid point's cell number.
    std::ptrdiff_t offset_[16] = {};
  };
  /// For a near-lattice: its query (a copy of it serves a batch).
  const NearQuery& near_query() const { return near_query_; }
  /// The record of a point inside the bands that they leave open: the
  /// cell the turns about its grid point show holding it strictly, else
  /// the rule's choice among the cells around that point.
  std::ptrdiff_t near_open(double x, double y) const;
  /// Whether every record's c8 is exactly 1.
  bool near_unit_w() const { return near_unit_w_; }

  /// A search split into steps for the batch, so that the cache misses of
  /// many points overlap: begin() finds the point's bucket and fetches it;
  /// once it has arrived, settle() names the record when the bucket alone
  /// decides (most points) and fetches it, else fetches what the search
  /// will read. record is then the answer (kNone: no record), or kOpen for
  /// find() to decide.
  struct Pending {
    static constexpr std::ptrdiff_t kOpen = -2, kNone = -1;
    std::ptrdiff_t record = kOpen;
    const void* bucket = nullptr;  // null: the point is outside the grid
    double fine[2] = {};
    unsigned part = 0;
    bool unit_w = false;
  };
  void begin(double x, double y, Pending& p) const;
  void settle(const std::vector<SCalibrateResult>& records, Pending& p) const;

  /// The power of two the index multiplies coordinates by (1 for grids of
  /// ordinary magnitude).
  double frame_scale() const { return scale_; }
  /// Multiplies (x, y) by frame_scale(); false when that is not exact for
  /// the rule's tests (a product rounded), and such a point is left to the
  /// plain pass on its own coordinates.
  bool to_scaled(double& x, double& y) const;

  /// Bytes held by the index itself (not the records).
  std::size_t memory_bytes() const;

  /// Largest number of records an index can hold; make_index() builds none
  /// for more.
  static constexpr std::size_t kMaxRecords = (std::size_t{1} << 28) - 1;

 private:
  // Entries of the lists: the record number, with three flags above it.
  static constexpr std::uint32_t kOdd = 1u << 31;       // box is not the region's own box
  static constexpr std::uint32_t kNoRegion = 1u << 30;  // region holds nothing
  // No lower-numbered region overlaps this region's interior: a point
  // strictly inside it is this record's, whatever comes before it.
  static constexpr std::uint32_t kClear = 1u << 29;
  // The record's c8 is exactly 1: its matrix needs only the first cache line.
  static constexpr std::uint32_t kUnitW = 1u << 28;
  static constexpr std::uint32_t kIdMask = kUnitW - 1;
  std::ptrdiff_t find_entry(const std::vector<SCalibrateResult>& records, double x, double y) const;
  // find() and find_box() in the frame the index was built in: records are
  // those given, or scaled_.
  std::ptrdiff_t find_in(const std::vector<SCalibrateResult>& records, double x, double y,
                         bool& unit_w) const;
  std::ptrdiff_t find_box_in(const std::vector<SCalibrateResult>& records, double x,
                             double y) const;
  // Builds the buckets over records' boxes and the packed regions; with
  // regions, the regions are those records' (the records' own left
  // empty), multiplied by scale_. False when some corner would not scale
  // exactly (the index is then unusable).
  bool build(const std::vector<SCalibrateResult>& records,
             const std::vector<SCalibrateResult>* regions = nullptr);
  // Copies the records into scaled_, boxes multiplied by a power of two
  // that brings them near 1 (regions are scaled as build() packs them),
  // where the grid's coordinates are so small or so large that the turn
  // filters' products would underflow or overflow and the bucket
  // arithmetic leave its range; false (scaled_ empty) when they need no
  // scaling or some box bound would not scale exactly.
  bool make_scaled(const std::vector<SCalibrateResult>& records);

  bool make_lattice(const std::vector<SCalibrateResult>& records);
  // The near-lattice of the records with every coordinate times scale (a
  // power of two; false when a product is not exact).
  bool make_near_lattice(const std::vector<SCalibrateResult>& records, double scale);
  // The power of two that brings the records' coordinates near 1 where
  // they are so small or so large that the turn filters would underflow or
  // overflow; 1 for all others.
  static double frame_factor(const std::vector<SCalibrateResult>& records);
  // Cuts an axis into one interval per line of points, given each line's
  // band, into bins and the query's axis (its bins left to point to them);
  // false when the bins would be too many or too fine. from and to receive
  // each interval's extent.
  static bool make_near_axis(const std::vector<double>& lo, const std::vector<double>& hi,
                             std::vector<std::uint32_t>& bins, NearQuery::Axis& axis,
                             std::vector<double>& from, std::vector<double>& to);
  // For a point the bands leave open (at: NearQuery::at() of it): the
  // cell that the turns about its grid point show holding it strictly,
  // which is then its record; Pending::kOpen where they do not.
  std::ptrdiff_t near_cone(double x, double y, std::size_t at) const;
  // The record of a point inside the bands, in the rule's order among the
  // cells around its grid point (with boxes_only, by boxes alone).
  std::ptrdiff_t near_search(double x, double y, std::size_t at, bool boxes_only = false) const;
  bool near_valid(std::size_t k) const { return (near_valid_[k >> 6] >> (k & 63)) & 1; }
  // The cell of v along one axis of the lattice: the lowest c with
  // axis[c] <= v <= axis[c + 1]. v lies within the axis.
  static std::size_t lattice_cell(const std::vector<double>& axis, double scale, double v);

  std::size_t bucket_x(double x) const;
  std::size_t bucket_y(double y) const;
  bool inside(double x, double y) const {
    return x >= min_x_ && x <= max_x_ && y >= min_y_ && y <= max_y_;
  }
  // The bucket of a point inside the grid, the part of it, and where in
  // it the point lies in 1/65536ths of its side (exactly: (t - i) * 65536
  // for the point's bucket coordinate t and bucket number i).
  struct Bucket;
  const Bucket& locate(double x, double y, unsigned& part, double fine[2]) const;
  // The two ascending lists a search at (x, y) visits.
  void candidates(double x, double y, const std::uint32_t*& a, const std::uint32_t*& a_end,
                  const std::uint32_t*& o, const std::uint32_t*& o_end) const;
  bool box_holds(const std::vector<SCalibrateResult>& records, std::uint32_t entry, double x,
                 double y) const;
  bool region_holds(const std::vector<SCalibrateResult>& records, std::uint32_t entry, double x,
                    double y) const;

  double min_x_ = 0, min_y_ = 0, max_x_ = -1, max_y_ = -1;
  double scale_x_ = 0, scale_y_ = 0;  // buckets per unit
  std::size_t nx_ = 0, ny_ = 0;
  double last_x_ = 0, last_y_ = 0;  // nx_ - 1 and ny_ - 1
  // One bucket per grid square, one cache line: a search reads one line for
  // its candidates. A list longer than kInline lives in spill_: ids[0] is
  // where it starts, ids[1] its length. Beside the length, for each inline
  // entry: whether its region is its box (the search then tests the box in
  // the record it reads anyway, instead of the packed region: one page
  // fewer). And for each of the kSide x kSide parts of the square: which
  // inline entry to try first (kNoGuess for none), and whether that entry
  // holds every point of the part strictly inside (the search then tests
  // nothing). Last, three rectangles, each strictly inside one entry's
  // region: a point strictly inside one is that entry's without reading
  // its region. They are kept in 1/65536ths of the bucket's side from its
  // low corner, as locate() measures a point, rounded inwards; an empty
  // one (x0 >= x1) holds nothing.
  struct alignas(64) Bucket {
    static constexpr std::uint32_t kInline = 7;
    static constexpr std::uint32_t kSpilled = 8;
    static constexpr std::uint32_t kNoGuess = 7;
    static constexpr unsigned kSide = 4;
    static constexpr std::uint64_t kNoGuesses = 0x7777777777777777u;
    std::uint32_t size() const { return (count & 15) <= kInline ? count & 15 : ids[1]; }
    bool rectangle(std::uint32_t entry) const { return (count >> (4 + entry)) & 1; }
    std::uint32_t guess(unsigned part) const { return (parts >> (4 * part)) & 7; }
    bool resolved(unsigned part) const { return (parts >> (4 * part + 3)) & 1; }
    std::uint32_t inner_entry(int k) const { return (count >> (kInnerShift + 3 * k)) & 7; }
    // Without branches: whether a point falls inside is data, not a
    // pattern a branch predictor can learn.
    bool inner_holds(int k, const double fine[2]) const {
      const std::uint16_t* r = inner[k];
      return (fine[0] > r[0]) & (fine[0] < r[2]) & (fine[1] > r[1]) & (fine[1] < r[3]);
    }
    // The entry the bucket alone names for a point at fine (as locate()
    // gives it) in the part: the part's guess holds the whole part, or the
    // point lies inside an inner rectangle; kUndecided otherwise.
    static constexpr std::uint32_t kUndecided = ~std::uint32_t{0};
    std::uint32_t decided(unsigned part, const double fine[2]) const {
      const bool whole = resolved(part), first = inner_holds(0, fine);
      const bool second = inner_holds(1, fine), third = inner_holds(2, fine);
      const std::uint32_t slot = whole ? guess(part) : inner_entry(first ? 0 : second ? 1 : 2);
      return (whole | first | second | third) ? ids[slot] : kUndecided;
    }
    static constexpr int kInner = 3;
    static constexpr unsigned kInnerShift = 4 + kInline;
    static constexpr double kFine = 65536;
    // The inner rectangles' entries in count, and their value for none.
    static constexpr std::uint32_t kInnerBits = 511u << kInnerShift;
    static constexpr std::uint32_t kNoInner =
        kNoGuess << kInnerShift | kNoGuess << (kInnerShift + 3) | kNoGuess << (kInnerShift + 6);
    std::uint32_t count = kNoInner;
    std::uint32_t ids[kInline] = {};
    std::uint64_t parts = kNoGuesses;
    std::uint16_t inner[kInner][4] = {{1, 1, 0, 0}, {1, 1, 0, 0}, {1, 1, 0, 0}};  // x0, y0, x1, y1
  };
  static_assert(sizeof(Bucket) == 64, "a bucket is one cache line");
  // spans: per record its first and last bucket column and row (x0, y0,
  // x1, y1).
  void mark_clear(const std::vector<std::uint32_t>& spans);
  void set_guesses();
  // The rectangles of a bucket's parts along one axis, widened beyond the
  // rounding of locate(): part p spans [lo[p], hi[p]], its centre mid[p].
  struct PartSpans {
    double lo[Bucket::kSide], hi[Bucket::kSide], mid[Bucket::kSide];
  };
  // Per record, a rectangle strictly inside its region, found once for
  // the buckets its box covers.
  struct InnerCache;
  void set_inner(Bucket& b, std::size_t bx, std::size_t by, InnerCache& cache) const;
  const std::uint32_t* list(const Bucket& b) const {
    return (b.count & 15) <= Bucket::kInline ? b.ids : spill_.data() + b.ids[0];
  }
  std::vector<Bucket> buckets_;  // nx_ * ny_, row-major
  std::vector<std::uint32_t> spill_;
  std::vector<std::uint32_t> overflow_;  // visited by every search inside the grid
  std::vector<std::uint32_t> outer_;     // visited by every search outside it
  std::vector<Quad> quads_;              // per record; valid where kNoRegion is clear
  // The lattice's column and row coordinates (empty: no lattice), cells
  // per unit along each, and whether every record's c8 is exactly 1.
  std::vector<double> lattice_x_, lattice_y_;
  // The frame of the buckets and packed regions: coordinates times scale_
  // (a power of two, 1 for most grids), and the records' boxes so scaled,
  // with their coefficients (regions dropped once the index is built).
  double scale_ = 1, unscale_ = 1;
  std::vector<SCalibrateResult> scaled_;
  double lattice_scale_x_ = 0, lattice_scale_y_ = 0;
  bool lattice_unit_w_ = false;
  // A near-lattice of near_rows_ x near_cols_ cells (0: none). The grid
  // points, row-major, and a bit per cell whose record holds points (its
  // box has area).
  std::size_t near_rows_ = 0, near_cols_ = 0;
  std::vector<SPosition2D> near_points_;
  std::vector<std::uint64_t> near_valid_;
  // Each axis cut into intervals, one per line of points: each lies
  // strictly between the bands of the lines before and after its own. A
  // bin of uniform width, narrower than any gap between bands, names the
  // interval that holds it, widened by a quarter of a bin on either side
  // (far more than the rounding of the bin arithmetic); the query's axes
  // hold the bins' origin and scale.
  std::vector<std::uint32_t> near_bins_x_, near_bins_y_;
  // Per grid point g, for a point's side of the lines through g and each
  // neighbour, in bins: g's position as floats, an error bound, the
  // quarters whose cell holds points (bits: below left, below right, above
  // left, above right), and the slopes of the half-lines down, up, left and
  // right, each across its axis. For a point at offset (u, v) from g, u -
  // slope * v (v - slope * u for the row's half-lines) beyond the bound has
  // the sign of the exact side.
  struct alignas(32) NearBands {
    using F4 = float __attribute__((vector_size(16)));
    F4 g;  // x, y, bound, quarters (bits)
    F4 s;
  };
  std::vector<NearBands> near_bands_;
  NearQuery near_query_;
  bool near_unit_w_ = false;
};

inline std::size_t BoxIndex::NearQuery::at(double x, double y) const {
  return std::size_t{y_.line((y - y_.origin) * y_.scale)} << 32 |
         x_.line((x - x_.origin) * x_.scale);
}

inline BoxIndex::NearQuery::Step BoxIndex::NearQuery::begin(double x, double y) const {
  // The position in bins, (v - origin) * scale, both for the bin and as
  // the float the bands were measured by.
  const double tx = (x - x_.origin) * x_.scale, ty = (y - y_.origin) * y_.scale;
  const std::uint32_t c = x_.line(tx), r = y_.line(ty);
  const std::uint32_t cell = r * cols_ + c;
  // The bands' rows have one more point than the cells: cell + r. For a
  // point beyond the outermost bands (or NaN), selects rather than a branch.
#if defined(__SSE2__)
  const __m128d point = _mm_set_pd(y, x);
  const unsigned in =
      _mm_movemask_pd(_mm_and_pd(_mm_cmpge_pd(point, _mm_set_pd(min_y_, min_x_)),
                                 _mm_cmple_pd(point, _mm_set_pd(max_y_, max_x_)))) == 3;
#else
  const unsigned in = holds(x, y) ? 1 : 0;
#endif
  const std::uint32_t bands = in != 0 ? cell + r : 0;
  prefetch(&bands_[bands]);
  return {bands, in != 0 ? cell : kOutside, static_cast<float>(tx), static_cast<float>(ty)};
}

// The quarters that the sides of a point decide, given as bits of the four
// lines (down, up, left, right) that it is shown to the east or north of
// (low nibble) and west or south of (high nibble). Each quarter's cell is
// the angle of two half-lines at the grid point: below left is south of the
// left one and west of the one down, below right east of that and south of
// the right one, and so on.
inline constexpr auto kNearQuarters = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned k = 0; k < 256; ++k) {
    const auto pos = [&](unsigned line) { return (k >> line) & 1; };
    const auto neg = [&](unsigned line) { return (k >> (4 + line)) & 1; };
    t[k] = static_cast<std::uint8_t>((neg(2) & neg(0)) | (pos(0) & neg(3)) << 1 |
                                     (neg(1) & pos(2)) << 2 | (pos(1) & pos(3)) << 3);
  }
  return t;
}();

inline std::ptrdiff_t BoxIndex::NearQuery::guess(const Step& s) const {
  if (s.cell == kOutside) return -1;
  const NearBands& b = bands_[s.bands];
  // Which quarter a point falls in is data, not a pattern a branch
  // predictor can learn: the four sides are lanes of one vector, their
  // comparisons with the bound sign bits.
  using F4 = NearBands::F4;
  const float u = s.px - b.g[0], v = s.py - b.g[1], bound = b.g[2];
  const F4 side = F4{u, u, v, v} - b.s * F4{v, v, u, u};
  const unsigned east = sign_bits(side > bound), west = sign_bits(side < -bound);
  const unsigned held = kNearQuarters[east | west << 4] & std::bit_cast<std::uint32_t>(b.g[3]);
  if (held == 0) return Pending::kOpen;
  return static_cast<std::ptrdiff_t>(s.cell) + offset_[held];
}

inline std::size_t BoxIndex::lattice_cell(const std::vector<double>& axis, double scale, double v) {
  // The lattice's own spacing guesses the cell; an uneven lattice falls
  // back to a binary search. A NaN or infinite guess counts as the last.
  const std::size_t last = axis.size() - 2;
  const double guess = (v - axis[0]) * scale;
  const std::size_t c = guess < static_cast<double>(last) ? static_cast<std::size_t>(guess) : last;
  if ((c == 0 ? axis[0] <= v : axis[c] < v) && v <= axis[c + 1]) return c;
  const auto at = std::lower_bound(axis.begin(), axis.end(), v) - axis.begin();
  return at == 0 ? 0 : static_cast<std::size_t>(at) - 1;
}

inline std::ptrdiff_t BoxIndex::lattice_find(double x, double y) const {
  // Outside the lattice (or NaN) no box holds the point. Inside, the
  // lowest column and the lowest row that hold it give the lowest record.
  if (!(x >= lattice_x_.front() && x <= lattice_x_.back() && y >= lattice_y_.front() &&
        y <= lattice_y_.back()))
    return -1;
  const std::size_t c = lattice_cell(lattice_x_, lattice_scale_x_, x);
  const std::size_t r = lattice_cell(lattice_y_, lattice_scale_y_, y);
  return static_cast<std::ptrdiff_t>(r * (lattice_x_.size() - 1) + c);
}

inline const BoxIndex::Bucket& BoxIndex::locate(double x, double y, unsigned& part,
                                                double fine[2]) const {
  // What bucket_x() and bucket_y() compute, in signed conversions (one
  // instruction each): the values are in [0, nx_ - 1] and [0, ny_ - 1].
  const double tx = (x - min_x_) * scale_x_, ty = (y - min_y_) * scale_y_;
  const auto ix = static_cast<std::int64_t>(tx >= last_x_ ? last_x_ : tx);
  const auto iy = static_cast<std::int64_t>(ty >= last_y_ ? last_y_ : ty);
  const auto bx = static_cast<std::size_t>(ix), by = static_cast<std::size_t>(iy);
  constexpr double kSide = Bucket::kSide;
  // t - i is exact: i <= t < 2 i (or i = 0), and so are the products.
  const double fx = (tx - static_cast<double>(ix)) * kSide;
  const double fy = (ty - static_cast<double>(iy)) * kSide;
  fine[0] = (tx - static_cast<double>(ix)) * Bucket::kFine;
  fine[1] = (ty - static_cast<double>(iy)) * Bucket::kFine;
  // fx and fy lie in [0, kSide] or a rounding above: the minimum of the
  // integers is a conditional move, where a comparison of the doubles was a
  // branch that a quarter of the points took at random.
  const unsigned px = std::min(static_cast<unsigned>(fx), Bucket::kSide - 1);
  const unsigned py = std::min(static_cast<unsigned>(fy), Bucket::kSide - 1);
  part = py * Bucket::kSide + px;
  return buckets_[by * nx_ + bx];
}

// A prefetch the optimiser keeps: a function whose only effect is
// __builtin_prefetch counts as having none, and its calls vanish.
inline void prefetch(const void* p) {
#if defined(__x86_64__) || defined(__i386__)
  __asm__ __volatile__("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p);
#endif
}

/// Fetches the lines of r that apply_transform() reads: the first, and the
/// second unless c8 is known to be 1 (or the caller reads its box).
inline void prefetch_record(const SCalibrateResult& r, bool first_line_only) {
  prefetch(r.coefficient);
  if (!first_line_only) prefetch(r.coefficient + 8);
}

inline bool BoxIndex::to_scaled(double& x, double& y) const {
  const double xs = x * scale_, ys = y * scale_;
  // A product that overflows lies beyond every scaled bound, as the point
  // lies beyond the bounds it was scaled from; one that rounds does not.
  const bool exact = (xs * unscale_ == x || std::fabs(xs) == HUGE_VAL) &&
                     (ys * unscale_ == y || std::fabs(ys) == HUGE_VAL);
  x = xs;
  y = ys;
  return exact;
}

inline std::ptrdiff_t BoxIndex::find(const std::vector<SCalibrateResult>& records, double x,
                                     double y, bool& unit_w) const {
  if (lattice()) {
    unit_w = lattice_unit_w_;
    return lattice_find(x, y);
  }
  if (near_lattice()) {
    unit_w = near_unit_w_;
    if (scale_ != 1) {
      // A coordinate too small to scale exactly takes the plain pass.
      const double x0 = x, y0 = y;
      if (!to_scaled(x, y)) {
        unit_w = false;
        return std::isnan(x0) || std::isnan(y0) ? -1 : scan_record(records, x0, y0);
      }
    }
    const std::ptrdiff_t k = near_query_.guess(near_query_.begin(x, y));
    return k != Pending::kOpen ? k : near_open(x, y);
  }
  if (scale_ == 1) return find_in(records, x, y, unit_w);
  const double x0 = x, y0 = y;
  if (to_scaled(x, y)) return find_in(scaled_, x, y, unit_w);
  // A NaN lies in no box; a coordinate too small to scale exactly takes
  // the plain pass.
  unit_w = false;
  return std::isnan(x0) || std::isnan(y0) ? -1 : scan_record(records, x0, y0);
}

inline std::ptrdiff_t BoxIndex::find_in(const std::vector<SCalibrateResult>& records, double x,
                                        double y, bool& unit_w) const {
  // The range check also sends NaN to find_entry(). Only buckets whose list
  // is inline have guesses.
  if (inside(x, y) && !buckets_.empty()) {
    unsigned part;
    double fine[2];
    const Bucket& b = locate(x, y, part, fine);
    if (const std::uint32_t e = b.decided(part, fine); e != Bucket::kUndecided) {
      unit_w = (e & kUnitW) != 0;
      return e & kIdMask;
    }
    const std::uint32_t g = b.guess(part);
    if (g != Bucket::kNoGuess) {
      const std::uint32_t e = b.ids[g];
      bool holds;
      if (b.rectangle(g)) {
        const SCalibrateResult& r = records[e & kIdMask];
        holds = x > r.startPos.x && x < r.endPos.x && y > r.startPos.y && y < r.endPos.y;
      } else {
        holds = quad_strictly_holds(quads_[e & kIdMask], x, y);
      }
      if (holds) {
        unit_w = (e & kUnitW) != 0;
        return e & kIdMask;
      }
    }
  }
  const std::ptrdiff_t e = find_entry(records, x, y);
  unit_w = e >= 0 && (e & kUnitW);
  return e < 0 ? -1 : e & kIdMask;
}

inline std::ptrdiff_t BoxIndex::find(const std::vector<SCalibrateResult>& records, double x,
                                     double y) const {
  bool unit_w;
  return find(records, x, y, unit_w);
}

inline void BoxIndex::begin(double x, double y, Pending& p) const {
  p.record = Pending::kOpen;
  p.bucket = nullptr;
  // A lattice has no buckets: its points go straight to find(), and so do
  // points that cannot be scaled exactly.
  if (scale_ != 1 && !to_scaled(x, y)) return;
  if (buckets_.empty() || !inside(x, y)) return;
  const Bucket& b = locate(x, y, p.part, p.fine);
  p.bucket = &b;
  prefetch(&b);
}

inline void BoxIndex::settle(const std::vector<SCalibrateResult>& records, Pending& p) const {
  if (p.bucket == nullptr) return;
  const Bucket& b = *static_cast<const Bucket*>(p.bucket);
  if (const std::uint32_t e = b.decided(p.part, p.fine); e != Bucket::kUndecided) {
    p.record = e & kIdMask;
    p.unit_w = (e & kUnitW) != 0;
    prefetch_record(records[e & kIdMask], p.unit_w);
    return;
  }
  const std::uint32_t n = b.count & 15;
  if (n == 0 || n > Bucket::kInline) return;
  const std::uint32_t g = b.guess(p.part);
  // The lines find() reads: the guess's record, and the regions it may
  // test (a miss of the guess tests the others).
  const std::uint32_t e = b.ids[g == Bucket::kNoGuess ? n - 1 : g];
  const bool rectangle = g != Bucket::kNoGuess && b.rectangle(g);
  if (!rectangle)
    for (std::uint32_t i = 0; i < n; ++i) prefetch(&quads_[b.ids[i] & kIdMask]);
  prefetch_record(records[e & kIdMask], !rectangle && (e & kUnitW) != 0);
}

/// The index of a result vector, built on first use: computing or loading
/// records costs no search structure until a point is corrected. Several
/// threads may search at once; the first builds, the others wait for it.
class LazyIndex {
 public:
  /// The index over records (the vector it was made for, as it is now), or
  /// none for an empty or oversized vector.
  const BoxIndex* get(const std::vector<SCalibrateResult>& records) const {
    // Once built, a load: call_once costs a library call on every point.
    if (built_.load(std::memory_order_acquire)) return index_.get();
    std::call_once(once_, [&] {
      if (!records.empty() && records.size() <= BoxIndex::kMaxRecords)
        index_ = std::make_unique<BoxIndex>(records);
      built_.store(true, std::memory_order_release);
    });
    return index_.get();
  }

 private:
  mutable std::atomic<bool> built_{false};
  mutable std::once_flag once_;
  mutable std::unique_ptr<BoxIndex> index_;
};

/// A fresh, not yet built index for a result vector that has just changed.
std::unique_ptr<LazyIndex> make_index(const std::vector<SCalibrateResult>& records);

/// The correction search: scan_record()'s answer, through the index when
/// there is one.
std::ptrdiff_t find_record(const BoxIndex* index, const std::vector<SCalibrateResult>& records,
                           double x, double y);

/// The one NaN a correction returns. Of two NaN operands an operation
/// returns one, and which depends on the order the compiler puts them in,
/// so that the single and the batch call could give NaNs of either sign.
inline double one_nan(double v) { return v == v ? v : std::numeric_limits<double>::quiet_NaN(); }

/// Applies r's matrix to (x, y), exactly in this order of operations. With
/// unit_w (r's c8 is exactly 1) the literal 1 stands for c8: the same bits,
/// without reading the record's second cache line. A NaN comes out as
/// one_nan().
inline void apply_transform(const SCalibrateResult& r, double& x, double& y, bool unit_w) {
  const double* c = r.coefficient;
  const double w = (c[6] * x + c[7] * y) + (unit_w ? 1.0 : c[8]);
  const double xp = ((c[0] * x + c[1] * y) + c[2]) / w;
  const double yp = ((c[3] * x + c[4] * y) + c[5]) / w;
  x = one_nan(xp);
  y = one_nan(yp);
}

/// Applies r's matrix to (x, y), c8 read from the record.
inline void apply_transform(const SCalibrateResult& r, double& x, double& y) {
  apply_transform(r, x, y, false);
}

}  // namespace motorcal::detail
