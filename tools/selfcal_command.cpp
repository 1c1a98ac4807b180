// motorcal selfcal: tells a grid plate's own errors from the stage's, from
// views of the plate (turned by quarter turns and moved by whole pitches;
// classically as placed, turned, moved), and writes the plate's marks as
// they are: the design grid to calibrate the placed view against.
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

// Turns two or more readings of one grid plate into the plate's real mark positions and a printed
// report. The runner that setup returns parses the views once to check usage and compare file
// names, then calls run_selfcal, which parses them again, loads the grids, has SelfCalibrateViews
// solve, and saves the plate. Index v means the same view in the ToolView list, the loaded runs,
// the solver inputs, the names and the result, so these lists must keep one order. Numeric options
// stay text until they are used, and an empty string means that the option was not given.
struct SelfCalSettings {
  std::string design;
  std::string views[3];  // the shorthands: placed, turned, moved
  // One entry per --view, still as text; tool_views checks the word count, the turn and the range
  // of the move.
  std::vector<std::vector<std::string>> general;  // --view FILE TURN COLUMNS ROWS
  // Empty when --move is absent, which tool_views passes on as inferMove for the moved view.
  std::vector<std::string> move;
  std::string output;
  bool json = false;
  std::string scale_ppm;
  std::string outlier;
  std::string floor;
};

// Indexed like SelfCalSettings::views. summary_text finds the moved view by comparing names with
// entry 2, so the spelling has to match what selfcal_view_names returns.
constexpr const char* kShorthands[3] = {"placed", "turned", "moved"};
constexpr std::size_t kLabelWidth = 10;

std::string label(std::string_view name) { return padded_label(name, kLabelWidth); }

// NaN stands for a figure the result does not have, so the summary prints a word in its place.
std::string figure(double value) { return std::isnan(value) ? "none" : figure_text(value); }

// Text that does not parse also gives the fallback, without a message. The option checks in setup
// have refused such text before this runs, so in practice the fallback means that the option is
// absent.
double number_or(const std::string& text, double fallback) {
  double value = 0.0;
  return !text.empty() && parse_number(text, value) == NumberStatus::ok ? value : fallback;
}

// The move as two integers; a usage error otherwise.
void parse_move(const std::vector<std::string>& move, SSelfCalOptions& options) {
  // Without --move the options keep their own default move, and the moved view is marked for
  // inference in tool_views.
  if (move.empty()) return;
  long long values[2] = {0, 0};
  // The size test comes first in the condition because move[k] must not be read past the end. The
  // limit of a million pitches either way also keeps the later casts to int from losing digits.
  for (std::size_t k = 0; k < 2; ++k)
    if (k >= move.size() || !parse_integer(move[k], values[k]) || values[k] < -1000000 ||
        values[k] > 1000000)
      throw CLI::ValidationError("--move takes two whole numbers of pitches, COLUMNS ROWS");
  // One zero is fine, as in --move 3 0; only a move that is zero along both axes is refused.
  if (values[0] == 0 && values[1] == 0)
    throw CLI::ValidationError("--move 0 0 does not move the plate; the moved view needs a move");
  options.moveColumns = static_cast<int>(values[0]);
  options.moveRows = static_cast<int>(values[1]);
}

// One view as the command line gave it.
struct ToolView {
  std::string file;
  std::string name;  // "placed", ..., "view 1", ...
  SSelfCalInput input;
};

// The shorthands present (placed, turned, moved), then the --view views in
// the order given; usage errors for a bad turn or move.
std::vector<ToolView> tool_views(const SelfCalSettings& o, const SSelfCalOptions& options) {
  // The order built here is the order of everything that follows: shorthands first, then --view
  // entries. The options must already have been through parse_move, since the moved view copies
  // its columns and rows from them.
  std::vector<ToolView> views;
  const std::vector<std::string> names = selfcal_view_names(
      !o.views[0].empty(), !o.views[1].empty(), !o.views[2].empty(),
      static_cast<int>(o.general.size()));
  // Walks through names, which has entries only for the views present. With --placed, --moved and
  // one --view, next takes 0, 1 and 2 while v takes 0 and 2, so v cannot index names.
  std::size_t next = 0;
  for (int v = 0; v < 3; ++v) {
    if (o.views[v].empty()) continue;
    ToolView view{o.views[v], names[next++], {}};
    // A shorthand is only a preset: index 1 sets a turn and no move, index 2 a move and no turn,
    // and index 0 leaves the input at its defaults.
    if (v == 1) view.input.turnDegrees = 90;
    if (v == 2) {
      view.input.moveColumns = options.moveColumns;
      view.input.moveRows = options.moveRows;
      // The move is inferred only for the --moved shorthand. A --view always states its move, so
      // it never sets this flag.
      view.input.inferMove = o.move.empty();
    }
    views.push_back(std::move(view));
  }
  for (const std::vector<std::string>& g : o.general) {
    long long turn = 0, columns = 0, rows = 0;
    // The word count is tested before g[1] is read, and it also covers the later reads of g[2] and
    // g[3]. A turn of -90 is refused; it has to be written as 270.
    if (g.size() != 4 || !parse_integer(g[1], turn) || (turn != 0 && turn != 90 && turn != 180 &&
                                                        turn != 270))
      throw CLI::ValidationError("--view takes FILE TURN COLUMNS ROWS, TURN one of 0, 90, 180 "
                                 "or 270 degrees");
    // The same limit as for --move, so that the casts below fit an int. Zero for both is allowed
    // here, since a --view may be a plain or a turned reading.
    if (!parse_integer(g[2], columns) || !parse_integer(g[3], rows) || columns < -1000000 ||
        columns > 1000000 || rows < -1000000 || rows > 1000000)
      throw CLI::ValidationError("--view takes FILE TURN COLUMNS ROWS, COLUMNS and ROWS whole "
                                 "numbers of pitches");
    ToolView view{g[0], names[next++], {}};
    view.input.turnDegrees = static_cast<int>(turn);
    view.input.moveColumns = static_cast<int>(columns);
    view.input.moveRows = static_cast<int>(rows);
    views.push_back(std::move(view));
  }
  // Counts shorthands and --view entries together, so two --view entries alone are enough to pass.
  if (views.size() < 2)
    throw CLI::ValidationError("selfcal needs at least two views: --placed, --turned, --moved "
                               "or --view FILE TURN COLUMNS ROWS");
  // Without this test a --move given with no --moved file would be dropped silently, because only
  // the moved shorthand reads it.
  if (!o.move.empty() && o.views[2].empty())
    throw CLI::ValidationError("--move is the --moved view's move; give --moved, or its move in "
                               "--view");
  return views;
}

// Joins the files as a sentence does: two give "a and b", three give "a, b and c". The test for
// the first entry comes before the test for the last, so a single file gets no "and".
std::string files_text(const std::vector<ToolView>& views) {
  std::string text;
  for (std::size_t v = 0; v < views.size(); ++v)
    text += (v == 0 ? "" : v + 1 == views.size() ? " and " : ", ") + views[v].file;
  return text;
}

// "missing   turned mark (row R, column C)" and "flagged   ..." lines.
std::string mark_lines(const SSelfCalResult& r, std::size_t v, const std::string& name) {
  // The used array has one entry per design mark, row after row. A flagged mark is looked up by
  // row * columns + column; the factors are widened before the multiplication so that a large grid
  // cannot overflow an int.
  const SSelfCalView& view = r.views[v];
  std::vector<unsigned char> flagged(view.used.size(), 0);
  for (const SGridMark& mark : view.flagged)
    flagged[static_cast<std::size_t>(mark.row) * static_cast<std::size_t>(r.columns) +
            static_cast<std::size_t>(mark.column)] = 1;
  std::string text;
  for (std::size_t k = 0; k < view.used.size(); ++k) {
    // A mark that is neither used nor flagged is one the view did not read. Flagged marks were
    // read but left out, so they are listed by the second loop with their residuals and not as
    // missing.
    if (view.used[k] != 0 || flagged[k] != 0) continue;
    const auto n = static_cast<long long>(k);
    // Turns the index back into a row and a column: with 5 columns, k = 7 is row 1, column 2.
    text += label("missing") + name + " mark " + mark_text(n / r.columns, n % r.columns) +
            "\n";
  }
  for (const SGridMark& mark : view.flagged)
    text += label("flagged") + name + " mark " + mark_text(mark.row, mark.column) +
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

// Expects r.views in the order of views, and takes the move and turn it prints from the result and
// not from the command line, because the moved view's move may have been found by the solver.
std::string summary_text(const SelfCalSettings& o, const std::vector<ToolView>& views,
                         const SSelfCalOptions& options, const SSelfCalResult& r) {
  std::string text;
  text += label("plate") + grid_size_text(r.rows, r.columns) + " marks, " + o.design + "; ";
  if (!o.views[2].empty()) {
    const SSelfCalView* moved = nullptr;
    for (std::size_t v = 0; v < views.size(); ++v)
      if (views[v].name == kShorthands[2]) moved = &r.views[v];
    text += "moved view moved by " + plural(moved->moveColumns, "column") + ", " +
            plural(moved->moveRows, "row") + (o.move.empty() ? " (found from its marks)" : "");
  } else {
    text += std::to_string(views.size()) + " views";
  }
  text += "; lengths in the grid files' unit\n";
  // Widened to long long before the multiplication, so that rows times columns is not computed as
  // an int.
  const long long nodes = static_cast<long long>(r.rows) * r.columns;
  for (std::size_t v = 0; v < views.size(); ++v) {
    const SSelfCalView& view = r.views[v];
    long long used = 0;
    for (const unsigned char u : view.used) used += u != 0;
    const auto flagged = static_cast<long long>(view.flagged.size());
    text += label(views[v].name) + views[v].file;
    // True for names that begin with "view ", which are the --view entries. They need their turn
    // and move spelled out; a shorthand's name already tells its role, and the moved view's shift
    // stands in the first line.
    if (views[v].name.rfind("view ", 0) == 0)
      text += " (turned " + std::to_string(view.turnDegrees) + " degrees, moved by " +
              plural(view.moveColumns, "column") + ", " + plural(view.moveRows, "row") + ")";
    // Missing is what remains after used and flagged. Of 100 marks with 97 used and 1 flagged, 2
    // are missing, the same marks that mark_lines lists. This holds because a flagged mark has its
    // used entry at 0.
    text += ": " + std::to_string(used) + " used, " + std::to_string(nodes - used - flagged) +
            " missing, " + std::to_string(flagged) + " flagged; offset " +
            figure_text(view.offset.x) + " " + figure_text(view.offset.y) + ", rotation " +
            figure_text(view.rotationUrad) + " urad; residual RMS " + figure(view.residualRms) +
            "\n";
    text += mark_lines(r, v, views[v].name);
  }
  text += label("plate") + "errors largest " + figure(r.plateErrorMax) + ", RMS " +
          figure(r.plateErrorRms) + "; orthogonality " +
          figure_text(r.plateLinear.orthogonalityUrad) +
          " urad (positive: axes close in), differential scale " +
          figure_text(r.plateLinear.scaleXPpm - r.plateLinear.scaleYPpm) + " ppm (x - y)\n";
  text += label("plate") + "uncertainty RMS " + figure(r.plateUncertaintyRms) + ", largest " +
          figure(r.plateUncertaintyMax) +
          " (standard, of each mark's error); noise propagation ratio " +
          figure(r.noisePropagationRatio) + "\n";
  text += label("stage") + linear_text(r.stageLinear) + "\n";
  // The result, not the option text, decides which line is printed, so the report states what the
  // solver actually did about the scale.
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
  // Has to come before tool_views, which copies the move out of options into the moved view's
  // input.
  parse_move(o.move, options);
  // Each option's current value serves as its fallback, so the defaults live in SSelfCalOptions.
  // The defaults quoted in the help text have to be kept equal to them by hand.
  options.scalePpm = number_or(o.scale_ppm, options.scalePpm);
  options.outlierSigma = number_or(o.outlier, options.outlierSigma);
  options.floor = number_or(o.floor, options.floor);
  const std::vector<ToolView> views = tool_views(o, options);

  std::vector<std::string> files, names, labels;
  for (const ToolView& view : views) {
    files.push_back(view.file);
    names.push_back(view.name);
    // Used only in failure messages, where a view needs its file: "view 1 (a.grid)" for a --view,
    // "the turned view b.grid" for a shorthand.
    labels.push_back(view.name.rfind("view ", 0) == 0 ? view.name + " (" + view.file + ")"
                                                       : "the " + view.name + " view " + view.file);
  }
  FitGrids grids;
  if (!load_fit_grids(o.design, files, grids)) return kExitFailure;
  std::vector<SSelfCalInput> inputs;
  for (std::size_t v = 0; v < views.size(); ++v) {
    inputs.push_back(views[v].input);
    // The input points into grids and owns nothing, so grids must outlive the solve and its runs
    // must not be resized after this loop.
    inputs.back().marks = &grids.runs[v];
  }
  SSelfCalResult result;
  {
    Progress progress("self-calibrating " + grid_size_text(grids.rows, grids.cols) + " marks");
    // Zero means failure. The result is still read in that case, for the reason that
    // selfcal_failure_text puts into words.
    if (SelfCalibrateViews(grids.design, grids.rows, grids.cols, inputs, options, result) == 0) {
      print_error("cannot self-calibrate " + files_text(views) + " against " + o.design + ": " +
                  selfcal_failure_text(result, labels));
      return kExitFailure;
    }
  }
  bool ok = true;
  // Built before the plate is saved, so that a failed write still leaves the user the computed
  // figures; only the exit status and the error message tell the difference.
  std::string text = o.json ? selfcal_report_json(result, names) + "\n"
                            : summary_text(o, views, options, result);
  {
    Progress progress("writing the plate grid");
    // Cleared so that the reason reported below cannot be left over from an earlier call.
    errno = 0;
    if (CMotorCalibrator::SavePosition(o.output, result.plate, result.rows, result.columns) != 0) {
      // Left out under --json, where standard output must hold one JSON object and nothing else.
      if (!o.json)
        text += label("written") + o.output + ": " + grid_size_text(result.rows, result.columns) +
                " points, the plate's marks in the placed view's frame\n";
    } else {
      print_error(with_reason("cannot write " + o.output, errno));
      ok = false;
    }
  }
  std::fputs(text.c_str(), stdout);
  // Output that cannot be delivered, for instance to a full disk, makes the command fail even when
  // the plate grid was saved.
  if (!flush_standard_output()) ok = false;
  return ok ? kExitOk : kExitFailure;
}

CommandRunner setup(CLI::App& command) {
  // The options keep references to these fields and fill them after setup has returned. The
  // runner's copy of the shared pointer keeps them alive until the command has run.
  auto o = std::make_shared<SelfCalSettings>();
  command.add_option("--design", o->design, "Grid file of the plate's design points")
      ->required()
      ->type_name("FILE");
  command.add_option("--placed", o->views[0], "Grid file of the marks read as placed (--view FILE 0 0 0)")
      ->type_name("FILE");
  command
      .add_option("--turned", o->views[1],
                  "Grid file of the marks read with the plate turned by +90 degrees\n"
                  "(counter-clockwise) about its centre (--view FILE 90 0 0)")
      ->type_name("FILE");
  command
      .add_option("--moved", o->views[2],
                  "Grid file of the marks read with the plate moved by --move pitches\n"
                  "(--view FILE 0 COLUMNS ROWS)")
      ->type_name("FILE");
  command
      .add_option("--move", o->move,
                  "The moved view's shift in whole pitches along +x and +y (default:\n"
                  "found from its marks)")
      ->expected(2)
      ->type_name("COLUMNS ROWS");
  // Each use of --view takes four words and adds one entry to general. Extra arguments are turned
  // off so that one --view does not go on collecting words beyond its four.
  command
      .add_option("--view", o->general,
                  "A view of any turn and move: the grid file of the marks read with the\n"
                  "plate turned by TURN degrees (0, 90, 180 or 270, counter-clockwise)\n"
                  "about its centre, then moved by COLUMNS and ROWS pitches; repeated for\n"
                  "more views (several runs of one view too)")
      ->expected(4)
      ->allow_extra_args(false)
      ->type_name("FILE TURN COLUMNS ROWS");
  command
      .add_option("-o,--output", o->output,
                  "Grid file to write: the plate's marks as they are, the design grid\n"
                  "to calibrate the placed view against")
      ->required()
      ->type_name("FILE");
  command.add_flag("--json", o->json, "Print the result as one JSON object");
  // The check returns an empty string to accept and a message to refuse. Comparing |S| with a
  // bound also refuses infinity and NaN, as neither is less than 1e5.
  command
      .add_option("--scale-ppm", o->scale_ppm,
                  "The stage's isotropic scale error, (scale x + scale y) / 2, in ppm, as\n"
                  "measured by other means (a laser); default: referred to the plate")
      ->type_name("S")
      ->check(
          [](const std::string& text) {
            double s = 0.0;
            return parse_number(text, s) == NumberStatus::ok && std::abs(s) < 1e5
                       ? std::string()
                       : "S must be a number of ppm, |S| < 1e5";
          },
          "");
  // Infinity passes the test k > 0 on purpose, as the way to flag nothing, whereas NaN fails it.
  // The number is parsed again in run_selfcal.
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
  // Zero is allowed here, unlike for --outlier, and infinity is refused.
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
  // The turning rule, worked for a 3 x 3 plate: after +90 degrees mark (row 0, column 0) lies
  // where mark (row 0, column 2) lay as placed. A file lists marks by their place on the plate,
  // not on the stage, so a turned reading must not be reordered by stage position.
  command.footer(
      "Self-calibration: a grid plate whose own marks are off its design, read in\n"
      "several views on the stage, tells the plate's errors from the stage's. Each\n"
      "view is the plate turned by 0, 90, 180 or 270 degrees counter-clockwise\n"
      "about its centre, then moved by whole pitches: --view FILE TURN COLUMNS\n"
      "ROWS, repeated, in any number (several runs of one view too). The classic\n"
      "three have shorthands, listed first when mixed with --view: as placed\n"
      "(--placed, turn 0, no move), turned by +90 degrees (--turned) and moved\n"
      "(--moved, by --move COLUMNS ROWS, or by the whole pitches its marks show\n"
      "when --move is omitted). The views must hold a turn and a move. Each file\n"
      "lists the plate's own marks in the design's order: turned by 90, mark (row\n"
      "i, column j) of an n x n plate lies where mark (row j, column n-1-i) lay as\n"
      "placed. The design must be a square lattice of one pitch; \"nan,nan\" marks a\n"
      "mark a view missed, and marks that do not fit a view are flagged and left\n"
      "out. Writes the plate's marks as they are, in the frame of the first view\n"
      "with turn 0 and no move (-o); then\n"
      "  motorcal calibrate --design PLATE.grid --motor PLACED.grid ...\n"
      "calibrates the stage without the plate's errors.\n"
      "\n"
      "Each view is checked against its turn and move before the solve: by the\n"
      "median of its marks' offsets, a view that lies more than a quarter pitch\n"
      "from its stated turn or move (against the views' common placement) is\n"
      "refused, naming the view and what its marks fit. After the solve, a view\n"
      "whose residual RMS is over 3 times the views' median is refused as out of\n"
      "its role (it fits its turn and move, not the other views' plate), and so is\n"
      "a solution that breaks the premise of small errors: a noise estimate over\n"
      "1/100 of the pitch, or a view's misturn, the stage's or the plate's errors\n"
      "over 1/10. Placed and moved views swapped, or a wrong --move, are refused\n"
      "by their move.\n"
      "\n"
      "Prints the plate's errors (largest and RMS, after its mean, rotation and\n"
      "isotropic scale, which the views cannot see), its orthogonality and\n"
      "differential scale, its standard uncertainty (RMS and largest over the\n"
      "marks, from the least-squares covariance and the noise estimate) and the\n"
      "noise propagation ratio (the uncertainty per coordinate over the noise),\n"
      "the stage's linear terms (as motorcal report defines them; offset and\n"
      "rotation 0 by the choice of frame), each view's placement, residual RMS and\n"
      "missing and flagged marks, and the noise of one coordinate of one reading.\n"
      "The stage's overall scale cannot be told from the plate's: it is\n"
      "referred to the plate's nominal scale unless --scale-ppm gives it. Lengths\n"
      "are in the grid files' unit, angles in urad, scales in ppm. The exit status\n"
      "is 1 when a file is unreadable or damaged, the grids differ in size, a view\n"
      "does not fit its role, the views do not determine plate and stage, the\n"
      "plate would need more memory than the machine has, or the plate grid cannot\n"
      "be written.");
  return [o] {
    // Only the move matters in this first pass. It throws usage errors and collects the file
    // names, so that -o is compared with the design and every view before run_selfcal opens a
    // file.
    SSelfCalOptions check;
    parse_move(o->move, check);
    std::vector<FileRole> inputs{{"--design", o->design, "grid file"}};
    for (const ToolView& view : tool_views(*o, check))
      inputs.push_back({"view", view.file, "grid file"});
    refuse_clashing_outputs({{"-o", o->output, "grid file"}}, inputs);
    return run_selfcal(*o);
  };
}

}  // namespace

// A const object at namespace scope is private to its source file unless declared extern, and it
// stands outside the unnamed namespace for the same reason.
extern const Command kSelfCalCommand{
    "selfcal", "Tell a grid plate's own errors from the stage's, from views of it", setup};

}  // namespace motorcal::tool
