// motorcal calibrate: computes the cell transforms of two grid files and writes the
// result files.
#include <motorcal/motorcal.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "active_table_option.h"
#include "command.h"
#include "number_io.h"
#include "progress.h"

namespace motorcal::tool {
namespace {

// Both figures stay 0 when no point has a finite deviation.
struct DeviationStats {
  double max = 0.0;
  double rms = 0.0;
};

// Pairs the points by index and takes the straight distance of each: distances 3 and 4 give a
// maximum of 4 and an RMS of sqrt(25 / 2), about 3.54. It reads what the calibrator holds at the
// time, so after --fit the figures describe the fitted grid, and with --remove-mounting the moved
// design.
DeviationStats deviation_stats(CMotorCalibrator& calibrator) {
  const std::vector<SPosition2D>& design = *calibrator.GetDesignPosition();
  const std::vector<SPosition2D>& motor = *calibrator.GetMotorPosition();
  DeviationStats stats;
  double sum = 0.0;
  std::size_t n = 0;
  for (std::size_t k = 0; k < std::min(design.size(), motor.size()); ++k) {
    const double d = std::hypot(motor[k].x - design[k].x, motor[k].y - design[k].y);
    // A missing mark is "nan,nan"; one such distance would turn the sum, and with it the RMS, into
    // NaN. Skipped points are not counted in n either.
    if (!std::isfinite(d)) continue;
    stats.max = std::max(stats.max, d);
    sum += d * d;
    ++n;
  }
  if (n > 0) stats.rms = std::sqrt(sum / static_cast<double>(n));
  return stats;
}

// The check of the marks without --fit: with --strict the fit's whole
// test, as motorcal report makes it; otherwise its test for gross errors
// alone, whose cost is linear in the marks.
bool check_marks(const FitGrids& marks, const SGridFitOptions& options, bool strict,
                 SGridFitResult& fit) {
  // Both functions have the same signature, so the conditional picks which one is called. A
  // nonzero return is success; on failure the caller reads the reason from fit.error.
  return (strict ? FitGrid : CheckGridMarks)(marks.design, marks.rows, marks.cols, marks.runs,
                                             options, fit) != 0;
}

// What the cheap check tested, in one line (with --outlier inf, nothing).
std::string gross_check_line(const SGridFitResult& fit, const SGridFitOptions& options) {
  long long present = 0;
  for (const unsigned char m : fit.missing) present += m == 0 ? 1 : 0;
  if (!std::isfinite(options.outlierSigma))
    return "marks     " + std::to_string(present) + " not checked (--outlier inf)\n";
  return "marks     " + std::to_string(present) +
         " checked for gross errors against their row and column neighbours (the full "
         "test: --strict or --fit)\n";
}

// A turn above this, or an offset above this part of the pitch, is the
// plate's mounting rather than rounding: calibrate --fit names it.
constexpr double kMountingTurnUrad = 100.0;
// With a pitch of 5 the limit is an offset of 0.5 in the grid files' unit.
constexpr double kMountingOffsetPitches = 0.1;

// The plate's mounting as the fit found it: with --remove-mounting kept out
// of the calibration, otherwise a line only when it is large enough to
// matter, saying that the calibration holds it.
std::string mounting_line(const SGridFitResult& fit, bool removed) {
  // Returns an empty string when there is nothing worth telling, so the caller can append the
  // result without a test.
  const SGridLinearTerms& linear = fit.linear;
  const std::string mounting = "turn " + figure_text(linear.rotationUrad) + " urad, offset " +
                               figure_text(linear.offset.x) + " " + figure_text(linear.offset.y);
  if (removed)
    return "mounting  " + mounting + "; kept out of the calibration (design moved into the " +
           "stage's frame)\n";
  // Either condition is enough. The turn counts in both directions, and the offset by its length:
  // at pitch 5, an offset of (0.6, 0.8) has length 1.0, above the limit of 0.5, and is named even
  // when the turn is 0.
  const bool large =
      std::abs(linear.rotationUrad) > kMountingTurnUrad ||
      std::hypot(linear.offset.x, linear.offset.y) > kMountingOffsetPitches * fit.pitch;
  if (!large) return {};
  return "mounting  the plate's " + mounting +
         " are held in the calibration; --remove-mounting keeps them out\n";
}

// CLI11 writes the parsed values straight into these members, so the object must stay alive and in
// place from setup until the command has run.
struct CalibrateOptions {
  std::string design;
  std::vector<std::string> motors;  // one, or with --fit several runs of the plate
  std::string forward;
  std::string backward;
  bool fit = false;
  bool remove_mounting = false;
  bool strict = false;
  std::string unit;
  // 1 keeps the fitted grid as it is; only larger values take the refined path and need --fit.
  int refine = 1;
  ActiveTableSettings active_table;
  FitSettings fit_settings;
};

// The calibrator's grids replaced by the fit's refined ones, as motorcal fit
// --refine writes them and calibrate would read them back.
void use_refined_grids(const SGridFitResult& fit, bool moved, GridPair& grids) {
  // The zeros only carry the number of row and column lines; the call after this one supplies the
  // actual points. Swapping the two would leave the placeholder lines as the design.
  grids.calibrator.SetDesignPosition(
      std::vector<double>(static_cast<std::size_t>(fit.refinedRows), 0.0),
      std::vector<double>(static_cast<std::size_t>(fit.refinedColumns), 0.0));
  grids.calibrator.SetDesignPosition(moved ? fit.refinedMovedDesign : fit.refinedDesign);
  grids.calibrator.SetMotorPosition(fit.refinedFitted);
  // The cell count and the numbering of failed cells are taken from these sizes, so they must
  // follow the refined grid. The FitGrids keep the measured size.
  grids.rows = fit.refinedRows;
  grids.cols = fit.refinedColumns;
}

// Several runs (only with --fit): the grids as motorcal fit reads them, and
// a calibrator holding the design and the first run.
bool load_runs(const CalibrateOptions& o, GridPair& grids, FitGrids& marks) {
  if (!load_fit_grids(o.design, o.motors, marks)) return false;
  grids.rows = marks.rows;
  grids.cols = marks.cols;
  grids.calibrator.SetDesignPosition(
      std::vector<double>(static_cast<std::size_t>(marks.rows), 0.0),
      std::vector<double>(static_cast<std::size_t>(marks.cols), 0.0));
  grids.calibrator.SetDesignPosition(marks.design);
  // A stand-by only: several runs are accepted with --fit alone, and the fitted grid then replaces
  // this one before any cell is computed.
  grids.calibrator.SetMotorPosition(marks.runs.front());
  return true;
}

// Loads the grids, composes the readings with an active table, checks or fits the marks, computes
// the cells, then writes both files and prints the summary. Up to the record count check a failure
// returns at once with nothing written, except that a failed check of the marks is merely
// reported. After that point problems only clear ok, so that the files and the full summary still
// come out.
int run_calibrate(const CalibrateOptions& o) {
  GridPair grids;
  // The check of the marks, or with --fit the fit that the cells are
  // computed from: the grid motorcal fit would write, as it would be read
  // back (its file holds every double exactly).
  FitGrids marks;
  // Both branches leave the same state: marks with the design, the runs and the measured size, and
  // a calibrator with the design and the first run.
  if (o.motors.size() > 1) {
    if (!load_runs(o, grids, marks)) return kExitFailure;
  } else {
    if (!load_grids(o.design, o.motors.front(), grids)) return kExitFailure;
    marks.design = *grids.calibrator.GetDesignPosition();
    marks.runs.push_back(*grids.calibrator.GetMotorPosition());
    marks.rows = grids.rows;
    marks.cols = grids.cols;
  }
  std::optional<ActiveTable> table;
  if (!load_active_table(o.active_table, table)) return kExitFailure;
  if (table) {
    // The readings as with compensation off: what the cells are computed from.
    compose_runs(*table, marks.runs, marks.design);
    // compose_runs worked on the runs in marks, so the calibrator has to be given the first one
    // again. Without this, a run without --fit would compute its cells from the uncomposed
    // readings.
    grids.calibrator.SetMotorPosition(marks.runs.front());
  }
  // Names the job for messages: the motor file's own name when there is one, otherwise the number
  // of motor grids.
  const std::string what =
      (o.motors.size() == 1 ? o.motors.front() : plural(o.motors.size(), "motor grid")) +
      " against " + o.design;
  // The refinement and the mounting are options of this command rather than part of FitSettings,
  // so they are added to the converted options here.
  SGridFitOptions fit_options_given = fit_options(o.fit_settings);
  fit_options_given.refine = o.refine;
  fit_options_given.removeMounting = o.remove_mounting;
  SGridFitResult fit;
  bool checked = false;
  if (o.fit) {
    // The order matters: the fit is started only once design_complete has accepted the design.
    if (!design_complete(marks.design, marks.cols, o.design) ||
        !fit_grids(marks, fit_options_given, what, fit))
      return kExitFailure;
    // The pair fit --remove-mounting --design-out writes: the design moved
    // into the stage's frame (its grid file holds every double exactly);
    // with --refine both grids refined.
    if (o.refine > 1) {
      use_refined_grids(fit, o.remove_mounting, grids);
    } else {
      grids.calibrator.SetMotorPosition(fit.fitted);
      // Without --remove-mounting the calibrator keeps the design as it was read, so only the
      // motor points change.
      if (o.remove_mounting) grids.calibrator.SetDesignPosition(fit.movedDesign);
    }
    checked = true;
  } else {
    Progress progress("checking the marks");
    // Unlike a failed fit, a failed check does not end the command: the cells do not depend on it.
    // checked stays false and the summary gives the reason.
    checked = check_marks(marks, fit_options_given, o.strict, fit);
  }
  // Taken from marks because grids.rows and grids.cols may by now be those of the refined grid,
  // while the summary states the size of the files that were read.
  const int node_rows = marks.rows, node_cols = marks.cols;
  // A grid has one cell fewer than points in each direction: 9 x 12 points give 8 * 11 = 88 cells.
  // The cast comes before the multiplication so that the product is formed in long long.
  const long long cells = static_cast<long long>(grids.rows - 1) * (grids.cols - 1);
  {
    // The block confines the progress display to the computation: it is destroyed before any error
    // or summary is printed.
    Progress progress("computing " + std::to_string(cells) + " cells");
    grids.calibrator.CalculateCoefficient();
  }
  const auto forward_records = static_cast<long long>(grids.calibrator.GetForwardResult()->size());
  const auto backward_records =
      static_cast<long long>(grids.calibrator.GetBackwardResult()->size());
  // A grid with a single row or column has 0 cells and ends here, as does a calculation whose
  // record counts do not match. Nothing has been written yet, so existing result files are
  // untouched.
  if (cells <= 0 || forward_records != cells || backward_records != cells) {
    print_error("the calibration gave " + plural(forward_records, "record") + " for " +
                plural(cells, "cell") + "; no result file written");
    return kExitFailure;
  }
  // With --refine the column count is the refined one, so the rows and columns listed for failed
  // cells are those of the refined grid.
  const std::vector<FailedCell> failed = failed_cells(grids.calibrator, grids.cols);
  const DeviationStats dev = deviation_stats(grids.calibrator);

  bool ok = true;
  // Collected here and printed in one piece after the files are saved, because its last lines
  // depend on which files were written.
  std::string summary;
  summary += "design    " + o.design + ": " + grid_size_text(node_rows, node_cols) + " points\n";
  for (const std::string& motor : o.motors)
    summary += "motor     " + motor + ": " + grid_size_text(node_rows, node_cols) + " points\n";
  if (table)
    summary +=
        "table     " + o.active_table.path + ": active while measured, readings composed with it\n";
  // Adding up the flags counts the missing marks as long as each flag is 0 or 1; an empty list
  // gives 0.
  long long missing = 0;
  for (const unsigned char m : fit.missing) missing += m;
  const auto flagged = static_cast<long long>(fit.flagged.size());
  if (o.fit) {
    // The used marks are the grid's points less the missing and the flagged ones: 9 x 12 points
    // with 2 missing and 1 flagged leave 105. This relies on no mark being in both groups. The
    // size is the measured one, not the refined one.
    summary += "fit       " +
               std::to_string(static_cast<long long>(node_rows) * node_cols - missing - flagged) +
               " marks used, " + std::to_string(missing) + " missing, " + std::to_string(flagged) +
               " flagged; cells from the fitted grid" +
               (o.refine > 1 ? ", refined " + std::to_string(o.refine) + " times (" +
                                   grid_size_text(grids.rows, grids.cols) + " points)"
                             : std::string()) +
               "\n";
    summary += missing_mark_lines(fit) + flagged_mark_lines(fit, 10, o.unit) +
               reading_lines(fit, 10, o.unit) + run_drift_lines(fit, 10, o.unit);
    // Adds nothing when the mounting is kept in the calibration and is small.
    summary += mounting_line(fit, o.remove_mounting);
  } else if (checked && !o.strict) {
    // Left out with --strict, where the full test ran and this line would be untrue, and when the
    // check failed, which is reported further down.
    summary += gross_check_line(fit, fit_options_given);
  }
  summary += "deviation largest " + short_number(dev.max) + ", RMS " + short_number(dev.rms) +
             unit_suffix(o.unit) + (o.fit ? " (fitted motor - design)\n" : " (motor - design)\n");
  // The linear terms of the fit (or, for a check that fits none, of the
  // marks against the design) tell a design and marks written in different
  // units: a scale of 1000 is no stage error.
  {
    // Without --fit there is exactly one run, so the front one is the whole measurement. Both ways
    // see the readings after composing with the active table.
    const std::string mismatch = o.fit ? unit_mismatch_text(fit.linear)
                                       : unit_mismatch_text(marks.design, marks.runs.front());
    if (!mismatch.empty()) summary += "units     " + mismatch + "\n";
  }
  summary +=
      "cells     " + std::to_string(cells) + ", " + std::to_string(failed.size()) + " failed\n";
  for (const FailedCell& cell : failed) {
    // The last branch needs no test of its own: a listed cell failed in at least one direction, so
    // if forward is not set it was backward.
    summary += "failed    cell (row " + std::to_string(cell.row) + ", column " +
               std::to_string(cell.col) + "): " +
               (cell.forward && cell.backward ? "forward and backward"
                : cell.forward                ? "forward"
                                              : "backward") +
               "\n";
  }
  // With --fit the mark lines already stand beside the fit line above; here they follow the cells,
  // since they may explain why some of them failed.
  if (!o.fit) {
    if (!checked)
      summary += std::string("marks     not checked: ") + GridFitErrorText(fit.error) + "\n";
    summary += missing_mark_lines(fit) + flagged_mark_lines(fit, 10, o.unit);
    // The wording follows what was found, so the hint promises only the repairs that apply: with 2
    // missing and 0 flagged marks it reads "missing marks filled".
    if (missing + flagged > 0)
      summary += std::string("hint      --fit calibrates from the fitted grid, ") +
                 (flagged > 0 && missing > 0 ? "flagged marks replaced and missing ones filled"
                  : flagged > 0              ? "flagged marks replaced"
                                             : "missing marks filled") +
                 "\n";
  }
  {
    Progress progress("writing result files");
    // Both files or neither: a forward file beside a backward one of
    // another calibration would correct one way and not back.
    std::vector<SetFile> files = {
        {o.forward,
         [&](const CMotorCalibrator::TextSink& sink) {
           // The writers hold references to grids and run when save_set calls them, so the
           // calibrator must not change between here and that call.
           return CMotorCalibrator::WriteCalibrateResult(sink,
                                                         *grids.calibrator.GetForwardResult());
         }},
        {o.backward,
         [&](const CMotorCalibrator::TextSink& sink) {
           return CMotorCalibrator::WriteCalibrateResult(sink,
                                                         *grids.calibrator.GetBackwardResult());
         }},
    };
    if (!save_set(files, "result file")) ok = false;
    // Only files marked as written are named, so after a failed save the summary does not claim a
    // result that is not there. Index 0 is the forward file, matching the order of the list above.
    for (std::size_t k = 0; k < files.size(); ++k)
      if (files[k].written)
        summary += (k == 0 ? "forward   " : "backward  ") + files[k].path + ": " +
                   plural(forward_records, "record") + " written\n";
  }
  std::fputs(summary.c_str(), stdout);
  if (!failed.empty()) {
    print_error(std::to_string(failed.size()) + (failed.size() == 1 ? " cell" : " cells") +
                " failed");
    ok = false;
  }
  // Applies together with --fit too: the flagged marks were replaced in the cells, yet the status
  // still tells that they were found. The result files are already in place at this point.
  if (o.strict && flagged > 0) {
    print_error(plural(flagged, "flagged mark") + " (--strict)");
    ok = false;
  }
  // Standard output may be buffered, so a write error, such as a full disk, can show up only when
  // it is flushed; the exit status must cover that as well.
  if (!flush_standard_output()) ok = false;
  return ok ? kExitOk : kExitFailure;
}

// Registers the options on the command and returns the function that runs it after parsing. CLI11
// keeps only references into the options object; the returned function holds the shared pointer
// that owns it, and must therefore outlive the parsing.
CommandRunner setup(CLI::App& command) {
  auto o = std::make_shared<CalibrateOptions>();
  command.add_option("--design", o->design, "Grid file of the design points")
      ->required()
      ->type_name("FILE");
  // take_all keeps every value of a repeated --motor, in the order given, so the front one is the
  // first run on the command line.
  command
      .add_option("--motor", o->motors,
                  "Grid file of the measured motor points; with --fit, one more --motor\n"
                  "for each further run of the same plate")
      ->required()
      ->type_name("FILE")
      ->take_all();
  command.add_option("--forward", o->forward, "Result file to write: motor to design coordinates")
      ->required()
      ->type_name("FILE");
  command
      .add_option("--backward", o->backward, "Result file to write: design to motor coordinates")
      ->required()
      ->type_name("FILE");
  command.add_flag("--fit", o->fit,
                   "Fit the marks first (as motorcal fit does) and compute the cells from\n"
                   "the fitted grid: flagged marks replaced, missing marks filled");
  command.add_flag("--remove-mounting", o->remove_mounting,
                   "With --fit: move the design into the stage's frame by the fitted offset\n"
                   "and rotation first, so that the plate's mounting stays out of the\n"
                   "calibration (as fit --remove-mounting --design-out, then calibrate)");
  command.add_flag("--strict", o->strict,
                   "Check the marks against the fit (as motorcal report does), and exit\n"
                   "with status 1 when a mark is flagged");
  add_refine_option(command, o->refine,
                    "With --fit: compute the cells from the fitted grid refined K times\n"
                    "(as motorcal fit --refine K writes it; K^2 times the cells)");
  add_active_table_options(command, o->active_table);
  add_fit_options(command, o->fit_settings);
  add_unit_option(command, o->unit);
  command.footer(
      "Prints a summary. The exit status is 1 when a grid file is damaged, the two\n"
      "grids differ in size, a cell failed (each is listed by row and column; the\n"
      "result files are still written), or a file could not be read or written.\n"
      "The result files are replaced together, once both have been written\n"
      "completely; when either cannot be, both old files stay as they were.\n"
      "\n"
      "The marks are checked: each missing mark (\"nan,nan\" in the motor grid; the\n"
      "cells around it fail) and each flagged mark is listed, the latter as\n"
      "\"flagged   mark (row R, column C): residual DX DY\" in the motor frame and the\n"
      "grid files' unit (named by --unit). By default only for gross errors, at a\n"
      "cost linear in the\n"
      "marks: each mark against the median of the straight-line predictions from its\n"
      "row and column neighbours (the residual is the mark minus that median), far\n"
      "beyond both their spread and the floor. With --strict or --fit as motorcal\n"
      "report checks them: a mark too far from the fit of the others (see --outlier\n"
      "and --floor; the residual is the mark minus that fit). With --strict a flagged\n"
      "mark makes the exit status 1 (the result files are still written). With --fit\n"
      "the cells come from the fitted grid, and the result files are those of\n"
      "motorcal fit -o FITTED followed by motorcal calibrate --motor FITTED, bit for\n"
      "bit; with --refine K those of motorcal fit --refine K -o FITTED --design-out\n"
      "DESIGN followed by motorcal calibrate --design DESIGN --motor FITTED.\n"
      "A scale term beyond 10 % is named: the design and the marks look like\n"
      "different units, with the factor between them.\n"
      "\n"
      "Several runs of the plate (--motor repeated) need --fit: they are aligned\n"
      "and averaged as motorcal fit does, and each flagged, missing or placeholder\n"
      "reading is listed by run, \"run K     reading (row R, column C) flagged:\n"
      "residual DX DY\".\n"
      "\n"
      "The calibration holds the plate's mounting (its turn and offset on the stage)\n"
      "unless --remove-mounting takes it out: with --fit --remove-mounting the result\n"
      "files are those of motorcal fit --remove-mounting --design-out MOVED -o FITTED\n"
      "followed by motorcal calibrate --design MOVED --motor FITTED, bit for bit.\n"
      "Without it, --fit names a turn above 100 urad or an offset above a tenth of\n"
      "the pitch in a line \"mounting  the plate's turn ... are held in the\n"
      "calibration\".\n"
      "\n"
      "--active-table FILE: the marks were measured with this backward table active\n"
      "in the controller; each reading r is taken as r + table(r) (see motorcal\n"
      "report --help), so that the result files come out as from a measurement with\n"
      "compensation off.");
  // These checks involve several options at once, so they wait until parsing is complete. All of
  // them come before run_calibrate, so a usage error is told before a grid is read or a result
  // file is touched.
  return [o] {
    check_active_table_options(o->active_table);
    // An explicit --refine 1 passes without --fit, as it changes nothing.
    if (o->refine > 1 && !o->fit) throw CLI::ValidationError("--refine needs --fit");
    if (o->remove_mounting && !o->fit) throw CLI::ValidationError("--remove-mounting needs --fit");
    // A result file written over a file being read, or both result files
    // into one, would lose a file the user has.
    if (o->motors.size() > 1 && !o->fit) {
      // run_calibrate relies on this refusal: without --fit it would compute the cells from the
      // first run and leave the others out.
      print_error("calibrate takes several runs (--motor given " +
                  std::to_string(o->motors.size()) +
                  " times) only from their fit: add --fit, or give one --motor");
      return kExitUsage;
    }
    std::vector<FileRole> inputs{{"--design", o->design, "grid file"}};
    // Each run gets its own entry, so an output that names any of the motor files is caught, not
    // just the first.
    for (const std::string& motor : o->motors) inputs.push_back({"--motor", motor, "grid file"});
    inputs.push_back({"--active-table", o->active_table.path, "table"});
    refuse_clashing_outputs(
        {{"--forward", o->forward, "result file"}, {"--backward", o->backward, "result file"}},
        inputs);
    return run_calibrate(*o);
  };
}

}  // namespace

// A const object at namespace scope is local to its file by default; extern gives it external
// linkage so that other files can refer to it.
extern const Command kCalibrateCommand{"calibrate",
                                       "Compute the cell transforms from two grid files", setup};

}  // namespace motorcal::tool
