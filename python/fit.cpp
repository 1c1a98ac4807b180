// motorcal.fit() and motorcal.FitResult: FitGrid over numpy arrays, with the
// report the motorcal tool prints (fit_report.h), so that as_dict() and
// `motorcal report --json` never disagree.
#include <active_table.h>
#include <fit_report.h>
#include <tolerance.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "binding.h"
#include "fit_docs.h"

namespace motorcal_python {

namespace {

// Turns x, y and motor arrays into a grid fit and offers the result to Python as properties. fit()
// checks the options, lays out the design grid, splits motor into runs, composes a copy of them
// with the active table and runs the fit without the GIL; an error code becomes a ValueError once
// the GIL is held again. Point lists are row-major throughout, node (row, column) being element
// row * columns + column. The costly part of the report waits for its first read and is then kept
// with the result. bind_fit() has to run before the linear terms are read, as it creates their
// tuple type.
struct SmoothTag {
  static constexpr auto name = py::detail::const_name("str | float");
};
// Carries only the type text for the signature. fit() takes both floor and tolerance through it,
// and the values themselves are checked later with real_number().
struct FloorTag {
  static constexpr auto name = py::detail::const_name("float | None");
};

// The edge steps calibrate twice (from the mean and from the fitted grid),
// which costs about what the fit does: computed on the first read of
// edge_step or as_dict(), once, without the GIL.
struct Report {
  // If the computation throws, call_once leaves the flag unset, so the next read tries again.
  std::once_flag once;
  motorcal::tool::EdgeSteps steps;
  motorcal::tool::BetweenNodes between;
  // The finished report text, with the tolerance member already in it when there is one.
  std::string json;
};

// A fit and its report; every attribute reads from it.
struct FitResult {
  // The design grid as built from x and y, never the refined one; the report is computed against
  // it also with refine > 1.
  std::vector<SPosition2D> design;
  SGridFitResult fit;
  // Written by fit() before Python sees the object, so later readers need no lock for it.
  std::string tolerance_json;  // empty without tolerance=
  // Held by pointer because a once_flag can be neither copied nor moved, while FitResult has to be
  // movable. It also lets the const full_report() fill the report in.
  std::unique_ptr<Report> report = std::make_unique<Report>();

  // The GIL is released before call_once, so a thread waiting here for another one's computation
  // does not stop the rest of Python. Nothing inside the lambda may therefore touch a Python
  // object. The steps come before the JSON, which is made from them.
  const Report& full_report() const {
    py::gil_scoped_release release;
    std::call_once(report->once, [this] {
      report->steps = motorcal::tool::fit_edge_steps(design, fit);
      report->between = motorcal::tool::fit_between_nodes(design, fit, false);
      report->json = motorcal::tool::fit_report_json(fit, report->steps, report->between);
      if (!tolerance_json.empty())
        report->json =
            motorcal::tool::with_json_member(std::move(report->json), "tolerance", tolerance_json);
    });
    // call_once has made the writes visible to this thread, so the members are read without a
    // lock. The reference is good for as long as the FitResult lives.
    return *report;
  }
};

// A plain handle, not a py::object: a static object would drop its reference after the interpreter
// has shut down.
py::handle linear_terms_type;  // collections.namedtuple, created at import

// For 3 rows and 4 columns, last = 0 gives (3, 4) for flags and last = 2 gives (3, 4, 2) for
// points.
std::vector<py::ssize_t> node_shape(const SGridFitResult& r, py::ssize_t last = 0) {
  std::vector<py::ssize_t> shape = {r.rows, r.columns};
  if (last > 0) shape.push_back(last);
  return shape;
}

// An empty list means that the fit has no such result, as with the repeatability of a single run.
py::object nodes_or_none(const SGridFitResult& r, const std::vector<SPosition2D>& points) {
  // Tested before the copy, which would otherwise be asked for rows * columns points of an empty
  // vector.
  if (points.empty()) return py::none();
  return points_copy(points, node_shape(r, 2));
}

// The grid to calibrate from, refined with refine > 1: (rows', columns', 2).
py::object refined_or(const SGridFitResult& r, const std::vector<SPosition2D>& refined,
                      const std::vector<SPosition2D>& nodes) {
  // A positive refinedRows marks a refined fit; from then on the refined size has to go with the
  // refined points.
  if (r.refinedRows > 0) {
    // None, and not the unrefined nodes: a fallback would return a grid of another shape than
    // fitted, for instance for moved_design without remove_mounting.
    if (refined.empty()) return py::none();
    return points_copy(refined, {r.refinedRows, r.refinedColumns, 2});
  }
  return nodes_or_none(r, nodes);
}

// Builds one flag per node from either source: missing comes as one byte per node, flagged as a
// list of marks. The caller passes nullptr for the other.
py::array_t<bool> node_flags(const SGridFitResult& r, const std::vector<unsigned char>* set,
                             const std::vector<SGridMark>* marks) {
  // A new numpy array has undefined contents, so the first loop writes each element, also when
  // there is no set. A set shorter than the grid reads as false beyond its end.
  py::array_t<bool> out(node_shape(r));
  bool* flags = out.mutable_data();
  const auto n = static_cast<std::size_t>(out.size());
  for (std::size_t k = 0; k < n; ++k) flags[k] = set && k < set->size() && (*set)[k] != 0;
  // The marks go on top of the cleared flags: with 4 columns, mark (2, 1) sets element 2 * 4 + 1 =
  // 9.
  if (marks)
    for (const SGridMark& m : *marks)
      flags[static_cast<std::size_t>(m.row) * static_cast<std::size_t>(r.columns) +
            static_cast<std::size_t>(m.column)] = true;
  // Comes after the last write; from here on Python can only read the array.
  set_read_only(out);
  return out;
}

// Keeps the order of the fit's own list and nests the residual as a pair, so that it can be taken
// as one vector.
py::list flagged_marks(const SGridFitResult& r) {
  py::list marks;
  for (const SGridMark& m : r.flagged)
    marks.append(py::make_tuple(m.row, m.column, py::make_tuple(m.residual.x, m.residual.y)));
  return marks;
}

// Translates the Python arguments into the library's options, and raises ValueError for the first
// bad one before any array is read. It handles Python objects, so it needs the GIL.
SGridFitOptions fit_options(double outlier, const py::object& floor, const py::object& smooth,
                            bool fill, bool remove_mounting, int refine) {
  // Starts from the library's defaults; floor=None leaves its field as it is.
  SGridFitOptions options;
  check_refine(refine);
  options.refine = refine;
  // Written as a negated comparison so that NaN is refused too: NaN > 0 is false, but so is NaN <=
  // 0. Infinity passes.
  if (!(outlier > 0.0))
    throw_value_error(
        "outlier: expected a positive number of standard deviations (inf flags nothing), got " +
        py::repr(py::float_(outlier)).cast<std::string>());
  options.outlierSigma = outlier;
  // None skips real_number(), which would otherwise write into options.floor. The negated
  // comparison again catches NaN.
  if (!floor.is_none() && (!real_number(floor, options.floor) || !(options.floor >= 0.0)))
    throw_value_error("floor: expected a length >= 0 or None, got " +
                      py::repr(floor).cast<std::string>());
  // Anything that is not a string gives empty text and goes on to the number test. An empty string
  // gets there too and is refused, as it is no number.
  const std::string text = py::isinstance<py::str>(smooth) ? smooth.cast<std::string>() : "";
  if (text == "auto") {
    // -1 stands for the automatic choice and 0 for none. A number from the caller must be above 0,
    // so it can never be taken for one of these: smooth=0 is an error and has to be written "off".
    options.smoothing = -1.0;
  } else if (text == "off") {
    options.smoothing = 0.0;
  } else if (!text.empty() || !real_number(smooth, options.smoothing) ||
             !(options.smoothing > 0.0) || !std::isfinite(options.smoothing)) {
    throw_value_error("smooth: expected \"auto\", \"off\" or a positive number, got " +
                      py::repr(smooth).cast<std::string>());
  }
  options.fill = fill;
  options.removeMounting = remove_mounting;
  return options;
}

// Runs the cheap checks first, then the arrays, then the fit, so a bad option is reported without
// any copying. A FitResult is returned only for a fit that succeeded.
FitResult fit(const ArrayArg& x, const ArrayArg& y, const ArrayArg& motor, double outlier,
              const Arg<FloorTag>& floor, const Arg<SmoothTag>& smooth, bool fill,
              bool remove_mounting, int refine, const Arg<FloorTag>& tolerance,
              const Arg<OptionalPathTag>& active_table, const Arg<OptionalNumberTag>& table_scale,
              const Arg<OptionalNumberTag>& table_node_scale) {
  double limit = 0.0;
  const bool judged = !tolerance.obj.is_none();
  // Unlike floor, an infinite tolerance is refused here.
  if (judged && (!real_number(tolerance.obj, limit) || !std::isfinite(limit) || !(limit >= 0.0)))
    throw_value_error("tolerance: expected a length >= 0 or None, got " +
                      py::repr(tolerance.obj).cast<std::string>());
  const SGridFitOptions options =
      fit_options(outlier, floor.obj, smooth.obj, fill, remove_mounting, refine);
  FitResult out;
  std::size_t rows = 0, columns = 0;
  // Sets rows and columns, against which the motor array is checked next, so it has to come first.
  out.design = design_points(x.obj, y.obj, 2, "a grid", rows, columns);
  // The readings as measured (the tolerance's), and as composed with the
  // active table (the fit's).
  const std::vector<std::vector<SPosition2D>> runs = motor_runs(motor.obj, rows, columns);
  // Without an active table this copy stays equal to runs; with one, only the copy changes.
  std::vector<std::vector<SPosition2D>> composed = runs;
  // Called also without a path, because it refuses table scales that were given with no table to
  // apply them to.
  compose_with_active_table(active_table.obj, table_scale.obj, table_node_scale.obj, composed,
                            out.design);
  {
    // Up to the end of this block only C++ data is used; touching a py object here would be a race
    // with other Python threads.
    py::gil_scoped_release release;
    fit_grid(out.design, static_cast<int>(rows), static_cast<int>(columns), composed, options,
             out.fit);
    // The tolerance is judged only after a fit that succeeded, as it reads the fit's results.
    if (out.fit.error == kGridFitOk && judged) {
      // The marks as given, as motorcal report --tolerance judges them; the
      // edge steps and the JSON report wait for their first read.
      out.tolerance_json = motorcal::tool::tolerance_json(
          motorcal::tool::check_tolerance(out.design, runs, out.fit, limit));
    }
  }
  // Stands outside the block because raising a Python exception needs the GIL.
  check_fit(out.fit);
  return out;
}

// Gives, for example, <motorcal.FitResult shape=(3, 4) runs=1 missing=2 flagged=0>. Missing counts
// nodes that no run holds, not the single readings of one run.
std::string fit_repr(const FitResult& self) {
  const SGridFitResult& r = self.fit;
  std::size_t missing = 0;
  for (unsigned char m : r.missing) missing += m != 0;
  return "<motorcal.FitResult shape=(" + std::to_string(r.rows) + ", " + std::to_string(r.columns) +
         ") runs=" + std::to_string(r.runs) + " missing=" + std::to_string(missing) +
         " flagged=" + std::to_string(r.flagged.size()) + ">";
}

}  // namespace

// motor as runs: (rows, columns, 2) is one run, (runs, rows, columns, 2) several.
std::vector<std::vector<SPosition2D>> motor_runs(const py::handle& obj, std::size_t rows,
                                                 std::size_t columns) {
  // Splits the array into one vector of points per run, each in row-major order. Raises ValueError
  // for a wrong shape before anything is copied.
  const py::array a = as_ndarray(obj, "motor");
  check_real(a, "motor");
  const std::string grid = std::to_string(rows) + ", " + std::to_string(columns) + ", 2";
  const int nd = static_cast<int>(a.ndim());
  // Counting the axes from the end lets one test serve both forms. The test of nd comes first, so
  // that nd - 3 is not used as an index while negative.
  const bool fits = (nd == 3 || nd == 4) && a.shape(nd - 3) == static_cast<py::ssize_t>(rows) &&
                    a.shape(nd - 2) == static_cast<py::ssize_t>(columns) && a.shape(nd - 1) == 2;
  if (!fits) {
    std::string text = "motor: expected shape (" + grid + ") or (runs, " + grid +
                       ") for len(y) = " + std::to_string(rows) +
                       " rows and len(x) = " + std::to_string(columns) + " columns, got " +
                       shape_text(a);
    // For 2 rows and 3 columns an array of (3, 2, 2) gets this hint. A square grid gives no sign
    // of a swap, as both orders have the same shape.
    if ((nd == 3 || nd == 4) && a.shape(nd - 3) == static_cast<py::ssize_t>(columns) &&
        a.shape(nd - 2) == static_cast<py::ssize_t>(rows))
      text += " (rows first: are the axes swapped?)";
    throw_value_error(text);
  }
  const std::size_t count = nd == 4 ? static_cast<std::size_t>(a.shape(0)) : 1;
  // A shape such as (0, 2, 3, 2) passes the test above, since only the last three axes are
  // compared, and has to be refused here.
  if (count == 0) throw_value_error("motor: no run given, shape " + shape_text(a));
  const py::array_t<double> values = copy_as_float64(a, "motor");
  const std::size_t n = rows * columns;
  std::vector<std::vector<SPosition2D>> runs(count, std::vector<SPosition2D>(n));
  // Run k starts 2 * n * k doubles into the data: for 2 x 3 points n is 6, so run 1 starts at
  // double 12. The raw copy relies on SPosition2D being two doubles, x then y, without padding.
  for (std::size_t k = 0; k < count; ++k)
    std::memcpy(static_cast<void*>(runs[k].data()), values.data() + 2 * n * k,
                n * sizeof(SPosition2D));
  return runs;
}

// The byte count comes from shape alone, so values must point to at least as many doubles as shape
// multiplies to: 4 for (2, 2).
py::array_t<double> values_copy(const double* values, std::vector<py::ssize_t> shape) {
  py::array_t<double> out(shape);
  std::memcpy(out.mutable_data(), values, static_cast<std::size_t>(out.nbytes()));
  set_read_only(out);
  return out;
}

// The arguments go by position and have to keep the field order given to namedtuple in bind_fit().
py::object linear_terms(const SGridLinearTerms& t) {
  const double offset[2] = {t.offset.x, t.offset.y};
  return linear_terms_type(values_copy(offset, {2}), t.rotationUrad, t.scaleXPpm, t.scaleYPpm,
                           t.orthogonalityUrad, values_copy(t.matrix, {2, 2}));
}

// Lays out the row-major design grid. smallest and what let callers with other limits share the
// check and its message.
std::vector<SPosition2D> design_points(const py::handle& x_obj, const py::handle& y_obj,
                                       std::size_t smallest, const char* what, std::size_t& rows,
                                       std::size_t& columns) {
  const std::vector<double> x = values_vector(x_obj, "x");
  const std::vector<double> y = values_vector(y_obj, "y");
  if (y.size() < smallest || x.size() < smallest)
    throw_value_error(std::string(what) + " needs at least " + std::to_string(smallest) +
                      " rows and " + std::to_string(smallest) + " columns, got " +
                      std::to_string(y.size()) + " x " + std::to_string(x.size()));
  // Set only after the size check, so the caller's counts are untouched when it raises.
  rows = y.size();
  columns = x.size();
  std::vector<SPosition2D> design;
  design.reserve(rows * columns);
  // Rows form the outer loop, which makes the order row-major: x = (0, 5, 9) and y = (0, 10) put
  // (5, 10) at element 1 * 3 + 1 = 4. The values are not sorted.
  for (double yr : y)
    for (double xc : x) design.push_back({xc, yr});
  return design;
}

// Accepts what Python can turn into a float and returns false, with no exception pending, for the
// rest. NaN and infinity count as numbers, so each caller tests the range itself. After false,
// value may have been overwritten and must not be used.
bool real_number(const py::handle& obj, double& value) {
  // True and False are ints to Python and would pass as 1 and 0. Complex values pass
  // PyNumber_Check but have no float value; strings fail it.
  if (PyBool_Check(obj.ptr()) || !PyNumber_Check(obj.ptr()) || PyComplex_Check(obj.ptr()))
    return false;
  value = PyFloat_AsDouble(obj.ptr());
  // -1.0 is both a valid number and the error value of PyFloat_AsDouble; only the pending
  // exception tells them apart. An int too large for a double ends here as well.
  if (value == -1.0 && PyErr_Occurred()) {
    // Cleared so that the caller can raise its own ValueError naming the argument.
    PyErr_Clear();
    return false;
  }
  return true;
}

// Uses no Python objects and reports a bad size through result.error, so it can run without the
// GIL; check_fit() raises later.
void fit_grid(const std::vector<SPosition2D>& design, int rows, int columns,
              const std::vector<std::vector<SPosition2D>>& runs, const SGridFitOptions& options,
              SGridFitResult& result) {
  // The signs are tested before the casts: -1 rows and -6 columns would wrap around as unsigned
  // numbers and multiply to 6, matching a design of 6 points.
  if (rows > 0 && columns > 0 &&
      design.size() == static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns))
    FitGrid(design, rows, columns, runs, options, result);
  else
    result.error = kGridFitBadSize;
}

// 1 means no refinement, so it is the smallest value allowed.
void check_refine(int refine) {
  if (refine < 1)
    throw_value_error("refine: expected a whole number >= 1, got " + std::to_string(refine));
}

// Loads the refined grids but does not calculate. The result has to come from a fit with refine >
// 1, and moved also needs one with the mounting removed; otherwise the lists used here are empty.
void use_refined_grids(CMotorCalibrator& calibrator, const SGridFitResult& result, bool moved) {
  // The zeros only set the grid's size, which a flat list cannot tell: 15 points may be 3 x 5 or 5
  // x 3. The real coordinates follow in the next call.
  calibrator.SetDesignPosition(
      std::vector<double>(static_cast<std::size_t>(result.refinedRows), 0.0),
      std::vector<double>(static_cast<std::size_t>(result.refinedColumns), 0.0));
  calibrator.SetDesignPosition(moved ? result.refinedMovedDesign : result.refinedDesign);
  // Comes last, because building the design grid by rows and columns starts the motor points anew.
  calibrator.SetMotorPosition(result.refinedFitted);
}

// Replaces each reading by its composition with the table, in place. All checks and the reading of
// the file come first, so when one of them raises, runs is unchanged.
void compose_with_active_table(const py::handle& path, const py::handle& scale,
                               const py::handle& node_scale,
                               std::vector<std::vector<SPosition2D>>& runs,
                               const std::vector<SPosition2D>& design) {
  // NaN tells the parser that no scale was given; it cannot come from the caller, as only finite
  // numbers pass below. The node scale has a plain default of 1.
  double k = std::numeric_limits<double>::quiet_NaN(), kn = 1.0;
  const auto bad = [](const py::handle& v) {
    return "expected a finite number other than 0 or None, got " + py::repr(v).cast<std::string>();
  };
  if (!scale.is_none() && (!real_number(scale, k) || !std::isfinite(k) || k == 0.0))
    throw_value_error("table_scale: " + bad(scale));
  if (!node_scale.is_none() && (!real_number(node_scale, kn) || !std::isfinite(kn) || kn == 0.0))
    throw_value_error("table_node_scale: " + bad(node_scale));
  if (path.is_none()) {
    // A scale without a table is refused rather than ignored, as the caller probably forgot the
    // path.
    if (!scale.is_none() || !node_scale.is_none())
      throw_value_error(
          "table_scale and table_node_scale are the active table's: they need "
          "active_table=PATH");
    return;
  }
  // Keeps two forms of the path: bytes opens the file, name goes into the messages.
  const FilePath file(path);
  errno = 0;
  std::ifstream in(file.bytes, std::ios::binary);
  std::string text;
  if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // A file that could not be opened leaves the stream failed without end-of-file. The stream does
  // not say why, so read_errno() opens the file again to learn the reason for the OSError.
  if (!in && !in.eof()) {
    const int error = read_errno(file.bytes);
    throw_os_error(error != 0 ? error : errno, "cannot read the active table", file.name);
  }
  motorcal::tool::ActiveTable table;
  std::string reason;
  if (!motorcal::tool::parse_active_table(text, k, kn, table, reason))
    throw_value_error("active_table: " + py::str(file.name).cast<std::string>() + ": " + reason);
  for (std::vector<SPosition2D>& run : runs) motorcal::tool::compose_marks(table, run, design);
}

// Turns the library's error code into a ValueError, so it must be called with the GIL held.
void check_fit(const SGridFitResult& result) {
  if (result.error != kGridFitOk)
    throw_value_error(std::string("grid fit failed: ") + GridFitErrorText(result.error));
}

// Runs once at import: creates the LinearTerms type first, then the FitResult class and fit().
void bind_fit(py::module_& m) {
  {
    py::object namedtuple = py::module_::import("collections").attr("namedtuple");
    // The module argument makes the type name itself motorcal.LinearTerms; pickle finds it under
    // that name through the attribute set on m below.
    py::object type = namedtuple("LinearTerms",
                                 py::make_tuple("offset", "rotation_urad", "scale_x_ppm",
                                                "scale_y_ppm", "orthogonality_urad", "matrix"),
                                 py::arg("module") = "motorcal");
    type.attr("__doc__") = kLinearTermsDoc;
    // Each name must be a field of the tuple above, or the lookup in the loop fails and with it
    // the import.
    const char* field_docs[][2] = {
        {"offset", "(2,) float64: the offset t of motor = t + M @ design, grid units."},
        {"rotation_urad", "The turn of the design x axis, atan2(M[1, 0], M[0, 0]), urad."},
        {"scale_x_ppm", "|M e_x| - 1, ppm."},
        {"scale_y_ppm", "|M e_y| - 1, ppm."},
        {"orthogonality_urad",
         "pi/2 - the angle between M e_x and M e_y, positive when the axes close in, urad."},
        {"matrix", "(2, 2) float64: M, row-major."},
    };
    for (const auto& [field, doc] : field_docs) type.attr(field).attr("__doc__") = doc;
    m.attr("LinearTerms") = type;
    // Gives up ownership without dropping the reference, which is what keeps the plain handle
    // valid.
    linear_terms_type = type.release();  // kept for the interpreter's lifetime
  }

  py::class_<FitResult> cls(m, "FitResult", kFitResultDoc);
  refuse_pickling(cls, "FitResult");
  // The getters read the stored fit; only edge_step, between_nodes and as_dict go through
  // full_report(), so their first read can take long.
  cls.def_property_readonly(
         "fitted",
         [](const FitResult& s) { return refined_or(s.fit, s.fit.refinedFitted, s.fit.fitted); },
         "(rows, columns, 2) float64: the linear terms plus the smooth map at every node, the "
         "grid to calibrate from (against design); missing and flagged nodes filled from the "
         "model, or NaN with fill=False. With refine=K > 1: ((rows - 1) K + 1, (columns - 1) "
         "K + 1, 2), the smooth model on the refined grid.")
      .def_property_readonly(
          "design",
          [](const FitResult& s) { return refined_or(s.fit, s.fit.refinedDesign, s.design); },
          "The design grid fitted calibrates against, shaped as fitted: design[i, j] = (x[j], "
          "y[i]), and with refine=K > 1 the refined lattice (K - 1 lines between neighbouring "
          "rows and columns, evenly spaced in each cell).")
      .def_property_readonly(
          "mean", [](const FitResult& s) { return points_copy(s.fit.mean, node_shape(s.fit, 2)); },
          "(rows, columns, 2) float64: per node the mean of the runs' readings used, each run "
          "aligned onto the mean of the runs (run_drift); NaN where none is.")
      .def_property_readonly(
          "missing", [](const FitResult& s) { return node_flags(s.fit, &s.fit.missing, nullptr); },
          "(rows, columns) bool: nodes that no run holds (a NaN coordinate, or a placeholder: "
          "exactly 0,0 where the design point is not, or a point read at several marks of a "
          "run).")
      .def_property_readonly(
          "flagged_readings",
          [](const FitResult& s) {
            py::list out;
            for (const SGridReading& r : s.fit.flaggedReadings)
              out.append(py::make_tuple(r.run, r.row, r.column,
                                        py::make_tuple(r.residual.x, r.residual.y)));
            return out;
          },
          "With several runs, the readings flagged and left out alone, by run, as (run, row, "
          "column, (dx, dy)) tuples: run is the index into motor (from 0; as_dict() counts "
          "from 1, as the report does), (dx, dy) the aligned reading minus the median of the "
          "mark's other runs.")
      .def_property_readonly(
          "missing_readings",
          [](const FitResult& s) {
            py::list out;
            for (const SGridReading& r : s.fit.missingReadings)
              out.append(py::make_tuple(r.run, r.row, r.column));
            return out;
          },
          "With several runs, the readings missing or set aside as placeholders at marks "
          "another run holds, by run, as (run, row, column) tuples (run from 0).")
      .def_property_readonly(
          "run_drift",
          [](const FitResult& s) -> py::object {
            // A single run has no drift to report, so the list is empty.
            if (s.fit.runDrift.empty()) return py::none();
            // Flattened as x, y, rotation run by run: two runs give 6 values, shaped (2, 3).
            std::vector<double> values;
            for (const SGridRunDrift& d : s.fit.runDrift)
              values.insert(values.end(), {d.offset.x, d.offset.y, d.rotationUrad});
            return values_copy(values.data(),
                               {static_cast<py::ssize_t>(s.fit.runDrift.size()), 3});
          },
          "(runs, 3) float64 with two runs or more: each run's placement against the mean of "
          "the runs, taken out before the mean and the repeatability: offset x, offset y at "
          "the plate's centre (grid units), rotation (urad); None for one run.")
      .def_property_readonly(
          "flagged", [](const FitResult& s) { return node_flags(s.fit, nullptr, &s.fit.flagged); },
          "(rows, columns) bool: nodes flagged as bad marks, left out of the fit.")
      .def_property_readonly(
          "flagged_marks", [](const FitResult& s) { return flagged_marks(s.fit); },
          "The flagged marks, row-major, as (row, column, (dx, dy)) tuples: (dx, dy) is the "
          "mark's mean minus the model fitted without it, motor frame, grid units.")
      .def_property_readonly(
          "repeatability",
          [](const FitResult& s) { return nodes_or_none(s.fit, s.fit.repeatability); },
          "(rows, columns, 2) float64 with two runs or more: per node and axis the sample "
          "standard deviation of the aligned readings used (flagged ones left out; NaN with "
          "fewer than two); None for one run.")
      .def_property_readonly(
          "moved_design",
          [](const FitResult& s) {
            // With refinement but no removed mounting the refined list is empty, and refined_or()
            // gives None.
            return refined_or(s.fit, s.fit.refinedMovedDesign, s.fit.movedDesign);
          },
          "(rows, columns, 2) float64 with remove_mounting=True: the design grid moved by the "
          "fitted offset and the rotation of the x axis, so that a fit of fitted against it "
          "has zero offset and rotation; shaped as fitted (the refined lattice moved, with "
          "refine=K > 1); None otherwise.")
      .def_property_readonly(
          "tolerance",
          [](const FitResult& s) -> py::object {
            if (s.tolerance_json.empty()) return py::none();
            // Parsed anew on each read, so a caller who changes the dict changes only that copy.
            return py::module_::import("json").attr("loads")(s.tolerance_json);
          },
          "With tolerance=T: {'limit': T, 'largest': D, 'at': [row, column], 'pass': bool}, "
          "D the largest distance of a mark from the design moved by the plate's offset and "
          "rotation (as motorcal report --tolerance); None otherwise.")
      .def_property_readonly(
          "linear", [](const FitResult& s) { return linear_terms(s.fit.linear); },
          "The linear terms, a LinearTerms tuple (offset, rotation_urad, scale_x_ppm, "
          "scale_y_ppm, orthogonality_urad, matrix).")
      .def_property_readonly(
          "residual_after_linear_max",
          [](const FitResult& s) { return s.fit.residualAfterLinearMax; },
          "Largest length of mean - (offset + M @ design) over the marks used, grid units.")
      .def_property_readonly(
          "residual_after_linear_rms",
          [](const FitResult& s) { return s.fit.residualAfterLinearRms; },
          "RMS length of mean - (offset + M @ design) over the marks used, grid units.")
      .def_property_readonly(
          "smoothing",
          [](const FitResult& s) {
            return values_copy(s.fit.smoothing, {2, 2});
          },
          "(2, 2) float64: the smoothing parameters applied, [coordinate, axis]: [[x along "
          "x (columns), x along y (rows)], [y along x, y along y]].")
      .def_property_readonly(
          "effective_parameters",
          [](const FitResult& s) { return values_copy(s.fit.effectiveParameters, {2}); },
          "(2,) float64: the effective number of parameters of the smooth map of x and of y.")
      .def_property_readonly(
          "fit_residual_rms", [](const FitResult& s) { return s.fit.fitResidualRms; },
          "RMS length of mean - fitted over the marks used, grid units.")
      .def_property_readonly(
          "noise_estimate", [](const FitResult& s) { return s.fit.noiseEstimate; },
          "Standard deviation of one coordinate of one mark's noise (of the mean with several "
          "runs), from the fit's residual, grid units.")
      .def_property_readonly(
          "repeatability_max", [](const FitResult& s) { return s.fit.repeatabilityMax; },
          "Largest per-node, per-axis repeatability, grid units; NaN for one run.")
      .def_property_readonly(
          "repeatability_rms", [](const FitResult& s) { return s.fit.repeatabilityRms; },
          "RMS of the repeatability over nodes and axes, grid units; NaN for one run.")
      .def_property_readonly(
          "edge_step",
          [](const FitResult& s) {
            // Whichever of edge_step, between_nodes and as_dict is read first pays for all three.
            const Report& r = s.full_report();
            return py::make_tuple(r.steps.raw, r.steps.fitted);
          },
          "(raw, fitted): the forward correction's largest step across shared cell edges, "
          "design frame, of a calibration from the mean and from the fitted grid; computed on "
          "the first read (two calibrations), as for as_dict().")
      .def_property_readonly(
          "between_nodes",
          [](const FitResult& s) {
            const Report& r = s.full_report();
            return py::make_tuple(r.between.rms, r.between.max);
          },
          "(rms, max): how far the cells' interpolation of the unrefined fitted grid (design to "
          "motor) strays from the smooth model between the nodes, over 8 x 8 points a cell, "
          "grid units; NaN with a NaN node (fill=False). A refinement K brings it down about "
          "K^2 times.")
      .def_property_readonly(
          "outlier_threshold", [](const FitResult& s) { return s.fit.outlierThreshold; },
          "The flagging threshold applied, in robust standard deviations.")
      .def_property_readonly(
          "floor", [](const FitResult& s) { return s.fit.floor; },
          "The flagging floor applied, grid units.")
      .def_property_readonly(
          "pitch", [](const FitResult& s) { return s.fit.pitch; },
          "The median distance of neighbouring design points, grid units.")
      .def_property_readonly(
          "runs", [](const FitResult& s) { return s.fit.runs; }, "The number of runs fitted.")
      .def_property_readonly(
          "shape", [](const FitResult& s) { return py::make_tuple(s.fit.rows, s.fit.columns); },
          "The grid's (rows, columns).")
      .def(
          "as_dict",
          [](const FitResult& s) {
            // Built from the stored text, so each call returns a fresh dict.
            return py::module_::import("json").attr("loads")(s.full_report().json);
          },
          kAsDictDoc)
      .def("__repr__", &fit_repr);

  // The py::arg entries have to stay in the order of fit()'s parameters, as pybind11 matches them
  // by position. Keyword-only arguments keep x and y from being swapped by a positional call.
  m.def("fit", &fit, py::kw_only(), py::arg("x"), py::arg("y"), py::arg("motor"),
        py::arg("outlier") = 5.0, py::arg("floor") = py::none(), py::arg("smooth") = "auto",
        py::arg("fill") = true, py::arg("remove_mounting") = false, py::arg("refine") = 1,
        py::arg("tolerance") = py::none(), py::arg("active_table") = py::none(),
        py::arg("table_scale") = py::none(), py::arg("table_node_scale") = py::none(), kFitDoc);
}

}  // namespace motorcal_python
