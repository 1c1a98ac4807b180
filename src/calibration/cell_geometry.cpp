#include "calibration/cell_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace motorcal::detail {
namespace {

// Adds b to the expansion e[0..n): non-overlapping components, increasing in
// magnitude, zeros dropped. Returns the new length. Every step is exact.
int grow_expansion(double* e, int n, double b) {
  int m = 0;
  double q = b;
  for (int i = 0; i < n; ++i) {
    const double s = q + e[i];
    const double bv = s - q;
    const double err = (q - (s - bv)) + (e[i] - bv);
    if (err != 0) e[m++] = err;
    q = s;
  }
  if (q != 0) e[m++] = q;
  return m;
}

// The exact error of d = a - b (d rounded), by the two-difference steps.
double diff_error(double a, double b, double d) {
  const double bv = a - d;
  const double av = d + bv;
  return (a - av) + (bv - b);
}

// The sign of the exact sum of products f[k][0] * f[k][1], for any finite
// doubles: each factor is an integer below 2^53 times a power of two, so
// each product is an integer below 2^106 placed at a bit offset; the
// positive and the negative products are added up in wide integers and
// compared. For coordinates too far apart in magnitude for the expansions.
int sign_of_products(const double (*f)[2], int count) {
  constexpr int kMantissa = 53;
  constexpr int kLowest = 2 * (-1074 - kMantissa);  // below any product's exponent
  constexpr int kLimbs = (2 * (1024 + 1074) + 2 * kMantissa + 128) / 64 + 2;
  std::uint64_t sum[2][kLimbs] = {};  // the positive and the negative terms
  for (int k = 0; k < count; ++k) {
    const double a = f[k][0], b = f[k][1];
    if (a == 0 || b == 0) continue;
    int ea, eb;
    const double ma = std::ldexp(std::frexp(std::fabs(a), &ea), kMantissa);
    const double mb = std::ldexp(std::frexp(std::fabs(b), &eb), kMantissa);
    __extension__ using U128 = unsigned __int128;
    const U128 product =
        static_cast<U128>(static_cast<std::uint64_t>(ma)) * static_cast<std::uint64_t>(mb);
    const int offset = ea + eb - 2 * kMantissa - kLowest;  // >= 0
    std::uint64_t* to = sum[(a < 0) != (b < 0)];
    const int limb = offset / 64, shift = offset % 64;
    // The product shifted into three limbs, then added with carries.
    const std::uint64_t lo = static_cast<std::uint64_t>(product);
    const std::uint64_t hi = static_cast<std::uint64_t>(product >> 64);
    const std::uint64_t part[3] = {lo << shift,
                                   shift == 0 ? hi : (hi << shift) | (lo >> (64 - shift)),
                                   shift == 0 ? 0 : hi >> (64 - shift)};
    std::uint64_t carry = 0;
    for (int i = limb; i < kLimbs && (i < limb + 3 || carry != 0); ++i) {
      const std::uint64_t add = i < limb + 3 ? part[i - limb] : 0;
      const std::uint64_t t = to[i] + add;
      const std::uint64_t c1 = t < add ? 1 : 0;
      to[i] = t + carry;
      carry = c1 + (to[i] < carry ? 1 : 0);
    }
  }
  for (int i = kLimbs; i-- > 0;)
    if (sum[0][i] != sum[1][i]) return sum[0][i] > sum[1][i] ? 1 : -1;
  return 0;
}

}  // namespace

int orientation_exact(double ax, double ay, double bx, double by, double cx, double cy) {
  double v[6] = {ax, ay, bx, by, cx, cy};
  double biggest = 0, smallest = HUGE_VAL;
  for (double c : v) {
    if (!std::isfinite(c)) return 0;
    biggest = std::max(biggest, std::fabs(c));
    if (c != 0) smallest = std::min(smallest, std::fabs(c));
  }
  if (biggest == 0) return 0;
  if (biggest < 0x1p400 && smallest > 0x1p-400) {
    // Coordinates of a grid: when the four differences are exact (as for
    // nearby or small coordinates), the determinant is two exact products.
    const double dx1 = bx - ax, dy1 = cy - ay, dy2 = by - ay, dx2 = cx - ax;
    if (diff_error(bx, ax, dx1) == 0 && diff_error(cy, ay, dy1) == 0 &&
        diff_error(by, ay, dy2) == 0 && diff_error(cx, ax, dx2) == 0) {
      const double p = dx1 * dy1, q = dy2 * dx2;
      double e[4];
      int n = 0;
      n = grow_expansion(e, n, p);
      n = grow_expansion(e, n, std::fma(dx1, dy1, -p));
      n = grow_expansion(e, n, -q);
      n = grow_expansion(e, n, -std::fma(dy2, dx2, -q));
      return n == 0 ? 0 : e[n - 1] > 0 ? 1 : -1;
    }
  }
  // The determinant in full: ax*by - ax*cy - ay*bx + ay*cx + bx*cy - by*cx.
  // Coordinates further apart than 2^480 take the wide integers.
  if (smallest < std::ldexp(biggest, -480)) {
    const double f[6][2] = {{ax, by}, {-ax, cy}, {-ay, bx}, {ay, cx}, {bx, cy}, {-by, cx}};
    return sign_of_products(f, 6);
  }
  // Scale by a power of two (exact) so that the largest magnitude is about
  // 1: no product overflows, and the products' error terms stay clear of
  // underflow for every coordinate within 2^480 of the largest.
  const int exponent = std::ilogb(biggest);
  for (double& c : v) c = std::ldexp(c, -exponent);
  ax = v[0], ay = v[1], bx = v[2], by = v[3], cx = v[4], cy = v[5];
  // Each product split into its rounded value and exact error, then summed
  // exactly. The sign of an expansion is the sign of its largest component.
  const double f[6][2] = {{ax, by}, {-ax, cy}, {-ay, bx}, {ay, cx}, {bx, cy}, {-by, cx}};
  double e[12];
  int n = 0;
  for (const auto& p : f) {
    const double prod = p[0] * p[1];
    n = grow_expansion(e, n, prod);
    n = grow_expansion(e, n, std::fma(p[0], p[1], -prod));
  }
  if (n == 0) return 0;
  return e[n - 1] > 0 ? 1 : -1;
}

int convex_turn(const SPosition2D corners[4]) {
  const int fast = filtered_convex_turn(corners);
  if (fast != 0) return fast;
  // Walk order around the cell.
  const SPosition2D* w[4] = {&corners[0], &corners[1], &corners[3], &corners[2]};
  for (const SPosition2D* p : w)
    if (!std::isfinite(p->x) || !std::isfinite(p->y)) return 0;
  int turn = 0;
  for (int k = 0; k < 4; ++k) {
    const SPosition2D& a = *w[k];
    const SPosition2D& b = *w[(k + 1) & 3];
    const SPosition2D& c = *w[(k + 2) & 3];
    const int t = orientation(a.x, a.y, b.x, b.y, c.x, c.y);
    if (t == 0 || (turn != 0 && t != turn)) return 0;
    turn = t;
  }
  return turn;
}

bool make_quad(const SPosition2D corners[4], Quad& q) {
  const int turn = convex_turn(corners);
  if (turn == 0) return false;
  // Counter-clockwise: walk 0 -> 1 -> 3 -> 2, or the reverse.
  static constexpr int kForward[4] = {0, 1, 3, 2};
  static constexpr int kReverse[4] = {0, 2, 3, 1};
  const int* order = turn > 0 ? kForward : kReverse;
  for (int k = 0; k < 4; ++k) {
    q.x[k] = corners[order[k]].x;
    q.y[k] = corners[order[k]].y;
  }
  return true;
}

namespace {

// True when every corner of b lies on the closed right of some edge of a
// (counter-clockwise): that edge's line then separates the two.
bool separated_by_edge_of(const Quad& a, const Quad& b) {
  for (int k = 0; k < 4; ++k) {
    const int n = (k + 1) & 3;
    bool all_right = true;
    for (int c = 0; c < 4 && all_right; ++c) {
      const bool shared = (b.x[c] == a.x[k] && b.y[c] == a.y[k]) ||
                          (b.x[c] == a.x[n] && b.y[c] == a.y[n]);  // on the line
      all_right = shared || orientation(a.x[k], a.y[k], a.x[n], a.y[n], b.x[c], b.y[c]) <= 0;
    }
    if (all_right) return true;
  }
  return false;
}

}  // namespace

bool interiors_disjoint(const Quad& a, const Quad& b) {
  auto lo = [](const double* v) { return std::min({v[0], v[1], v[2], v[3]}); };
  auto hi = [](const double* v) { return std::max({v[0], v[1], v[2], v[3]}); };
  if (hi(a.x) <= lo(b.x) || hi(b.x) <= lo(a.x) || hi(a.y) <= lo(b.y) || hi(b.y) <= lo(a.y))
    return true;
  // Neighbouring cells share an edge, walked in opposite directions: each
  // lies on its own side of it.
  for (int k = 0; k < 4; ++k)
    for (int m = 0; m < 4; ++m)
      if (a.x[k] == b.x[(m + 1) & 3] && a.y[k] == b.y[(m + 1) & 3] && a.x[(k + 1) & 3] == b.x[m] &&
          a.y[(k + 1) & 3] == b.y[m])
        return true;
  // Convex polygons with disjoint interiors are separated along an edge of
  // one of them.
  return separated_by_edge_of(a, b) || separated_by_edge_of(b, a);
}

bool region_contains(const std::vector<SPosition2D>& region, double x, double y) {
  Quad q;
  return region.size() == 4 && make_quad(region.data(), q) && quad_contains(q, x, y);
}

}  // namespace motorcal::detail
