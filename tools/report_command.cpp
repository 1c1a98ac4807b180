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
#include "fit_plot.h"
#include "fit_report.h"
#include "number_io.h"
#include "progress.h"
#include "report_html.h"
#include "tolerance.h"

namespace motorcal::tool {
namespace {

// Fits one or more measured runs against a design grid and prints the result as text or JSON, with
// an optional picture, HTML page and tolerance verdict. The runner made by setup checks option
// combinations that parsing alone cannot, then run_report loads the inputs, applies the active
// table if one is given, fits, and derives the edge steps and between-node figures from that fit.
// The side files are written before the report is printed. A failed side file is remembered in the
// exit status but does not hold back the report.
struct ReportOptions {
  std::string design;
  // One entry per run, in the order given on the command line.
  std::vector<std::string> motors;
  bool json = false;
  // Empty means no picture; html below works the same way.
  std::string plot;
  std::string html;
  std::string unit;
  std::string tolerance;  // T, grid units; empty: no tolerance check
  ActiveTableSettings active_table;
  FitSettings fit;
};

// Exit status of a report whose marks fail --tolerance.
constexpr int kExitTolerance = 3;

// Failing to load or to fit returns at once, before any output is written. After the fit, failures
// are collected in ok so that one lost file does not cost the user the remaining results.
int run_report(const ReportOptions& o) {
  FitGrids grids;
  if (!load_fit_grids(o.design, o.motors, grids)) return kExitFailure;
  // Stays empty when no active table was asked for; later steps test it to know whether the
  // readings were composed.
  std::optional<ActiveTable> table;
  if (!load_active_table(o.active_table, table)) return kExitFailure;
  // The tolerance judges the marks as measured, before the composition.
  std::vector<std::vector<SPosition2D>> measured;
  if (table) {
    // The copy must be taken before compose_runs changes the runs, and is made only when a
    // tolerance check will need it.
    if (!o.tolerance.empty()) measured = grids.runs;
    compose_runs(*table, grids.runs, grids.design);
  }
  const SGridFitOptions options = fit_options(o.fit);
  SGridFitResult fit;
  // Names the job in messages: a single run by its file name, several by their count, so the line
  // stays short however many runs are given.
  const std::string what =
      (o.motors.size() == 1 ? o.motors.front() : plural(o.motors.size(), "motor grid")) +
      " against " + o.design;
  if (!fit_grids(grids, options, what, fit)) return kExitFailure;
  // Declared outside the block so that the result outlives the progress line, which is erased when
  // the block ends.
  EdgeSteps steps;
  {
    Progress progress("computing the edge steps");
    steps = fit_edge_steps(grids.design, fit);
  }
  BetweenNodes between;
  {
    Progress progress("comparing the cells with the smooth model");
    // The last argument is true for the text report and false for JSON.
    between = fit_between_nodes(grids.design, fit, !o.json);
  }
  bool ok = true;
  const ReportNames names{o.design, o.motors, o.unit, o.active_table.path};
  if (!o.plot.empty()) {
    Progress progress("drawing");
    const FitPlot plot = fit_plot_svg(grids.design, fit, fit_title(names), o.unit, true);
    // An empty SVG signals that drawing failed, with the reason in plot.error; no file is written
    // then.
    if (plot.svg.empty()) {
      print_error("cannot draw the residuals of " + what + ": " + plot.error);
      ok = false;
    } else {
      ok = write_text_file(o.plot, plot.svg);
    }
  }
  std::optional<ToleranceCheck> tolerance;
  if (!o.tolerance.empty()) {
    // The result of parsing is not tested here because the option's check has already accepted the
    // same text.
    double limit = 0.0;
    parse_number(o.tolerance, limit);
    // With an active table the saved readings are judged, otherwise the runs themselves. The
    // choice follows table, not whether measured is empty, and matches the condition under which
    // the copy was made.
    tolerance = check_tolerance(grids.design, table ? measured : grids.runs, fit, limit);
  }
  // Built even for a text report, because the HTML page carries it too. The tolerance member has
  // to be added before the page is written, or page and printed JSON would differ.
  std::string json = fit_report_json(fit, steps, between, o.unit);
  if (tolerance) json = with_json_member(std::move(json), "tolerance", tolerance_json(*tolerance));
  if (!o.html.empty()) {
    Progress progress("writing the page");
    // The write stands to the left of && so that it is still attempted after a failed picture; the
    // other order would skip the page.
    ok = write_text_file(o.html, fit_report_html(grids.design, fit, names, json)) && ok;
  }
  std::string text;
  if (o.json) {
    text = json + "\n";
  } else {
    text = fit_report_text(fit, options, steps, names, &between);
    // In text the verdict is appended as the last part of the report, whereas in JSON it is a
    // member of the object.
    if (tolerance) text += tolerance_text(*tolerance, o.unit);
  }
  std::fputs(text.c_str(), stdout);
  // Output to a full disk or closed pipe may fail only when the buffer is flushed, so success is
  // not settled before this.
  if (!flush_standard_output()) ok = false;
  if (!ok) return kExitFailure;
  // A failure outranks the verdict. If the largest distance is 3 and T is 2, the status is 3 when
  // everything was written, but 1 when the picture could not be.
  return tolerance && !tolerance->pass ? kExitTolerance : kExitOk;
}

CommandRunner setup(CLI::App& command) {
  // Shared because the parser holds references to these fields and the runner reads them after
  // setup has returned.
  auto o = std::make_shared<ReportOptions>();
  add_plate_options(command, o->design, o->motors);
  command.add_flag("--json", o->json, "Print the report as one JSON object");
  command.add_option("--plot", o->plot, "Draw the residuals after the linear terms into FILE.svg")
      ->type_name("FILE.svg");
  command
      .add_option("--html", o->html,
                  "Write the report as one self-contained HTML page into FILE.html")
      ->type_name("FILE.html");
  command
      .add_option("--tolerance", o->tolerance,
                  "Judge the marks against T, in grid units: pass when no mark lies\n"
                  "farther than T from the design moved by the plate's offset and\n"
                  "rotation; exit status 3 when one does")
      ->type_name("T")
      ->check(
          [](const std::string& text) {
            double t = 0.0;
            // Zero is allowed, unlike the plot scale: it passes only marks with no deviation at
            // all. "-1" fails the comparison and infinity fails isfinite, so the limit is always a
            // usable number.
            return parse_number(text, t) == NumberStatus::ok && std::isfinite(t) && t >= 0
                       ? std::string()
                       : "T must be a number >= 0";
          },
          "T >= 0");
  add_active_table_options(command, o->active_table);
  add_fit_options(command, o->fit);
  add_unit_option(command, o->unit);
  command.footer(
      "Fits the marks of a grid plate measured once or more (--motor per run) against\n"
      "the design grid and prints what the fit found. Per coordinate the model is\n"
      "  motor = offset + M design + smooth map + noise:\n"
      "the linear terms (least squares over the marks used), then a smoothing spline\n"
      "over the node lattice whose smoothness is chosen by cross-validation.\n"
      "\n"
      "Lengths are in the grid files' unit (named by --unit). Marks are named\n"
      "(row R, column C), from 0, as in the grid files' row-major order. A point\n"
      "\"nan,nan\" is a missing mark; a flagged mark lies too far from the fit without\n"
      "it (see --outlier, --floor) and is left out; its residual is the mark minus\n"
      "that fit, motor frame.\n"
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
      "--plot draws (a) the residuals after the linear terms as arrows over a heat map\n"
      "of their length and (b) a heat map of the marks minus the fitted grid, flagged\n"
      "marks ringed and labelled, missing marks crossed. --html writes the report, its\n"
      "JSON and the pictures as one page to keep or print (four A4 pages at most).\n"
      "The exit status is 1 when a file is unreadable or damaged, the grids differ in\n"
      "size or the fit fails.\n"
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
    // These checks run after parsing, when every option has its value, and before any file is
    // read. A ValidationError thrown here is still caught as a usage error, since the runner is
    // called inside the parser's try block.
    check_active_table_options(o->active_table);
    // Standard output already carries the text or JSON report, and a picture mixed into it would
    // spoil both.
    if (o->plot == "-")
      throw CLI::ValidationError("--plot needs a file: the report goes to standard output");
    if (o->html == "-")
      throw CLI::ValidationError("--html needs a file: the report goes to standard output");
    std::vector<FileRole> inputs{{"--design", o->design, "grid file"}};
    // Each run is listed separately, so an output path is compared with all of them and not just
    // the first.
    for (const std::string& motor : o->motors) inputs.push_back({"--motor", motor, "grid file"});
    inputs.push_back({"--active-table", o->active_table.path, "table"});
    // Must come before run_report, which would otherwise do the whole fit before the clash was
    // noticed. Options that were not given are passed with an empty path.
    refuse_clashing_outputs({{"--plot", o->plot, "picture"}, {"--html", o->html, "page"}}, inputs);
    return run_report(*o);
  };
}

}  // namespace

// Declared extern for the same reason as the other command objects: the table in main's file takes
// its address, while setup itself stays private to this file.
extern const Command kReportCommand{
    "report", "Fit the marks of a grid plate and report what the fit found", setup};

}  // namespace motorcal::tool
