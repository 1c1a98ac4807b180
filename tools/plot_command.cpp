// motorcal plot: draws a grid pair and its deviations as an SVG picture.
#include <motorcal/motorcal.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "number_io.h"
#include "progress.h"

namespace motorcal::tool {
namespace {

// Registers the plot options, then turns two grid files into an SVG picture. The runner returned
// by setup first refuses an output that clashes with an input, then run_plot loads both grids,
// computes the cell coefficients, gathers the failed cells and hands everything to the plot
// writer. The options travel in one shared struct, filled during parsing and read only when the
// runner is called.
struct PlotOptions {
  std::string design;
  std::string motor;
  std::string output;
  // Kept as text so that an empty string can mean the option was not given.
  std::string scale;
  std::string title;
};

// A positive, finite number from the command line.
std::optional<double> positive_number(const std::string& text) {
  double value = 0.0;
  // Written as !(value > 0) so that NaN fails too: "2.5" gives 2.5, while "0", "-1" and "inf" give
  // no value.
  if (parse_number(text, value) != NumberStatus::ok || !std::isfinite(value) || !(value > 0))
    return std::nullopt;
  return value;
}

int run_plot(const PlotOptions& o) {
  // Zero stands for no scale given; it cannot come from the user, since the option's check accepts
  // only values above zero.
  double scale = 0.0;
  if (!o.scale.empty()) {
    // Checked during parsing already.
    scale = positive_number(o.scale).value_or(0.0);
  }
  GridPair grids;
  if (!load_grids(o.design, o.motor, grids)) return kExitFailure;
  {
    Progress progress("computing cells");
    grids.calibrator.CalculateCoefficient();
  }
  // Needs the coefficients computed above. Failed cells do not stop the drawing, they are passed
  // on to be marked in it.
  const std::vector<FailedCell> failed = failed_cells(grids.calibrator, grids.cols);
  const PlotInput input = plot_input(grids.calibrator, grids.rows, grids.cols, failed, scale,
                                     o.title.empty() ? o.motor + " against " + o.design : o.title);
  if (!plot_is_finite(input)) {
    // A scale the user chose is a usage error: the exception reaches the handler around the runner
    // in main's file and ends with status 2. Without --scale the data are the cause, so the status
    // is 1.
    if (!o.scale.empty())
      throw CLI::ValidationError("--scale " + o.scale +
                                 " is too large: the drawing would not be finite");
    print_error("cannot draw " + o.motor + " against " + o.design +
                ": the drawing would not be finite");
    return kExitFailure;
  }
  Progress progress("drawing");
  return write_plot(o.output, input) ? kExitOk : kExitFailure;
}

CommandRunner setup(CLI::App& command) {
  auto o = std::make_shared<PlotOptions>();
  command.add_option("--design", o->design, "Grid file of the design points")
      ->required()
      ->type_name("FILE");
  command.add_option("--motor", o->motor, "Grid file of the measured motor points")
      ->required()
      ->type_name("FILE");
  command.add_option("-o,--output", o->output, "Write to FILE.svg, not standard output")
      ->type_name("FILE");
  command
      .add_option("--scale", o->scale,
                  "Magnify the deviations K times (default: the largest is drawn at about\n"
                  "0.75 of the grid pitch)")
      ->type_name("K")
      ->check(
          [](const std::string& text) {
            return positive_number(text) ? std::string() : "K must be a positive number";
          },
          "K > 0");
  command.add_option("--title", o->title, "Title of the picture")->type_name("TEXT");
  command.footer(
      "The picture shows the design grid (grey), the motor grid with its deviations\n"
      "magnified K times (blue), the deviation vectors (red), failed cells (orange),\n"
      "missing marks (\"nan,nan\" in the motor grid) crossed, axes in grid units, a\n"
      "scale bar for the deviations and a legend.");
  // The lambda's copy of the shared pointer keeps the options alive after setup returns; parsing
  // writes into the same object later.
  return [o] {
    refuse_clashing_outputs({{"-o", o->output, "picture"}}, {{"--design", o->design, "grid file"},
                                                             {"--motor", o->motor, "grid file"}});
    return run_plot(*o);
  };
}

}  // namespace

// A const object at namespace scope is local to its file by default; extern lets the command table
// refer to it.
extern const Command kPlotCommand{"plot", "Draw the grid and its deviations as an SVG picture",
                                  setup};

}  // namespace motorcal::tool
