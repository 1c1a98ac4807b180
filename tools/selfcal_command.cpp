// motorcal selfcal: tells a grid plate's own errors from the stage's, from
// three views of the plate (as placed, turned, moved), and writes the
// plate's marks as they are: the design grid to calibrate the placed view
// against.
#include <motorcal/motorcal.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "fit_report.h"
#include "number_io.h"
#include "progress.h"
#include "report_html.h"

namespace motorcal::tool {
namespace {

struct SelfCalSettings {
  std::string design;
  std::string views[3];  // placed, turned, moved
  std::vector<std::string> move;
  std::string output;
  bool json = false;
  std::string html;
  std::string unit;
  std::string scale_ppm;
  std::string outlier;
  std::string floor;
};

double number_or(const std::string& text, double fallback) {
  double value = 0.0;
  return !text.empty() && parse_number(text, value) == NumberStatus::ok ? value : fallback;
}

// The move as two integers; a usage error otherwise.
void parse_move(const std::vector<std::string>& move, SSelfCalOptions& options) {
  if (move.empty()) return;
  long long values[2] = {0, 0};
  for (std::size_t k = 0; k < 2; ++k)
    if (k >= move.size() || !parse_integer(move[k], values[k]) || values[k] < -1000000 ||
        values[k] > 1000000)
      throw CLI::ValidationError("--move takes two whole numbers of pitches, COLUMNS ROWS");
  if (values[0] == 0 && values[1] == 0)
    throw CLI::ValidationError("--move 0 0 does not move the plate; the moved view needs a move");
  options.moveColumns = static_cast<int>(values[0]);
  options.moveRows = static_cast<int>(values[1]);
}

int run_selfcal(const SelfCalSettings& o) {
  SSelfCalOptions options;
  parse_move(o.move, options);
  options.scalePpm = number_or(o.scale_ppm, options.scalePpm);
  options.outlierSigma = number_or(o.outlier, options.outlierSigma);
  options.floor = number_or(o.floor, options.floor);

  FitGrids grids;
  if (!load_fit_grids(o.design, {o.views[0], o.views[1], o.views[2]}, grids)) return kExitFailure;
  SSelfCalResult result;
  {
    Progress progress("self-calibrating " + grid_size_text(grids.rows, grids.cols) + " marks");
    if (SelfCalibrate(grids.design, grids.rows, grids.cols, grids.runs[0], grids.runs[1],
                      grids.runs[2], options, result) == 0) {
      print_error("cannot self-calibrate " + o.views[0] + ", " + o.views[1] + " and " + o.views[2] +
                  " against " + o.design + ": " + SelfCalErrorText(result.error));
      return kExitFailure;
    }
  }
  bool ok = true;
  const SelfCalNames names{o.design, {o.views[0], o.views[1], o.views[2]}, o.unit};
  const std::string json = selfcal_report_json(result, o.unit);
  std::string text = o.json ? json + "\n" : selfcal_report_text(result, options, names);
  if (!o.html.empty()) {
    Progress progress("writing the page");
    ok = write_text_file(o.html, selfcal_report_html(grids.design, result, options, names, json)) &&
         ok;
  }
  {
    Progress progress("writing the plate grid");
    errno = 0;
    if (CMotorCalibrator::SavePosition(o.output, result.plate, result.rows, result.columns) != 0) {
      if (!o.json) text += selfcal_written_line(result, o.output);
    } else {
      print_error(with_reason("cannot write " + o.output, errno));
      ok = false;
    }
  }
  std::fputs(text.c_str(), stdout);
  if (!flush_standard_output()) ok = false;
  return ok ? kExitOk : kExitFailure;
}

CommandRunner setup(CLI::App& command) {
  auto o = std::make_shared<SelfCalSettings>();
  command.add_option("--design", o->design, "Grid file of the plate's design points")
      ->required()
      ->type_name("FILE");
  command.add_option("--placed", o->views[0], "Grid file of the marks read as placed")
      ->required()
      ->type_name("FILE");
  command
      .add_option("--turned", o->views[1],
                  "Grid file of the marks read with the plate turned by +90 degrees\n"
                  "(counter-clockwise) about its centre")
      ->required()
      ->type_name("FILE");
  command
      .add_option("--moved", o->views[2],
                  "Grid file of the marks read with the plate moved by --move pitches")
      ->required()
      ->type_name("FILE");
  command
      .add_option("--move", o->move,
                  "The moved view's shift in whole pitches along +x and +y (default 1 0)")
      ->expected(2)
      ->type_name("COLUMNS ROWS");
  command
      .add_option("-o,--output", o->output,
                  "Grid file to write: the plate's marks as they are, the design grid\n"
                  "to calibrate the placed view against")
      ->required()
      ->type_name("FILE");
  command.add_flag("--json", o->json, "Print the result as one JSON object");
  command
      .add_option("--html", o->html,
                  "Write the report as one self-contained HTML page into FILE.html")
      ->type_name("FILE.html");
  add_unit_option(command, o->unit);
  command
      .add_option("--scale-ppm", o->scale_ppm,
                  "The stage's isotropic scale error, (scale x + scale y) / 2, in ppm, as\n"
                  "measured by other means (a laser); default: referred to the plate")
      ->type_name("S")
      ->check(
          [](const std::string& text) {
            double s = 0.0;
            return parse_number(text, s) == NumberStatus::ok && std::isfinite(s)
                       ? std::string()
                       : "S must be a finite number of ppm";
          },
          "");
  command
      .add_option("--outlier", o->outlier,
                  "Flag a mark of a view whose residual exceeds K robust standard\n"
                  "deviations (default 5; inf flags nothing)")
      ->type_name("K")
      ->check(
          [](const std::string& text) {
            double k = 0.0;
            return parse_number(text, k) == NumberStatus::ok && k > 0
                       ? std::string()
                       : "K must be a positive number or inf";
          },
          "K > 0");
  command
      .add_option("--floor", o->floor,
                  "Flag a mark only when its residual is also longer than D, in the\n"
                  "grid files' unit (default 1e-4 of the pitch)")
      ->type_name("D")
      ->check(
          [](const std::string& text) {
            double d = 0.0;
            return parse_number(text, d) == NumberStatus::ok && std::isfinite(d) && d >= 0
                       ? std::string()
                       : "D must be a number >= 0";
          },
          "D >= 0");
  command.footer(
      "Self-calibration: a grid plate whose own marks are off its design, read in\n"
      "three views on the stage -- as placed (--placed), turned by +90 degrees\n"
      "counter-clockwise about the plate's centre (--turned), and moved by whole\n"
      "pitches (--moved, --move COLUMNS ROWS) -- tells the plate's errors from the\n"
      "stage's. Each view's file lists the plate's own marks in the design's order:\n"
      "turned, mark (row i, column j) of an n x n plate lies where mark (row j,\n"
      "column n-1-i) lay as placed. The design must be a square lattice of one pitch;\n"
      "\"nan,nan\" marks a mark a view missed, and marks that do not fit a view are\n"
      "flagged and left out. Writes the plate's marks as they are, in the placed\n"
      "view's frame (-o); then\n"
      "  motorcal calibrate --design PLATE.grid --motor PLACED.grid ...\n"
      "calibrates the stage without the plate's errors.\n"
      "\n"
      "Prints the plate's errors (largest and RMS, after its mean, rotation and\n"
      "isotropic scale, which the views cannot see), its orthogonality and\n"
      "differential scale, the stage's linear terms (as motorcal report defines\n"
      "them; offset and rotation 0 by the choice of frame), each view's placement,\n"
      "residual RMS and missing and flagged marks, and the noise of one coordinate\n"
      "of one reading. The stage's overall scale cannot be told from the plate's:\n"
      "it is referred to the plate's nominal scale unless --scale-ppm gives it.\n"
      "--html writes the same report as one page, with the plate's and the stage's\n"
      "errors drawn, to keep or print. Lengths are in the grid files' unit (named by\n"
      "--unit), angles in urad, scales in ppm. The exit status is 1 when a file is\n"
      "unreadable or damaged, the grids differ in size, the views do not determine\n"
      "plate and stage, or the plate grid cannot be written.");
  return [o] {
    std::vector<FileRole> inputs{{"--design", o->design, "grid file"}};
    for (const std::string& view : o->views) inputs.push_back({"view", view, "grid file"});
    if (o->html == "-")
      throw CLI::ValidationError("--html needs a file: the report goes to standard output");
    std::vector<FileRole> outputs{{"-o", o->output, "grid file"}};
    if (!o->html.empty()) outputs.push_back({"--html", o->html, "page"});
    refuse_clashing_outputs(outputs, inputs);
    SSelfCalOptions check;
    parse_move(o->move, check);
    return run_selfcal(*o);
  };
}

}  // namespace

extern const Command kSelfCalCommand{
    "selfcal", "Tell a grid plate's own errors from the stage's, from three views", setup};

}  // namespace motorcal::tool
