/*
 * Turns the results of a grid fit and of a self-calibration into plain text for a reader. Small
 * helpers format one figure, unit, label or mark; line builders join them into one line per mark,
 * reading or run; fit_report_text and selfcal_report_text put those lines in order. Everything is
 * returned as a string and nothing is printed or stored, so no call depends on an earlier one. The
 * fits are taken as computed, except for the check of mismatched units, which derives a size
 * factor from the scale terms or, in its second form, from the points themselves.
 */
#include "report_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "number_io.h"

namespace motorcal::tool {

// Appends a plain "s" for every count but 1, so 0 gives "0 runs" and -1 gives "-1 runs". A noun
// with an irregular plural would come out wrong.
std::string plural(long long n, std::string_view noun) {
  std::string text = std::to_string(n) + " ";
  text += noun;
  if (n != 1) text += 's';
  return text;
}

std::string grid_size_text(long long rows, long long cols) {
  return std::to_string(rows) + " x " + std::to_string(cols);
}

// Prints the indices as they are passed. Marks are therefore counted from 0 in the reports,
// whereas runs and views are shown from 1.
std::string mark_text(long long row, long long col) {
  return "(row " + std::to_string(row) + ", column " + std::to_string(col) + ")";
}

// Six significant digits without trailing zeros: 0.5 stays "0.5" and 1234567 becomes
// "1.23457e+06". The longest such text is far below 32 characters, which is why the conversion's
// error code is not looked at.
std::string figure_text(double value) {
  if (!std::isfinite(value)) return format_number(value);
  std::array<char, 32> buffer;
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                    std::chars_format::general, 6);
  return std::string(buffer.data(), result.ptr);
}

std::string padded_label(std::string_view name, std::size_t width) {
  std::string text(name);
  // The text grows to the column width but always ends in at least one space, so a long name
  // pushes its line to the right instead of being cut or run into the value. With width 10,
  // "plate" is padded to 10 characters and a 12-letter name to 13.
  text.resize(std::max(width, text.size() + 1), ' ');
  return text;
}

namespace {

constexpr const char* kPlaceholderText = "a placeholder (0,0 or a point read at several marks)";

// Row-major index of a reading's mark: row 2, column 3 of a grid with 5 columns is 13. Both
// factors are widened first so that the product is not formed in int. The result is not checked
// here; callers compare it with the size of their mask before using it.
std::size_t node_of(const SGridReading& reading, int columns) {
  return static_cast<std::size_t>(reading.row) * static_cast<std::size_t>(columns) +
         static_cast<std::size_t>(reading.column);
}

}  // namespace

// Lists the marks that the whole fit lacks. The placeholders of all runs go into one mask, so a
// missing mark gets the placeholder reason if any run had a placeholder there.
std::string missing_mark_lines(const SGridFitResult& fit, std::size_t width) {
  std::vector<unsigned char> placeholder(fit.missing.size(), 0);
  for (const SGridReading& reading : fit.placeholders) {
    const std::size_t k = node_of(reading, fit.columns);
    if (k < placeholder.size()) placeholder[k] = 1;
  }
  std::string text;
  for (std::size_t k = 0; k < fit.missing.size(); ++k) {
    if (fit.missing[k] == 0) continue;
    const auto n = static_cast<long long>(k);
    // Undoes the row-major index: with 5 columns, k = 13 gives row 2, column 3.
    text += padded_label("missing", width) + "mark " + mark_text(n / fit.columns, n % fit.columns) +
            (placeholder[k] ? std::string(": ") + kPlaceholderText + ", set aside" : "") + "\n";
  }
  return text;
}

// Per-run detail, which exists only from two runs on; otherwise the text is empty. For each run
// the flagged readings come first, then the missing ones.
std::string reading_lines(const SGridFitResult& fit, std::size_t width, std::string_view unit) {
  if (fit.runs < 2) return {};
  std::vector<unsigned char> placeholder;
  std::string text;
  // f and m walk their lists once across all runs and never go back, so both lists must be ordered
  // by run. An entry out of order would stop its cursor and drop the rest of that list from the
  // report.
  std::size_t f = 0, m = 0;
  for (int run = 0; run < fit.runs; ++run) {
    const std::string label = padded_label("run " + std::to_string(run + 1), width);
    for (; f < fit.flaggedReadings.size() && fit.flaggedReadings[f].run == run; ++f) {
      const SGridReading& r = fit.flaggedReadings[f];
      text += label + "reading " + mark_text(r.row, r.column) + " flagged: residual " +
              figure_text(r.residual.x) + " " + figure_text(r.residual.y) + unit_suffix(unit) +
              "\n";
    }
    // Cleared for each run, unlike the mask in missing_mark_lines: a placeholder in run 1 must not
    // explain a reading that is missing in run 2.
    placeholder.assign(fit.missing.size(), 0);
    for (const SGridReading& r : fit.placeholders)
      if (r.run == run && node_of(r, fit.columns) < placeholder.size())
        placeholder[node_of(r, fit.columns)] = 1;
    for (; m < fit.missingReadings.size() && fit.missingReadings[m].run == run; ++m) {
      const SGridReading& r = fit.missingReadings[m];
      const std::size_t k = node_of(r, fit.columns);
      text +=
          label + "reading " + mark_text(r.row, r.column) +
          (k < placeholder.size() && placeholder[k] ? std::string(" set aside: ") + kPlaceholderText
                                                    : std::string(" missing")) +
          "\n";
    }
  }
  return text;
}

// The position in runDrift is the run's number, shown from 1. An empty list gives no lines.
std::string run_drift_lines(const SGridFitResult& fit, std::size_t width, std::string_view unit) {
  std::string text;
  for (std::size_t k = 0; k < fit.runDrift.size(); ++k) {
    const SGridRunDrift& d = fit.runDrift[k];
    text += padded_label("drift", width) + "run " + std::to_string(k + 1) + ": offset " +
            figure_text(d.offset.x) + " " + figure_text(d.offset.y) + unit_suffix(unit) +
            ", rotation " + figure_text(d.rotationUrad) + " urad\n";
  }
  return text;
}

std::string flagged_mark_lines(const SGridFitResult& fit, std::size_t width,
                               std::string_view unit) {
  std::string text;
  for (const SGridMark& mark : fit.flagged)
    text += padded_label("flagged", width) + "mark " + mark_text(mark.row, mark.column) +
            ": residual " + figure_text(mark.residual.x) + " " + figure_text(mark.residual.y) +
            unit_suffix(unit) + "\n";
  return text;
}

// Applies the fitted linear terms to each design point: the row-major 2 x 2 matrix first, then the
// offset. With matrix {1, 0.001, 0, 1} and offset (5, 0), the point (10, 20) goes to (15.02, 20).
// The order of the points is kept, so an index means the same mark in both lists.
std::vector<SPosition2D> linear_image(const std::vector<SPosition2D>& design,
                                      const SGridLinearTerms& linear) {
  const double* m = linear.matrix;
  std::vector<SPosition2D> image;
  image.reserve(design.size());
  for (const SPosition2D& d : design)
    image.push_back(
        {linear.offset.x + (m[0] * d.x + m[1] * d.y), linear.offset.y + (m[2] * d.x + m[3] * d.y)});
  return image;
}

std::string unit_shown(std::string_view unit) {
  if (unit.empty()) return "grid units";
  // The micro sign in UTF-8. The hex escape ends before "m" only because m is not a hex digit; a
  // letter from a to f there would be taken into the escape.
  if (unit == "um") return "\xC2\xB5m";
  return std::string(unit);
}

// Carries its own leading space, so callers append it straight after a figure, and without a unit
// the figure stands alone with no stray blank.
std::string unit_suffix(std::string_view unit) {
  return unit.empty() ? std::string() : " " + unit_shown(unit);
}

namespace {

// A factor as a person says it: a power of ten within 3 % as "1000", else
// three significant digits.
std::string factor_text(double factor) {
  // The factor must be positive for the logarithm; the callers pass values of about 1 or more.
  // 1010 rounds to the power 1000, is 1 % off and is shown as that power, while 25.4 is compared
  // with 10, is far off and stays "25.4".
  const double power = std::pow(10.0, std::round(std::log10(factor)));
  if (std::abs(factor / power - 1.0) < 0.03) return format_number(power, 0);
  std::array<char, 32> buffer;
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), factor,
                                    std::chars_format::general, 3);
  return std::string(buffer.data(), result.ptr);
}

}  // namespace

// Empty unless an axis is off by more than 1e5 ppm, that is 10 %, which is taken as a sign of
// different units. A scale of 999000000 ppm is a factor of 1000 and reads "about 1000 times the
// design"; -999000 ppm is 0.001 and reads "about 1/1000 of the design".
std::string unit_mismatch_text(const SGridLinearTerms& linear) {
  constexpr double kLimitPpm = 1e5;
  double log_sum = 0.0;
  int terms = 0;
  for (const double ppm : {linear.scaleXPpm, linear.scaleYPpm}) {
    // Written as a negated comparison so that NaN is skipped too. An axis within the limit does
    // not dilute the factor of the other one.
    if (!(std::abs(ppm) > kLimitPpm) || !std::isfinite(ppm)) continue;
    const double factor = 1.0 + ppm * 1e-6;
    // At -1e6 ppm or below the factor is zero or negative and has no logarithm.
    if (!(factor > 0.0)) continue;
    log_sum += std::log(factor);
    ++terms;
  }
  if (terms == 0) return {};
  // Geometric mean of the axes that passed, the natural mean for ratios: factors 4 and 9 give 6.
  const double factor = std::exp(log_sum / terms);
  const std::string prefix = "the design and the marks look like different units: the marks are ";
  if (factor >= 1.0) return prefix + "about " + factor_text(factor) + " times the design";
  return prefix + "about 1/" + factor_text(1.0 / factor) + " of the design";
}

// The same check made from the points alone, without a fit. It finds the least-squares linear map
// from design to marks and hands its two axis scales to the overload above. Points are paired by
// index, and those beyond the shorter list are ignored.
std::string unit_mismatch_text(const std::vector<SPosition2D>& design,
                               const std::vector<SPosition2D>& marks) {
  // About the centroids: m - mc = M (d - dc), M = C N^-1 with N the design's
  // and C the cross second moments.
  double n = 0, dx = 0, dy = 0, mx = 0, my = 0;
  const std::size_t count = std::min(design.size(), marks.size());
  // Both passes must skip the same pairs, otherwise the second moments would not be taken about
  // the centroid of the points they sum. One non-finite coordinate drops the whole pair.
  const auto usable = [&](std::size_t k) {
    return std::isfinite(design[k].x) && std::isfinite(design[k].y) && std::isfinite(marks[k].x) &&
           std::isfinite(marks[k].y);
  };
  for (std::size_t k = 0; k < count; ++k) {
    if (!usable(k)) continue;
    n += 1;
    dx += design[k].x;
    dy += design[k].y;
    mx += marks[k].x;
    my += marks[k].y;
  }
  // A linear map with an offset needs three points, so fewer give no verdict.
  if (n < 3) return {};
  dx /= n, dy /= n, mx /= n, my /= n;
  double nxx = 0, nxy = 0, nyy = 0, cxx = 0, cxy = 0, cyx = 0, cyy = 0;
  for (std::size_t k = 0; k < count; ++k) {
    if (!usable(k)) continue;
    const double u = design[k].x - dx, v = design[k].y - dy;
    const double p = marks[k].x - mx, q = marks[k].y - my;
    nxx += u * u, nxy += u * v, nyy += v * v;
    cxx += p * u, cxy += p * v, cyx += q * u, cyy += q * v;
  }
  const double det = nxx * nyy - nxy * nxy;
  // Points on one line leave the map undetermined: on y = x all three moments are equal and det is
  // 0. Comparing with the squared trace makes the limit independent of the unit of length, and the
  // negated form also turns NaN away.
  if (!(det > 1e-12 * (nxx + nyy) * (nxx + nyy))) return {};
  // M = C N^-1, N^-1 = [nyy -nxy; -nxy nxx] / det.
  const double m00 = (cxx * nyy - cxy * nxy) / det, m01 = (cxy * nxx - cxx * nxy) / det;
  const double m10 = (cyx * nyy - cyy * nxy) / det, m11 = (cyy * nxx - cyx * nxy) / det;
  SGridLinearTerms linear;
  // The length of a matrix column is how far a unit step along that design axis reaches, so
  // rotation does not count as scale. A quarter turn with factor 1000 has m00 = 0 and m10 = 1000,
  // and still gives 1000. Only the two scales are set, as the overload reads nothing else.
  linear.scaleXPpm = (std::hypot(m00, m10) - 1.0) * 1e6;
  linear.scaleYPpm = (std::hypot(m01, m11) - 1.0) * 1e6;
  return unit_mismatch_text(linear);
}

namespace {

// Leaves two spaces after the longest labels of the fit report, such as "repeatability" with 13
// letters. A longer label would need a larger width to keep the values aligned.
constexpr std::size_t kLabelWidth = 15;

std::string label(std::string_view name) { return padded_label(name, kLabelWidth); }

// A figure, or "none" where it could not be computed.
std::string figure(double value) { return std::isnan(value) ? "none" : figure_text(value); }

// Three significant digits: the weights are chosen on a coarse scale.
std::string weight_text(double value) {
  if (!std::isfinite(value)) return "none";
  std::array<char, 32> buffer;
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                    std::chars_format::general, 3);
  return std::string(buffer.data(), result.ptr);
}

// Cross-validation searches weights from 1e-10 to 1e16: at the top the map
// is as stiff as it gets (a quadratic along that axis, no wiggle: as smooth
// as a plane), at the bottom it passes through the marks.
std::string weight_meaning(double value, std::string_view axis) {
  // Both limits lie one decade inside the search range, so a weight that stops near an end is
  // described like one at the end. Zero and NaN get no remark.
  if (value >= 1e15) return " (as smooth as a plane along " + std::string(axis) + ")";
  if (value > 0.0 && value <= 1e-9) return std::string(" (follows the marks)");
  return {};
}

}  // namespace

std::string smoothing_weight_text(double weight, std::string_view axis) {
  return weight_text(weight) + " along " + std::string(axis) + weight_meaning(weight, axis);
}

namespace {

// The sign of the option selects the wording: zero is off, negative is cross-validation, positive
// is a given weight. The weights shown come from the fit in both cases, in the order dx along x,
// dx along y, dy along x, dy along y.
std::string smoothing_text(const SGridFitResult& fit, const SGridFitOptions& options) {
  if (options.smoothing == 0.0) return "off: marks kept as measured, holes filled";
  const auto axes = [&](int k) {
    return smoothing_weight_text(fit.smoothing[k], "x") + ", " +
           smoothing_weight_text(fit.smoothing[k + 1], "y");
  };
  return std::string(options.smoothing < 0.0 ? "cross-validation" : "as given") + ": dx " +
         axes(0) + "; dy " + axes(2);
}

}  // namespace

// The verdict is taken from check.pass and not worked out again from the rounded figures shown. A
// negative row means that there is no mark to name.
std::string tolerance_text(const ToleranceCheck& check, std::string_view unit) {
  const std::string u = unit_suffix(unit);
  std::string text = label("tolerance") + "largest " + figure(check.largest) + u;
  if (check.row >= 0) text += " at mark " + mark_text(check.row, check.column);
  text += ", limit " + figure_text(check.limit) + u + ": " + (check.pass ? "pass" : "FAIL") +
          " (marks against the design moved by the plate's offset and rotation)\n";
  return text;
}

std::string between_nodes_text(const BetweenNodes& between, const SGridFitResult& fit,
                               std::string_view unit) {
  const std::string u = unit_suffix(unit);
  std::string text = label("between nodes") + "RMS " + figure(between.rms) + ", largest " +
                     figure(between.max) + u +
                     " (the cells' interpolation against the smooth model)\n";
  // Without an RMS there is nothing to advise on, so the refinement line is left out.
  if (std::isnan(between.rms)) return text;
  text += label("refinement");
  // The order of the cases matters. Rounding needs no noise figure, so it is settled first; a
  // noise estimate that is zero or NaN then rules out the comparison on which the advice rests.
  // Only after that does refine count: 1 means the grid will do as it is, more is the advised
  // factor, and less means that none was found.
  if (between.rounding)
    text += "none needed: the cells follow the smooth model to rounding\n";
  else if (!(fit.noiseEstimate > 0.0))
    text += "no noise estimate to compare with\n";
  else if (between.refine == 1)
    text += "none needed: under a tenth of the noise\n";
  else if (between.refine > 1)
    text += "--refine " + std::to_string(between.refine) + " brings the RMS to " +
            figure(between.refined_rms) + u + ", under a tenth of the noise\n";
  else
    text += "none up to --refine " + std::to_string(kMostAdvisedRefine) +
            " brings the RMS under a tenth of the noise\n";
  return text;
}

// Builds the whole fit report from top to bottom. Sections without content vanish: the line
// builders return empty text, and a null between leaves out the part on the cells between nodes.
std::string fit_report_text(const SGridFitResult& fit, const SGridFitOptions& options,
                            const EdgeSteps& steps, const ReportNames& names,
                            const BetweenNodes* between) {
  std::string text;
  const std::string u = unit_suffix(names.unit);
  const long long nodes = static_cast<long long>(fit.rows) * fit.columns;
  long long missing = 0;
  // Adds the mask values themselves, so the count is right only while each entry is 0 or 1.
  for (const unsigned char m : fit.missing) missing += m;
  const auto flagged = static_cast<long long>(fit.flagged.size());
  text += label("grid") + grid_size_text(fit.rows, fit.columns) + " marks, " +
          plural(fit.runs, "run") + "; lengths in " +
          (names.unit.empty() ? std::string("the grid files' unit") : unit_shown(names.unit)) +
          "\n";
  text += label("design") + names.design + " (pitch " + figure_text(fit.pitch) + u + ")\n";
  for (const std::string& motor : names.motors) text += label("motor") + motor + "\n";
  if (!names.active_table.empty())
    text += label("active table") + names.active_table +
            " (readings composed: reading + table(reading))\n";
  // Used marks are what remains, which requires that a flagged mark is not also marked missing, or
  // it would be subtracted twice. A 5 x 5 grid with 2 missing and 1 flagged has 22 used.
  text += label("marks") + std::to_string(nodes) + ": " +
          std::to_string(nodes - missing - flagged) + " used, " + std::to_string(missing) +
          " missing, " + std::to_string(flagged) + " flagged\n";
  text += missing_mark_lines(fit, kLabelWidth);
  text += flagged_mark_lines(fit, kLabelWidth, names.unit);
  text += reading_lines(fit, kLabelWidth, names.unit);
  text += label("outlier test") + "leave-one-out residual over " +
          figure_text(fit.outlierThreshold) + " robust sigma and longer than " +
          figure_text(fit.floor) + u + "\n";
  const SGridLinearTerms& linear = fit.linear;
  text += label("offset") + figure_text(linear.offset.x) + " " + figure_text(linear.offset.y) + u +
          "\n";
  text += label("rotation") + figure_text(linear.rotationUrad) + " urad\n";
  text += label("scale") + "x " + figure_text(linear.scaleXPpm) + " ppm, y " +
          figure_text(linear.scaleYPpm) + " ppm\n";
  const std::string mismatch = unit_mismatch_text(linear);
  if (!mismatch.empty()) text += label("units") + mismatch + "\n";
  text += label("orthogonality") + figure_text(linear.orthogonalityUrad) +
          " urad (positive: axes close in)\n";
  text += label("after linear") + "largest " + figure(fit.residualAfterLinearMax) + ", RMS " +
          figure(fit.residualAfterLinearRms) + u + "\n";
  // The same exact test for zero as in smoothing_text, so that the noise and smoothing lines agree
  // on whether smoothing was off.
  if (options.smoothing == 0.0)
    text += label("noise") + "not estimated: smoothing off\n";
  else
    text += label("noise") + figure(fit.noiseEstimate) + u + " (one coordinate of one mark" +
            (fit.runs > 1 ? std::string(", of the mean of the runs") : std::string()) +
            ", from the fit)\n";
  text += label("smoothing") + smoothing_text(fit, options) + "\n";
  text += label("parameters") + "dx " + figure(fit.effectiveParameters[0]) + ", dy " +
          figure(fit.effectiveParameters[1]) + " (effective, of the smooth map)\n";
  // Drift and repeatability compare runs with each other and mean nothing for a single one.
  if (fit.runs > 1) {
    text += run_drift_lines(fit, kLabelWidth, names.unit);
    text += label("repeatability") + "largest " + figure(fit.repeatabilityMax) + ", RMS " +
            figure(fit.repeatabilityRms) + u + " (standard deviation over the aligned runs)\n";
  }
  text += label("edge step") + "raw " + figure(steps.raw) + ", fitted " + figure(steps.fitted) + u +
          " (forward correction across cell edges)\n";
  if (between != nullptr) text += between_nodes_text(*between, fit, names.unit);
  text += label("remains") + "RMS " + figure(fit.fitResidualRms) + u +
          " (marks minus the fitted grid, marks used)\n";
  return text;
}

namespace {

constexpr std::size_t kViewLabelWidth = 10;

std::string view_label(std::string_view name) { return padded_label(name, kViewLabelWidth); }

// "missing   turned mark (row R, column C)" and "flagged   ..." lines.
std::string view_mark_lines(const SSelfCalResult& r, std::size_t v, const std::string& name,
                            std::string_view unit) {
  // view.used has the opposite sense to fit.missing: nonzero means the mark took part. A flagged
  // mark is unused as well, so flagged marks are collected first and kept out of the missing
  // lines; otherwise they would be listed twice.
  const SSelfCalView& view = r.views[v];
  std::vector<unsigned char> flagged(view.used.size(), 0);
  for (const SGridMark& mark : view.flagged) {
    const auto k = static_cast<std::size_t>(mark.row) * static_cast<std::size_t>(r.columns) +
                   static_cast<std::size_t>(mark.column);
    if (k < flagged.size()) flagged[k] = 1;
  }
  std::string text;
  for (std::size_t k = 0; k < view.used.size(); ++k) {
    if (view.used[k] != 0 || flagged[k] != 0) continue;
    const auto n = static_cast<long long>(k);
    text +=
        view_label("missing") + name + " mark " + mark_text(n / r.columns, n % r.columns) + "\n";
  }
  for (const SGridMark& mark : view.flagged)
    text += view_label("flagged") + name + " mark " + mark_text(mark.row, mark.column) +
            ": residual " + figure_text(mark.residual.x) + " " + figure_text(mark.residual.y) +
            unit_suffix(unit) + "\n";
  return text;
}

std::string view_linear_text(const SGridLinearTerms& linear, std::string_view unit) {
  return "offset " + figure_text(linear.offset.x) + " " + figure_text(linear.offset.y) +
         unit_suffix(unit) + ", rotation " + figure_text(linear.rotationUrad) + " urad, scale x " +
         figure_text(linear.scaleXPpm) + " y " + figure_text(linear.scaleYPpm) +
         " ppm, orthogonality " + figure_text(linear.orthogonalityUrad) + " urad";
}

}  // namespace

// Builds the self-calibration report: the plate and its placing, one line per view followed by its
// missing and flagged marks, then the errors of plate and stage, the scale and the noise.
std::string selfcal_report_text(const SSelfCalResult& r, const SSelfCalOptions& options,
                                const SelfCalNames& names) {
  const std::string u = unit_suffix(names.unit);
  // A view without a given name becomes "view 1", "view 2" and so on. That prefix also matters
  // further down, where it decides whether the turn and move are printed.
  const auto name_of = [&](std::size_t v) {
    return v < names.names.size() ? names.names[v] : "view " + std::to_string(v + 1);
  };
  const auto file_of = [&](std::size_t v) {
    return v < names.files.size() ? names.files[v] : name_of(v);
  };
  std::string text;
  text +=
      view_label("plate") + grid_size_text(r.rows, r.columns) + " marks, " + names.design + "; ";
  const SSelfCalView* moved = nullptr;
  // The headline depends on a view named exactly "moved"; if there are several, the last is taken.
  // The pointer refers into r.views and is used only within this call.
  for (std::size_t v = 0; v < r.views.size(); ++v)
    if (name_of(v) == "moved") moved = &r.views[v];
  if (moved != nullptr)
    text += "moved view moved by " + plural(moved->moveColumns, "column") + ", " +
            plural(moved->moveRows, "row") + (names.move_found ? " (found from its marks)" : "");
  else
    text += std::to_string(r.views.size()) + " views";
  text += "; lengths in " +
          (names.unit.empty() ? std::string("the grid files' unit") : unit_shown(names.unit)) +
          "\n";
  const long long nodes = static_cast<long long>(r.rows) * r.columns;
  for (std::size_t v = 0; v < r.views.size(); ++v) {
    const SSelfCalView& view = r.views[v];
    long long used = 0;
    for (const unsigned char k : view.used) used += k != 0;
    const auto flagged = static_cast<long long>(view.flagged.size());
    const std::string name = name_of(v);
    text += view_label(name) + file_of(v);
    // Tests for the prefix "view ". Views with other names show no turn or move on their line.
    if (name.rfind("view ", 0) == 0)
      text += " (turned " + std::to_string(view.turnDegrees) + " degrees, moved by " +
              plural(view.moveColumns, "column") + ", " + plural(view.moveRows, "row") + ")";
    // Missing is the remainder and so relies on flagged marks having used = 0: of 25 nodes with 22
    // used and 1 flagged, 2 are missing.
    text += ": " + std::to_string(used) + " used, " + std::to_string(nodes - used - flagged) +
            " missing, " + std::to_string(flagged) + " flagged; offset " +
            figure_text(view.offset.x) + " " + figure_text(view.offset.y) + u + ", rotation " +
            figure_text(view.rotationUrad) + " urad; residual RMS " + figure(view.residualRms) + u +
            "\n";
    text += view_mark_lines(r, v, name, names.unit);
  }
  // Only the difference of the two scales is printed. A scale error common to both axes cancels in
  // it, which fits the scale line below: self-calibration cannot determine the overall scale.
  text += view_label("plate") + "errors largest " + figure(r.plateErrorMax) + ", RMS " +
          figure(r.plateErrorRms) + u + "; orthogonality " +
          figure_text(r.plateLinear.orthogonalityUrad) +
          " urad (positive: axes close in), differential scale " +
          figure_text(r.plateLinear.scaleXPpm - r.plateLinear.scaleYPpm) + " ppm (x - y)\n";
  text += view_label("plate") + "uncertainty RMS " + figure(r.plateUncertaintyRms) + ", largest " +
          figure(r.plateUncertaintyMax) + u +
          " (standard, of each mark's error); noise propagation ratio " +
          figure(r.noisePropagationRatio) + "\n";
  text += view_label("stage") + view_linear_text(r.stageLinear, names.unit) + "\n";
  const std::string mismatch = unit_mismatch_text(r.stageLinear);
  if (!mismatch.empty()) text += view_label("units") + mismatch + "\n";
  if (r.scaleFromPlate)
    text += view_label("scale") +
            "the stage's overall scale is referred to the plate's nominal scale "
            "(self-calibration cannot determine it; --scale-ppm sets it)\n";
  else
    text += view_label("scale") + "the stage's overall scale set to " +
            figure_text(options.scalePpm) + " ppm by --scale-ppm\n";
  text += view_label("noise") + figure(r.noiseEstimate) + u + " (one coordinate of one reading)\n";
  return text;
}

// Not part of selfcal_report_text, but padded with the same label width so that it lines up when
// shown beneath that report.
std::string selfcal_written_line(const SSelfCalResult& r, std::string_view path) {
  return view_label("written") + std::string(path) + ": " + grid_size_text(r.rows, r.columns) +
         " points, the plate's marks in the placed view's frame\n";
}

}  // namespace motorcal::tool
