// The report's wording, shared by the motorcal tool and the Python module:
// figures, mark lists, units, and the text report of a grid fit, so that
// `motorcal report` and FitResult.report_text() print the same bytes.
#pragma once

#include <motorcal/motorcal.h>

#include <string>
#include <string_view>
#include <vector>

#include "fit_report.h"
#include "tolerance.h"

namespace motorcal::tool {

/// "1 cell", "2 cells".
std::string plural(long long n, std::string_view noun);

/// "3 x 4".
std::string grid_size_text(long long rows, long long cols);

/// "(row 2, column 5)".
std::string mark_text(long long row, long long col);

/// Six significant digits, in scientific notation below 1e-4 and from 1e6
/// on (as printf's %g), for the grid-fit figures.
std::string figure_text(double value);

/// name padded with blanks to width, and at least one blank.
std::string padded_label(std::string_view name, std::size_t width);

/// The unit as shown: "um" as "µm", "" as "grid units", anything else as
/// given.
std::string unit_shown(std::string_view unit);

/// " µm" (a blank and the unit shown) for a unit given, "" for none: what
/// follows a length in the text reports.
std::string unit_suffix(std::string_view unit);

/// One line "missing   mark (row R, column C)" per missing mark (a
/// placeholder set aside says so) and
/// "flagged   mark (row R, column C): residual DX DY" per flagged mark, the
/// label padded to width; the residual followed by unit_suffix(unit).
std::string missing_mark_lines(const SGridFitResult& fit, std::size_t width = 10);
std::string flagged_mark_lines(const SGridFitResult& fit, std::size_t width = 10,
                               std::string_view unit = {});

/// With several runs, by run: "run K     reading (row R, column C) flagged:
/// residual DX DY" per flagged reading, and "... missing" or "... set aside:
/// a placeholder (...)" per reading missing at a mark other runs hold.
/// Empty for one run.
std::string reading_lines(const SGridFitResult& fit, std::size_t width = 10,
                          std::string_view unit = {});

/// With several runs, one line "drift     run K: offset X Y, rotation A urad"
/// per run: its placement against the mean of the runs.
std::string run_drift_lines(const SGridFitResult& fit, std::size_t width = 10,
                            std::string_view unit = {});

/// Where the fit's linear terms put each design point: offset + M design.
std::vector<SPosition2D> linear_image(const std::vector<SPosition2D>& design,
                                      const SGridLinearTerms& linear);

/// When a scale term of linear is beyond +-10 %: "the design and the marks
/// look like different units: the marks are about 1000 times the design"
/// (or "about 1/1000 of the design"), no line end; "" otherwise.
std::string unit_mismatch_text(const SGridLinearTerms& linear);

/// As unit_mismatch_text, of the least-squares affine map of design onto
/// marks (the pairs both finite; "" when they do not span an area): for a
/// check that fits no linear terms.
std::string unit_mismatch_text(const std::vector<SPosition2D>& design,
                               const std::vector<SPosition2D>& marks);

/// A smoothing weight along axis ("x" or "y") as the report gives it: three
/// digits, and at the ends of the searched range what they mean, "1e+16
/// along y (as smooth as a plane along y)", "1e-10 along x (follows the
/// marks)".
std::string smoothing_weight_text(double weight, std::string_view axis);

/// What the text report names: the design file, one motor file per run,
/// the unit of lengths ("" for the grid files' own), and the table active
/// while the marks were measured ("" for none).
struct ReportNames {
  std::string design;
  std::vector<std::string> motors;
  std::string unit;
  std::string active_table;
};

/// The text report of a fit made with options, as `motorcal report` prints
/// it (with between, its between-nodes lines), one line each, ending in a line end.
std::string fit_report_text(const SGridFitResult& fit, const SGridFitOptions& options,
                            const EdgeSteps& steps, const ReportNames& names,
                            const BetweenNodes* between = nullptr);

/// The report's lines on the cells against the smooth model, and the
/// refinement that would bring them under a tenth of the noise.
std::string between_nodes_text(const BetweenNodes& between, const SGridFitResult& fit,
                               std::string_view unit = {});

/// The report's tolerance line: the largest distance of a mark from the
/// design moved by the plate's mounting, against the limit; lengths
/// followed by unit_suffix(unit).
std::string tolerance_text(const ToleranceCheck& check, std::string_view unit = {});

/// What the self-calibration's text report names: the design file, each
/// view's name ("placed", "turned", "moved", "view 1", ...) and file, the
/// unit of lengths, and whether the moved view's move was found from its
/// marks (not given).
struct SelfCalNames {
  std::string design;
  std::vector<std::string> names;
  std::vector<std::string> files;
  std::string unit;
  bool move_found = false;
};

/// The text report of a self-calibration made with options, as `motorcal
/// selfcal` prints it (before the line on the plate grid it wrote), one line
/// each, ending in a line end.
std::string selfcal_report_text(const SSelfCalResult& result, const SSelfCalOptions& options,
                                const SelfCalNames& names);

/// The line `motorcal selfcal` ends its report with: the plate grid it wrote
/// into path.
std::string selfcal_written_line(const SSelfCalResult& result, std::string_view path);

}  // namespace motorcal::tool
