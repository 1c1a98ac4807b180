/*
 * Measures how well a grid fit holds between its nodes and writes fits and self-calibrations out
 * as JSON or as a failure sentence. The measuring half runs a calibrator over the grid to compare
 * neighbouring cells along their shared edges, and tries cell refinements against the noise
 * estimate. Its figures are handed to the JSON half as plain structs, so they have to be computed
 * before the report is written. The JSON half appends to one string through small helpers, and
 * members come out in the order of the calls.
 */
#include "fit_report.h"

#include "number_io.h"
#include "report_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

namespace motorcal::tool {
namespace {

// Stands for "no figure could be formed", which callers can tell apart from a measured step of 0.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Points sampled along each shared edge, between its two end nodes (which
// both cells map alike).
constexpr int kEdgeSamples = 15;
// A between-nodes RMS at most this times the largest coordinate is rounding.
constexpr double kRoundingRms = 1e-12;

// The record's transform of (x, y), as include/motorcal/records.h writes it.
SPosition2D apply_record(const SCalibrateResult& record, double x, double y) {
  const double* c = record.coefficient;
  // The transform is projective, so both coordinates share this divisor. It is not checked for
  // zero here; edge_step drops the non-finite distances that result.
  const double w = (c[6] * x + c[7] * y) + c[8];
  return {((c[0] * x + c[1] * y) + c[2]) / w, ((c[3] * x + c[4] * y) + c[5]) / w};
}

// Largest distance between the two cells' forward corrections over the
// points strictly between motor points a and b.
double edge_step(const SCalibrateResult& first, const SCalibrateResult& second,
                 const SPosition2D& a, const SPosition2D& b) {
  double largest = 0.0;
  for (int k = 1; k <= kEdgeSamples; ++k) {
    // With 15 samples t runs from 1/16 to 15/16, so neither end node is sampled.
    const double t = static_cast<double>(k) / (kEdgeSamples + 1);
    const double x = a.x + t * (b.x - a.x);
    const double y = a.y + t * (b.y - a.y);
    const SPosition2D p = apply_record(first, x, y);
    const SPosition2D q = apply_record(second, x, y);
    const double d = std::hypot(p.x - q.x, p.y - q.y);
    // One non-finite distance would otherwise take over the maximum. If no sample is finite the
    // edge counts as 0.
    if (std::isfinite(d)) largest = std::max(largest, d);
  }
  return largest;
}

// ------------------------------------------------------------ JSON

void append_json_int(std::string& out, long long value) {
  // The longest long long, sign included, takes 20 characters, so 24 always suffice. to_chars
  // writes no terminating zero, hence the append up to result.ptr.
  std::array<char, 24> buffer;
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), result.ptr);
}

void append_pair(std::string& out, double a, double b) {
  out += '[';
  append_json_number(out, a);
  out += ", ";
  append_json_number(out, b);
  out += ']';
}

// Two named figures, {"a": x, "b": y}, left open when `open` (more follow).
void append_figures(std::string& out, std::string_view a, double x, std::string_view b, double y,
                    bool open = false) {
  // The names go in unescaped, so they must be plain text without quotes or backslashes. A caller
  // passing open = true has to write the closing brace itself.
  out += "{\"";
  out += a;
  out += "\": ";
  append_json_number(out, x);
  out += ", \"";
  out += b;
  out += "\": ";
  append_json_number(out, y);
  if (!open) out += '}';
}

// Per-node pairs, [[x, y], ...].
void append_pairs(std::string& out, const std::vector<SPosition2D>& points) {
  out += '[';
  for (std::size_t k = 0; k < points.size(); ++k) {
    if (k > 0) out += ", ";
    append_pair(out, points[k].x, points[k].y);
  }
  out += ']';
}

// A JSON string, with quotes, backslashes and control characters escaped.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for control
    // characters. As unsigned they fall through, so UTF-8 text is copied unchanged.
    const auto u = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (u < 0x20) {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += ch;
    }
  }
  out += '"';
}

// Writes the top-level members one a line.
class JsonObject {
 public:
  // Keeps a reference to the caller's string, which must outlive this object. The opening brace is
  // written at once, the closing one only by close().
  explicit JsonObject(std::string& out) : out_(out) { out_ += '{'; }
  // Writes the separator and the name, then hands back the whole output string, to which the
  // caller must append exactly one value before the next key() or close(). The name is not
  // escaped.
  std::string& key(std::string_view name) {
    out_ += first_ ? "\n  \"" : ",\n  \"";
    first_ = false;
    out_ += name;
    out_ += "\": ";
    return out_;
  }
  void close() { out_ += "\n}"; }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace

// Fits the forward cells to the design and motor points, then takes the largest disagreement of
// neighbouring cells along their shared edges. Returns NaN when the sizes don't match, the grid
// has no cell, or no two neighbours can be compared.
double forward_edge_step(const std::vector<SPosition2D>& design,
                         const std::vector<SPosition2D>& motor, int rows, int columns) {
  if (rows < 2 || columns < 2) return kNaN;
  const auto n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns);
  if (design.size() != n || motor.size() != n) return kNaN;
  // A single cell shares no edge, so there is no step to measure, and the answer is 0 rather than
  // NaN.
  if (rows == 2 && columns == 2) return 0.0;
  // SetDesignPosition(rows, columns) sets the counts; the points replace
  // its lattice.
  CMotorCalibrator calibrator;
  // Only the lengths of these two vectors matter; the zeros are overwritten by the next call.
  calibrator.SetDesignPosition(std::vector<double>(static_cast<std::size_t>(rows), 0.0),
                               std::vector<double>(static_cast<std::size_t>(columns), 0.0));
  calibrator.SetDesignPosition(design);
  // Design and motor points must both be set before CalculateCoefficient, and the forward result
  // is read only after it.
  calibrator.SetMotorPosition(motor);
  calibrator.CalculateCoefficient();
  const std::vector<SCalibrateResult>& forward = *calibrator.GetForwardResult();
  const int cell_columns = columns - 1;
  // The lambdas below index without checks, so the count of cells must be exactly (rows - 1) x
  // (columns - 1).
  if (forward.size() != static_cast<std::size_t>(rows - 1) * static_cast<std::size_t>(cell_columns))
    return kNaN;
  // Cells are row-major but one narrower than the nodes. With 3 columns of nodes, cell (1, 0) is
  // entry 2 while node (1, 0) is entry 3.
  const auto cell = [&](int i, int j) -> const SCalibrateResult& {
    return forward[static_cast<std::size_t>(i) * static_cast<std::size_t>(cell_columns) +
                   static_cast<std::size_t>(j)];
  };
  const auto node = [&](int i, int j) -> const SPosition2D& {
    return motor[static_cast<std::size_t>(i) * static_cast<std::size_t>(columns) +
                 static_cast<std::size_t>(j)];
  };
  double largest = 0.0;
  bool any = false;
  // Looking only right and above visits each shared edge once. A 3 x 3 grid has 4 cells and 4 such
  // edges.
  for (int i = 0; i + 1 < rows; ++i)
    for (int j = 0; j < cell_columns; ++j) {
      const SCalibrateResult& here = cell(i, j);
      // A cell with an empty region takes no part, neither here nor as the neighbour in the two
      // tests below.
      if (here.region.empty()) continue;
      // The edge shared with the cell to the right: nodes (i, j+1)-(i+1, j+1).
      if (j + 1 < cell_columns && !cell(i, j + 1).region.empty()) {
        largest =
            std::max(largest, edge_step(here, cell(i, j + 1), node(i, j + 1), node(i + 1, j + 1)));
        any = true;
      }
      // The edge shared with the cell above: nodes (i+1, j)-(i+1, j+1).
      if (i + 2 < rows && !cell(i + 1, j).region.empty()) {
        largest =
            std::max(largest, edge_step(here, cell(i + 1, j), node(i + 1, j), node(i + 1, j + 1)));
        any = true;
      }
    }
  // Without the flag, a grid in which no pair was compared would report 0, the same as a perfectly
  // continuous one.
  return any ? largest : kNaN;
}

// Both figures use the same design, so they differ only through the motor points: first the mean
// marks, then the fitted grid.
EdgeSteps fit_edge_steps(const std::vector<SPosition2D>& design, const SGridFitResult& fit) {
  return {forward_edge_step(design, fit.mean, fit.rows, fit.columns),
          forward_edge_step(design, fit.fitted, fit.rows, fit.columns)};
}

// Measures the error between nodes with the grid as it is (K = 1) and, if advise is set, looks for
// a small K that brings its RMS under a tenth of the noise estimate. The refine fields are written
// only when an answer is found.
BetweenNodes fit_between_nodes(const std::vector<SPosition2D>& design, const SGridFitResult& fit,
                               bool advise) {
  BetweenNodes between;
  if (!FitGridBetweenNodes(design, fit, 1, between.rms, between.max) || !advise) return between;
  // Cells that follow the model to the rounding of the grid's coordinates
  // (an affine grid) need no refinement, whatever the noise estimate (then
  // rounding too) says.
  double scale = 0.0;
  // The rounding limit has to grow with the coordinates: for a largest coordinate of 100 it is
  // 1e-10.
  for (const std::vector<SPosition2D>* grid : {&design, &fit.fitted})
    for (const SPosition2D& p : *grid) scale = std::max({scale, std::abs(p.x), std::abs(p.y)});
  // This must come before the noise test, since an exact grid may have a noise estimate of 0 and
  // would be turned away there. The <= also accepts an RMS of 0 on a scale of 0.
  if (between.rms <= kRoundingRms * scale) {
    between.refine = 1;
    between.refined_rms = between.rms;
    between.rounding = true;
    return between;
  }
  // Written as a negation so that a NaN estimate is turned away along with zero and negative ones.
  if (!(fit.noiseEstimate > 0.0)) return between;
  const double target = fit.noiseEstimate / 10.0;
  // For a noise estimate of 0.5 the target is 0.05, and an RMS of 0.03 needs no refinement.
  if (between.rms < target) {
    between.refine = 1;
    between.refined_rms = between.rms;
    return between;
  }
  // The cells' interpolation error falls about as the square of their
  // size: start where that puts the figure under the target, measure, and
  // step down while the next smaller K is under it too, or up until one is.
  const double guess =
      std::min(std::ceil(std::sqrt(between.rms / target)), static_cast<double>(kMostAdvisedRefine));
  // Measures K = k and records it only on success, so after a failed try between still holds the
  // last K that met the target.
  const auto under = [&](int k) {
    double rms = 0.0, max = 0.0;
    if (!FitGridBetweenNodes(design, fit, k, rms, max) || !(rms < target)) return false;
    between.refine = k;
    between.refined_rms = rms;
    return true;
  };
  // An RMS of 5 against a target of 0.4 gives a ratio of 12.5, whose root 3.54 rounds up to K = 4,
  // if the cap allows it. K = 1 has already missed the target, so the search starts at 2 or above.
  int k = std::max(2, static_cast<int>(guess));
  if (under(k)) {
    while (k > 2 && under(k - 1)) --k;
  } else {
    // All the work is in the condition: k is raised first, then tried, until one succeeds or the
    // cap is passed. In the latter case no K is recorded.
    while (++k <= kMostAdvisedRefine && !under(k)) {
    }
  }
  return between;
}

namespace {

void append_linear(std::string& out, const SGridLinearTerms& linear) {
  out += "{\"offset\": ";
  append_pair(out, linear.offset.x, linear.offset.y);
  out += ", \"rotation_urad\": ";
  append_json_number(out, linear.rotationUrad);
  out += ", \"scale_x_ppm\": ";
  append_json_number(out, linear.scaleXPpm);
  out += ", \"scale_y_ppm\": ";
  append_json_number(out, linear.scaleYPpm);
  out += ", \"orthogonality_urad\": ";
  append_json_number(out, linear.orthogonalityUrad);
  out += '}';
}

// [[row, column], ...] of the nodes k < count (row-major, columns wide) that
// listed(k) picks.
template <typename Listed>
void append_nodes(std::string& out, std::size_t count, int columns, Listed listed) {
  out += '[';
  bool first = true;
  // The columns test guards the division and remainder below; without columns the list is empty.
  for (std::size_t k = 0; k < count && columns > 0; ++k) {
    if (!listed(k)) continue;
    if (!first) out += ", ";
    first = false;
    out += '[';
    // Row and column count from 0: with 3 columns, k = 7 gives [2, 1].
    append_json_int(out, static_cast<long long>(k / static_cast<std::size_t>(columns)));
    out += ", ";
    append_json_int(out, static_cast<long long>(k % static_cast<std::size_t>(columns)));
    out += ']';
  }
  out += ']';
}

// Rows and columns are written as stored, counted from 0 like those of append_nodes, while runs
// elsewhere in the report count from 1.
void append_flagged(std::string& out, const std::vector<SGridMark>& marks) {
  out += '[';
  for (std::size_t k = 0; k < marks.size(); ++k) {
    const SGridMark& mark = marks[k];
    if (k > 0) out += ", ";
    out += "{\"row\": ";
    append_json_int(out, mark.row);
    out += ", \"column\": ";
    append_json_int(out, mark.column);
    out += ", \"residual\": ";
    append_pair(out, mark.residual.x, mark.residual.y);
    out += '}';
  }
  out += ']';
}

// [{"run": k, "row": r, "column": c[, "residual": [dx, dy]]}, ...], runs
// counted from 1.
void append_readings(std::string& out, const std::vector<SGridReading>& readings, bool residual) {
  out += '[';
  for (std::size_t k = 0; k < readings.size(); ++k) {
    const SGridReading& reading = readings[k];
    if (k > 0) out += ", ";
    out += "{\"run\": ";
    append_json_int(out, static_cast<long long>(reading.run) + 1);
    out += ", \"row\": ";
    append_json_int(out, reading.row);
    out += ", \"column\": ";
    append_json_int(out, reading.column);
    if (residual) {
      out += ", \"residual\": ";
      append_pair(out, reading.residual.x, reading.residual.y);
    }
    out += '}';
  }
  out += ']';
}

// The run number comes from the position in the vector, so drift must hold one entry per run, in
// run order. Adding 1 matches the numbering of append_readings.
void append_run_drift(std::string& out, const std::vector<SGridRunDrift>& drift) {
  out += '[';
  for (std::size_t k = 0; k < drift.size(); ++k) {
    if (k > 0) out += ", ";
    out += "{\"run\": ";
    append_json_int(out, static_cast<long long>(k) + 1);
    out += ", \"offset\": ";
    append_pair(out, drift[k].offset.x, drift[k].offset.y);
    out += ", \"rotation_urad\": ";
    append_json_number(out, drift[k].rotationUrad);
    out += '}';
  }
  out += ']';
}

}  // namespace

// Unit and figures are written as given; nothing is measured here. Each value must be complete
// before the next key() call, because all the values go into the same string.
std::string fit_report_json(const SGridFitResult& fit, const EdgeSteps& steps,
                            const BetweenNodes& between, std::string_view unit) {
  std::string out;
  JsonObject object(out);
  append_json_int(object.key("rows"), fit.rows);
  append_json_int(object.key("columns"), fit.columns);
  append_json_int(object.key("runs"), fit.runs);
  append_json_string(object.key("unit"), unit_shown(unit));

  append_nodes(object.key("missing"), fit.missing.size(), fit.columns,
               [&](std::size_t k) { return fit.missing[k] != 0; });

  append_flagged(object.key("flagged"), fit.flagged);
  append_readings(object.key("flagged_readings"), fit.flaggedReadings, true);
  append_readings(object.key("missing_readings"), fit.missingReadings, false);
  append_readings(object.key("placeholders"), fit.placeholders, false);
  append_linear(object.key("linear"), fit.linear);

  // after, like model and repeat below, is another name for out, kept only to append a value in
  // several steps.
  std::string& after = object.key("residual_after_linear");
  append_figures(after, "max", fit.residualAfterLinearMax, "rms", fit.residualAfterLinearRms);

  std::string& model = object.key("fit");
  model += "{\"smoothing\": {\"dx\": ";
  // The four smoothing values lie in pairs: entries 0 and 1 belong to dx, 2 and 3 to dy.
  append_pair(model, fit.smoothing[0], fit.smoothing[1]);
  model += ", \"dy\": ";
  append_pair(model, fit.smoothing[2], fit.smoothing[3]);
  model += "}, \"effective_parameters\": ";
  append_pair(model, fit.effectiveParameters[0], fit.effectiveParameters[1]);
  model += ", \"residual_rms\": ";
  append_json_number(model, fit.fitResidualRms);
  model += '}';

  append_json_number(object.key("noise_estimate"), fit.noiseEstimate);

  std::string& repeat = object.key("repeatability");
  // A single run has nothing to be compared with, so the member is null instead of figures that
  // would read as perfect repeatability.
  if (fit.runs < 2 || fit.repeatability.empty()) {
    repeat += "null";
  } else {
    // Left open so that per_node can join the same object; the brace appended below closes it.
    append_figures(repeat, "max", fit.repeatabilityMax, "rms", fit.repeatabilityRms, true);
    repeat += ", \"per_node\": ";
    append_pairs(repeat, fit.repeatability);
    repeat += '}';
  }
  append_run_drift(object.key("run_drift"), fit.runDrift);

  append_figures(object.key("edge_step"), "raw", steps.raw, "fitted", steps.fitted);
  // Only the figures of the unrefined grid are reported; the advised K and its RMS are not
  // written.
  append_figures(object.key("between_nodes"), "rms", between.rms, "max", between.max);

  append_json_number(object.key("outlier_threshold"), fit.outlierThreshold);
  append_json_number(object.key("floor"), fit.floor);
  object.close();
  return out;
}

// Writes the plate and stage figures first, then one entry per view. names is matched to
// result.views by position.
std::string selfcal_report_json(const SSelfCalResult& result, const std::vector<std::string>& names,
                                std::string_view unit) {
  std::string out;
  JsonObject object(out);
  append_json_string(object.key("unit"), unit_shown(unit));
  append_figures(object.key("plate_error"), "max", result.plateErrorMax, "rms",
                 result.plateErrorRms);
  std::string& uncertainty = object.key("plate_uncertainty");
  append_figures(uncertainty, "rms", result.plateUncertaintyRms, "max", result.plateUncertaintyMax,
                 true);
  uncertainty += ", \"per_node\": ";
  append_pairs(uncertainty, result.plateUncertainty);
  uncertainty += '}';
  append_json_number(object.key("noise_propagation_ratio"), result.noisePropagationRatio);
  append_linear(object.key("plate_linear"), result.plateLinear);
  append_linear(object.key("stage_linear"), result.stageLinear);
  // names may be shorter than the views: with two names, the third view (v = 2) is called "view
  // 3".
  const auto name = [&](std::size_t v) {
    return v < names.size() ? names[v] : "view " + std::to_string(v + 1);
  };
  std::string& residual = object.key("residual_rms");
  residual += '{';
  for (std::size_t v = 0; v < result.views.size(); ++v) {
    if (v > 0) residual += ", ";
    // The name serves as a JSON key here, so it is escaped like any other text.
    append_json_string(residual, name(v));
    residual += ": ";
    append_json_number(residual, result.views[v].residualRms);
  }
  residual += '}';
  append_json_number(object.key("noise_estimate"), result.noiseEstimate);
  object.key("scale_from_plate") += result.scaleFromPlate ? "true" : "false";

  std::string& views = object.key("views");
  views += '[';
  for (std::size_t v = 0; v < result.views.size(); ++v) {
    const SSelfCalView& view = result.views[v];
    if (v > 0) views += ", ";
    views += "{\"name\": ";
    append_json_string(views, name(v));
    views += ", \"turn_degrees\": ";
    append_json_int(views, view.turnDegrees);
    views += ", \"move\": [";
    append_json_int(views, view.moveColumns);
    views += ", ";
    append_json_int(views, view.moveRows);
    views += "], \"offset\": ";
    append_pair(views, view.offset.x, view.offset.y);
    views += ", \"rotation_urad\": ";
    append_json_number(views, view.rotationUrad);
    views += ", \"residual_rms\": ";
    append_json_number(views, view.residualRms);
    views += ", \"flagged\": ";
    append_flagged(views, view.flagged);
    // Missing: not used and not flagged.
    std::vector<unsigned char> flagged(view.used.size(), 0);
    // used is 0 for flagged nodes as well as missing ones, so the flagged nodes are marked first
    // to tell them apart. With 5 columns, a mark at row 2, column 1 sets entry 11.
    for (const SGridMark& mark : view.flagged) {
      const auto k = static_cast<std::size_t>(mark.row) * static_cast<std::size_t>(result.columns) +
                     static_cast<std::size_t>(mark.column);
      // A mark whose index lies beyond the used nodes is skipped, not written past the end.
      if (k < flagged.size()) flagged[k] = 1;
    }
    views += ", \"missing\": ";
    append_nodes(views, view.used.size(), result.columns,
                 [&](std::size_t k) { return view.used[k] == 0 && flagged[k] == 0; });
    views += '}';
  }
  views += ']';
  object.close();
  return out;
}

// The fixed names come first, in this order, and the numbered views restart at 1 after them:
// placed and moved with a count of 2 give placed, moved, view 1, view 2. Used as names or labels
// in the other functions, entry v has to belong to view v.
std::vector<std::string> selfcal_view_names(bool placed, bool turned, bool moved, int count) {
  std::vector<std::string> names;
  if (placed) names.emplace_back("placed");
  if (turned) names.emplace_back("turned");
  if (moved) names.emplace_back("moved");
  for (int k = 1; k <= count; ++k) names.push_back("view " + std::to_string(k));
  return names;
}

// Builds one sentence from the error's text, then either the memory needed or the view and the
// detail, as far as they are known.
std::string selfcal_failure_text(const SSelfCalResult& result,
                                 const std::vector<std::string>& labels) {
  std::string text = SelfCalErrorText(result.error);
  if (result.error == kSelfCalTooLarge && result.memoryNeeded > 0.0) {
    text += ": it would need about ";
    // Rounding to tenths first sends ties upward: exactly 0.25 GiB prints as 0.3, where to_chars
    // alone would give 0.2. 5,000,000,000 bytes print as 4.7 GiB.
    const double gib = result.memoryNeeded / (1024.0 * 1024.0 * 1024.0);
    std::array<char, 32> buffer;
    const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(),
                                   std::round(gib * 10.0) / 10.0, std::chars_format::fixed, 1);
    text.append(buffer.data(), end.ptr);
    text += " GiB";
    return text;
  }
  // A negative errorView means that no single view is concerned. A view beyond the labels is named
  // by its number, counted from 1.
  if (result.errorView >= 0) {
    const auto v = static_cast<std::size_t>(result.errorView);
    text += ": ";
    text += v < labels.size() ? labels[v] : "view " + std::to_string(v + 1);
  }
  // The detail follows a comma if a view was named, giving "text: moved, detail", and otherwise
  // takes the colon itself.
  if (!result.errorDetail.empty())
    text += (result.errorView >= 0 ? ", " : ": ") + result.errorDetail;
  return text;
}

}  // namespace motorcal::tool
