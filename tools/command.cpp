/*
 * Gives the subcommands their common ground: wording of numbers and messages, guarding and saving
 * of output files, checked loading of grids and results, and the options, report lines and plots
 * of the grid fit. Input goes through two passes: a file is first checked for damage, then read by
 * the library's loader, and for grids the loaded size is compared with the checked one. Output
 * sets are staged completely before a file is renamed into place. Most failures print their
 * message where they occur and return false, so callers need only stop; clashing output paths
 * throw a CLI validation error instead.
 */
#include "command.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "input_file.h"
#include "number_io.h"
#include "output_file.h"
#include "persistence/atomic_file.h"
#include "progress.h"
#include "svg_plot.h"

namespace motorcal::tool {

std::string errno_text(int error) { return std::strerror(error); }

// An error of 0 means no reason is known, and the text stays as it is. Callers that pass errno
// clear it before the operation, so that an old value is not printed as the cause.
std::string with_reason(std::string text, int error) {
  if (error != 0) text += ": " + errno_text(error);
  return text;
}

// The plural is formed by adding an "s", so the noun must be one that allows this. Only 1 takes
// the singular: 0 gives "0 cells".
std::string plural(long long n, std::string_view noun) {
  std::string text = std::to_string(n) + " ";
  text += noun;
  if (n != 1) text += 's';
  return text;
}

std::string grid_size_text(long long rows, long long cols) {
  return std::to_string(rows) + " x " + std::to_string(cols);
}

std::string mark_text(long long row, long long col) {
  return "(row " + std::to_string(row) + ", column " + std::to_string(col) + ")";
}

// Rounds to six significant digits, so 1234567 becomes "1.23457e+06". std::to_chars ignores the
// locale and writes no terminating zero, hence the string is built from the returned end pointer.
std::string figure_text(double value) {
  if (!std::isfinite(value)) return format_number(value);
  std::array<char, 32> buffer;
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                    std::chars_format::general, 6);
  return std::string(buffer.data(), result.ptr);
}

// Keeps about six significant digits by choosing the number of decimals from the size of the
// value. For 0.0123456789 the magnitude is -2, so 5 + 2 = 7 decimals are asked for; for 123456789
// it is 8, and -3 is clamped to 0. Zero is handled first because its logarithm is minus infinity,
// which cannot be converted to int.
std::string short_number(double value) {
  if (!std::isfinite(value) || value == 0.0) return format_number(value);
  const int magnitude = static_cast<int>(std::floor(std::log10(std::abs(value))));
  const int decimals = std::clamp(5 - magnitude, 0, 12);
  std::string text = format_number(value, decimals);
  // Zeros are stripped only behind a decimal point; otherwise 1200 would shrink to 12.
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    // When the decimals were zeros throughout, as in "3.000", the point is left over and goes too,
    // giving "3".
    if (text.back() == '.') text.pop_back();
  }
  return text;
}

// Meant for a report that is either not opened or has at least one problem in its list, since
// front() on an empty list is undefined. Only the first problem is shown, and the rest are
// counted.
void report_damage(const std::string& path, const FileReport& report) {
  if (!report.opened) {
    print_error("cannot read " + path + ": " + report.open_error);
    return;
  }
  std::string text = describe_problem(path, report.problems.front());
  if (report.problem_count > 1)
    text += " (and " + std::to_string(report.problem_count - 1) + " more; see motorcal check)";
  print_error(text);
}

// Gives one spelling for the file a path leads to, even when that file does not exist yet: links
// are resolved first, then the folder alone goes through realpath, and the name is put back. When
// either step fails the path is returned unchanged.
std::string resolved_target(const std::string& path) {
  std::string target = path;
  if (!motorcal::detail::ResolveLinks(target)) return path;  // a loop: opening it fails anyway
  const std::size_t slash = target.rfind('/');
  // Three cases: "out.csv" has the folder ".", "/out.csv" has "/", and "a/out.csv" has "a".
  // Without the middle case, a file in the root would get an empty folder name, which realpath
  // rejects.
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : target.substr(0, slash);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  char* real = ::realpath(folder.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string resolved = real;
  // realpath allocates the buffer itself when given a null pointer, and the caller must free it.
  std::free(real);
  // The root folder already ends in a slash; a second one would make equal targets compare as
  // different.
  if (resolved.back() != '/') resolved += '/';
  return resolved + name;
}

// An empty path and "-" clash with nothing. Otherwise the paths are compared as text, then by
// device and inode, which finds hard links, and last by resolved target, which finds two spellings
// of a file that does not exist yet.
bool output_clashes(const std::string& a, const std::string& b) {
  if (a.empty() || a == "-" || b.empty() || b == "-") return false;
  struct stat st;
  // An existing target that is not a regular file, such as /dev/null, may be named more than once,
  // as it has no stored content to lose.
  if (::stat(a.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return false;
  return a == b || same_file(a, b) || resolved_target(a) == resolved_target(b);
}

// Throws at the first clash, with inputs tried before the outputs among themselves. The second
// pass starts at i + 1, so a pair is looked at once and an output is not compared with itself.
void refuse_clashing_outputs(const std::vector<FileRole>& outputs,
                             const std::vector<FileRole>& inputs) {
  for (const FileRole& output : outputs)
    for (const FileRole& input : inputs)
      if (output_clashes(output.path, input.path))
        throw CLI::ValidationError(output.option + " " + output.path + " is the " + input.kind +
                                   " " + input.path + "; it is not overwritten");
  for (std::size_t i = 0; i < outputs.size(); ++i)
    for (std::size_t j = i + 1; j < outputs.size(); ++j)
      if (output_clashes(outputs[i].path, outputs[j].path))
        throw CLI::ValidationError(outputs[i].option + " " + outputs[i].path + " and " +
                                   outputs[j].option + " " + outputs[j].path +
                                   " name one file; give each its own");
}

// stat follows symbolic links, so a link and its target count as one file. Both must exist: if
// either stat fails, the answer is false.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa;
  struct stat sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool flush_standard_output() {
  errno = 0;
  // The stream's error flag is tested as well because an earlier write may have failed although
  // this flush succeeds. errno can then still be 0, and EIO stands in for it in the message.
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return true;
  print_error(with_reason("cannot write standard output", errno != 0 ? errno : EIO));
  return false;
}

namespace {

// One file of a set on its way: its writer, and the registration that
// removes a named temporary (where the file system has no unnamed files)
// on an interrupt.
struct StagedFile {
  std::unique_ptr<motorcal::detail::AtomicFileWriter> writer =
      std::make_unique<motorcal::detail::AtomicFileWriter>();
  // Set by stage once a temporary name has been registered, and given back by the destructor after
  // the writer is gone.
  int slot = -1;
  bool ready = false;
  // Records that a target stood there before the run. A single such file makes save_set treat the
  // whole set as all or nothing.
  bool existed = false;

  StagedFile() = default;
  // Each object gives up its slot when destroyed, so a copy would release the same slot twice.
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile() {
    writer.reset();  // an unplaced temporary goes first
    release_temporary(slot);
  }
};

// Writes file into its staged temporary; false, with errno set, when it
// cannot.
bool stage(SetFile& file, StagedFile& staged) {
  motorcal::detail::AtomicFileWriter& writer = *staged.writer;
  struct stat st;
  if (!writer.open(file.path)) {
    // The old file is noted even though opening failed, since save_set must know that there is
    // something to keep. errno is set after this call because stat may change it.
    staged.existed = ::stat(file.path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    errno = writer.error();
    return false;
  }
  // A target written directly has no old version that could be kept, so it does not count as
  // existing.
  staged.existed = !writer.direct() && ::stat(writer.target().c_str(), &st) == 0;
  // The name is registered before the first piece is written, so that an interrupt during a long
  // write already finds it.
  if (!writer.temporary_name().empty()) staged.slot = register_temporary(writer.temporary_name());
  // The callback returns false once the writer has an error, which tells the producer that further
  // pieces are pointless.
  const int taken = file.write([&](std::string_view piece) {
    writer.write(piece);
    return writer.error() == 0;
  });
  // A producer that returns 0 has failed, even when the writer saw no error; EIO then serves as
  // the reason.
  if (taken == 0 || !writer.stage()) {
    errno = writer.error() != 0 ? writer.error() : EIO;
    return false;
  }
  return true;
}

}  // namespace

// Works in two phases: each file is staged as a temporary, then the complete ones are renamed into
// place. If a file fails and at least one target existed before, no staged file is placed, so old
// and new files are not mixed. If no target existed, the complete files are still placed, but the
// result is false. The written flags tell the caller which files are there.
bool save_set(std::vector<SetFile>& files, std::string_view noun) {
  std::vector<StagedFile> staged(files.size());
  bool all = true;
  for (std::size_t k = 0; k < files.size(); ++k) {
    SetFile& file = files[k];
    file.written = false;
    errno = 0;
    // A failure does not end the loop, so each file that cannot be written gets its own message.
    staged[k].ready = stage(file, staged[k]);
    if (!staged[k].ready) {
      print_error(with_reason("cannot write " + file.path, errno));
      all = false;
    } else if (staged[k].writer->direct()) {
      // A device is written as it goes: there as soon as it is complete.
      file.written = staged[k].writer->place(false);
    }
  }
  std::vector<std::string> kept;
  for (std::size_t k = 0; k < files.size(); ++k)
    if (staged[k].existed) kept.push_back(files[k].path);
  // Returning here destroys the staged entries, and with them the temporaries that were not
  // placed.
  if (!all && !kept.empty()) {
    std::string names;
    // Builds a list such as "a, b and c": nothing before the first name, " and " before the last,
    // and a comma otherwise.
    for (std::size_t k = 0; k < kept.size(); ++k)
      names += (k == 0 ? "" : k + 1 == kept.size() ? " and " : ", ") + kept[k];
    print_error("no " + std::string(noun) + " written; " + names +
                (kept.size() == 1 ? " left as it was" : " left as they were"));
    return false;
  }
  // Every file complete (or, with no old file to keep, those that are):
  // named and renamed into place back to back, then each folder synced once.
  std::vector<std::string> folders;
  {
    // The extra braces limit this object to the renames; it is gone before the folders are synced.
    const CleanupSignalsHeld held;
    for (std::size_t k = 0; k < files.size(); ++k) {
      motorcal::detail::AtomicFileWriter& writer = *staged[k].writer;
      // Files that failed to stage have nothing to place, and direct ones were already placed in
      // the first loop.
      if (!staged[k].ready || writer.direct()) continue;
      if (!writer.place(false)) {
        print_error(with_reason("cannot write " + files[k].path, writer.error()));
        // Files renamed earlier in this loop are not taken back. The loop goes on with the rest,
        // and the false result together with the written flags shows what happened.
        all = false;
        continue;
      }
      files[k].written = true;
      const std::string folder = folder_of(writer.target());
      if (std::find(folders.begin(), folders.end(), folder) == folders.end())
        folders.push_back(folder);
    }
  }
  for (const std::string& folder : folders) motorcal::detail::SyncFolder(folder);
  return all;
}

bool prepare_input(InputFile& input) {
  if (input.prepare()) return true;
  print_error("cannot read " + input.name() + ": " + errno_text(input.error()));
  return false;
}

// Checks the file before loading it and stops at any problem. Failed cells do not stop it: they
// are announced with failed_note, and the records are loaded into the forward or backward side of
// the calibrator.
bool load_result_file(const std::string& path, bool forward, CMotorCalibrator& calibrator,
                      std::string_view failed_note) {
  InputFile input(path);
  if (!prepare_input(input)) return false;
  Progress progress("reading " + path, "lines");
  const FileReport report = check_file(input.path(), &progress);
  // Tested before damage, so that a grid file given by mistake is named as such, even when it has
  // problems of its own.
  if (report.opened && report.kind == FileKind::grid) {
    print_error(path + ": a grid file, not a calibration result file (see motorcal calibrate)");
    return false;
  }
  if (!report.opened || report.problem_count > 0) {
    report_damage(path, report);
    return false;
  }
  if (!report.failed_records.empty())
    print_error(path + ": " +
                plural(static_cast<long long>(report.failed_records.size()), "failed cell") + "; " +
                std::string(failed_note));
  progress.relabel("loading " + path);
  // Cleared so that a loader failing without a system error does not print the reason of some
  // earlier call.
  errno = 0;
  const int loaded = forward ? calibrator.LoadCalibrateResultF(input.path())
                             : calibrator.LoadCalibrateResultB(input.path());
  if (loaded == 0) {
    print_error(with_reason("cannot read " + path, errno));
    return false;
  }
  return true;
}

// Both files are checked and their sizes compared before the calibrator is touched, so a mismatch
// leaves it unchanged. After loading, the sizes and point counts are compared once more with those
// of the check. Only a true result means that grids can be used.
bool load_grids(const std::string& design_path, const std::string& motor_path, GridPair& grids) {
  InputFile design_input(design_path);
  InputFile motor_input(motor_path);
  Progress progress("reading grid files", "lines");
  if (!prepare_input(design_input) || !prepare_input(motor_input)) return false;
  const FileReport design = check_grid_file(design_input.path(), &progress);
  if (!design.opened || design.problem_count > 0) {
    report_damage(design_path, design);
    return false;
  }
  const FileReport motor = check_grid_file(motor_input.path(), &progress);
  if (!motor.opened || motor.problem_count > 0) {
    report_damage(motor_path, motor);
    return false;
  }
  if (design.rows != motor.rows || design.cols != motor.cols) {
    print_error(motor_path + ": " + grid_size_text(motor.rows, motor.cols) +
                " points do not match " + design_path + ": " +
                grid_size_text(design.rows, design.cols));
    return false;
  }
  progress.relabel("loading grid files");
  errno = 0;
  if (grids.calibrator.LoadDesignPosition(design_input.path()) == 0) {
    print_error(with_reason("cannot read " + design_path, errno));
    return false;
  }
  errno = 0;
  if (grids.calibrator.LoadMotorPosition(motor_input.path()) == 0) {
    print_error(with_reason("cannot read " + motor_path, errno));
    return false;
  }
  grids.rows = grids.calibrator.GetRowCount();
  grids.cols = grids.calibrator.GetColCount();
  // Nothing is computed, let alone saved, from grids that did not load as
  // the grids that were checked.
  const auto loaded = [&](const std::vector<SPosition2D>* points) {
    // A null pointer from the calibrator counts as not loaded. The product is formed in long long,
    // the type the size is converted to for the comparison.
    return points != nullptr && static_cast<long long>(points->size()) == design.rows * design.cols;
  };
  // At least two rows and two columns are required because a cell needs four corners, and because
  // failed_cells divides by cols - 1.
  if (grids.rows != design.rows || grids.cols != design.cols || grids.rows < 2 || grids.cols < 2 ||
      !loaded(grids.calibrator.GetDesignPosition()) ||
      !loaded(grids.calibrator.GetMotorPosition())) {
    print_error(design_path + " and " + motor_path + " loaded as " +
                grid_size_text(grids.rows, grids.cols) + " points, not the " +
                grid_size_text(design.rows, design.cols) + " points they hold");
    return false;
  }
  return true;
}

// Takes an empty region as the sign of a failed cell and lists a cell once, with a flag for each
// direction. The argument cols counts points, so it must be at least 2.
std::vector<FailedCell> failed_cells(CMotorCalibrator& calibrator, int cols) {
  std::vector<FailedCell> failed;
  const std::vector<SCalibrateResult>& forward = *calibrator.GetForwardResult();
  const std::vector<SCalibrateResult>& backward = *calibrator.GetBackwardResult();
  // The two results may differ in length. The longer one sets the range, and a direction without a
  // record at k is not reported as failed.
  const std::size_t cells = std::max(forward.size(), backward.size());
  for (std::size_t k = 0; k < cells; ++k) {
    const bool f = k < forward.size() && forward[k].region.empty();
    const bool b = k < backward.size() && backward[k].region.empty();
    if (!f && !b) continue;
    const int cell = static_cast<int>(k);
    // A row of cols points holds cols - 1 cells. With cols = 5, number 6 is row 6 / 4 = 1, column
    // 6 % 4 = 2.
    failed.push_back({cell / (cols - 1), cell % (cols - 1), f, b});
  }
  return failed;
}

// ---------------------------------------------------------------- grid fit

namespace {

// Refuses NaN but lets an infinity through, because --outlier accepts inf. Callers that need a
// finite value test for it themselves.
std::optional<double> number_argument(const std::string& text) {
  double value = 0.0;
  if (parse_number(text, value) != NumberStatus::ok || std::isnan(value)) return std::nullopt;
  return value;
}

}  // namespace

// The options write into the caller's strings through references, so both must outlive the
// parsing. Repeated --motor options add to the same list, in the order given.
void add_plate_options(CLI::App& command, std::string& design, std::vector<std::string>& motors) {
  command.add_option("--design", design, "Grid file of the design points")
      ->required()
      ->type_name("FILE");
  command
      .add_option("--motor", motors,
                  "Grid file of the measured marks; one more --motor for each further\n"
                  "run of the same plate")
      ->required()
      ->type_name("FILE")
      ->take_all();
}

// The values are kept as text and only checked here; fit_options turns them into numbers later. An
// empty string from a check means the value is accepted, any other string is the error shown to
// the user.
void add_fit_options(CLI::App& command, FitSettings& settings) {
  command
      .add_option("--outlier", settings.outlier,
                  "Flag a mark whose residual against the fit without it exceeds K\n"
                  "robust standard deviations (default 5, and never below\n"
                  "sqrt(2 ln(1000 n)) for n marks; inf flags nothing)")
      ->type_name("K")
      ->check(
          [](const std::string& text) {
            const auto k = number_argument(text);
            return k && *k > 0 ? std::string() : "K must be a positive number or inf";
          },
          "K > 0");
  command
      .add_option("--floor", settings.floor,
                  "Flag a mark only when its residual is also longer than D, in grid\n"
                  "units (default 1e-4 of the pitch)")
      ->type_name("D")
      ->check(
          [](const std::string& text) {
            const auto d = number_argument(text);
            // Unlike the outlier limit, the floor must be finite, and 0 is allowed.
            return d && std::isfinite(*d) && *d >= 0 ? std::string() : "D must be a number >= 0";
          },
          "D >= 0");
  command
      .add_option("--smooth", settings.smooth,
                  "Smoothing of the map after the linear terms: auto (chosen by\n"
                  "generalised cross-validation, the default), off (marks kept as\n"
                  "measured, holes filled) or a positive weight for both axes and\n"
                  "coordinates")
      ->type_name("auto|off|VALUE")
      ->check(
          [](const std::string& text) {
            if (text == "auto" || text == "off") return std::string();
            const auto v = number_argument(text);
            // Zero is refused as a number, since switching smoothing off has its own word, which
            // fit_options maps to 0.
            return v && std::isfinite(*v) && *v > 0
                       ? std::string()
                       : "--smooth takes auto, off or a positive number";
          },
          "");
}

void add_refine_option(CLI::App& command, int& refine, const std::string& description) {
  command
      .add_option_function<std::string>(
          "--refine",
          [&refine](const std::string& text) {
            long long k = 0;
            // Capping at 2^40 in each step keeps k * 10 + 9 far inside long long however many
            // digits are typed. A value above INT_MAX ends as INT_MAX. The check below runs before
            // this function, so c is a digit.
            for (const char c : text) k = std::min(k * 10 + (c - '0'), 1LL << 40);
            refine = static_cast<int>(std::min<long long>(k, INT_MAX));
          },
          description)
      ->type_name("K")
      ->check(
          [](const std::string& text) {
            const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
              return c >= '0' && c <= '9';
            });
            // Demands at least one digit other than 0: "000" is refused, while "007" passes and
            // gives 7.
            return digits && text.find_first_not_of('0') != std::string::npos
                       ? std::string()
                       : "K must be a whole number >= 1";
          },
          "K >= 1");
}

// A setting left empty keeps the library's default, and so does "auto" for smoothing. The texts
// have normally passed the option checks; one that still does not parse also falls back to the
// default.
SGridFitOptions fit_options(const FitSettings& settings) {
  SGridFitOptions options;
  if (!settings.outlier.empty())
    options.outlierSigma = number_argument(settings.outlier).value_or(options.outlierSigma);
  if (!settings.floor.empty())
    options.floor = number_argument(settings.floor).value_or(options.floor);
  if (settings.smooth == "off")
    options.smoothing = 0.0;
  else if (!settings.smooth.empty() && settings.smooth != "auto")
    options.smoothing = number_argument(settings.smooth).value_or(options.smoothing);
  return options;
}

// Stops at the first point with a coordinate that is not finite and names it. With 4 columns,
// index 6 is row 1, column 2. Measured grids are not held to this, as their missing marks are the
// fit's concern.
bool design_complete(const std::vector<SPosition2D>& design, int cols, const std::string& path) {
  for (std::size_t k = 0; k < design.size(); ++k) {
    if (std::isfinite(design[k].x) && std::isfinite(design[k].y)) continue;
    const auto n = static_cast<long long>(k);
    print_error(path + ": the design grid misses point " + mark_text(n / cols, n % cols) +
                "; a design grid must be complete");
    return false;
  }
  return true;
}

namespace {

// Reads one grid file as check_grid_file found it.
bool load_grid_file(const std::string& path, Progress& progress, std::vector<SPosition2D>& points,
                    int& rows, int& cols) {
  InputFile input(path);
  if (!prepare_input(input)) return false;
  const FileReport report = check_grid_file(input.path(), &progress);
  if (!report.opened || report.problem_count > 0) {
    report_damage(path, report);
    return false;
  }
  errno = 0;
  if (CMotorCalibrator::LoadPosition(input.path(), points, rows, cols) == 0) {
    print_error(with_reason("cannot read " + path, errno));
    return false;
  }
  // The loader must deliver the very size the check found; otherwise the points would be assigned
  // to the wrong rows and columns later.
  if (rows != report.rows || cols != report.cols ||
      static_cast<long long>(points.size()) != report.rows * report.cols) {
    print_error(path + " loaded as " + grid_size_text(rows, cols) + " points, not the " +
                grid_size_text(report.rows, report.cols) + " points it holds");
    return false;
  }
  return true;
}

}  // namespace

// Reads the design first, because it sets the size that each run must match. On a false result
// grids may be partly filled and should not be used.
bool load_fit_grids(const std::string& design_path, const std::vector<std::string>& motor_paths,
                    FitGrids& grids) {
  Progress progress("reading grid files", "lines");
  if (!load_grid_file(design_path, progress, grids.design, grids.rows, grids.cols)) return false;
  if (!design_complete(grids.design, grids.cols, design_path)) return false;
  grids.runs.clear();
  for (const std::string& path : motor_paths) {
    std::vector<SPosition2D> points;
    int rows = 0;
    int cols = 0;
    if (!load_grid_file(path, progress, points, rows, cols)) return false;
    if (rows != grids.rows || cols != grids.cols) {
      print_error(path + ": " + grid_size_text(rows, cols) + " points do not match " + design_path +
                  ": " + grid_size_text(grids.rows, grids.cols));
      return false;
    }
    grids.runs.push_back(std::move(points));
  }
  return true;
}

bool fit_grids(const FitGrids& grids, const SGridFitOptions& options, const std::string& what,
               SGridFitResult& result) {
  Progress progress("fitting " + grid_size_text(grids.rows, grids.cols) + " marks");
  // FitGrid returns 0 on failure and leaves the cause in result.error, from which the message is
  // made.
  if (FitGrid(grids.design, grids.rows, grids.cols, grids.runs, options, result) != 0) return true;
  print_error("cannot fit " + what + ": " + GridFitErrorText(result.error));
  return false;
}

// Pads to width but keeps at least one space after the name. "missing" gets three spaces at width
// 10 and still one at width 5.
std::string padded_label(std::string_view name, std::size_t width) {
  std::string text(name);
  text.resize(std::max(width, text.size() + 1), ' ');
  return text;
}

namespace {

constexpr const char* kPlaceholderText = "a placeholder (0,0 or a point read at several marks)";

std::size_t node_of(const SGridReading& reading, int columns) {
  // Row by row numbering, the same that the missing flags use. The factors are widened before the
  // multiplication, so a large grid does not overflow int.
  return static_cast<std::size_t>(reading.row) * static_cast<std::size_t>(columns) +
         static_cast<std::size_t>(reading.column);
}

}  // namespace

// Placeholder readings are first marked by node, whichever run they come from. A missing mark with
// such a reading is then explained as set aside rather than just listed as missing.
std::string missing_mark_lines(const SGridFitResult& fit, std::size_t width) {
  std::vector<unsigned char> placeholder(fit.missing.size(), 0);
  for (const SGridReading& reading : fit.placeholders) {
    const std::size_t k = node_of(reading, fit.columns);
    if (k < placeholder.size()) placeholder[k] = 1;
  }
  std::string text;
  for (std::size_t k = 0; k < fit.missing.size(); ++k) {
    if (fit.missing[k] == 0) continue;
    const auto n = static_cast<long long>(k);
    text += padded_label("missing", width) + "mark " + mark_text(n / fit.columns, n % fit.columns) +
            (placeholder[k] ? std::string(": ") + kPlaceholderText + ", set aside" : "") + "\n";
  }
  return text;
}

std::string reading_lines(const SGridFitResult& fit, std::size_t width) {
  // With a single run there is nothing to tell apart by run, so no lines are made.
  if (fit.runs < 2) return {};
  std::vector<unsigned char> placeholder;
  std::string text;
  // Both positions move forward only and are kept from run to run, so each list is walked once.
  // This relies on the readings being ordered by run: an entry out of order would hold up those
  // behind it.
  std::size_t f = 0, m = 0;
  for (int run = 0; run < fit.runs; ++run) {
    const std::string label = padded_label("run " + std::to_string(run + 1), width);
    for (; f < fit.flaggedReadings.size() && fit.flaggedReadings[f].run == run; ++f) {
      const SGridReading& r = fit.flaggedReadings[f];
      text += label + "reading " + mark_text(r.row, r.column) + " flagged: residual " +
              figure_text(r.residual.x) + " " + figure_text(r.residual.y) + "\n";
    }
    // Rebuilt for each run, as the same mark can be a placeholder in one run and simply missing in
    // another.
    placeholder.assign(fit.missing.size(), 0);
    for (const SGridReading& r : fit.placeholders)
      if (r.run == run && node_of(r, fit.columns) < placeholder.size())
        placeholder[node_of(r, fit.columns)] = 1;
    for (; m < fit.missingReadings.size() && fit.missingReadings[m].run == run; ++m) {
      const SGridReading& r = fit.missingReadings[m];
      text += label + "reading " + mark_text(r.row, r.column) +
              (placeholder[node_of(r, fit.columns)]
                   ? std::string(" set aside: ") + kPlaceholderText
                   : std::string(" missing")) +
              "\n";
    }
  }
  return text;
}

std::string run_drift_lines(const SGridFitResult& fit, std::size_t width) {
  std::string text;
  for (std::size_t k = 0; k < fit.runDrift.size(); ++k) {
    const SGridRunDrift& d = fit.runDrift[k];
    // Runs are numbered from 1 in the text, though their index starts at 0, matching the labels of
    // reading_lines.
    text += padded_label("drift", width) + "run " + std::to_string(k + 1) + ": offset " +
            figure_text(d.offset.x) + " " + figure_text(d.offset.y) + ", rotation " +
            figure_text(d.rotationUrad) + " urad\n";
  }
  return text;
}

std::string flagged_mark_lines(const SGridFitResult& fit, std::size_t width) {
  std::string text;
  for (const SGridMark& mark : fit.flagged)
    text += padded_label("flagged", width) + "mark " + mark_text(mark.row, mark.column) +
            ": residual " + figure_text(mark.residual.x) + " " + figure_text(mark.residual.y) +
            "\n";
  return text;
}

// Applies offset plus matrix to each design point, with the matrix stored row by row. With matrix
// {0, -1, 1, 0} and offset (10, 20), the point (3, 4) goes to (10 - 4, 20 + 3) = (6, 23).
std::vector<SPosition2D> linear_image(const std::vector<SPosition2D>& design,
                                      const SGridLinearTerms& linear) {
  const double* m = linear.matrix;
  std::vector<SPosition2D> image;
  image.reserve(design.size());
  for (const SPosition2D& d : design)
    image.push_back(
        {linear.offset.x + (m[0] * d.x + m[1] * d.y), linear.offset.y + (m[2] * d.x + m[3] * d.y)});
  return image;
}

namespace {

std::vector<int> failed_cell_numbers(const std::vector<FailedCell>& failed, int cols) {
  std::vector<int> numbers;
  numbers.reserve(failed.size());
  // Reverses the split made in failed_cells: with 5 columns of points, row 1, column 2 becomes 1 *
  // 4 + 2 = 6 again.
  for (const FailedCell& c : failed) numbers.push_back(c.row * (cols - 1) + c.col);
  return numbers;
}

}  // namespace

PlotInput plot_input(CMotorCalibrator& calibrator, int rows, int cols,
                     const std::vector<FailedCell>& failed, double scale, std::string title) {
  PlotInput input;
  input.design = *calibrator.GetDesignPosition();
  input.motor = *calibrator.GetMotorPosition();
  input.rows = rows;
  input.cols = cols;
  input.failed_cells = failed_cell_numbers(failed, cols);
  // Missing marks ("nan,nan") crossed, so that their failed cells show why.
  for (std::size_t k = 0; k < input.motor.size(); ++k)
    if (std::isnan(input.motor[k].x) && std::isnan(input.motor[k].y))
      input.missing_nodes.push_back(static_cast<int>(k));
  input.scale = scale;
  input.title = std::move(title);
  return input;
}

bool write_plot(const std::string& path, const PlotInput& input) {
  Output out;
  if (!out.open(path)) return false;
  const bool drawn = write_svg_plot(out.file(), input);
  // close() comes first so that it runs even when drawing failed. In the other order, the short
  // circuit would skip it.
  return out.close() && drawn;
}

}  // namespace motorcal::tool
