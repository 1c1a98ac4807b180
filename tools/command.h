// The subcommands of the motorcal tool: what the command table in
// motorcal.cpp holds, and the helpers several subcommands share.
//
// A subcommand lives in its own NAME_command.cpp, which defines one
// Command; motorcal.cpp lists it in the table.
#pragma once

#include <motorcal/motorcal.h>

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "file_check.h"
#include "svg_plot.h"

namespace motorcal::tool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // bad input, failed cells, unreadable or unwritable files
inline constexpr int kExitUsage = 2;    // the command line itself is wrong

/// Runs a parsed subcommand and returns its exit status. Throws
/// CLI::ValidationError for a usage error that parsing cannot catch; the
/// caller prints it with the subcommand's usage and exits with kExitUsage.
using CommandRunner = std::function<int()>;

/// One entry of the command table.
struct Command {
  const char* name;
  const char* description;  // one line, for the overall help
  /// Adds the subcommand's options and footer to its CLI::App, and returns
  /// what runs it once the command line has been parsed.
  CommandRunner (*setup)(CLI::App& command);
};

std::string errno_text(int error);

/// text, then ": <reason>" when error (an errno value) is not 0.
std::string with_reason(std::string text, int error);

/// "1 cell", "2 cells".
std::string plural(long long n, std::string_view noun);

/// "3 x 4".
std::string grid_size_text(long long rows, long long cols);

/// "(row 2, column 5)".
std::string mark_text(long long row, long long col);

/// Six significant digits at most, for summaries.
std::string short_number(double value);

/// Six significant digits, in scientific notation below 1e-4 and from 1e6
/// on (as printf's %g), for the grid-fit figures.
std::string figure_text(double value);

/// One line about a file that cannot be used: the first problem found, and
/// how many more there are.
void report_damage(const std::string& path, const FileReport& report);

/// Whether paths a and b name one existing file (same device and inode).
bool same_file(const std::string& a, const std::string& b);

/// The file a path names once symbolic links are followed, as the real path
/// of its folder plus its name: also for a file, or a link's target, not
/// there yet. The path itself where its folder cannot be resolved.
std::string resolved_target(const std::string& path);

/// Whether writing output a would overwrite file b: the same resolved
/// target, or one file under two names (hard links); a device such as
/// /dev/null, and standard output ("-" or empty), take any number of
/// outputs.
bool output_clashes(const std::string& a, const std::string& b);

/// A file a command reads or writes: the option that names it, its path and
/// what it holds ("grid file", "result file").
struct FileRole {
  std::string option;
  std::string path;
  std::string kind;
};

/// The one check every command makes before anything is written: throws
/// CLI::ValidationError when an output would overwrite an input ("-o A is
/// the grid file B; it is not overwritten") or two outputs would land in one
/// file ("--forward A and --backward B name one file; give each its own").
void refuse_clashing_outputs(const std::vector<FileRole>& outputs,
                             const std::vector<FileRole>& inputs);

/// Flushes standard output; false, with "cannot write standard output:
/// <reason>", when it could not be written.
bool flush_standard_output();

/// One file of a set that is replaced as a whole (calibrate's two result
/// files, fit's two grids). write hands the file's bytes to the sink (one
/// of the library's Write* calls) and returns nonzero when all were taken.
struct SetFile {
  std::string path;
  std::function<int(const CMotorCalibrator::TextSink&)> write;
  bool written = false;  // set by save_set()
};

/// Writes every file of the set into an unnamed temporary file in its
/// target's folder (a hidden named one where the file system has no unnamed
/// files; a device is written directly) and syncs it; once all are
/// complete, names and renames them into place back to back (with SIGINT,
/// SIGTERM and SIGHUP held back), then syncs each folder once. Each keeps
/// the old file's permissions and, where permitted, owner; the bytes are
/// those of the library's own save. When one fails ("cannot write PATH:
/// <reason>") none is replaced, and "no NOUN written; PATH and PATH left as
/// they were" says so; only when none of the files existed are those that
/// could be written still put in place. A kill before the renames leaves
/// nothing; between the first rename and the last it leaves new files
/// beside old ones, which motorcal check of the pair tells. True when every
/// file was written.
bool save_set(std::vector<SetFile>& files, std::string_view noun);

class InputFile;

/// Makes input re-readable (see InputFile); false with a message naming it.
bool prepare_input(InputFile& input);

/// Reads and checks a calibration result file (pipes and FIFOs read once),
/// then loads it into calibrator's forward or backward records. A failed
/// cell gets a warning "path: N failed cells; <failed_note>". False, with a
/// one-line message, when the file cannot be read, is damaged or is a grid
/// file.
bool load_result_file(const std::string& path, bool forward, CMotorCalibrator& calibrator,
                      std::string_view failed_note);

struct GridPair {
  CMotorCalibrator calibrator;
  int rows = 0;
  int cols = 0;
};

/// Reads and checks both grid files; the library then loads them. Returns
/// false, with a one-line message, when either is damaged, they differ in
/// size, or they did not load as the grids they hold (at least 2 x 2).
/// Pipes and FIFOs are read once and give the same result as files.
bool load_grids(const std::string& design_path, const std::string& motor_path, GridPair& grids);

struct FailedCell {
  int row = 0;
  int col = 0;
  bool forward = false;
  bool backward = false;
};

/// Cells whose transform failed in either direction: their records have an
/// empty region.
std::vector<FailedCell> failed_cells(CMotorCalibrator& calibrator, int cols);

// ---------------------------------------------------------------- grid fit

/// The grid-fit options as given on the command line (empty: the default).
struct FitSettings {
  std::string outlier;  // K: outlierSigma
  std::string floor;    // D: floor, grid units
  std::string smooth;   // auto, off or a positive value
};

/// Adds --design FILE and --motor FILE (repeated for each further run of the
/// plate), both required.
void add_plate_options(CLI::App& command, std::string& design, std::vector<std::string>& motors);

/// Adds --outlier, --floor and --smooth, checked while parsing.
void add_fit_options(CLI::App& command, FitSettings& settings);

/// Adds --refine K (a whole number >= 1; one past an int reads as INT_MAX,
/// which the fit refuses as past the grid limits).
void add_refine_option(CLI::App& command, int& refine, const std::string& description);

/// The library's options for settings that passed add_fit_options' checks.
SGridFitOptions fit_options(const FitSettings& settings);

/// The design grid and the motor grids (runs) of one plate.
struct FitGrids {
  std::vector<SPosition2D> design;
  std::vector<std::vector<SPosition2D>> runs;
  int rows = 0;
  int cols = 0;
};

/// Reads and checks the design grid file and each motor grid file (pipes
/// and FIFOs read once). False, with a one-line message, when a file is
/// damaged, a motor grid differs from the design in size, a file did not
/// load as the grid it holds, or the design misses a mark.
bool load_fit_grids(const std::string& design_path, const std::vector<std::string>& motor_paths,
                    FitGrids& grids);

/// False, with a message naming path and the first missing point, when the
/// design grid (rows x cols, row-major) has a non-finite point.
bool design_complete(const std::vector<SPosition2D>& design, int cols, const std::string& path);

/// FitGrid over grids; false, with "cannot fit WHAT: <GridFitErrorText>",
/// when it fails.
bool fit_grids(const FitGrids& grids, const SGridFitOptions& options, const std::string& what,
               SGridFitResult& result);

/// One line "missing   mark (row R, column C)" per missing mark and
/// "flagged   mark (row R, column C): residual DX DY" per flagged mark, the
/// label padded to width.
std::string missing_mark_lines(const SGridFitResult& fit, std::size_t width = 10);
std::string flagged_mark_lines(const SGridFitResult& fit, std::size_t width = 10);

/// With several runs, by run: "run K     reading (row R, column C) flagged:
/// residual DX DY" per flagged reading, and "... missing" or "... set aside:
/// a placeholder (...)" per reading missing at a mark other runs hold.
/// Empty for one run.
std::string reading_lines(const SGridFitResult& fit, std::size_t width = 10);

/// With several runs, one line "drift     run K: offset X Y, rotation A urad"
/// per run: its placement against the mean of the runs.
std::string run_drift_lines(const SGridFitResult& fit, std::size_t width = 10);

/// name padded with blanks to width, and at least one blank.
std::string padded_label(std::string_view name, std::size_t width);

/// Where the fit's linear terms put each design point: offset + M design.
std::vector<SPosition2D> linear_image(const std::vector<SPosition2D>& design,
                                      const SGridLinearTerms& linear);

/// What the plot shows of the calibrator's grids and failed cells. scale 0:
/// the default magnification.
PlotInput plot_input(CMotorCalibrator& calibrator, int rows, int cols,
                     const std::vector<FailedCell>& failed, double scale, std::string title);

/// Draws input as an SVG picture into path ("-" or empty: standard output).
bool write_plot(const std::string& path, const PlotInput& input);

}  // namespace motorcal::tool
