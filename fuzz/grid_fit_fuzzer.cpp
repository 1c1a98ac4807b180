// The grid fit on plates made from the bytes: 2..12 rows and columns, one
// to three runs, options from a few bits, a rectilinear design grid (or
// any doubles), and motor grids as design plus offsets that may be NaN
// (missing marks, common), infinite, huge, tiny or wild. It must never
// crash; it returns 1 exactly when error is 0; a failure leaves the
// result as default apart from error, even over a used result; a second
// call gives the same result to the bit; a success has node vectors of
// the grid's size, missing marks where no run holds one, flagged marks in
// range, row-major and not missing, used marks kept as measured without
// smoothing, and, on a finite rectilinear plate with every mark present
// and offsets within a thousand pitches, finite fitted coordinates.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "fuzz_util.h"
#include "motorcal/grid_fit.h"

namespace {

using motorcal::fuzz::same_value;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The input read front to back; zeros once it runs out, so that a short
// input still makes a plate (a clean one).
struct Bytes {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;

  std::uint8_t byte() { return at < size ? data[at++] : 0; }
  int int16() {
    const int lo = byte();
    const int hi = byte();
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | hi << 8));
  }
  double raw() {
    std::uint8_t b[8];
    for (std::uint8_t& v : b) v = byte();
    double d;
    std::memcpy(&d, b, sizeof d);
    return d;
  }
  // (1 + m / 256) 2^e with e in [-40, 40]: a positive length of any scale
  // the library is used at.
  double scale() {
    const double m = byte();
    return std::ldexp(1.0 + m / 256.0, byte() % 81 - 40);
  }
};

bool same_point(const SPosition2D& a, const SPosition2D& b) {
  return same_value(a.x, b.x) && same_value(a.y, b.y);
}

bool same_points(const std::vector<SPosition2D>& a, const std::vector<SPosition2D>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (!same_point(a[k], b[k])) return false;
  return true;
}

// Every field, by bits (NaN equal to NaN).
bool same_result(const SGridFitResult& a, const SGridFitResult& b) {
  bool same = a.error == b.error && a.rows == b.rows && a.columns == b.columns &&
              a.runs == b.runs && same_points(a.mean, b.mean) && same_points(a.fitted, b.fitted) &&
              same_points(a.movedDesign, b.movedDesign) && a.missing == b.missing &&
              a.flagged.size() == b.flagged.size() &&
              same_points(a.repeatability, b.repeatability) &&
              same_value(a.repeatabilityMax, b.repeatabilityMax) &&
              same_value(a.repeatabilityRms, b.repeatabilityRms) &&
              same_point(a.linear.offset, b.linear.offset) &&
              same_value(a.linear.rotationUrad, b.linear.rotationUrad) &&
              same_value(a.linear.scaleXPpm, b.linear.scaleXPpm) &&
              same_value(a.linear.scaleYPpm, b.linear.scaleYPpm) &&
              same_value(a.linear.orthogonalityUrad, b.linear.orthogonalityUrad) &&
              same_value(a.residualAfterLinearMax, b.residualAfterLinearMax) &&
              same_value(a.residualAfterLinearRms, b.residualAfterLinearRms) &&
              same_value(a.fitResidualRms, b.fitResidualRms) &&
              same_value(a.noiseEstimate, b.noiseEstimate) &&
              same_value(a.outlierThreshold, b.outlierThreshold) && same_value(a.floor, b.floor) &&
              same_value(a.pitch, b.pitch);
  for (int k = 0; k < 4; ++k)
    same = same && same_value(a.linear.matrix[k], b.linear.matrix[k]) &&
           same_value(a.smoothing[k], b.smoothing[k]);
  for (int k = 0; k < 2; ++k)
    same = same && same_value(a.effectiveParameters[k], b.effectiveParameters[k]);
  for (std::size_t k = 0; same && k < a.flagged.size(); ++k)
    same = a.flagged[k].row == b.flagged[k].row && a.flagged[k].column == b.flagged[k].column &&
           same_point(a.flagged[k].residual, b.flagged[k].residual);
  return same;
}

// A result full of values no fit leaves, to show that FitGrid replaces all
// of it.
SGridFitResult used_result() {
  SGridFitResult r;
  r.error = 77;
  r.rows = r.columns = r.runs = 9;
  r.mean.assign(3, {1.0, 2.0});
  r.fitted.assign(5, {3.0, 4.0});
  r.movedDesign.assign(2, {5.0, 6.0});
  r.missing.assign(7, 1);
  r.flagged.push_back({40, 41, {7.0, 8.0}});
  r.repeatability.assign(4, {9.0, 10.0});
  r.repeatabilityMax = r.repeatabilityRms = 11.0;
  r.linear.offset = {12.0, 13.0};
  r.linear.matrix[1] = 14.0;
  r.linear.rotationUrad = r.linear.scaleXPpm = r.linear.scaleYPpm = 15.0;
  r.linear.orthogonalityUrad = 16.0;
  r.residualAfterLinearMax = r.residualAfterLinearRms = r.fitResidualRms = 17.0;
  r.noiseEstimate = 18.0;
  r.smoothing[2] = r.effectiveParameters[1] = 19.0;
  r.outlierThreshold = r.floor = r.pitch = 20.0;
  return r;
}

// An offset of one coordinate of one mark (the kind from the mark's tag).
double offset(Bytes& in, int kind, double pitch) {
  switch (kind) {
    case 0:
    case 1:
      return 0.0;
    case 2:
    case 3:  // noise: up to 2^-(0..15) pitches
      return in.int16() / 32768.0 * std::ldexp(pitch, -(in.byte() % 16));
    case 4:  // a wild mark: up to 512 pitches
      return in.int16() / 64.0 * pitch;
    case 5:  // any double
      return in.raw();
    default: {
      const double special[8] = {kInf, -kInf, 1e300, -1e300, 4.9e-324, -1e-300, 1e3 * pitch, -0.0};
      return special[in.byte() % 8];
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in{data, size};
  const int rows = 2 + in.byte() % 11;
  const int columns = 2 + in.byte() % 11;
  const int run_count = 1 + in.byte() % 3;
  const std::uint8_t option_bits = in.byte();
  const std::uint8_t plate_bits = in.byte();
  const auto n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns);

  SGridFitOptions options;
  switch (option_bits & 3) {
    case 0:
      options.smoothing = -1.0;
      break;
    case 1:
      options.smoothing = 0.0;
      break;
    case 2:
      options.smoothing = in.scale();
      break;
    default:
      options.smoothing = in.raw();  // any: negative chooses, NaN and infinity are refused
      break;
  }
  options.fill = (option_bits & 4) != 0;
  options.removeMounting = (option_bits & 8) != 0;
  const double sigmas[8] = {5.0, 3.0, 2.0, 0.5, 20.0, kInf, 1e-300, kNaN};
  options.outlierSigma = sigmas[(option_bits >> 4) & 7];
  options.floor = (option_bits & 128) ? std::ldexp(in.byte(), in.byte() % 81 - 48) : kNaN;

  // The design: a rectilinear grid with a pitch of a sane scale or any
  // double, at an origin within 2^15 pitches; or any doubles.
  const bool raw_design = (plate_bits & 1) != 0;
  const bool raw_pitch = (plate_bits & 2) != 0;
  double pitch = 0.0;
  std::vector<SPosition2D> design(n);
  if (raw_design) {
    for (SPosition2D& p : design) p = {in.raw(), in.raw()};
  } else {
    pitch = raw_pitch ? in.raw() : in.scale();
    const double x0 = in.int16() * pitch;
    const double y0 = in.int16() * pitch;
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < columns; ++j)
        design[static_cast<std::size_t>(i * columns + j)] = {x0 + j * pitch, y0 + i * pitch};
  }
  const double unit = raw_design || !(std::isfinite(pitch) && pitch > 0.0) ? 1.0 : pitch;

  // The motor grids: per mark a tag byte, NaN (one coordinate or both) at
  // a rate from the plate bits, else an offset of the tag's kind.
  const int nan_rates[4] = {0, 16, 64, 160};
  const int nan_rate = nan_rates[(plate_bits >> 2) & 3];
  std::vector<std::vector<SPosition2D>> runs(static_cast<std::size_t>(run_count),
                                             std::vector<SPosition2D>(n));
  bool bounded = true;  // every mark present, every offset finite and within 1e3 pitches
  for (auto& run : runs)
    for (std::size_t k = 0; k < n; ++k) {
      const int tag = in.byte();
      SPosition2D d;
      if (tag < nan_rate) {
        d = {tag % 3 == 1 ? 0.0 : kNaN, tag % 3 == 2 ? 0.0 : kNaN};
      } else {
        d.x = offset(in, tag % 8, unit);
        d.y = offset(in, (tag >> 3) % 8, unit);
      }
      run[k] = {design[k].x + d.x, design[k].y + d.y};
      const double ox = run[k].x - design[k].x;
      const double oy = run[k].y - design[k].y;
      bounded = bounded && std::isfinite(ox) && std::isfinite(oy) && std::fabs(ox) <= 1e3 * unit &&
                std::fabs(oy) <= 1e3 * unit;
    }

  SGridFitResult result;
  const int ok = FitGrid(design, rows, columns, runs, options, result);
  MOTORCAL_FUZZ_CHECK(ok == 0 || ok == 1);
  MOTORCAL_FUZZ_CHECK((ok == 1) == (result.error == kGridFitOk));
  MOTORCAL_FUZZ_CHECK(GridFitErrorText(result.error)[0] != '\0');

  // The same call over a used result gives the same result.
  SGridFitResult again = used_result();
  MOTORCAL_FUZZ_CHECK(FitGrid(design, rows, columns, runs, options, again) == ok);
  MOTORCAL_FUZZ_CHECK(same_result(result, again));

  const bool options_valid = options.outlierSigma > 0.0 && std::isfinite(options.smoothing) &&
                             (std::isnan(options.floor) || options.floor >= 0.0);
  bool design_finite = true;
  for (const SPosition2D& p : design)
    design_finite = design_finite && std::isfinite(p.x) && std::isfinite(p.y);
  if (!options_valid) MOTORCAL_FUZZ_CHECK(result.error == kGridFitBadOptions);
  if (options_valid && !design_finite) MOTORCAL_FUZZ_CHECK(result.error == kGridFitBadDesign);
  // A finite rectilinear plate with every mark present and no offset
  // beyond a thousand pitches; with a pitch of a sane scale and nothing to
  // flag, it always has a fit.
  const bool sound = !raw_design && design_finite && std::isfinite(pitch) && pitch > 0.0 && bounded;
  // Wild marks (up to a thousand pitches) may still leave runs that are not
  // of one placement, or marks whose linear terms are singular.
  if (sound && !raw_pitch && options_valid && std::isinf(options.outlierSigma))
    MOTORCAL_FUZZ_CHECK(ok == 1 || result.error == kGridFitSingular ||
                        (run_count > 1 && result.error == kGridFitRunsApart));

  if (ok != 1) {
    SGridFitResult blank;
    blank.error = result.error;
    MOTORCAL_FUZZ_CHECK(same_result(result, blank));
    return 0;
  }

  MOTORCAL_FUZZ_CHECK(result.rows == rows && result.columns == columns);
  MOTORCAL_FUZZ_CHECK(result.runs == run_count);
  MOTORCAL_FUZZ_CHECK(result.fitted.size() == n);
  MOTORCAL_FUZZ_CHECK(result.mean.size() == n);
  MOTORCAL_FUZZ_CHECK(result.missing.size() == n);
  MOTORCAL_FUZZ_CHECK(result.movedDesign.size() == (options.removeMounting ? n : 0));
  MOTORCAL_FUZZ_CHECK(result.repeatability.size() == (run_count > 1 ? n : 0));
  MOTORCAL_FUZZ_CHECK(result.pitch > 0.0);
  if (std::isnan(options.floor))
    MOTORCAL_FUZZ_CHECK(result.floor == 1e-4 * result.pitch);
  else
    MOTORCAL_FUZZ_CHECK(same_value(result.floor, options.floor));
  if (std::isinf(options.outlierSigma)) MOTORCAL_FUZZ_CHECK(result.flagged.empty());

  // Placeholders: a reading of exactly 0,0 where the design point is not
  // (0, 0), or a point read at two marks or more of one run.
  std::vector<std::vector<char>> placeholder(runs.size(), std::vector<char>(n, 0));
  for (std::size_t r = 0; r < runs.size(); ++r) {
    std::vector<std::size_t> order;
    for (std::size_t k = 0; k < n; ++k) {
      const SPosition2D& p = runs[r][k];
      if (!(std::isfinite(p.x) && std::isfinite(p.y))) continue;
      if (p.x == 0.0 && p.y == 0.0 && !(design[k].x == 0.0 && design[k].y == 0.0))
        placeholder[r][k] = 1;
      order.push_back(k);
    }
    const auto key = [&](std::size_t k) { return std::pair(runs[r][k].x, runs[r][k].y); };
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
    for (std::size_t q = 1; q < order.size(); ++q)
      if (key(order[q]) == key(order[q - 1]))
        placeholder[r][order[q]] = placeholder[r][order[q - 1]] = 1;
  }

  // Those the fit reports include them (it also sets aside readings that
  // overflow in its frame).
  std::vector<std::vector<char>> set_aside(runs.size(), std::vector<char>(n, 0));
  for (const SGridReading& p : result.placeholders) {
    MOTORCAL_FUZZ_CHECK(p.run >= 0 && p.run < run_count && p.row >= 0 && p.row < rows &&
                        p.column >= 0 && p.column < columns);
    set_aside[static_cast<std::size_t>(p.run)]
             [static_cast<std::size_t>(p.row) * static_cast<std::size_t>(columns) +
              static_cast<std::size_t>(p.column)] = 1;
  }
  for (std::size_t r = 0; r < runs.size(); ++r)
    for (std::size_t k = 0; k < n; ++k)
      if (placeholder[r][k]) MOTORCAL_FUZZ_CHECK(set_aside[r][k]);

  // Missing where no run holds the mark, present where one holds it whole
  // and not set aside.
  for (std::size_t k = 0; k < n; ++k) {
    bool held = false, all_nan = true;
    for (std::size_t r = 0; r < runs.size(); ++r) {
      const auto& run = runs[r];
      held = held || (std::isfinite(run[k].x) && std::isfinite(run[k].y) && !set_aside[r][k]);
      all_nan = all_nan && (std::isnan(run[k].x) || std::isnan(run[k].y));
    }
    MOTORCAL_FUZZ_CHECK(result.missing[k] <= 1);
    if (held) MOTORCAL_FUZZ_CHECK(result.missing[k] == 0);
    if (all_nan) MOTORCAL_FUZZ_CHECK(result.missing[k] == 1);
    if (result.missing[k])
      MOTORCAL_FUZZ_CHECK(std::isnan(result.mean[k].x) && std::isnan(result.mean[k].y));
    if (result.missing[k] && !options.fill)
      MOTORCAL_FUZZ_CHECK(std::isnan(result.fitted[k].x) && std::isnan(result.fitted[k].y));
  }

  // Flagged marks: in range, row-major without repeats, not missing; left
  // NaN without fill.
  std::vector<unsigned char> flagged(n, 0);
  std::size_t previous = 0;
  for (std::size_t f = 0; f < result.flagged.size(); ++f) {
    const SGridMark& mark = result.flagged[f];
    MOTORCAL_FUZZ_CHECK(mark.row >= 0 && mark.row < rows);
    MOTORCAL_FUZZ_CHECK(mark.column >= 0 && mark.column < columns);
    const auto k = static_cast<std::size_t>(mark.row * columns + mark.column);
    MOTORCAL_FUZZ_CHECK(f == 0 || k > previous);
    previous = k;
    MOTORCAL_FUZZ_CHECK(result.missing[k] == 0);
    flagged[k] = 1;
    if (!options.fill)
      MOTORCAL_FUZZ_CHECK(std::isnan(result.fitted[k].x) && std::isnan(result.fitted[k].y));
  }

  // Without smoothing, the marks used come back as measured.
  if (options.smoothing == 0.0)
    for (std::size_t k = 0; k < n; ++k)
      if (!result.missing[k] && !flagged[k])
        MOTORCAL_FUZZ_CHECK(same_point(result.fitted[k], result.mean[k]));

  // Flagged marks are left NaN without fill.
  if (sound)
    for (std::size_t k = 0; k < n; ++k)
      if (options.fill || !flagged[k])
        MOTORCAL_FUZZ_CHECK(std::isfinite(result.fitted[k].x) && std::isfinite(result.fitted[k].y));
  return 0;
}
