// motorcal table: the correction as an equidistant compensation table for a
// motion controller.
#include <motorcal/compensation_table.h>
#include <motorcal/motorcal.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "number_io.h"
#include "output_file.h"
#include "point_stream.h"
#include "progress.h"

namespace motorcal::tool {
namespace {

// Plans a lattice of nodes over a calibration, computes the correction at each and writes the
// offsets as csv or as matrices. The runner from setup turns the option texts into a request, and
// run_table carries it through planning, the size limit and the offset check before it opens the
// output. The writers then receive the nodes in blocks from ComputeCompTable, so the whole table
// is never gathered here. Each block feeds the text, the optional verifier, the count of outside
// nodes and the progress display, which the writers share through Writer. The summary and
// verification figures follow once the output has closed.
struct TableOptions {
  std::string forward;
  std::string backward;
  std::vector<std::string> step;
  std::vector<std::string> origin;
  std::vector<std::string> count;
  std::string scale;
  std::string node_scale;
  std::string outside = "error";
  std::vector<std::string> zero_at;
  std::string axis;  // empty: both
  // Below the range that --decimals accepts, so -1 can only mean that the option was not given;
  // offsets then get their shortest exact digits.
  int decimals = -1;
  std::string format = "csv";
  std::string output;
  bool verify = false;
  std::string max_nodes;  // empty: kDefaultMaxNodes
};

// Tables above this many nodes are refused unless --max-nodes allows them:
// a mistyped step or count would otherwise run for hours.
constexpr long long kDefaultMaxNodes = 100'000'000;

// Six significant digits, for the verification figures.
std::string figure(double value) {
  // Six significant digits with sign, point and exponent fit easily, so the conversion's error
  // code is not looked at. to_chars writes no terminating zero, hence the string built from two
  // pointers.
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
  return std::string(buffer, result.ptr);
}

// A table value: append_number's digits, with a value that rounds to zero
// under --decimals written without its sign.
void append_value(std::string& text, double value, int decimals = -1) {
  // Remembers where this value starts, because text usually holds earlier values whose signs and
  // digits must not be examined.
  const std::size_t at = text.size();
  append_number(text, value, decimals);
  // With 3 decimals, -0.0004 comes out as "-0.000"; nothing after the sign differs from 0 or the
  // point, so the sign goes and "0.000" stays. In "-0.001" the 1 is found and the sign is kept.
  if (text[at] == '-' && text.find_first_not_of("0.", at + 1) == std::string::npos)
    text.erase(at, 1);
}

void append_point(std::string& text, const SPosition2D& p) {
  append_value(text, p.x);
  text += ' ';
  append_value(text, p.y);
}

std::string point_text(const SPosition2D& p) {
  return "(" + format_number(p.x) + ", " + format_number(p.y) + ")";
}

// Which offsets a table holds: 1 dx, 2 dy, 3 both (kCompTableAxisX, Y).
int axes_of(const TableOptions& o) {
  // An empty axis falls through to both bits. The writers test the bits 1 and 2 and compare with
  // 3, so the kCompTableAxis constants must keep these values.
  return o.axis == "x"   ? kCompTableAxisX
         : o.axis == "y" ? kCompTableAxisY
                         : kCompTableAxisX | kCompTableAxisY;
}

// Everything the block callbacks need, mostly as references to run_table's locals, so a Writer
// must not outlive that call.
struct Writer {
  CMotorCalibrator& calibrator;
  const SCompTableLayout& layout;
  const TableOptions& options;
  Output& out;
  Progress& progress;
  // Null unless --verify was given.
  CCompTableVerifier* verifier;
  long long outside = 0;  // nodes outside the calibrated cells
};

// The table as csv: "x,y,dx,dy" (or one of dx, dy), then one line per node.
bool write_csv(Writer& w, SCompTableError& error) {
  const int axes = axes_of(w.options);
  w.out.write(axes == 3 ? "x,y,dx,dy\n" : axes == 1 ? "x,y,dx\n" : "x,y,dy\n");
  // Declared outside the callback and cleared for each block, so that its memory is reused and
  // holds one block's text at a time.
  std::string text;
  const int decimals = w.options.decimals;
  return ComputeCompTable(
             w.calibrator, w.layout,
             [&](const SCompTableBlock& block) {
               text.clear();
               for (std::size_t k = 0; k < block.nodes.size(); ++k) {
                 // Coordinates ignore --decimals and keep their shortest exact digits; only the
                 // offsets are rounded. A rounded coordinate would no longer name the node that
                 // the offset belongs to.
                 append_value(text, block.nodes[k].x);
                 text += ',';
                 append_value(text, block.nodes[k].y);
                 if ((axes & 1) != 0) {
                   text += ',';
                   append_value(text, block.offsets[k].x, decimals);
                 }
                 if ((axes & 2) != 0) {
                   text += ',';
                   append_value(text, block.offsets[k].y, decimals);
                 }
                 text += '\n';
               }
               w.out.write(text);
               // Each block is seen once here, so the verifier and the outside count need no
               // guard, unlike in write_matrix, which may run over the nodes twice.
               if (w.verifier != nullptr) w.verifier->Add(block);
               w.outside += block.outside;
               w.progress.add(block.nodes.size());
               return true;
             },
             error) != 0;
}

// The table as matrices: a header, the dx rows, a blank line, the dy rows
// (or the one matrix --axis asks for). Each matrix is a pass of its own
// over the nodes, so that memory stays at one block; the passes compute the
// same offsets.
bool write_matrix(Writer& w, SCompTableError& error) {
  const SCompTableLayout& layout = w.layout;
  std::string text = "origin ";
  // The layout keeps origin and step as planned, in grid units, so the header applies the node
  // scale itself. The offsets are not affected by it.
  append_point(text, {layout.origin.x * layout.nodeScale, layout.origin.y * layout.nodeScale});
  text += "\nstep ";
  append_point(text, {layout.step.x * layout.nodeScale, layout.step.y * layout.nodeScale});
  text += "\ncount " + std::to_string(layout.countX) + " " + std::to_string(layout.countY);
  text += "\nscale ";
  append_value(text, layout.scale);
  text += '\n';
  w.out.write(text);
  const int axes = axes_of(w.options);
  bool first = true;
  for (const bool dx : {true, false}) {
    // Skips the pass that --axis leaves out. With --axis y the dy pass is the first and only one,
    // which is why the code below asks for the first pass and not for dx.
    if ((axes & (dx ? 1 : 2)) == 0) continue;
    if (!first) {
      // The blank line separates two matrices, so it is written before the second one and never
      // after the last.
      w.out.write("\n");
      w.progress.relabel("computing the table's dy",
                         "of " + std::to_string(layout.Nodes()) + " nodes");
    }
    // The second pass brings the same nodes again. Feeding them to the verifier or adding their
    // outside count twice would double the figures, so only the first pass does so.
    const bool verify = first;
    first = false;
    const bool ok =
        ComputeCompTable(
            w.calibrator, layout,
            [&](const SCompTableBlock& block) {
              text.clear();
              for (std::size_t k = 0; k < block.nodes.size(); ++k) {
                // A block may begin in the middle of a row. The separator depends on the column in
                // the whole row, not on k: a block starting at column 3 begins with a blank, one
                // at column 0 does not.
                if (block.column + static_cast<long long>(k) > 0) text += ' ';
                append_value(text, dx ? block.offsets[k].x : block.offsets[k].y,
                             w.options.decimals);
              }
              // Ends the line only when the block reaches the last column. With 5 columns, a block
              // at column 3 with 2 nodes gives 3 + 2 = 5 and closes the row, while one at column 0
              // with 3 nodes leaves it open. This relies on a block staying within one row.
              if (block.column + static_cast<long long>(block.nodes.size()) == layout.countX)
                text += '\n';
              w.out.write(text);
              if (verify) {
                if (w.verifier != nullptr) w.verifier->Add(block);
                w.outside += block.outside;
              }
              w.progress.add(block.nodes.size());
              return true;
            },
            error) != 0;
    // Stops before a second matrix is begun; error already holds the reason for run_table to
    // print.
    if (!ok) return false;
  }
  return true;
}

// Prints the figures, then at most one hint, chosen by D against E. With E = 0.4 the limits are
// 0.3 and 0.8: D = 0.25 gets the hint that a finer step no longer helps, 0.5 the one with the
// exception for nodes on an edge, and 1 the plain advice of a finer step. Without an edge step, a
// D above 0 gets the plain advice and a D of 0 none.
void report_verification(const SCompTableVerifyResult& r, long long nodes) {
  // With nothing compared and nothing left out there is no figure to show. If points were only
  // left out, the figures are still printed, followed by their count.
  if (r.points == 0 && r.outside == 0) {
    print_error("verify: a table of " + plural(nodes, "node") + " has no points to compare");
    return;
  }
  print_error("verify: interpolation " + figure(r.interpolation) + " at " +
              point_text(r.interpolationAt) + "; edge step " + figure(r.edgeStep) + " at " +
              point_text(r.edgeStepAt));
  if (r.outside > 0)
    print_error("verify: " + plural(r.outside, "sample point") +
                " outside the calibrated cells left out");
  // Next to a cell edge no table gets closer to the correction than half
  // its step there; within 1.5 times that, the step is as fine as it helps.
  // Beyond it a finer step helps, except where nodes lie on an edge and
  // take one side's correction, which costs up to E whatever the step: D
  // up to about 2E may be that. A result file does not tell whether its
  // grid was fitted, so the advice to fit is conditional.
  if (r.edgeStep > 0 && r.interpolation <= 1.5 * (r.edgeStep / 2))
    print_error("verify: D is within 1.5 times E/2 = " + figure(r.edgeStep / 2) +
                ", below which no table gets next to a cell edge: a finer step no longer "
                "helps; unless the calibration came from a fitted grid, calibrate --fit takes "
                "most of the edge step away");
  else if (r.edgeStep > 0 && r.interpolation <= 2 * r.edgeStep)
    print_error("verify: D is above 1.5 times E/2 = " + figure(r.edgeStep / 2) +
                ": a finer step brings the table closer, unless D lies on a cell edge through "
                "the table's nodes, which hold the correction of one side only");
  else if (r.interpolation > 0)
    print_error("verify: a finer step brings the table closer to the correction");
}

// Goes through print_error and not to the output, because the table itself may be on standard
// output. Coordinates are shown in grid units, without the node scale.
void report_summary(const SCompTableLayout& layout, const std::string& outside_mode,
                    long long outside) {
  static constexpr const char* kChoice[] = {
      "as given", "the largest rectangle of nodes inside the calibrated cells",
      "the largest rectangle from the origin inside the calibrated cells",
      "from the origin to the calibrated area's edges",
      "the nodes covering the calibrated area"};
  // areaChoice picks one of the five phrases above; the clamp keeps the index inside the array
  // whatever value the layout holds. A new choice needs a new phrase at the matching place.
  std::string text = "table: " + grid_size_text(layout.countX, layout.countY) + " nodes from " +
                     point_text(layout.origin) + " to " + point_text(layout.Last()) + ", step " +
                     point_text(layout.step) + ": " + kChoice[std::clamp(layout.areaChoice, 0, 4)];
  if (outside > 0) {
    // Nodes outside the cells can be counted only when the mode is not error, which refuses such a
    // table, so the last branch stands for zero.
    const char* what = outside_mode == "clamp"         ? "clamped"
                       : outside_mode == "extrapolate" ? "extrapolated"
                                                       : "set to 0";
    text += "; " + plural(outside, "node") + " outside them " + what;
  }
  print_error(text);
}

// What to change on the command line, for a refusal that options cause.
std::string error_hint(const SCompTableError& error, const TableOptions& o) {
  switch (error.status) {
    case kCompTableNodeOutside:
      // When another --outside mode is already set, advising the user to give --outside would not
      // help, so no hint is added.
      return o.outside == "error"
                 ? "; narrow the table with --origin and --count, or give --outside"
                 : "";
    case kCompTableNodesNotFinite:
      return "; give a smaller --origin, --step or --count";
    case kCompTableScaleOverflow:
      return "; give a smaller --scale";
    case kCompTableNodeScaleOverflow:
      return "; give a smaller --node-scale";
    default:
      return "";
  }
}

// "426 GB": a size in bytes with three significant digits, decimal units.
std::string size_text(double bytes) {
  static constexpr const char* kUnits[] = {"bytes", "kB", "MB", "GB", "TB", "PB", "EB"};
  std::size_t unit = 0;
  // The limit is 999.5 and not 1000 because three digits round 999.6 up to 1000, which this format
  // would print as "1e+03"; dividing first gives "1 kB". The second condition stops at the last
  // unit.
  while (bytes >= 999.5 && unit + 1 < std::size(kUnits)) {
    bytes /= 1000;
    ++unit;
  }
  char buffer[32];
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, bytes, std::chars_format::general, 3);
  return std::string(buffer, written.ptr) + " " + kUnits[unit];
}

// About how large the table's file would be: the digits of nodes spread
// over the table and of the offsets of its first nodes.
double estimated_size(CMotorCalibrator& calibrator, const SCompTableLayout& layout,
                      const TableOptions& o) {
  // Called only to word the refusal of a table above the node limit, so a rough figure from a few
  // samples is enough.
  const int axes = axes_of(o);
  std::string text;
  double node_chars = 0;
  constexpr int kSpread = 16;
  for (int a = 0; a < kSpread; ++a) {
    // Steps from the last node at a = 0 to the first at a = 15, along both axes at once. With 31
    // columns, i runs 30, 28, 26 and so on down to 0. Nodes from the whole range are needed
    // because coordinates differ in length.
    const long long i = layout.countX - 1 - (layout.countX - 1) * a / (kSpread - 1);
    const long long j = layout.countY - 1 - (layout.countY - 1) * a / (kSpread - 1);
    text.clear();
    append_point(text,
                 {layout.Node(i, j).x * layout.nodeScale, layout.Node(i, j).y * layout.nodeScale});
    // Dividing by the number of samples as they are added makes the sum the mean length of a
    // coordinate pair.
    node_chars += static_cast<double>(text.size()) / kSpread;  // "x y": both and a separator
  }
  // A copy of the layout cut down to at most 256 nodes of the first row, so that the estimate
  // stays quick however large the refused table is.
  SCompTableLayout sample = layout;
  sample.countX = std::min<long long>(layout.countX, 256);
  sample.countY = 1;
  double offset_chars = 0;
  long long offsets = 0;
  SCompTableError error;
  ComputeCompTable(
      calibrator, sample,
      [&](const SCompTableBlock& block) {
        // Both components are measured even when --axis asks for one, which gives one average
        // length for either.
        for (const SPosition2D& d : block.offsets)
          for (const double v : {d.x, d.y}) {
            text.clear();
            append_value(text, v, o.decimals);
            offset_chars += static_cast<double>(text.size());
            ++offsets;
          }
        return true;
      },
      error);
  // If the sample yields no offsets, 20 characters each are assumed, and the refusal can still
  // name a size.
  const double per_offset = offsets > 0 ? offset_chars / static_cast<double>(offsets) : 20.0;
  const auto nodes = static_cast<double>(layout.Nodes());
  // csv: x,y then ",d" per axis and a line end; matrix: a value and a blank
  // or line end per node and axis.
  const double matrices = axes == 3 ? 2 : 1;
  // With 9 characters per node and 8 per offset, both axes take 2 * (8 + 1) = 18 bytes a node as
  // matrices and 9 + 18 + 1 = 28 as csv, so a billion nodes come to 28 GB of csv. The short matrix
  // header is ignored.
  if (o.format == "matrix") return nodes * matrices * (per_offset + 1);
  return nodes * (node_chars + matrices * (per_offset + 1) + 1);
}

int run_table(const TableOptions& o, const SCompTableRequest& request) {
  // request_from has made sure that exactly one of the two paths is set and has derived the
  // direction from it.
  const bool forward = request.direction == kCompTableForward;
  const std::string& path = forward ? o.forward : o.backward;
  CMotorCalibrator calibrator;
  if (!load_result_file(path, forward, calibrator, "nodes in them lie in no cell"))
    return kExitFailure;

  SCompTableLayout layout;
  SCompTableError error;
  if (PlanCompTable(calibrator, request, layout, error) == 0) {
    print_error(path + ": " + error.message + error_hint(error, o));
    return kExitFailure;
  }
  long long max_nodes = kDefaultMaxNodes;
  // The return value can be ignored because the option's check in setup has already accepted the
  // same text.
  if (!o.max_nodes.empty()) parse_integer(o.max_nodes, max_nodes);
  if (layout.Nodes() > max_nodes) {
    print_error(path + ": a table of " + grid_size_text(layout.countX, layout.countY) + " = " +
                std::to_string(layout.Nodes()) + " nodes, about " +
                size_text(estimated_size(calibrator, layout, o)) + " as " + o.format +
                ", is more than the " + std::to_string(max_nodes) + " allowed; give --max-nodes " +
                std::to_string(layout.Nodes()) + " to write it");
    return kExitFailure;
  }
  // Comes after the node limit and before the output is opened, so a refusal for the offsets
  // leaves the output file untouched.
  if (CheckCompTableOffsets(calibrator, layout, error) == 0) {
    print_error(path + ": " + error.message + error_hint(error, o));
    return kExitFailure;
  }

  Output out;
  if (!out.open(o.output)) return kExitFailure;
  std::optional<CCompTableVerifier> verifier;
  // The verifier gets the decimals and axes too, since it has to judge the table as written,
  // rounded and perhaps with one axis only. It stays empty without --verify.
  if (o.verify) verifier.emplace(calibrator, layout, o.decimals, axes_of(o));
  bool computed = false;
  long long outside = 0;
  {
    const std::string of_nodes = "of " + std::to_string(layout.Nodes()) + " nodes";
    Progress progress("computing the table", of_nodes);
    // The verifier is handed over as a plain pointer; the optional in this function keeps
    // ownership and is asked for its result after the writing is done.
    Writer w{calibrator, layout, o, out, progress, verifier ? &*verifier : nullptr};
    computed = o.format == "matrix" ? write_matrix(w, error) : write_csv(w, error);
    // Copied out because the Writer ends with this block, while the summary is printed after it.
    outside = w.outside;
  }
  if (!computed) {
    print_error(path + ": " + error.message + error_hint(error, o));
    return kExitFailure;
  }
  // A failed close fails the command, and the summary waits for it, so no table is described that
  // did not reach its destination.
  if (!out.close()) return kExitFailure;
  report_summary(layout, o.outside, outside);
  if (verifier) report_verification(verifier->Result(), layout.Nodes());
  return kExitOk;
}

// --- command line

double number_argument(const std::string& option, const std::string& text) {
  double value = 0.0;
  // Infinity and NaN are refused here even where they parse, so the range tests in request_from
  // only have to deal with ordinary numbers.
  if (parse_number(text, value) != NumberStatus::ok || !std::isfinite(value))
    throw CLI::ValidationError(option + " \"" + printable(text) + "\" is not a finite number");
  return value;
}

SCompTableRequest request_from(const TableOptions& o) {
  // The two are equal when neither or both are given, and either case is refused. Options left out
  // below keep the request's own defaults, from which PlanCompTable works.
  if (o.forward.empty() == o.backward.empty())
    throw CLI::ValidationError("one of --forward FILE and --backward FILE is required");
  SCompTableRequest request;
  request.direction = o.forward.empty() ? kCompTableBackward : kCompTableForward;
  if (!o.step.empty()) {
    // front and back are the same element when a single value was given: --step 2 means 2 along
    // both axes, --step 2 3 means 2 and 3.
    const double sx = number_argument("--step", o.step.front());
    const double sy = number_argument("--step", o.step.back());
    if (!(sx > 0) || !(sy > 0)) throw CLI::ValidationError("--step must be positive");
    request.step = SPosition2D{sx, sy};
  }
  if (!o.origin.empty())
    request.origin = SPosition2D{number_argument("--origin", o.origin[0]),
                                 number_argument("--origin", o.origin[1])};
  if (!o.count.empty()) {
    long long counts[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      // The parse comes first, so counts[k] is compared only after it has been read. A count of 1
      // is allowed and gives a single row or column.
      if (!parse_integer(o.count[static_cast<std::size_t>(k)], counts[k]) || counts[k] < 1)
        throw CLI::ValidationError("--count \"" + printable(o.count[static_cast<std::size_t>(k)]) +
                                   "\" is not a whole number of at least 1");
    }
    request.countX = counts[0];
    request.countY = counts[1];
  }
  if (!o.scale.empty()) {
    request.scale = number_argument("--scale", o.scale);
    // Only 0 is refused, since it would wipe out every offset. A negative factor is accepted and
    // turns the signs round; the same goes for --node-scale.
    if (request.scale == 0.0) throw CLI::ValidationError("--scale must not be 0");
  }
  if (!o.node_scale.empty()) {
    request.nodeScale = number_argument("--node-scale", o.node_scale);
    if (request.nodeScale == 0.0) throw CLI::ValidationError("--node-scale must not be 0");
  }
  if (!o.zero_at.empty())
    request.zeroAt = SPosition2D{number_argument("--zero-at", o.zero_at[0]),
                                 number_argument("--zero-at", o.zero_at[1])};
  // Anything but the three named modes becomes error, the strictest; setup's list of allowed words
  // means that only "error" itself gets there.
  request.outside = o.outside == "clamp"         ? kCompTableOutsideClamp
                    : o.outside == "extrapolate" ? kCompTableOutsideExtrapolate
                    : o.outside == "zero"        ? kCompTableOutsideZero
                                                 : kCompTableOutsideError;
  return request;
}

// The text describes formats and limits that are set elsewhere in the code: the layouts come from
// write_csv and write_matrix, the missing -0 from append_value, and the 100000000 from
// kDefaultMaxNodes, which the --max-nodes help repeats as well. A change to one of them has to be
// made here too.
constexpr const char* kTableFooter =
    "Corrects every node (x, y) = origin + (i SX, j SY), i < NX, j < NY, with the\n"
    "result file (--backward: design to motor coordinates, the offset a controller\n"
    "adds to a commanded position; --forward: motor to design coordinates) and\n"
    "writes the offset (corrected - node) times K. The calibrated region is the\n"
    "union of the computed cells. Defaults: per axis, the step the largest of\n"
    "{1, 2, 2.5, 5} x 10^k not above 1.001 times the smallest pitch of the records'\n"
    "grid, and nodes on multiples of the step: with --outside error the largest\n"
    "rectangle of them lying wholly inside the region, otherwise those covering\n"
    "the calibrated box (the first at or below its low edge, the last at or above\n"
    "its high edge). With --origin alone, the lattice from the origin (under error\n"
    "the largest rectangle from it). Standard error names the area chosen.\n"
    "--outside: what a node outside the region gets. error (default): the table is\n"
    "refused, naming the node; counts past the calibrated area are refused before\n"
    "anything is written. clamp: the offset at the region's nearest point (on a\n"
    "rectilinear grid, x and y clamped into its range). extrapolate: the transform\n"
    "of the nearest cell. zero: 0. With any of these, --origin and --count may\n"
    "reach beyond the region, over the whole travel.\n"
    "--zero-at X Y subtracts the offset at (X, Y), a point of the table's area, from\n"
    "every offset, so that the table is 0 there. --axis writes one axis's offsets\n"
    "(one table per controller axis). --node-scale multiplies the node coordinates\n"
    "(and the matrix header's origin and step) by KN, for encoder counts; the\n"
    "offsets keep --scale. No -0 is written. A table whose nodes or offsets (times\n"
    "--node-scale, --scale) would not be finite is refused before anything is\n"
    "written, naming the option; so is one of more than --max-nodes N nodes\n"
    "(default 100000000), naming the count and about how large the file would be.\n"
    "csv: a line \"x,y,dx,dy\" (\"x,y,dx\" or \"x,y,dy\" under --axis), then one line\n"
    "per node, x fastest. matrix: lines \"origin X Y\", \"step SX SY\", \"count NX NY\"\n"
    "and \"scale K\", then NY lines of NX dx values, a blank line, and NY lines of dy\n"
    "values (one matrix under --axis); rows in increasing y.\n"
    "Numbers are written with the shortest digits that read back exactly; offsets\n"
    "with N decimals under --decimals. --verify prints on standard error\n"
    "\"verify: interpolation D at (X, Y); edge step E at (X, Y)\", grid units: D\n"
    "the largest distance between bilinear interpolation of the table as written\n"
    "and the correction, over 9 x 9 points of every table cell and the points\n"
    "where the calibration's cell edges cross their lines (on both sides of the\n"
    "edge), nothing taken out; E the largest step of the correction across a cell\n"
    "edge inside the table's area, of which no table gets closer than E/2 next to\n"
    "that edge whatever its step; under --axis both count that offset alone. A\n"
    "hint follows: a finer step no longer helps once D is within 1.5 times E/2,\n"
    "and otherwise does, except where nodes lie on a cell edge.";

CommandRunner setup(CLI::App& command) {
  // Shared with the returned runner, because the options write into these fields by reference
  // after setup has returned.
  auto o = std::make_shared<TableOptions>();
  CLI::Option* backward_opt =
      command.add_option("--backward", o->backward, "Table of design to motor corrections")
          ->type_name("FILE");
  CLI::Option* forward_opt =
      command.add_option("--forward", o->forward, "Table of motor to design corrections")
          ->type_name("FILE");
  // Refuses both files together during parsing. That neither was given is found only later, by
  // request_from.
  forward_opt->excludes(backward_opt);
  // Accepts one or two values, which request_from reads as the first and the last.
  command.add_option("--step", o->step, "Node spacing, the same along x and y or SX SY")
      ->expected(1, 2)
      ->type_name("S");
  command.add_option("--origin", o->origin, "The first node")->expected(2)->type_name("X Y");
  command.add_option("--count", o->count, "Nodes along x and along y")
      ->expected(2)
      ->type_name("NX NY");
  command.add_option("--scale", o->scale, "Multiply the offsets by K (default 1)")->type_name("K");
  command
      .add_option("--node-scale", o->node_scale,
                  "Multiply the node coordinates by KN in the output (default 1)")
      ->type_name("KN");
  command
      .add_option("--outside", o->outside,
                  "Nodes outside the calibrated region: error (default), clamp, extrapolate, zero")
      ->check(CLI::IsMember({"error", "clamp", "extrapolate", "zero"}))
      ->type_name("MODE");
  command.add_option("--zero-at", o->zero_at, "Make the table 0 at this point")
      ->expected(2)
      ->type_name("X Y");
  command.add_option("--axis", o->axis, "Write only this axis's offsets: x or y")
      ->check(CLI::IsMember({"x", "y"}))
      ->type_name("AXIS");
  command
      .add_option("--decimals", o->decimals,
                  "Offsets with N fixed decimals instead of the shortest exact digits")
      ->check(CLI::Range(0, kMaxDecimals))
      ->type_name("N");
  command.add_option("--format", o->format, "csv (default) or matrix")
      ->check(CLI::IsMember({"csv", "matrix"}))
      ->type_name("FORMAT");
  command.add_option("-o,--output", o->output, "Write to FILE, not standard output")
      ->type_name("FILE");
  // Kept as text and checked here, so that run_table can tell an absent option from a given one
  // and parse it without another error path.
  command
      .add_option("--max-nodes", o->max_nodes, "Allow tables of up to N nodes (default 100000000)")
      ->check([](const std::string& text) {
        long long n = 0;
        return parse_integer(text, n) && n >= 1
                   ? std::string()
                   : "\"" + printable(text) + "\" is not a whole number of at least 1";
      })
      ->type_name("N");
  command.add_flag("--verify", o->verify,
                   "Print the table's interpolation error and the correction's edge step");
  command.footer(kTableFooter);
  return [o] {
    // If neither file was given this is the empty --backward path, and the call to request_from
    // below then reports the missing option.
    const std::string& records = o->forward.empty() ? o->backward : o->forward;
    refuse_clashing_outputs(
        {{"-o", o->output, "output"}},
        {{o->forward.empty() ? "--backward" : "--forward", records, "result file"}});
    // Built in the runner and not in setup, since the option values exist only once the command
    // line has been parsed.
    const SCompTableRequest request = request_from(*o);
    return run_table(*o, request);
  };
}

}  // namespace

// Declared extern because a const at namespace scope would otherwise be visible in this source
// file only.
extern const Command kTableCommand{
    "table", "Write the correction as an equidistant compensation table", setup};

}  // namespace motorcal::tool
