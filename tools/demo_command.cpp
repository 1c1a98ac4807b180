// motorcal demo: calibrates a built-in simulated stage and shows how well the
// result corrects.
#include <motorcal/motorcal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "demo_stage.h"
#include "number_io.h"
#include "progress.h"

namespace motorcal::tool {
namespace {

struct DemoOptions {
  std::string out_dir = "motorcal-demo";
};

// Collects distances between pairs of points. Distances of 3 and 4 give max 4, sum_squares 25 and
// an RMS of sqrt(25 / 2), about 3.54; with no pairs both figures are 0.
struct ErrorStats {
  double max = 0.0;
  double sum_squares = 0.0;
  std::size_t count = 0;
  void add(const SPosition2D& a, const SPosition2D& b) {
    const double d = std::hypot(a.x - b.x, a.y - b.y);
    max = std::max(max, d);
    sum_squares += d * d;
    ++count;
  }
  double rms() const {
    return count == 0 ? 0.0 : std::sqrt(sum_squares / static_cast<double>(count));
  }
};

// Two significant digits in scientific notation: "4.5e-11".
std::string scientific(double value) {
  // One digit after the point plus a double's exponent takes far fewer than 64 characters, so
  // to_chars cannot run out of room and its error code need not be read.
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, 1);
  return std::string(buffer, result.ptr);
}

std::string pad_left(std::string text, std::size_t width) {
  // Text already as wide as the column is left whole: a long value shifts the row but loses no
  // digits.
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

int run_demo(const DemoOptions& o) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The error_code overload reports failure through ec and does not throw. A folder that already
  // exists is no error, so the demo can be run again over its own files.
  fs::create_directories(o.out_dir, ec);
  if (ec) {
    print_error("cannot create " + o.out_dir + ": " + ec.message());
    return kExitFailure;
  }
  const auto file = [&](const char* name) { return (fs::path(o.out_dir) / name).string(); };
  const std::string design_path = file("design.grid");
  const std::string motor_path = file("motor.grid");
  const std::string forward_path = file("forward.cal");
  const std::string backward_path = file("backward.cal");
  const std::string plot_path = file("distortion.svg");

  // The stage: design grid, and the motor grid as measured.
  std::vector<double> coordinates;
  // The same list serves as x and y coordinates, so the grid is square and kDemoRows must equal
  // kDemoCols. At 10 mm pitch the values run from 0 to 200000 um.
  for (int k = 0; k < kDemoRows; ++k) coordinates.push_back(k * kDemoPitch);
  CMotorCalibrator calibrator;
  calibrator.SetDesignPosition(coordinates, coordinates);
  // A copy of the nodes in the calibrator's order. The measurements are made from it point by
  // point, so each motor position matches the design node of the same index.
  const std::vector<SPosition2D> design = *calibrator.GetDesignPosition();
  calibrator.SetMotorPosition(demo_measurements(design));

  bool ok = true;
  // The save functions return 0 on failure. errno is cleared first so that a reason left by an
  // earlier call is not reported. A failure only clears ok, so the remaining files are still tried
  // and each failed one is named.
  const auto must = [&](const std::string& path, const auto& save) {
    errno = 0;
    if (save() == 0) {
      print_error(with_reason("cannot write " + path, errno));
      ok = false;
    }
  };
  must(design_path,
       [&] { return CMotorCalibrator::SavePosition(design_path, design, kDemoRows, kDemoCols); });
  must(motor_path, [&] { return calibrator.SaveMotorPosition(motor_path); });
  // Must come after both grids are set and before the results are saved, plotted or searched for
  // failed cells.
  const int failed_forward = calibrator.CalculateCoefficient();
  const std::vector<FailedCell> failed = failed_cells(calibrator, kDemoCols);
  must(forward_path, [&] { return calibrator.SaveCalibrateResultF(forward_path); });
  must(backward_path, [&] { return calibrator.SaveCalibrateResultB(backward_path); });
  if (!write_plot(plot_path,
                  plot_input(calibrator, kDemoRows, kDemoCols, failed, 0.0,
                             "motorcal demo: a simulated 21 \xC3\x97 21 stage, micrometres")))
    ok = false;
  if (!ok) return kExitFailure;

  // A fresh calibrator that knows only the result files.
  CMotorCalibrator reloaded;
  // Reading back from disk makes the figures below test the saved files as well as the
  // calculation.
  if (reloaded.LoadCalibrateResultF(forward_path) == 0 ||
      reloaded.LoadCalibrateResultB(backward_path) == 0) {
    print_error("cannot read the result files back");
    return kExitFailure;
  }

  // Check points between the grid nodes: the centre of every cell, and a
  // point a third of the way along each cell's diagonal.
  std::vector<SPosition2D> checks;
  // The bounds stop one short of the last node because cells lie between nodes: 20 x 20 cells with
  // two points each give 800 checks. Index j runs along x and i along y; the first cell gives
  // (5000, 5000) and about (3333.3, 3333.3).
  for (int i = 0; i + 1 < kDemoRows; ++i) {
    for (int j = 0; j + 1 < kDemoCols; ++j) {
      checks.push_back({(j + 0.5) * kDemoPitch, (i + 0.5) * kDemoPitch});
      checks.push_back({(j + 1.0 / 3.0) * kDemoPitch, (i + 1.0 / 3.0) * kDemoPitch});
    }
  }
  std::vector<SPosition2D> motor_true;  // where the motors find each check point
  // These positions carry no measurement noise, while the calibration was made from noisy ones.
  // The errors after correction therefore show the noise left in the result as well as the
  // interpolation error.
  for (const SPosition2D& p : checks) motor_true.push_back(demo_motor_point(p));

  // The batch calls overwrite their input, so each direction works on its own copy, and motor_true
  // and checks stay intact for the comparison.
  std::vector<SPosition2D> corrected = motor_true;  // forward: motor -> design
  const auto n_checks = checks.size();
  auto found_f = std::make_unique<bool[]>(n_checks);
  const int found_forward = reloaded.FCalibratePositions(corrected, {found_f.get(), n_checks});
  std::vector<SPosition2D> targets = checks;  // backward: design -> motor
  auto found_b = std::make_unique<bool[]>(n_checks);
  const int found_backward = reloaded.BCalibratePositions(targets, {found_b.get(), n_checks});
  // Starts from the forward results, so this must follow the forward call. Returning to motor_true
  // shows how well the two result files invert each other.
  std::vector<SPosition2D> round_trip = corrected;  // forward, then backward
  auto found_r = std::make_unique<bool[]>(n_checks);
  reloaded.BCalibratePositions(round_trip, {found_r.get(), n_checks});

  ErrorStats before, after_forward, after_backward, trip;
  for (std::size_t k = 0; k < n_checks; ++k) {
    // The uncorrected error covers all check points, while the rows after correction leave out
    // points found in no cell. The round trip needs both flags, as a point lost in either
    // direction was not fully corrected.
    before.add(motor_true[k], checks[k]);
    if (found_f[k]) after_forward.add(corrected[k], checks[k]);
    if (found_b[k]) after_backward.add(targets[k], motor_true[k]);
    if (found_f[k] && found_r[k]) trip.add(round_trip[k], motor_true[k]);
  }

  constexpr std::size_t kLabelWidth = 32;
  const auto label = [&](std::string text) {
    // The larger of the two sizes is used because resize alone would cut off a name longer than
    // the column.
    text.resize(std::max(text.size(), kLabelWidth), ' ');
    return text;
  };
  const auto error_row = [&](const std::string& name, const ErrorStats& stats, bool tiny) {
    // Round-trip errors can be near rounding level: 4.5e-11 would appear as zero with four
    // decimals, so that row uses scientific notation.
    const auto shown = [tiny](double v) { return tiny ? scientific(v) : format_number(v, 4); };
    return label("  " + name) + pad_left(shown(stats.max), 10) + pad_left(shown(stats.rms()), 10) +
           "\n";
  };
  std::string text;
  text += "motorcal " + std::string(GetMotorcalVersion()) +
          " demo: a simulated 21 x 21 stage at 10 mm pitch, in micrometres,\n"
          "with scale errors of +20 and -12 ppm, 15 urad non-orthogonality, a bow of\n"
          "up to 3 um and 0.1 um measurement noise (seed " +
          std::to_string(kDemoSeed) + ").\n\n";
  text += "wrote     " + design_path + "  " + motor_path + "\n";
  text += "          " + forward_path + "  " + backward_path + "\n";
  text += "          " + plot_path + "\n";
  text += "reloaded the result files into a fresh calibrator\n\n";
  text +=
      label("cells") + pad_left(std::to_string(calibrator.GetForwardResult()->size()), 10) + "\n";
  text += label("failed cells") + pad_left(std::to_string(failed.size()), 10) + "\n";
  text += label("check points between the nodes") + pad_left(std::to_string(n_checks), 10) + "\n";
  // The batch calls return how many points they found, so 798 found of 800 means 2 lost. The row
  // is printed only if either direction lost a point.
  const std::size_t lost_f = n_checks - static_cast<std::size_t>(found_forward);
  const std::size_t lost_b = n_checks - static_cast<std::size_t>(found_backward);
  if (lost_f + lost_b > 0)
    text += label("  in no cell (forward, backward)") + pad_left(std::to_string(lost_f), 10) +
            pad_left(std::to_string(lost_b), 10) + "\n";
  text += "\n" + label("position error, um") + pad_left("max", 10) + pad_left("RMS", 10) + "\n";
  text += error_row("before correction", before, false);
  text += error_row("after forward correction", after_forward, false);
  text += error_row("after backward correction", after_backward, false);
  text += error_row("round trip, forward then back", trip, true);
  std::fputs(text.c_str(), stdout);
  if (!flush_standard_output()) return kExitFailure;
  // The exit status reflects failed cells, not the size of the errors or the number of lost check
  // points.
  return failed_forward == 0 && failed.empty() ? kExitOk : kExitFailure;
}

CommandRunner setup(CLI::App& command) {
  auto o = std::make_shared<DemoOptions>();
  command
      .add_option("--out", o->out_dir,
                  "Folder for the grid, result and plot files (created if missing)")
      ->capture_default_str()
      ->type_name("DIR");
  command.footer(
      "Builds a 21 x 21 grid at 10 mm pitch in micrometres whose motors see scale\n"
      "error, non-orthogonality, a bow and measurement noise (from a fixed seed),\n"
      "writes design.grid and motor.grid, calibrates, writes forward.cal,\n"
      "backward.cal and distortion.svg, reloads the result files into a fresh\n"
      "calibrator and corrects check points between the grid nodes both ways.");
  return [o] { return run_demo(*o); };
}

}  // namespace

extern const Command kDemoCommand{
    "demo", "Calibrate a built-in simulated stage and show how well it corrects", setup};

}  // namespace motorcal::tool
