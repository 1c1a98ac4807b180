#include "grid_fit/run_alignment.h"

#include "grid_fit/robust.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace motorcal::detail {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// 1 / Phi^-1(3/4): the median absolute value of a standard normal sample.
constexpr double kMadToSigma = 1.482602218505602;
// Alignment rounds (fit every run to the mean, take the mean again) at
// most; a complete plate settles in two.
constexpr int kAlignIterations = 100;
// Rounds of flagging and realigning without the flagged readings.
constexpr int kFlagRounds = 4;

std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// Marks the nodes of one run whose reading is a placeholder: exactly
// (0, 0) where the design point is not, or a point read exactly at two
// nodes or more (no two marks of a plate are read at one place).
void mark_placeholders(const std::vector<SPosition2D>& run, const std::vector<SPosition2D>& design,
                       std::vector<unsigned char>& placeholder) {
  const std::size_t n = run.size();
  placeholder.assign(n, 0);
  // Repeats are found through a table of 32-bit node numbers: a plate of
  // 2^32 nodes or more (beyond any memory) is tested for 0,0 alone.
  const bool repeats = n < 0xffffffffu;
  std::size_t size = 16;
  while (repeats && size < 2 * n) size *= 2;
  const std::size_t mask = size - 1;
  constexpr std::uint32_t kEmpty = 0xffffffffu;
  std::vector<std::uint32_t> table(repeats ? size : 0, kEmpty);
  for (std::size_t k = 0; k < n; ++k) {
    const SPosition2D& p = run[k];
    if (!finite(p)) continue;
    if (p.x == 0.0 && p.y == 0.0 && !(design[k].x == 0.0 && design[k].y == 0.0)) placeholder[k] = 1;
    if (!repeats) continue;
    // + 0.0 folds -0 into +0, which compare equal.
    const std::uint64_t key =
        mix(std::bit_cast<std::uint64_t>(p.x + 0.0) ^ mix(std::bit_cast<std::uint64_t>(p.y + 0.0)));
    for (std::size_t h = key & mask;; h = (h + 1) & mask) {
      const std::uint32_t other = table[h];
      if (other == kEmpty) {
        table[h] = static_cast<std::uint32_t>(k);
        break;
      }
      if (run[other].x == p.x && run[other].y == p.y) {
        placeholder[other] = 1;
        placeholder[k] = 1;
        break;
      }
    }
  }
}

// The readings of all runs in the fit's frame, and which of them are used.
class Readings {
 public:
  Readings(const std::vector<std::vector<SPosition2D>>& runs, int exponent, std::size_t nodes)
      : runs_(runs.size()), nodes_(nodes), value_(runs_ * nodes), use_(runs_ * nodes, 0) {
    for (std::size_t r = 0; r < runs_; ++r)
      for (std::size_t k = 0; k < nodes_; ++k) {
        const SPosition2D& p = runs[r][k];
        value_[r * nodes_ + k] = {std::ldexp(p.x, exponent), std::ldexp(p.y, exponent)};
      }
  }
  std::size_t runs() const { return runs_; }
  const SPosition2D& value(std::size_t r, std::size_t k) const { return value_[r * nodes_ + k]; }
  unsigned char& use(std::size_t r, std::size_t k) { return use_[r * nodes_ + k]; }
  unsigned char use(std::size_t r, std::size_t k) const { return use_[r * nodes_ + k]; }

 private:
  std::size_t runs_;
  std::size_t nodes_;
  std::vector<SPosition2D> value_;
  std::vector<unsigned char> use_;  // 1 used, 0 missing or set aside
};

// A rigid placement about the centre c: the run reads p as
// c + offset + R(theta) (p - c).
struct Placement {
  double theta = 0.0;
  SPosition2D offset{0.0, 0.0};
  double c = 1.0, s = 0.0;  // cos and sin of theta
  void set(double t, SPosition2D o) {
    theta = t;
    offset = o;
    c = std::cos(t);
    s = std::sin(t);
  }
  // The reading q taken back onto the mean.
  SPosition2D undo(const SPosition2D& q, const SPosition2D& centre) const {
    const double x = (q.x - centre.x) - offset.x;
    const double y = (q.y - centre.y) - offset.y;
    return {centre.x + (c * x + s * y), centre.y + (c * y - s * x)};
  }
};

// Flag values: a reading left out of everything, or (one of a pair of
// readings that disagree, where nothing says which is wrong) only out of
// the alignment.
constexpr unsigned char kFlagged = 1;
constexpr unsigned char kNotAligned = 2;

class Aligner {
 public:
  Aligner(const Readings& readings, std::size_t nodes)
      : readings_(readings),
        nodes_(nodes),
        placement_(readings.runs()),
        placed_(readings.runs(), 0),
        flag_(readings.runs() * nodes, 0) {
    // The centre: the centroid of the plain means.
    double sx = 0.0, sy = 0.0, count = 0.0;
    for (std::size_t k = 0; k < nodes_; ++k) {
      double mx = 0.0, my = 0.0, m = 0.0;
      for (std::size_t r = 0; r < readings_.runs(); ++r)
        if (readings_.use(r, k)) {
          mx += readings_.value(r, k).x;
          my += readings_.value(r, k).y;
          m += 1.0;
        }
      if (m == 0.0) continue;
      sx += mx / m;
      sy += my / m;
      count += 1.0;
    }
    centre_ = count > 0.0 ? SPosition2D{sx / count, sy / count} : SPosition2D{0.0, 0.0};
  }

  // A reading in the mean and the repeatability: not flagged.
  bool used(std::size_t r, std::size_t k) const {
    return readings_.use(r, k) && flag_[r * nodes_ + k] != kFlagged;
  }
  // A reading the placements are fitted to: neither flagged nor one of two
  // that disagree.
  bool aligning(std::size_t r, std::size_t k) const {
    return readings_.use(r, k) && flag_[r * nodes_ + k] == 0;
  }
  SPosition2D aligned(std::size_t r, std::size_t k) const {
    return placement_[r].undo(readings_.value(r, k), centre_);
  }
  const Placement& placement(std::size_t r) const { return placement_[r]; }
  // Whether run r shares two readings or more with the other runs, so that
  // its placement was fitted; otherwise it is left as placed and unknown.
  bool placed(std::size_t r) const { return placed_[r] != 0; }
  std::vector<unsigned char>& flags() { return flag_; }

  // Per node: the mean of the aligned readings used and their count.
  // (Of the aligning readings only, with for_alignment.)
  void mean(std::vector<SPosition2D>& out, std::vector<double>& count,
            bool for_alignment = false) const {
    out.assign(nodes_, {kNaN, kNaN});
    count.assign(nodes_, 0.0);
    for (std::size_t k = 0; k < nodes_; ++k) {
      double sx = 0.0, sy = 0.0, m = 0.0;
      for (std::size_t r = 0; r < readings_.runs(); ++r)
        if (for_alignment ? aligning(r, k) : used(r, k)) {
          const SPosition2D a = aligned(r, k);
          sx += a.x;
          sy += a.y;
          m += 1.0;
        }
      count[k] = m;
      if (m > 0.0) out[k] = {sx / m, sy / m};
    }
  }

  // Generalised Procrustes: each run fitted rigidly to the mean of the
  // aligned runs, over the marks two runs or more hold, then the mean
  // taken again, until the placements settle; the placements are kept
  // summing to zero (the mean of the runs is the frame).
  void align() {
    const std::size_t runs = readings_.runs();
    std::vector<SPosition2D> reference;
    std::vector<double> count;
    double radius = 0.0;
    for (int iteration = 0; iteration < kAlignIterations; ++iteration) {
      mean(reference, count, true);
      if (iteration == 0) {
        double sum = 0.0, m = 0.0;
        for (std::size_t k = 0; k < nodes_; ++k)
          if (count[k] > 0.0) {
            sum +=
                std::pow(reference[k].x - centre_.x, 2) + std::pow(reference[k].y - centre_.y, 2);
            m += 1.0;
          }
        radius = m > 0.0 ? std::sqrt(sum / m) : 0.0;
      }
      std::vector<double> theta(runs, 0.0);
      std::vector<SPosition2D> offset(runs, {0.0, 0.0});
      for (std::size_t r = 0; r < runs; ++r) {
        // Centred sums of P = reference - c against Q = reading - c.
        double n = 0.0, px = 0.0, py = 0.0, qx = 0.0, qy = 0.0;
        for (std::size_t k = 0; k < nodes_; ++k)
          if (count[k] >= 2.0 && aligning(r, k)) {
            n += 1.0;
            px += reference[k].x - centre_.x;
            py += reference[k].y - centre_.y;
            qx += readings_.value(r, k).x - centre_.x;
            qy += readings_.value(r, k).y - centre_.y;
          }
        placed_[r] = n >= 2.0 ? 1 : 0;
        if (n < 2.0) continue;
        px /= n;
        py /= n;
        qx /= n;
        qy /= n;
        double dot = 0.0, cross = 0.0;
        for (std::size_t k = 0; k < nodes_; ++k)
          if (count[k] >= 2.0 && aligning(r, k)) {
            const double ax = (reference[k].x - centre_.x) - px;
            const double ay = (reference[k].y - centre_.y) - py;
            const double bx = (readings_.value(r, k).x - centre_.x) - qx;
            const double by = (readings_.value(r, k).y - centre_.y) - qy;
            dot += ax * bx + ay * by;
            cross += ax * by - ay * bx;
          }
        const double t = std::atan2(cross, dot);
        const double c = std::cos(t);
        const double s = std::sin(t);
        theta[r] = t;
        offset[r] = {qx - (c * px - s * py), qy - (s * px + c * py)};
      }
      double mean_theta = 0.0;
      SPosition2D mean_offset{0.0, 0.0};
      for (std::size_t r = 0; r < runs; ++r) {
        mean_theta += theta[r];
        mean_offset.x += offset[r].x;
        mean_offset.y += offset[r].y;
      }
      const double m = static_cast<double>(runs);
      mean_theta /= m;
      mean_offset = {mean_offset.x / m, mean_offset.y / m};
      double change = 0.0;
      for (std::size_t r = 0; r < runs; ++r) {
        const double t = theta[r] - mean_theta;
        const SPosition2D o{offset[r].x - mean_offset.x, offset[r].y - mean_offset.y};
        change = std::max(change,
                          std::hypot(o.x - placement_[r].offset.x, o.y - placement_[r].offset.y) +
                              std::abs(t - placement_[r].theta) * radius);
        placement_[r].set(t, o);
      }
      if (!(change > 1e-13 * std::max(radius, 1.0))) break;
    }
  }

  // Flags, from scratch, the readings far from the median of their mark's
  // other runs; returns the flags.
  std::vector<unsigned char> flag_readings(double sigmas, double floor) const {
    const std::size_t runs = readings_.runs();
    std::vector<unsigned char> flags(runs * nodes_, 0);
    if (!std::isfinite(sigmas)) return flags;
    std::vector<double> others_x, others_y, abs_x, abs_y;
    std::vector<SPosition2D> here(runs);
    std::vector<std::size_t> who(runs);
    // The residuals of every reading at marks of two readings or more.
    const auto residuals = [&](std::size_t count, std::vector<SPosition2D>& out) {
      out.resize(count);
      for (std::size_t a = 0; a < count; ++a) {
        others_x.clear();
        others_y.clear();
        for (std::size_t b = 0; b < count; ++b)
          if (b != a) {
            others_x.push_back(here[b].x);
            others_y.push_back(here[b].y);
          }
        out[a] = {here[a].x - median(others_x), here[a].y - median(others_y)};
      }
    };
    const auto gather = [&](std::size_t k, const std::vector<unsigned char>& skip) {
      std::size_t count = 0;
      for (std::size_t r = 0; r < runs; ++r)
        if (readings_.use(r, k) && !skip[r * nodes_ + k]) {
          here[count] = aligned(r, k);
          who[count++] = r;
        }
      return count;
    };
    std::vector<SPosition2D> u;
    for (std::size_t k = 0; k < nodes_; ++k) {
      const std::size_t count = gather(k, flags);
      if (count < 2) continue;
      residuals(count, u);
      for (std::size_t a = 0; a < count; ++a) {
        abs_x.push_back(std::abs(u[a].x));
        abs_y.push_back(std::abs(u[a].y));
      }
    }
    if (abs_x.empty()) return flags;
    const double tested = static_cast<double>(abs_x.size());
    const double sx = kMadToSigma * median(abs_x);
    const double sy = kMadToSigma * median(abs_y);
    const double threshold = std::max(sigmas, std::sqrt(2.0 * std::log(1000.0 * tested)));
    const auto ratio = [](double v, double s) {
      if (s > 0.0) return v / s;
      return v == 0.0 ? 0.0 : std::numeric_limits<double>::infinity();
    };
    // The worst reading of a mark at a time, while three or more are left:
    // one wild reading moves the others' medians by up to half its error.
    for (std::size_t k = 0; k < nodes_; ++k)
      for (;;) {
        const std::size_t count = gather(k, flags);
        if (count < 3) break;
        residuals(count, u);
        std::size_t worst = count;
        double worst_q = threshold;
        for (std::size_t a = 0; a < count; ++a) {
          const double q = std::hypot(ratio(u[a].x, sx), ratio(u[a].y, sy));
          if (q > worst_q && std::hypot(u[a].x, u[a].y) > floor) {
            worst_q = q;
            worst = a;
          }
        }
        if (worst == count) break;
        flags[who[worst] * nodes_ + k] = kFlagged;
      }
    // Two readings that disagree: either may be wrong, so both stay in the
    // mean (the mark-level test judges it) but neither places its run.
    for (std::size_t k = 0; k < nodes_; ++k) {
      if (gather(k, flags) != 2) continue;
      const SPosition2D d{here[0].x - here[1].x, here[0].y - here[1].y};
      if (std::hypot(ratio(d.x, sx), ratio(d.y, sy)) > threshold && std::hypot(d.x, d.y) > floor)
        flags[who[0] * nodes_ + k] = flags[who[1] * nodes_ + k] = kNotAligned;
    }
    return flags;
  }

  // The aligned reading minus the median of the other used readings.
  SPosition2D residual(std::size_t r, std::size_t k) const {
    std::vector<double> xs, ys;
    for (std::size_t o = 0; o < readings_.runs(); ++o)
      if (o != r && used(o, k)) {
        const SPosition2D a = aligned(o, k);
        xs.push_back(a.x);
        ys.push_back(a.y);
      }
    const SPosition2D a = aligned(r, k);
    return {a.x - median(xs), a.y - median(ys)};
  }

 private:
  const Readings& readings_;
  std::size_t nodes_;
  std::vector<Placement> placement_;
  std::vector<unsigned char> placed_;  // per run: 1 once its placement is fitted
  std::vector<unsigned char> flag_;    // run-major, as Readings
  SPosition2D centre_;
};

SGridReading reading_at(std::size_t run, std::size_t k, int columns) {
  SGridReading reading;
  reading.run = static_cast<int>(run);
  reading.row = static_cast<int>(k / static_cast<std::size_t>(columns));
  reading.column = static_cast<int>(k % static_cast<std::size_t>(columns));
  return reading;
}

}  // namespace

void combine_runs(const std::vector<SPosition2D>& design, int rows, int columns,
                  const std::vector<std::vector<SPosition2D>>& runs, int exponent, double sigmas,
                  double floor, CombinedRuns& out) {
  const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns);
  out = CombinedRuns{};
  Readings readings(runs, exponent, n);
  double magnitude = 0.0;
  std::vector<unsigned char> placeholder;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    mark_placeholders(runs[r], design, placeholder);
    for (std::size_t k = 0; k < n; ++k) {
      const SPosition2D& p = readings.value(r, k);
      // A finite reading that overflows in the fit's frame lies more than
      // about 1e308 pitches off the plate: no reading, set aside as well.
      if (finite(runs[r][k]) && !finite(p)) placeholder[k] = 1;
      if (placeholder[k]) out.placeholders.push_back(reading_at(r, k, columns));
      readings.use(r, k) = finite(p) && !placeholder[k];
      if (readings.use(r, k)) magnitude = std::max({magnitude, std::abs(p.x), std::abs(p.y)});
    }
  }

  out.missing.assign(n, 1);
  if (runs.size() == 1) {
    out.mean.assign(n, {kNaN, kNaN});
    for (std::size_t k = 0; k < n; ++k)
      if (readings.use(0, k)) {
        out.mean[k] = readings.value(0, k);
        out.missing[k] = 0;
      }
    return;
  }

  // Residuals of rounding never flag a reading.
  const double reading_floor =
      std::max(floor, 1024.0 * std::numeric_limits<double>::epsilon() * magnitude);
  Aligner aligner(readings, n);
  aligner.align();
  for (int round = 0; round < kFlagRounds; ++round) {
    std::vector<unsigned char> flags = aligner.flag_readings(sigmas, reading_floor);
    if (flags == aligner.flags()) break;
    aligner.flags() = std::move(flags);
    aligner.align();
  }

  std::vector<double> count;
  aligner.mean(out.mean, count);
  out.repeatability.assign(n, {kNaN, kNaN});
  double rep_sum = 0.0, rep_count = 0.0, rep_max = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    if (count[k] == 0.0) continue;
    out.missing[k] = 0;
    if (count[k] < 2.0) continue;
    const SPosition2D m = out.mean[k];
    double vx = 0.0, vy = 0.0;
    for (std::size_t r = 0; r < runs.size(); ++r)
      if (aligner.used(r, k)) {
        const SPosition2D a = aligner.aligned(r, k);
        vx += (a.x - m.x) * (a.x - m.x);
        vy += (a.y - m.y) * (a.y - m.y);
      }
    vx /= count[k] - 1.0;
    vy /= count[k] - 1.0;
    out.repeatability[k] = {std::sqrt(vx), std::sqrt(vy)};
    rep_sum += vx + vy;
    rep_count += 2.0;
    rep_max = std::max({rep_max, std::sqrt(vx), std::sqrt(vy)});
  }
  if (rep_count > 0.0) {
    out.repeatability_max = rep_max;
    out.repeatability_rms = std::sqrt(rep_sum / rep_count);
  }

  for (std::size_t r = 0; r < runs.size(); ++r) {
    const Placement& p = aligner.placement(r);
    // A run that shares fewer than two readings with the others has no
    // placement to report: NaN, not the zero it was left at.
    if (aligner.placed(r))
      out.drift.push_back({p.offset, p.theta * 1e6});
    else
      out.drift.push_back({{kNaN, kNaN}, kNaN});
    for (std::size_t k = 0; k < n; ++k) {
      if (out.missing[k]) continue;
      if (!readings.use(r, k)) {
        out.missing_readings.push_back(reading_at(r, k, columns));
      } else if (!aligner.used(r, k)) {
        SGridReading reading = reading_at(r, k, columns);
        reading.residual = aligner.residual(r, k);
        out.flagged.push_back(reading);
      }
    }
  }
}

}  // namespace motorcal::detail
