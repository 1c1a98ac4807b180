// motorcal fit: fits the measured marks of a grid plate (one or more runs)
// and writes the fitted motor grid, from which calibrate computes the cells,
// and with --remove-mounting the design grid moved into the stage's frame.
#include <motorcal/motorcal.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "active_table_option.h"
#include "command.h"
#include "progress.h"

namespace motorcal::tool {
namespace {

// Turns the command line of the fit command into one fit and up to two grid files. setup binds the
// options to a shared FitOptions and returns a runner; the runner refuses option combinations and
// clashing file names first, so a bad call ends before a grid is read. run_fit then loads the
// grids, composes the readings with the active table if one was given, fits, builds the summary
// text and saves the grids as one set. The summary is printed after the save, because its last
// lines depend on which files were written.
struct FitOptions {
  std::string design;
  std::vector<std::string> motors;
  std::string output;
  bool remove_mounting = false;
  std::string design_out;
  bool no_fill = false;
  std::string unit;
  int refine = 1;
  ActiveTableSettings active_table;
  FitSettings fit;
};

// Works in the order load, compose, fit, save, print. Each failure up to and including the fit
// returns before an output file is touched, so grids from an earlier run stay as they were and no
// summary appears. From the save onwards a failure only clears ok: the summary still goes out, and
// the exit status carries the failure.
int run_fit(const FitOptions& o) {
  FitGrids grids;
  if (!load_fit_grids(o.design, o.motors, grids)) return kExitFailure;
  std::optional<ActiveTable> table;
  if (!load_active_table(o.active_table, table)) return kExitFailure;
  // Must come before the fit, which reads grids.runs: the table was active while the marks were
  // measured, so the fit has to see the composed readings.
  if (table) compose_runs(*table, grids.runs, grids.design);
  SGridFitOptions options = fit_options(o.fit);
  options.fill = !o.no_fill;
  options.removeMounting = o.remove_mounting;
  options.refine = o.refine;
  SGridFitResult fit;
  // One motor file is named itself; several are given as a count, so the text stays short however
  // many runs there are.
  const std::string what =
      (o.motors.size() == 1 ? o.motors.front() : plural(o.motors.size(), "motor grid")) +
      " against " + o.design;
  if (!fit_grids(grids, options, what, fit)) return kExitFailure;

  // fit.missing holds one flag per mark, so summing the flags counts the missing ones, while
  // fit.flagged is a list whose length is the count. The used marks are what remains: on a 10 by
  // 10 grid with 3 missing and 2 flagged, 100 - 3 - 2 = 95. This relies on flags of 0 or 1 and on
  // no mark being both missing and flagged.
  long long missing = 0;
  for (const unsigned char m : fit.missing) missing += m;
  const auto flagged = static_cast<long long>(fit.flagged.size());
  // The cast comes before the multiplication so that the product is formed in long long and not in
  // int.
  const long long nodes = static_cast<long long>(grids.rows) * grids.cols;
  const SGridLinearTerms& linear = fit.linear;
  std::string summary;
  summary += "marks     " + grid_size_text(grids.rows, grids.cols) + ", " +
             plural(fit.runs, "run") + ": " + std::to_string(nodes - missing - flagged) +
             " used, " + std::to_string(missing) + " missing, " + std::to_string(flagged) +
             " flagged\n";
  summary += missing_mark_lines(fit);
  const std::string u = unit_suffix(o.unit);
  summary += flagged_mark_lines(fit, 10, o.unit);
  summary += reading_lines(fit, 10, o.unit);
  summary += run_drift_lines(fit, 10, o.unit);
  if (table)
    summary +=
        "table     " + o.active_table.path + ": active while measured, readings composed with it\n";
  summary += "linear    offset " + figure_text(linear.offset.x) + " " +
             figure_text(linear.offset.y) + u + ", rotation " + figure_text(linear.rotationUrad) +
             " urad, scale x " + figure_text(linear.scaleXPpm) + " y " +
             figure_text(linear.scaleYPpm) + " ppm, orthogonality " +
             figure_text(linear.orthogonalityUrad) + " urad\n";
  // The units line appears only when there is a mismatch to tell of; an empty text means there is
  // none.
  const std::string mismatch = unit_mismatch_text(linear);
  if (!mismatch.empty()) summary += "units     " + mismatch + "\n";
  summary +=
      "noise     " +
      (std::isnan(fit.noiseEstimate) ? std::string("none") : figure_text(fit.noiseEstimate)) +
      ", remains RMS " + figure_text(fit.fitResidualRms) + u + "\n";

  // With --refine the grids written are the refined ones: the design
  // changes with the motor grid, so both go out.
  const bool refined = o.refine > 1;
  // Size and points must come from the same side of the choice, since WritePosition gets the
  // points as a flat vector and learns its shape only from these two numbers. With K - 1 lines put
  // between neighbours, 5 rows and 4 columns refined 3 times become 4 * 3 + 1 = 13 rows and 3 * 3
  // + 1 = 10 columns.
  const int out_rows = refined ? fit.refinedRows : grids.rows;
  const int out_cols = refined ? fit.refinedColumns : grids.cols;
  const std::vector<SPosition2D>& motor_out = refined ? fit.refinedFitted : fit.fitted;
  // Three cases: refined and moved, refined only, or moved only. The fourth, neither, also selects
  // movedDesign here, but then the runner has already refused --design-out, so that grid is not
  // written.
  const std::vector<SPosition2D>& design_out =
      refined ? (o.remove_mounting ? fit.refinedMovedDesign : fit.refinedDesign) : fit.movedDesign;
  bool ok = true;
  {
    // The inner block ends the life of progress before the summary is printed. The writers capture
    // the grids and sizes by reference, which holds because save_set is called while those locals
    // still exist.
    Progress progress("writing grid files");
    // With --design-out the two grids are replaced together or not at all.
    std::vector<SetFile> files = {{o.output, [&](const CMotorCalibrator::TextSink& sink) {
                                     return CMotorCalibrator::WritePosition(sink, motor_out,
                                                                            out_rows, out_cols);
                                   }}};
    // The design is always the second entry when present, which the check of files[1] further down
    // relies on.
    if (!o.design_out.empty())
      files.push_back({o.design_out, [&](const CMotorCalibrator::TextSink& sink) {
                         return CMotorCalibrator::WritePosition(sink, design_out, out_rows,
                                                                out_cols);
                       }});
    // A failed save does not return here: the written mark of each file decides whether its line
    // enters the summary, so the text names no file that was not replaced.
    if (!save_set(files, "grid file")) ok = false;
    const std::string refined_text =
        refined ? ", refined " + std::to_string(o.refine) + " times" : std::string();
    // The count covers missing and flagged marks together, as both are treated alike: filled from
    // the fit, or left nan with --no-fill.
    if (files[0].written)
      summary += "fitted    " + o.output + ": " + grid_size_text(out_rows, out_cols) +
                 " points written" + refined_text + ", " + plural(missing + flagged, "mark") +
                 (o.no_fill ? " left nan\n" : " filled\n");
    if (files.size() > 1 && files[1].written)
      summary += "design    " + o.design_out + ": " + grid_size_text(out_rows, out_cols) +
                 " points written" + refined_text +
                 (o.remove_mounting ? ", moved by the offset and rotation\n" : "\n");
  }
  std::fputs(summary.c_str(), stdout);
  // Output to a full disk or closed pipe may fail only at the flush. The exit status then reports
  // failure although the grids are already in place.
  if (!flush_standard_output()) ok = false;
  return ok ? kExitOk : kExitFailure;
}

// The parser keeps references to the option fields and fills them after setup has returned. The
// options therefore live in a shared_ptr, and the returned runner holds a copy of it that keeps
// them alive until the run.
CommandRunner setup(CLI::App& command) {
  auto o = std::make_shared<FitOptions>();
  add_plate_options(command, o->design, o->motors);
  command.add_option("-o,--output", o->output, "Grid file to write: the fitted motor grid")
      ->required()
      ->type_name("FILE");
  command.add_flag("--remove-mounting", o->remove_mounting,
                   "Also write the design grid moved by the fitted offset and rotation\n"
                   "(needs --design-out)");
  command
      .add_option("--design-out", o->design_out,
                  "Grid file to write: the design grid, moved (--remove-mounting) or\n"
                  "refined (--refine) as the fitted grid is")
      ->type_name("FILE");
  command.add_flag("--no-fill", o->no_fill,
                   "Leave missing and flagged marks nan in the fitted grid, not filled");
  add_refine_option(command, o->refine,
                    "Write the grids refined K times: K - 1 lines between neighbouring\n"
                    "rows and columns through the fit's smooth model (needs --design-out\n"
                    "when K > 1; default 1)");
  add_active_table_options(command, o->active_table);
  add_fit_options(command, o->fit);
  add_unit_option(command, o->unit);
  command.footer(
      "Fits the marks as motorcal report does and writes the fitted motor grid: the\n"
      "linear terms plus the smooth map at every node, missing (\"nan,nan\") and\n"
      "flagged marks filled from the fit unless --no-fill. motorcal calibrate takes\n"
      "it with the same design grid; calibrate --fit gives the same result files in\n"
      "one step. With --remove-mounting the design grid is moved by the fitted offset\n"
      "and rotation of the x axis (the plate's mounting on the stage), so that the\n"
      "fitted grid against the moved design has offset 0 and rotation 0: the\n"
      "calibration then takes the plate's placement for no error of the stage.\n"
      "With --refine K the grids are sampled K times denser through the smooth\n"
      "model (the linear terms plus a quintic spline through the fitted nodes), so\n"
      "that the cells of the calibration follow it between the nodes: K^2 times\n"
      "the cells; --design-out then writes the refined design (moved with\n"
      "--remove-mounting), which calibrate takes with the refined motor grid.\n"
      "Several runs (--motor repeated) are aligned onto their mean and averaged, bad\n"
      "readings left out by run, as motorcal report describes; the summary lists\n"
      "them and each run's drift.\n"
      "Lengths are in the grid files' unit (named by --unit); rotation and\n"
      "orthogonality in urad\n"
      "(orthogonality positive: axes close in), scale in ppm. Prints a short\n"
      "summary; the exit status is 1 when a file is unreadable or damaged, the grids\n"
      "differ in size, the fit fails or a file cannot be written. A file is replaced\n"
      "only once it is written completely; with --design-out both grids are replaced\n"
      "together or, when either cannot be written, neither. --active-table: see\n"
      "motorcal report --help.");
  // These checks need the values of several options together, so they wait until parsing is done
  // and the runner is called.
  return [o] {
    check_active_table_options(o->active_table);
    if (o->remove_mounting && o->design_out.empty())
      throw CLI::ValidationError("--remove-mounting needs --design-out FILE");
    if (o->refine > 1 && o->design_out.empty())
      throw CLI::ValidationError("--refine " + std::to_string(o->refine) +
                                 " changes the design grid: it needs --design-out FILE");
    // With neither moving nor refining, the design written would equal the one read, so the option
    // is refused and not silently ignored.
    if (!o->remove_mounting && o->refine == 1 && !o->design_out.empty())
      throw CLI::ValidationError(
          "--design-out is written only with --remove-mounting or --refine K > 1");
    // A grid written over one being read would lose a file the user has.
    std::vector<FileRole> inputs{{"--design", o->design, "grid file"}};
    for (const std::string& motor : o->motors) inputs.push_back({"--motor", motor, "grid file"});
    inputs.push_back({"--active-table", o->active_table.path, "table"});
    std::vector<FileRole> outputs{{"-o", o->output, "grid file"}};
    if (!o->design_out.empty()) outputs.push_back({"--design-out", o->design_out, "grid file"});
    refuse_clashing_outputs(outputs, inputs);
    return run_fit(*o);
  };
}

}  // namespace

// A const object at namespace scope is local to its source file by default; extern gives it the
// linkage that lets other files refer to it.
extern const Command kFitCommand{
    "fit", "Fit the marks of a grid plate and write the fitted motor grid", setup};

}  // namespace motorcal::tool
