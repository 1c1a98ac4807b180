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
#include <string>
#include <vector>

#include "command.h"
#include "fit_plot.h"
#include "fit_report.h"
#include "output_file.h"
#include "progress.h"
#include "report_html.h"

namespace motorcal::tool {
namespace {

struct ReportOptions {
  std::string design;
  std::vector<std::string> motors;
  bool json = false;
  std::string plot;
  std::string html;
  std::string unit;
  FitSettings fit;
};

int run_report(const ReportOptions& o) {
  FitGrids grids;
  if (!load_fit_grids(o.design, o.motors, grids)) return kExitFailure;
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
  bool ok = true;
  const ReportNames names{o.design, o.motors, o.unit};
  if (!o.plot.empty()) {
    Progress progress("drawing");
    const FitPlot plot = fit_plot_svg(grids.design, fit, fit_title(names), o.unit, true);
    if (plot.svg.empty()) {
      print_error("cannot draw the residuals of " + what + ": " + plot.error);
      ok = false;
    } else {
      ok = write_text_file(o.plot, plot.svg);
    }
  }
  const std::string json = fit_report_json(fit, steps, o.unit);
  if (!o.html.empty()) {
    Progress progress("writing the page");
    ok = write_text_file(o.html, fit_report_html(grids.design, fit, names, json)) && ok;
  }
  const std::string text = o.json ? json + "\n" : fit_report_text(fit, options, steps, names);
  std::fputs(text.c_str(), stdout);
  if (!flush_standard_output()) ok = false;
  return ok ? kExitOk : kExitFailure;
}

CommandRunner setup(CLI::App& command) {
  auto o = std::make_shared<ReportOptions>();
  add_plate_options(command, o->design, o->motors);
  command.add_flag("--json", o->json, "Print the report as one JSON object");
  command.add_option("--plot", o->plot, "Draw the residuals after the linear terms into FILE.svg")
      ->type_name("FILE.svg");
  command
      .add_option("--html", o->html,
                  "Write the report as one self-contained HTML page into FILE.html")
      ->type_name("FILE.html");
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
      "the fit's residual. Repeatability (several runs): the standard deviation of\n"
      "each node over the runs, largest and RMS over nodes and axes. Edge step: the\n"
      "largest distance between the forward corrections of two neighbouring cells\n"
      "along their shared edge, of the raw (mean) and of the fitted grid. Remains: the\n"
      "RMS distance of the marks used from the fitted grid.\n"
      "\n"
      "--plot draws the residuals after the linear terms, magnified, with flagged marks\n"
      "ringed and missing marks crossed. --html writes the report, its JSON and the\n"
      "pictures as one page to keep or print (four A4 pages at most). The exit status\n"
      "is 1 when a file is unreadable or damaged, the grids differ in size or the fit\n"
      "fails.");
  return [o] {
    if (o->plot == "-")
      throw CLI::ValidationError("--plot needs a file: the report goes to standard output");
    std::vector<FileRole> inputs{{"--design", o->design, "grid file"}};
    for (const std::string& motor : o->motors) inputs.push_back({"--motor", motor, "grid file"});
    if (o->html == "-")
      throw CLI::ValidationError("--html needs a file: the report goes to standard output");
    refuse_clashing_outputs({{"--plot", o->plot, "picture"}, {"--html", o->html, "page"}}, inputs);
    return run_report(*o);
  };
}

}  // namespace

extern const Command kReportCommand{
    "report", "Fit the marks of a grid plate and report what the fit found", setup};

}  // namespace motorcal::tool
