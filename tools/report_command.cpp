// motorcal report: fits the measured marks of a grid plate (one or more
// runs) and says what the fit found: missing and flagged marks, the linear
// terms, what is left after them, the noise and the smoothing chosen.
#include <motorcal/motorcal.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "active_table_option.h"
#include "command.h"
#include "fit_report.h"
#include "number_io.h"
#include "progress.h"
#include "tolerance.h"

namespace motorcal::tool {
namespace {

struct ReportOptions {
  std::string design;
  std::vector<std::string> motors;
  bool json = false;
  std::string plot;
  std::string tolerance;  // T, grid units; empty: no tolerance check
  ActiveTableSettings active_table;
  FitSettings fit;
};

// Exit status of a report whose marks fail --tolerance.
constexpr int kExitTolerance = 3;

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

std::string smoothing_text(const SGridFitResult& fit, const SGridFitOptions& options) {
  if (options.smoothing == 0.0) return "off: marks kept as measured, holes filled";
  const auto axes = [&](int k) {
    return weight_text(fit.smoothing[k]) + " along x, " + weight_text(fit.smoothing[k + 1]) +
           " along y";
  };
  return std::string(options.smoothing < 0.0 ? "cross-validation" : "as given") + ": dx " +
         axes(0) + "; dy " + axes(2);
}

// The cells against the smooth model, and the refinement that would bring
// them under a tenth of the noise.
std::string between_nodes_text(const BetweenNodes& between, const SGridFitResult& fit) {
  std::string text = label("between nodes") + "RMS " + figure(between.rms) + ", largest " +
                     figure(between.max) + " (the cells' interpolation against the smooth model)\n";
  if (std::isnan(between.rms)) return text;
  text += label("refinement");
  if (between.rounding)
    text += "none needed: the cells follow the smooth model to rounding\n";
  else if (!(fit.noiseEstimate > 0.0))
    text += "no noise estimate to compare with\n";
  else if (between.refine == 1)
    text += "none needed: under a tenth of the noise\n";
  else if (between.refine > 1)
    text += "--refine " + std::to_string(between.refine) + " brings the RMS to " +
            figure(between.refined_rms) + ", under a tenth of the noise\n";
  else
    text += "none up to --refine " + std::to_string(kMostAdvisedRefine) +
            " brings the RMS under a tenth of the noise\n";
  return text;
}

std::string report_text(const ReportOptions& o, const FitGrids& grids, const SGridFitResult& fit,
                        const SGridFitOptions& options, const EdgeSteps& steps,
                        const BetweenNodes& between) {
  std::string text;
  const long long nodes = static_cast<long long>(grids.rows) * grids.cols;
  long long missing = 0;
  for (const unsigned char m : fit.missing) missing += m;
  const auto flagged = static_cast<long long>(fit.flagged.size());
  text += label("grid") + grid_size_text(grids.rows, grids.cols) + " marks, " +
          plural(fit.runs, "run") + "; lengths in the grid files' unit\n";
  text += label("design") + o.design + " (pitch " + figure_text(fit.pitch) + ")\n";
  for (const std::string& motor : o.motors) text += label("motor") + motor + "\n";
  if (!o.active_table.path.empty())
    text += label("active table") + o.active_table.path +
            " (readings composed: reading + table(reading))\n";
  text += label("marks") + std::to_string(nodes) + ": " +
          std::to_string(nodes - missing - flagged) + " used, " + std::to_string(missing) +
          " missing, " + std::to_string(flagged) + " flagged\n";
  text += missing_mark_lines(fit, kLabelWidth);
  text += flagged_mark_lines(fit, kLabelWidth);
  text += reading_lines(fit, kLabelWidth);
  text += label("outlier test") + "leave-one-out residual over " +
          figure_text(fit.outlierThreshold) + " robust sigma and longer than " +
          figure_text(fit.floor) + "\n";
  const SGridLinearTerms& linear = fit.linear;
  text +=
      label("offset") + figure_text(linear.offset.x) + " " + figure_text(linear.offset.y) + "\n";
  text += label("rotation") + figure_text(linear.rotationUrad) + " urad\n";
  text += label("scale") + "x " + figure_text(linear.scaleXPpm) + " ppm, y " +
          figure_text(linear.scaleYPpm) + " ppm\n";
  text += label("orthogonality") + figure_text(linear.orthogonalityUrad) +
          " urad (positive: axes close in)\n";
  text += label("after linear") + "largest " + figure(fit.residualAfterLinearMax) + ", RMS " +
          figure(fit.residualAfterLinearRms) + "\n";
  if (options.smoothing == 0.0)
    text += label("noise") + "not estimated: smoothing off\n";
  else
    text += label("noise") + figure(fit.noiseEstimate) + " (one coordinate of one mark" +
            (fit.runs > 1 ? std::string(", of the mean of the runs") : std::string()) +
            ", from the fit)\n";
  text += label("smoothing") + smoothing_text(fit, options) + "\n";
  text += label("parameters") + "x " + figure(fit.effectiveParameters[0]) + ", y " +
          figure(fit.effectiveParameters[1]) + " (effective, of the smooth map)\n";
  if (fit.runs > 1) {
    text += run_drift_lines(fit, kLabelWidth);
    text += label("repeatability") + "largest " + figure(fit.repeatabilityMax) + ", RMS " +
            figure(fit.repeatabilityRms) + " (standard deviation over the aligned runs)\n";
  }
  text += label("edge step") + "raw " + figure(steps.raw) + ", fitted " + figure(steps.fitted) +
          " (forward correction across cell edges)\n";
  text += between_nodes_text(between, fit);
  text += label("remains") + "RMS " + figure(fit.fitResidualRms) +
          " (marks minus the fitted grid, marks used)\n";
  return text;
}

// One line: the largest distance of a mark from the design moved by the
// plate's mounting, against the limit.
std::string tolerance_text(const ToleranceCheck& check) {
  std::string text = label("tolerance") + "largest " + figure(check.largest);
  if (check.row >= 0) text += " at mark " + mark_text(check.row, check.column);
  text += ", limit " + figure_text(check.limit) + ": " + (check.pass ? "pass" : "FAIL") +
          " (marks against the design moved by the plate's offset and rotation)\n";
  return text;
}

// The residual map after the linear terms: the marks against the linear
// terms' image of the design grid.
PlotInput residual_plot(const ReportOptions& o, const FitGrids& grids, const SGridFitResult& fit) {
  PlotInput input;
  input.design = linear_image(grids.design, fit.linear);
  input.motor = fit.mean;
  input.rows = grids.rows;
  input.cols = grids.cols;
  input.residual_map = true;
  // Residuals shorter than the outlier test's floor are drawn small: on an
  // exact plate they are rounding.
  input.scale_floor = fit.floor;
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t k = 0; k < fit.missing.size(); ++k)
    if (fit.missing[k] != 0) input.missing_nodes.push_back(static_cast<int>(k));
  for (const SGridMark& mark : fit.flagged) {
    const int node = mark.row * grids.cols + mark.column;
    input.flagged_nodes.push_back(node);
    input.motor[static_cast<std::size_t>(node)] = {kNaN, kNaN};
  }
  input.title = "residuals after the linear terms: " +
                (o.motors.size() == 1 ? o.motors.front() : plural(o.motors.size(), "run")) +
                " against " + o.design;
  return input;
}

int run_report(const ReportOptions& o) {
  FitGrids grids;
  if (!load_fit_grids(o.design, o.motors, grids)) return kExitFailure;
  std::optional<ActiveTable> table;
  if (!load_active_table(o.active_table, table)) return kExitFailure;
  // The tolerance judges the marks as measured, before the composition.
  std::vector<std::vector<SPosition2D>> measured;
  if (table) {
    if (!o.tolerance.empty()) measured = grids.runs;
    compose_runs(*table, grids.runs, grids.design);
  }
  const SGridFitOptions options = fit_options(o.fit);
  SGridFitResult fit;
  const std::string what =
      (o.motors.size() == 1 ? o.motors.front() : plural(o.motors.size(), "motor grid")) +
      " against " + o.design;
  if (!fit_grids(grids, options, what, fit)) return kExitFailure;
  EdgeSteps steps;
  {
    Progress progress("computing the edge steps");
    steps = fit_edge_steps(grids.design, fit);
  }
  BetweenNodes between;
  {
    Progress progress("comparing the cells with the smooth model");
    between = fit_between_nodes(grids.design, fit, !o.json);
  }
  bool ok = true;
  if (!o.plot.empty()) {
    const PlotInput input = residual_plot(o, grids, fit);
    if (!plot_is_finite(input)) {
      print_error("cannot draw the residuals of " + what + ": the drawing would not be finite");
      ok = false;
    } else {
      Progress progress("drawing");
      ok = write_plot(o.plot, input);
    }
  }
  std::optional<ToleranceCheck> tolerance;
  if (!o.tolerance.empty()) {
    double limit = 0.0;
    parse_number(o.tolerance, limit);
    tolerance = check_tolerance(grids.design, table ? measured : grids.runs, fit, limit);
  }
  std::string text;
  if (o.json) {
    text = fit_report_json(fit, steps, between);
    if (tolerance)
      text = with_json_member(std::move(text), "tolerance", tolerance_json(*tolerance));
    text += "\n";
  } else {
    text = report_text(o, grids, fit, options, steps, between);
    if (tolerance) text += tolerance_text(*tolerance);
  }
  std::fputs(text.c_str(), stdout);
  if (!flush_standard_output()) ok = false;
  if (!ok) return kExitFailure;
  return tolerance && !tolerance->pass ? kExitTolerance : kExitOk;
}

CommandRunner setup(CLI::App& command) {
  auto o = std::make_shared<ReportOptions>();
  add_plate_options(command, o->design, o->motors);
  command.add_flag("--json", o->json, "Print the report as one JSON object");
  command.add_option("--plot", o->plot, "Draw the residuals after the linear terms into FILE.svg")
      ->type_name("FILE.svg");
  command
      .add_option("--tolerance", o->tolerance,
                  "Judge the marks against T, in grid units: pass when no mark lies\n"
                  "farther than T from the design moved by the plate's offset and\n"
                  "rotation; exit status 3 when one does")
      ->type_name("T")
      ->check(
          [](const std::string& text) {
            double t = 0.0;
            return parse_number(text, t) == NumberStatus::ok && std::isfinite(t) && t >= 0
                       ? std::string()
                       : "T must be a number >= 0";
          },
          "T >= 0");
  add_active_table_options(command, o->active_table);
  add_fit_options(command, o->fit);
  command.footer(
      "Fits the marks of a grid plate measured once or more (--motor per run) against\n"
      "the design grid and prints what the fit found. Per coordinate the model is\n"
      "  motor = offset + M design + smooth map + noise:\n"
      "the linear terms (least squares over the marks used), then a smoothing spline\n"
      "over the node lattice whose smoothness is chosen by cross-validation.\n"
      "\n"
      "Lengths are in the grid files' unit. Marks are named (row R, column C), from 0,\n"
      "as in the grid files' row-major order. A point \"nan,nan\" is a missing mark; a\n"
      "flagged mark lies too far from the fit without it (see --outlier, --floor) and\n"
      "is left out; its residual is the mark minus that fit, motor frame.\n"
      "Linear terms: offset (x y); rotation of the design x axis (urad, positive\n"
      "turning x towards y); scale of each axis (ppm, |M e| - 1); orthogonality\n"
      "(urad, pi/2 minus the angle between the images of the x and y axes: positive\n"
      "when the axes close in). After linear: the marks' distances from the linear\n"
      "terms alone. Noise: the standard deviation of one coordinate of one mark, from\n"
      "the fit's residual.\n"
      "\n"
      "Readings: a reading of exactly 0,0 where the design point is not 0,0, or a\n"
      "point read at several marks of one run, is a placeholder: it is set aside as\n"
      "missing. Several runs: each run's rigid placement against the mean of the runs\n"
      "(drift: its offset at the plate's centre and its rotation, urad) is fitted and\n"
      "taken out before the mean; a run placed half a pitch or more from the mean\n"
      "(the plate turned, its marks in another order) is refused. A reading far from\n"
      "the median of its mark's other runs (judged where three runs or more hold the\n"
      "mark; same --outlier and --floor) is flagged and left out alone: the mark keeps\n"
      "the other runs' readings. Flagged and missing readings are listed by run (runs\n"
      "counted from 1 in the order given), a flagged one with its residual against\n"
      "that median.\n"
      "Repeatability: the standard deviation of each node over the aligned runs,\n"
      "flagged readings left out, largest and RMS over nodes and axes. Edge step: the\n"
      "largest distance between the forward corrections of two neighbouring cells\n"
      "along their shared edge, of the raw (mean) and of the fitted grid. Between\n"
      "nodes: how far the cells' interpolation of the fitted grid (design to motor)\n"
      "strays from the smooth model, RMS and largest over 8 x 8 points a cell, and\n"
      "the --refine K (motorcal fit, calibrate --fit) that brings the RMS under a\n"
      "tenth of the noise. Remains: the RMS distance of the marks used from the\n"
      "fitted grid.\n"
      "\n"
      "--plot draws the residuals after the linear terms, magnified, with flagged marks\n"
      "ringed and missing marks crossed. The exit status is 1 when a file is\n"
      "unreadable or damaged, the grids differ in size or the fit fails.\n"
      "\n"
      "--tolerance T judges the marks as measured (the mean of the runs): the\n"
      "largest distance D between a mark and its design point moved by the plate's\n"
      "mounting alone (the least-squares offset and rotation of the marks against\n"
      "the design, no scale, fitted without the flagged marks), over every mark\n"
      "measured (flagged ones included), against T. One line \"tolerance      largest\n"
      "D at mark (row R, column C), limit T: pass\" (or FAIL); in JSON \"tolerance\":\n"
      "{\"limit\": T, \"largest\": D, \"at\": [R, C], \"pass\": true}. The exit status\n"
      "is 3 when D exceeds T (and nothing else failed). Measured with a\n"
      "compensation table active, the marks judge the compensated stage.\n"
      "\n"
      "--active-table FILE: the marks were measured while this backward table was\n"
      "active in the controller, which added its offset (bilinear between nodes,\n"
      "edge values held) to every commanded position. Each reading r becomes\n"
      "r + table(r), the motor position, before anything else, so that the report\n"
      "(and fit's grid, and calibrate's result files) come out as from a measurement\n"
      "with compensation off. Give back --scale and --node-scale if the table was\n"
      "written with them (a matrix table holds its scale). --tolerance judges the\n"
      "readings as measured, before the composition.");
  return [o] {
    check_active_table_options(o->active_table);
    if (o->plot == "-")
      throw CLI::ValidationError("--plot needs a file: the report goes to standard output");
    std::vector<FileRole> inputs{{"--design", o->design, "grid file"}};
    for (const std::string& motor : o->motors) inputs.push_back({"--motor", motor, "grid file"});
    inputs.push_back({"--active-table", o->active_table.path, "table"});
    refuse_clashing_outputs({{"--plot", o->plot, "picture"}}, inputs);
    return run_report(*o);
  };
}

}  // namespace

extern const Command kReportCommand{
    "report", "Fit the marks of a grid plate and report what the fit found", setup};

}  // namespace motorcal::tool
