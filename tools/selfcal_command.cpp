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

namespace motorcal::tool {
namespace {

struct SelfCalSettings {
  std::string design;
  std::string views[3];  // placed, turned, moved
  std::vector<std::string> move;
  std::string output;
  bool json = false;
  std::string scale_ppm;
  std::string outlier;
  std::string floor;
};

constexpr const char* kViewNames[3] = {"placed", "turned", "moved"};
constexpr std::size_t kLabelWidth = 10;

std::string label(std::string_view name) { return padded_label(name, kLabelWidth); }

std::string figure(double value) { return std::isnan(value) ? "none" : figure_text(value); }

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

// "missing   turned mark (row R, column C)" and "flagged   ..." lines.
std::string mark_lines(const SSelfCalResult& r, int v) {
  const SSelfCalView& view = r.views[v];
  std::vector<unsigned char> flagged(view.used.size(), 0);
  for (const SGridMark& mark : view.flagged)
    flagged[static_cast<std::size_t>(mark.row) * static_cast<std::size_t>(r.columns) +
            static_cast<std::size_t>(mark.column)] = 1;
  std::string text;
  for (std::size_t k = 0; k < view.used.size(); ++k) {
    if (view.used[k] != 0 || flagged[k] != 0) continue;
    const auto n = static_cast<long long>(k);
    text += label("missing") + kViewNames[v] + " mark " + mark_text(n / r.columns, n % r.columns) +
            "\n";
  }
  for (const SGridMark& mark : view.flagged)
    text += label("flagged") + kViewNames[v] + " mark " + mark_text(mark.row, mark.column) +
            ": residual " + figure_text(mark.residual.x) + " " + figure_text(mark.residual.y) +
            "\n";
  return text;
}

std::string linear_text(const SGridLinearTerms& linear) {
  return "offset " + figure_text(linear.offset.x) + " " + figure_text(linear.offset.y) +
         ", rotation " + figure_text(linear.rotationUrad) + " urad, scale x " +
         figure_text(linear.scaleXPpm) + " y " + figure_text(linear.scaleYPpm) +
         " ppm, orthogonality " + figure_text(linear.orthogonalityUrad) + " urad";
}

std::string summary_text(const SelfCalSettings& o, const SSelfCalOptions& options,
                         const SSelfCalResult& r) {
  std::string text;
  text += label("plate") + grid_size_text(r.rows, r.columns) + " marks, " + o.design +
          "; moved view moved by " + plural(options.moveColumns, "column") + ", " +
          plural(options.moveRows, "row") + "; lengths in the grid files' unit\n";
  const long long nodes = static_cast<long long>(r.rows) * r.columns;
  for (int v = 0; v < 3; ++v) {
    const SSelfCalView& view = r.views[v];
    long long used = 0;
    for (const unsigned char u : view.used) used += u != 0;
    const auto flagged = static_cast<long long>(view.flagged.size());
    text += label(kViewNames[v]) + o.views[v] + ": " + std::to_string(used) + " used, " +
            std::to_string(nodes - used - flagged) + " missing, " + std::to_string(flagged) +
            " flagged; offset " + figure_text(view.offset.x) + " " + figure_text(view.offset.y) +
            ", rotation " + figure_text(view.rotationUrad) + " urad; residual RMS " +
            figure(view.residualRms) + "\n";
    text += mark_lines(r, v);
  }
  text += label("plate") + "errors largest " + figure(r.plateErrorMax) + ", RMS " +
          figure(r.plateErrorRms) + "; orthogonality " +
          figure_text(r.plateLinear.orthogonalityUrad) +
          " urad (positive: axes close in), differential scale " +
          figure_text(r.plateLinear.scaleXPpm - r.plateLinear.scaleYPpm) + " ppm (x - y)\n";
  text += label("stage") + linear_text(r.stageLinear) + "\n";
  if (r.scaleFromPlate)
    text += label("scale") +
            "the stage's overall scale is referred to the plate's nominal scale "
            "(self-calibration cannot determine it; --scale-ppm sets it)\n";
  else
    text += label("scale") + "the stage's overall scale set to " + figure_text(options.scalePpm) +
            " ppm by --scale-ppm\n";
  text += label("noise") + figure(r.noiseEstimate) + " (one coordinate of one reading)\n";
  return text;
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
  std::string text = o.json ? selfcal_report_json(result) + "\n" : summary_text(o, options, result);
  {
    Progress progress("writing the plate grid");
    errno = 0;
    if (CMotorCalibrator::SavePosition(o.output, result.plate, result.rows, result.columns) != 0) {
      if (!o.json)
        text += label("written") + o.output + ": " + grid_size_text(result.rows, result.columns) +
                " points, the plate's marks in the placed view's frame\n";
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
                  "Flag a mark only when its residual is also longer than D, in grid\n"
                  "units (default 1e-4 of the pitch)")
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
      "Lengths are in the grid files' unit, angles in urad, scales in ppm. The exit\n"
      "status is 1 when a file is unreadable or damaged, the grids differ in size,\n"
      "the views do not determine plate and stage, or the plate grid cannot be\n"
      "written.");
  return [o] {
    std::vector<FileRole> inputs{{"--design", o->design, "grid file"}};
    for (const std::string& view : o->views) inputs.push_back({"view", view, "grid file"});
    refuse_clashing_outputs({{"-o", o->output, "grid file"}}, inputs);
    SSelfCalOptions check;
    parse_move(o->move, check);
    return run_selfcal(*o);
  };
}

}  // namespace

extern const Command kSelfCalCommand{
    "selfcal", "Tell a grid plate's own errors from the stage's, from three views", setup};

}  // namespace motorcal::tool
