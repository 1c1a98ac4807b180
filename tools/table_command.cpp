// motorcal table: the correction as an equidistant compensation table for a
// motion controller.
#include <motorcal/motorcal.h>

#include <charconv>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "compensation_table.h"
#include "number_io.h"
#include "output_file.h"
#include "point_stream.h"
#include "progress.h"

namespace motorcal::tool {
namespace {

using table::TableBlock;
using table::TableError;
using table::TableLayout;
using table::TableRequest;
using table::TableVerifier;

// Numbers are kept as typed, so request_from can parse them and quote the text in its messages; an
// empty string or list means the option was not given. A decimals value of -1, outside the range
// the option accepts, stands for the shortest exact digits.
struct TableOptions {
  std::string forward;
  std::string backward;
  std::vector<std::string> step;
  std::vector<std::string> origin;
  std::vector<std::string> count;
  std::string scale;
  int decimals = -1;
  std::string format = "csv";
  std::string output;
  bool verify = false;
};

// Six significant digits, for the verification figure.
std::string figure(double value) {
  // Six significant digits with sign, point and exponent take far fewer than 64 characters, so the
  // conversion cannot run out of room and its error code needs no test.
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
  // to_chars writes no terminating zero; the end comes from the returned pointer.
  return std::string(buffer, result.ptr);
}

void append_point(std::string& text, const SPosition2D& p) {
  append_number(text, p.x);
  text += ' ';
  append_number(text, p.y);
}

std::string point_text(const SPosition2D& p) {
  return "(" + format_number(p.x) + ", " + format_number(p.y) + ")";
}

// The table as csv: "x,y,dx,dy", then one line per node.
bool write_csv(CMotorCalibrator& calibrator, const TableLayout& layout, int decimals, Output& out,
               Progress& progress, TableVerifier* verifier, TableError& error) {
  out.write("x,y,dx,dy\n");
  std::string text;
  return table::compute_table(
      calibrator, layout,
      [&](const TableBlock& block) {
        // One string serves all blocks: clear usually leaves its capacity, so later blocks need
        // little or no allocation.
        text.clear();
        for (std::size_t k = 0; k < block.nodes.size(); ++k) {
          // The coordinates are written without the decimals argument, so --decimals rounds the
          // offsets and leaves node positions exact.
          append_number(text, block.nodes[k].x);
          text += ',';
          append_number(text, block.nodes[k].y);
          text += ',';
          append_number(text, block.offsets[k].x, decimals);
          text += ',';
          append_number(text, block.offsets[k].y, decimals);
          text += '\n';
        }
        out.write(text);
        // The verifier is fed during the same pass, so no second computation or stored table is
        // needed here.
        if (verifier != nullptr) verifier->add(block);
        progress.add(block.nodes.size());
        return true;
      },
      error);
}

// The table as matrices: a header, the dx rows, a blank line, the dy rows.
// Each matrix is a pass of its own over the nodes, so that memory stays at
// one block; the passes compute the same offsets.
bool write_matrix(CMotorCalibrator& calibrator, const TableLayout& layout, int decimals,
                  Output& out, Progress& progress, TableVerifier* verifier, TableError& error) {
  std::string text = "origin ";
  append_point(text, layout.origin);
  text += "\nstep ";
  append_point(text, layout.step);
  text += "\ncount " + std::to_string(layout.count_x) + " " + std::to_string(layout.count_y);
  text += "\nscale ";
  append_number(text, layout.scale);
  text += '\n';
  out.write(text);
  // The first pass writes dx, the second dy. Both go over the whole layout, trading double
  // computing time for memory.
  for (const bool dx : {true, false}) {
    if (!dx) {
      out.write("\n");
      // Restarts the count as well, because the second pass goes through the same nodes again.
      progress.relabel("computing the table's dy", "nodes");
    }
    const bool ok = table::compute_table(
        calibrator, layout,
        [&](const TableBlock& block) {
          text.clear();
          for (std::size_t k = 0; k < block.nodes.size(); ++k) {
            // The separator depends on the column in the table, not on the position in the block.
            // If a row of 5 arrives as columns 0 to 2 and then 3 to 4, the second block starts
            // with a space and the row stays properly separated.
            if (block.column + static_cast<long long>(k) > 0) text += ' ';
            append_number(text, dx ? block.offsets[k].x : block.offsets[k].y, decimals);
          }
          // The line ends when a block reaches the last column. This relies on a block staying
          // within one row; one that ran on into the next would lose its line end.
          if (block.column + static_cast<long long>(block.nodes.size()) == layout.count_x)
            text += '\n';
          out.write(text);
          // Fed in the dx pass alone: a block carries both offset components, and the second pass
          // would hand over the same nodes again.
          if (dx && verifier != nullptr) verifier->add(block);
          progress.add(block.nodes.size());
          return true;
        },
        error);
    // A failure in the dx pass stops before dy is begun; error then holds the reason for run_table
    // to print.
    if (!ok) return false;
  }
  return true;
}

void report_verification(const table::VerifyResult& r, long long nodes) {
  // A table of a single node is such a case: it has neither a cell nor an edge.
  if (r.points == 0 && r.outside == 0) {
    print_error("verify: a table of " + plural(nodes, "node") +
                " has no cell centres or edge middles to compare");
    return;
  }
  std::string text =
      "verify: bilinear interpolation of the table departs from the correction by "
      "at most " +
      figure(r.largest) + " grid units";
  // Without a compared point there is no place to name, so the position is left out.
  if (r.points > 0) text += ", at " + point_text(r.where);
  text += "; " + plural(r.points, "check point") + " (cell centres and edge middles)";
  // Check points that lie in no calibrated cell have no correction to compare with. They are
  // counted apart, so the reader can tell how much of the table the figure covers.
  if (r.outside > 0) text += ", " + std::to_string(r.outside) + " more in no cell left out";
  print_error(text);
}

// The order matters: records are loaded and the layout planned before the output is opened, and
// the output is closed before verification is reported.
int run_table(const TableOptions& o, const TableRequest& request) {
  const bool forward = request.direction == table::Direction::forward;
  const std::string& path = forward ? o.forward : o.backward;
  CMotorCalibrator calibrator;
  if (!load_result_file(path, forward, calibrator, "nodes in them lie in no cell"))
    return kExitFailure;

  TableLayout layout;
  TableError error;
  // The records belong to the direction that was loaded; the request's direction chooses the path,
  // the loading and this result alike.
  const std::vector<SCalibrateResult>& records =
      forward ? *calibrator.GetForwardResult() : *calibrator.GetBackwardResult();
  // Done before out.open, so a refused layout leaves an existing output file untouched.
  if (!table::plan_table(records, request, layout, error)) {
    print_error(path + ": " + error.message);
    return kExitFailure;
  }

  Output out;
  if (!out.open(o.output)) return kExitFailure;
  // Optional because it can be built no earlier than here, when the layout is known, and is needed
  // just for --verify.
  std::optional<TableVerifier> verifier;
  if (o.verify) verifier.emplace(calibrator, layout, o.decimals);
  bool computed = false;
  {
    // The braces end the progress display before the messages below, so its line is erased by
    // then.
    Progress progress("computing the table", "nodes");
    // A null pointer tells the writers that nothing is to be verified.
    TableVerifier* v = verifier ? &*verifier : nullptr;
    computed = o.format == "matrix"
                   ? write_matrix(calibrator, layout, o.decimals, out, progress, v, error)
                   : write_csv(calibrator, layout, o.decimals, out, progress, v, error);
  }
  if (!computed) {
    // A rotated motor grid leaves the corners of its bounding box outside
    // every cell, so the default table often stops here: say how to go on.
    const char* hint = error.status == table::TableStatus::node_outside
                           ? "; narrow the table with --origin and --count"
                           : "";
    print_error(path + ": " + error.message + hint);
    return kExitFailure;
  }
  // Closing can fail too, and then the figures for a table that was not fully stored are not
  // printed.
  if (!out.close()) return kExitFailure;
  if (verifier) report_verification(verifier->result(), layout.nodes());
  return kExitOk;
}

// --- command line

double number_argument(const std::string& option, const std::string& text) {
  double value = 0.0;
  // Two tests, because a text may parse as a number and still be infinite or NaN, which no option
  // here can use.
  if (parse_number(text, value) != NumberStatus::ok || !std::isfinite(value))
    throw CLI::ValidationError(option + " \"" + printable(text) + "\" is not a finite number");
  return value;
}

TableRequest request_from(const TableOptions& o) {
  // The two are equal both when neither name is given and when both are, so one comparison refuses
  // both cases.
  if (o.forward.empty() == o.backward.empty())
    throw CLI::ValidationError("one of --forward FILE and --backward FILE is required");
  TableRequest request;
  request.direction = o.forward.empty() ? table::Direction::backward : table::Direction::forward;
  if (!o.step.empty()) {
    // With a single value front and back are the same element: --step 5 gives (5, 5), --step 5 2
    // gives (5, 2).
    const double sx = number_argument("--step", o.step.front());
    const double sy = number_argument("--step", o.step.back());
    if (!(sx > 0) || !(sy > 0)) throw CLI::ValidationError("--step must be positive");
    request.step = SPosition2D{sx, sy};
  }
  if (!o.origin.empty())
    request.origin = SPosition2D{number_argument("--origin", o.origin[0]),
                                 number_argument("--origin", o.origin[1])};
  // Origin, step and counts stay unset in the request when not given, and plan_table works with
  // what is there.
  if (!o.count.empty()) {
    long long counts[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      if (!parse_integer(o.count[static_cast<std::size_t>(k)], counts[k]) || counts[k] < 1)
        throw CLI::ValidationError("--count \"" + printable(o.count[static_cast<std::size_t>(k)]) +
                                   "\" is not a whole number of at least 1");
    }
    request.count_x = counts[0];
    request.count_y = counts[1];
  }
  if (!o.scale.empty()) {
    request.scale = number_argument("--scale", o.scale);
    // Negative factors are accepted and flip the offsets; 0 would turn the whole table into zeros.
    if (request.scale == 0.0) throw CLI::ValidationError("--scale must not be 0");
  }
  return request;
}

constexpr const char* kTableFooter =
    "Corrects every node (x, y) = origin + (i SX, j SY), i < NX, j < NY, with the\n"
    "result file (--backward: design to motor coordinates, the offset a controller\n"
    "adds to a commanded position; --forward: motor to design coordinates) and\n"
    "writes the offset (corrected - node) times K. Defaults: the origin at the low\n"
    "corner of the calibrated area, the step the smallest pitch of the records' grid\n"
    "along each axis, the counts covering the calibrated area. Counts that carry the\n"
    "table past the area are refused before anything is written; a node in no\n"
    "calibrated cell is an error that names it.\n"
    "csv: a line \"x,y,dx,dy\", then one line per node, x fastest. matrix: lines\n"
    "\"origin X Y\", \"step SX SY\", \"count NX NY\" and \"scale K\", then NY lines of NX\n"
    "dx values, a blank line, and NY lines of dy values; rows in increasing y.\n"
    "Numbers are written with the shortest digits that read back exactly; offsets\n"
    "with N decimals under --decimals. --verify prints on standard error the\n"
    "largest distance, in grid units, between the correction interpolated\n"
    "bilinearly from the table as written and the correction itself, over the\n"
    "centre of every table cell and the middle of every table edge.";

CommandRunner setup(CLI::App& command) {
  // The options outlive this function: the parser fills them through references after setup has
  // returned, and the returned lambda shares ownership until the command has run.
  auto o = std::make_shared<TableOptions>();
  CLI::Option* backward_opt =
      command.add_option("--backward", o->backward, "Table of design to motor corrections")
          ->type_name("FILE");
  CLI::Option* forward_opt =
      command.add_option("--forward", o->forward, "Table of motor to design corrections")
          ->type_name("FILE");
  // Giving both is refused during parsing; giving neither is left to request_from.
  forward_opt->excludes(backward_opt);
  command.add_option("--step", o->step, "Node spacing, the same along x and y or SX SY")
      ->expected(1, 2)
      ->type_name("S");
  command.add_option("--origin", o->origin, "The first node")->expected(2)->type_name("X Y");
  command.add_option("--count", o->count, "Nodes along x and along y")
      ->expected(2)
      ->type_name("NX NY");
  command.add_option("--scale", o->scale, "Multiply the offsets by K (default 1)")->type_name("K");
  // The range check applies to values from the command line, so the default of -1 is not rejected
  // by it.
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
  command.add_flag("--verify", o->verify,
                   "Print how far bilinear interpolation of the table departs from the correction");
  command.footer(kTableFooter);
  return [o] {
    const std::string& records = o->forward.empty() ? o->backward : o->forward;
    // Refused before anything is opened, since the records would be replaced by the table made
    // from them. A lone dash is not taken as a file name here, so it is not compared.
    if (!o->output.empty() && o->output != "-" && same_file(o->output, records))
      throw CLI::ValidationError("-o " + o->output + " is the result file " + records +
                                 "; it is not overwritten");
    // Bad numbers are reported here, before the possibly large result file is read.
    const TableRequest request = request_from(*o);
    return run_table(*o, request);
  };
}

}  // namespace

// A const object at namespace scope is local to its source file by default; extern makes it
// visible to the code that refers to the command.
extern const Command kTableCommand{
    "table", "Write the correction as an equidistant compensation table", setup};

}  // namespace motorcal::tool
