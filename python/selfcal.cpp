// motorcal.selfcal() and motorcal.SelfCalResult: SelfCalibrate over numpy
// arrays, with the JSON the motorcal tool prints (fit_report.h), so that
// as_dict() and `motorcal selfcal --json` never disagree.
#include <fit_report.h>
#include <report_html.h>
#include <report_text.h>

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "binding.h"
#include "selfcal_docs.h"

namespace motorcal_python {

// Solves for a grid plate's own errors from several views of it, given as numpy arrays, and hands
// Python an object with read-only properties. The options are checked first, then the design grid,
// then the views, because each step needs what the one before it found. The solve runs on C++
// copies with the GIL released. The result object keeps the design, options, view names and
// unitless JSON beside the solver's figures, so the reports can be made later without the input
// arrays. Bad arguments and a failed solve both end in throw_value_error().
void bind_selfcal(py::module_& m);

namespace {

// The tags hold only the type text that a signature shows. selfcal() takes such an argument as
// .obj and tests it by hand, so a wrong type gets the messages written in this file.
struct OptionalFloatTag {
  static constexpr auto name = py::detail::const_name("float | None");
};
struct MoveTag {
  static constexpr auto name = py::detail::const_name("tuple[int, int] | None");
};
struct OptionalArrayTag {
  static constexpr auto name = py::detail::const_name("numpy.ndarray[numpy.float64] | None");
};
struct ViewsTag {
  static constexpr auto name =
      py::detail::const_name("list[tuple[numpy.ndarray[numpy.float64], int, int, int]] | None");
};

// What a views argument or one of its items was, briefly: a view's grid is
// named by its type and shape, never printed whole (its repr runs to
// thousands of characters over many lines).
std::string brief(const py::handle& obj) {
  const std::string type = py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>();
  // A 0-d array or a numpy scalar has an empty shape, so it falls through to its repr, which shows
  // the value itself.
  if (py::hasattr(obj, "shape") && py::hasattr(obj, "dtype") && py::len(obj.attr("shape")) > 0)
    return type + " of shape " + py::str(obj.attr("shape")).cast<std::string>();
  if (py::isinstance<py::tuple>(obj) || py::isinstance<py::list>(obj)) {
    const auto items = py::reinterpret_borrow<py::sequence>(obj);
    const bool tuple = py::isinstance<py::tuple>(obj);
    std::string text = tuple ? "(" : "[";
    // Four items are shown and a fifth becomes dots: (grid, 0, 1, 0, 7) with a 3 x 3 grid reads
    // "(ndarray of shape (3, 3, 2), 0, 1, 0, ...)".
    for (std::size_t k = 0; k < items.size(); ++k) {
      if (k > 0) text += ", ";
      if (k == 4) {
        text += "...";
        break;
      }
      // The recursion is what keeps a grid inside a tuple short; the repr of the whole tuple would
      // print the grid's numbers.
      text += brief(items[k]);
    }
    // A tuple of one item keeps Python's trailing comma, as in "(5,)", so that it cannot be read
    // as a number in brackets.
    return text + (tuple && items.size() == 1 ? ",)" : tuple ? ")" : "]");
  }
  std::string text = py::repr(obj).cast<std::string>();
  // A repr of exactly 80 characters on one line is still shown; a longer one, or one with a line
  // break, gives way to the bare type name.
  if (text.size() > 80 || text.find('\n') != std::string::npos) return type;
  return text;
}

// What one Python SelfCalResult owns. selfcal() throws before returning if the solve failed, so an
// object that reaches Python holds a result whose error is kSelfCalOk. The readings themselves are
// not kept.
struct SelfCalResult {
  std::vector<SPosition2D> design;
  SSelfCalResult result;
  SSelfCalOptions options;
  std::vector<std::string> names;
  // The report for an empty unit, written once right after the solve; selfcal_json() returns it as
  // it is.
  std::string json;
};

// The names the text report gives the views' files: files None names
// them by the views' names ("placed", ..., "view 1", ...).
motorcal::tool::SelfCalNames selfcal_names(const SelfCalResult& self, const std::string& design,
                                           const py::object& files, const std::string& unit) {
  // The view names go in twice; one of the two fills names.files, which the loop below overwrites
  // when the caller gives files.
  motorcal::tool::SelfCalNames names{design, self.names, self.names, unit, self.options.inferMove};
  if (files.is_none()) return names;
  // A str is a sequence too: without this test "abc" would pass as three file names for three
  // views.
  const bool sequence = !py::isinstance<py::str>(files) && py::isinstance<py::sequence>(files);
  const py::sequence items =
      sequence ? py::reinterpret_borrow<py::sequence>(files) : py::sequence();
  const std::string expected =
      "files: expected " + std::to_string(self.names.size()) + " str, one per view, or None, got ";
  // The count must match exactly, since names.files is filled by view index and the loop runs over
  // the views, not over the items.
  if (!sequence || items.size() != self.names.size())
    throw_value_error(expected + py::repr(files).cast<std::string>());
  for (std::size_t v = 0; v < self.names.size(); ++v) {
    if (!py::isinstance<py::str>(items[v]))
      throw_value_error(expected + py::repr(files).cast<std::string>());
    names.files[v] = items[v].cast<std::string>();
  }
  return names;
}

// Only a non-empty unit has the report written again from the stored result.
std::string selfcal_json(const SelfCalResult& self, const std::string& unit) {
  return unit.empty() ? self.json
                      : motorcal::tool::selfcal_report_json(self.result, self.names, unit);
}

// With last left at 0 the shape is (rows, columns); with 2 a plate of 3 rows and 4 columns gives
// (3, 4, 2), one x, y pair per node.
std::vector<py::ssize_t> node_shape(const SSelfCalResult& r, py::ssize_t last = 0) {
  std::vector<py::ssize_t> shape = {r.rows, r.columns};
  if (last > 0) shape.push_back(last);
  return shape;
}

// One view's marks, (rows, columns, 2).
std::vector<SPosition2D> view_points(const py::handle& obj, const char* what, std::size_t rows,
                                     std::size_t columns) {
  const py::array a = as_ndarray(obj, what);
  check_real(a, what);
  // The number of dimensions is tested first, so shape(0) to shape(2) are asked only of an array
  // that has them.
  const bool fits = a.ndim() == 3 && a.shape(0) == static_cast<py::ssize_t>(rows) &&
                    a.shape(1) == static_cast<py::ssize_t>(columns) && a.shape(2) == 2;
  if (!fits)
    throw_value_error(std::string(what) + ": expected shape (" + std::to_string(rows) + ", " +
                      std::to_string(columns) + ", 2) for len(y) = " + std::to_string(rows) +
                      " rows and len(x) = " + std::to_string(columns) + " columns, got " +
                      shape_text(a));
  const py::array_t<double> values = copy_as_float64(a, what);
  std::vector<SPosition2D> points(rows * columns);
  // A raw copy: it needs SPosition2D to be exactly two doubles, x then y, and the array to be
  // packed in row-major order. For 3 rows and 4 columns, 12 points take 24 doubles. A field added
  // to SPosition2D would make this read past the array.
  std::memcpy(static_cast<void*>(points.data()), values.data(),
              points.size() * sizeof(SPosition2D));
  return points;
}

// A Python int (not a bool) in the range of int; false for anything else.
bool whole_number(const py::handle& obj, int& value) {
  // Python's bool is a subclass of int, so True would otherwise count as 1. Numpy integers are not
  // Python ints and are refused here.
  if (PyBool_Check(obj.ptr()) || !PyLong_Check(obj.ptr())) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
  // On overflow the call returns -1 and sets the flag without raising, and -1 is also a valid
  // value, hence the separate tests. The limit of 1000000 either way is narrower than int, so the
  // cast below loses nothing.
  if (overflow != 0 || (v == -1 && PyErr_Occurred()) || v < -1000000 || v > 1000000) {
    // A Python error left pending would surface later in some unrelated call; the caller throws
    // its own message instead.
    PyErr_Clear();
    return false;
  }
  value = static_cast<int>(v);
  return true;
}

// Builds the solver's options from the arguments, starting from the library's defaults; None for
// scale_ppm or floor leaves its default in place. The checks run in the order move, scale_ppm,
// outlier, floor, and the first bad one is reported.
SSelfCalOptions selfcal_options(const py::object& move, const py::object& scale_ppm, double outlier,
                                const py::object& floor) {
  SSelfCalOptions options;
  options.inferMove = move.is_none();
  bool move_ok =
      move.is_none() || py::isinstance<py::tuple>(move) || py::isinstance<py::list>(move);
  // The size is tested before the items are read. (0, 0) is refused, while (1, 0) and (0, -2)
  // pass. With None the pair stays at the defaults and inferMove asks the solver to find it.
  if (move_ok && !move.is_none()) {
    const py::sequence pair = py::reinterpret_borrow<py::sequence>(move);
    move_ok = pair.size() == 2 && whole_number(pair[0], options.moveColumns) &&
              whole_number(pair[1], options.moveRows) &&
              (options.moveColumns != 0 || options.moveRows != 0);
  }
  if (!move_ok)
    throw_value_error(
        "move: expected (columns, rows), two whole numbers of pitches not both 0, or None, "
        "got " +
        py::repr(move).cast<std::string>());
  // real_number() must come first, as it fills the value that the comparison reads. The negated
  // form also refuses NaN, for which every comparison is false.
  if (!scale_ppm.is_none() &&
      (!real_number(scale_ppm, options.scalePpm) || !(std::abs(options.scalePpm) < 1e5)))
    throw_value_error("scale_ppm: expected a finite number of ppm, |S| < 1e5, or None, got " +
                      py::repr(scale_ppm).cast<std::string>());
  // Written as a negation so that NaN is refused too; inf is greater than 0 and passes.
  if (!(outlier > 0.0))
    throw_value_error(
        "outlier: expected a positive number of standard deviations (inf flags nothing), got " +
        py::repr(py::float_(outlier)).cast<std::string>());
  options.outlierSigma = outlier;
  // NaN fails the >= 0 test, but inf would pass it, so it needs the isfinite() test of its own.
  if (!floor.is_none() && (!real_number(floor, options.floor) || !(options.floor >= 0.0) ||
                           !std::isfinite(options.floor)))
    throw_value_error("floor: expected a length >= 0 or None, got " +
                      py::repr(floor).cast<std::string>());
  return options;
}

// The views: the shorthands given (placed, turned, moved), then views'
// (grid, turn, columns, rows) tuples, as the tool orders them.
struct PythonViews {
  // The vectors run in step: marks[v], inputs[v], names[v] and labels[v] belong to the same view.
  // Each input points at its element of marks, so this object must outlive the solve, and a copy
  // of it would still point into the first one.
  std::vector<std::vector<SPosition2D>> marks;
  std::vector<SSelfCalInput> inputs;
  std::vector<std::string> names, labels;
};

// Checks the readings and puts them in the solver's form. An absent shorthand takes no place in
// the order: with placed and moved only, moved is input 1, not 2.
PythonViews python_views(const py::object& placed, const py::object& turned,
                         const py::object& moved, const py::object& views,
                         const SSelfCalOptions& options, std::size_t rows, std::size_t columns) {
  PythonViews out;
  const py::object shorthands[3] = {placed, turned, moved};
  const char* roles[3] = {"placed", "turned", "moved"};
  // The items are gathered before they are checked, because the names below need their number.
  std::vector<py::object> general;
  if (!views.is_none()) {
    if (!py::isinstance<py::list>(views) && !py::isinstance<py::tuple>(views))
      throw_value_error("views: expected a list of (grid, turn, columns, rows) tuples, got " +
                        brief(views));
    for (const py::handle item : py::reinterpret_borrow<py::sequence>(views))
      general.push_back(py::reinterpret_borrow<py::object>(item));
  }
  out.names = motorcal::tool::selfcal_view_names(
      !placed.is_none(), !turned.is_none(), !moved.is_none(), static_cast<int>(general.size()));
  // The move argument belongs to the moved shorthand alone; a tuple in views carries its own, so a
  // move given without moved would be silently ignored.
  if (!options.inferMove && moved.is_none())
    throw_value_error("move: the moved view's move; give moved, or the move in views");
  // Here v is the role, not the position among the inputs: 0 placed, 1 turned, 2 moved.
  for (int v = 0; v < 3; ++v) {
    if (shorthands[v].is_none()) continue;
    out.marks.push_back(view_points(shorthands[v], roles[v], rows, columns));
    SSelfCalInput in;
    if (v == 1) in.turnDegrees = 90;
    // Only this view can have its move inferred. When inferMove is set, the two numbers copied are
    // just the defaults that selfcal_options() left.
    if (v == 2) {
      in.moveColumns = options.moveColumns;
      in.moveRows = options.moveRows;
      in.inferMove = options.inferMove;
    }
    out.inputs.push_back(in);
    out.labels.push_back(std::string("the ") + roles[v] + " view");
  }
  // Errors for an item name it as the caller indexes it, from views[0], while the solver's failure
  // texts use the view's name from labels.
  for (std::size_t g = 0; g < general.size(); ++g) {
    const std::string what = "views[" + std::to_string(g) + "]";
    const py::object& item = general[g];
    const bool sequence = py::isinstance<py::tuple>(item) || py::isinstance<py::list>(item);
    SSelfCalInput in;
    const py::sequence tuple =
        sequence ? py::reinterpret_borrow<py::sequence>(item) : py::sequence();
    // The order of the tests matters: the type, then the size, then the items by index. Turns are
    // matched literally, so -90 and 360 are refused instead of being wrapped to 270 and 0.
    if (!sequence || tuple.size() != 4 || !whole_number(tuple[1], in.turnDegrees) ||
        !whole_number(tuple[2], in.moveColumns) || !whole_number(tuple[3], in.moveRows) ||
        (in.turnDegrees != 0 && in.turnDegrees != 90 && in.turnDegrees != 180 &&
         in.turnDegrees != 270))
      throw_value_error(what +
                        ": expected (grid, turn, columns, rows), turn one of 0, 90, 180 or 270 "
                        "degrees, columns and rows whole numbers of pitches, got " +
                        brief(item));
    out.marks.push_back(view_points(tuple[0], what.c_str(), rows, columns));
    out.inputs.push_back(in);
    // The input was just pushed, so size() - 1 is its own index. With placed and turned given,
    // views[0] is input 2 and takes names[2].
    out.labels.push_back(out.names[out.inputs.size() - 1]);
  }
  if (out.inputs.size() < 2)
    throw_value_error("selfcal needs at least two views: placed, turned, moved or views");
  // The addresses are taken only now, when marks has stopped growing: an earlier push_back() could
  // move its elements and leave the pointers dangling.
  for (std::size_t v = 0; v < out.inputs.size(); ++v) out.inputs[v].marks = &out.marks[v];
  return out;
}

// Turns the arguments into a solved result or throws. It works on the C++ side throughout, and the
// object is returned only after the solver's error code has been tested.
SelfCalResult selfcal(const ArrayArg& x, const ArrayArg& y, const Arg<OptionalArrayTag>& placed,
                      const Arg<OptionalArrayTag>& turned, const Arg<OptionalArrayTag>& moved,
                      const Arg<ViewsTag>& views, const Arg<MoveTag>& move,
                      const Arg<OptionalFloatTag>& scale_ppm, double outlier,
                      const Arg<OptionalFloatTag>& floor) {
  const SSelfCalOptions options = selfcal_options(move.obj, scale_ppm.obj, outlier, floor.obj);
  std::size_t rows = 0, columns = 0;
  // rows and columns are set by this call, and python_views() needs them to check each view's
  // shape.
  const std::vector<SPosition2D> design = design_points(x.obj, y.obj, 3, "a plate", rows, columns);
  // The inputs point into the marks held here, so this variable has to stay in scope until
  // SelfCalibrateViews() returns.
  const PythonViews in =
      python_views(placed.obj, turned.obj, moved.obj, views.obj, options, rows, columns);
  SelfCalResult out;
  out.options = options;
  out.design = design;
  out.names = in.names;
  {
    // Other Python threads may run from here to the end of the block. Nothing inside may touch a
    // Python object: the readings, design and options are all C++ copies by now.
    py::gil_scoped_release release;
    // A non-zero return means success. The JSON is written in the same block, so that formatting
    // it does not hold up Python either.
    if (SelfCalibrateViews(design, static_cast<int>(rows), static_cast<int>(columns), in.inputs,
                           options, out.result) != 0)
      out.json = motorcal::tool::selfcal_report_json(out.result, out.names);
  }
  // Tested after the block, with the GIL held again. The labels give the message wording such as
  // "the placed view", where names has only "placed".
  if (out.result.error != kSelfCalOk)
    throw_value_error("self-calibration failed: " +
                      motorcal::tool::selfcal_failure_text(out.result, in.labels));
  return out;
}

// Per-view node arrays, (3, rows, columns, 2).
py::ssize_t view_count(const SSelfCalResult& r) { return static_cast<py::ssize_t>(r.views.size()); }

py::array_t<double> view_residuals(const SSelfCalResult& r) {
  const auto n = static_cast<std::size_t>(r.rows) * static_cast<std::size_t>(r.columns);
  // The first axis is the number of views solved, which need not be three. Each view starts 2 * n
  // doubles after the last: for 3 rows and 4 columns, view 1 starts at double 24.
  py::array_t<double> out(std::vector<py::ssize_t>{view_count(r), r.rows, r.columns, 2});
  double* data = out.mutable_data();
  for (std::size_t v = 0; v < r.views.size(); ++v)
    std::memcpy(data + 2 * n * static_cast<std::size_t>(v), r.views[v].residual.data(),
                n * sizeof(SPosition2D));
  // Locked only after the fill, since mutable_data() refuses an array that is not writeable.
  set_read_only(out);
  return out;
}

// Copies element by element because the solver's marks are flags of another form; the comparison
// makes each one a proper bool.
py::array_t<bool> view_used(const SSelfCalResult& r) {
  const auto n = static_cast<std::size_t>(r.rows) * static_cast<std::size_t>(r.columns);
  py::array_t<bool> out(std::vector<py::ssize_t>{view_count(r), r.rows, r.columns});
  bool* data = out.mutable_data();
  for (std::size_t v = 0; v < r.views.size(); ++v)
    for (std::size_t k = 0; k < n; ++k)
      data[n * static_cast<std::size_t>(v) + k] = r.views[v].used[k] != 0;
  set_read_only(out);
  return out;
}

// A view with nothing flagged still gets its empty list, so the tuple's index is the view's index.
// The lists are built anew on each access, and changing one leaves the result alone.
py::tuple flagged_marks(const SSelfCalResult& r) {
  py::list views;
  for (const SSelfCalView& view : r.views) {
    py::list marks;
    for (const SGridMark& m : view.flagged)
      marks.append(py::make_tuple(m.row, m.column, py::make_tuple(m.residual.x, m.residual.y)));
    views.append(marks);
  }
  return py::tuple(views);
}

// The pointer to member picks the figure, so rotation_urad and residual_rms share one loop.
py::array_t<double> per_view(const SSelfCalResult& r, double SSelfCalView::*field) {
  std::vector<double> values;
  for (const SSelfCalView& view : r.views) values.push_back(view.*field);
  return values_copy(values.data(), {view_count(r)});
}

// (views,) or (views, 2) int64 of each view's turn or move.
py::array_t<long long> view_ints(const SSelfCalResult& r, bool move) {
  std::vector<py::ssize_t> shape{view_count(r)};
  if (move) shape.push_back(2);
  py::array_t<long long> out(shape);
  long long* data = out.mutable_data();
  // The pointer advances by one or two values per view, which must agree with the shape above.
  // Moves (0, 0) and (1, 0) are written as 0, 0, 1, 0.
  for (const SSelfCalView& view : r.views)
    if (move) {
      *data++ = view.moveColumns;
      *data++ = view.moveRows;
    } else {
      *data++ = view.turnDegrees;
    }
  set_read_only(out);
  return out;
}

// Gives for instance "<motorcal.SelfCalResult shape=(3, 4) flagged(placed=0, turned=2)>", where
// the figures count the flagged marks of each view.
std::string selfcal_repr(const SelfCalResult& self) {
  const SSelfCalResult& r = self.result;
  std::string flagged;
  for (std::size_t v = 0; v < r.views.size(); ++v)
    flagged += std::string(v > 0 ? ", " : "") + (v < self.names.size() ? self.names[v] : "?") +
               "=" + std::to_string(r.views[v].flagged.size());
  return "<motorcal.SelfCalResult shape=(" + std::to_string(r.rows) + ", " +
         std::to_string(r.columns) + ") flagged(" + flagged + ")>";
}

}  // namespace

void bind_selfcal(py::module_& m) {
  // The class is registered before selfcal(), so that pybind11 can put its Python name, and not
  // the C++ one, in the function's signature.
  py::class_<SelfCalResult> cls(m, "SelfCalResult", kSelfCalResultDoc);
  refuse_pickling(cls, "SelfCalResult");
  cls.def_property_readonly(
         "plate",
         [](const SelfCalResult& s) {
           return points_copy(s.result.plate, node_shape(s.result, 2));
         },
         "(rows, columns, 2) float64: the plate's marks as they are, in the placed view's "
         "frame: the design grid to calibrate the placed marks against.")
      .def_property_readonly(
          "plate_error",
          [](const SelfCalResult& s) {
            return points_copy(s.result.plateError, node_shape(s.result, 2));
          },
          "(rows, columns, 2) float64: the plate's errors, its marks minus the design (zero "
          "mean, rotation and isotropic scale unless scale_ppm gave the scale).")
      .def_property_readonly(
          "stage_error",
          [](const SelfCalResult& s) {
            return points_copy(s.result.stageError, node_shape(s.result, 2));
          },
          "(rows, columns, 2) float64: the stage's error at the placed view's nodes (zero "
          "mean over the stage's nodes).")
      .def_property_readonly(
          "plate_error_max", [](const SelfCalResult& s) { return s.result.plateErrorMax; },
          "Largest length of the plate's errors, grid units.")
      .def_property_readonly(
          "plate_error_rms", [](const SelfCalResult& s) { return s.result.plateErrorRms; },
          "RMS length of the plate's errors, grid units.")
      .def_property_readonly(
          "plate_linear", [](const SelfCalResult& s) { return linear_terms(s.result.plateLinear); },
          "LinearTerms of the plate's marks against the design: its own squareness and scale.")
      .def_property_readonly(
          "stage_linear", [](const SelfCalResult& s) { return linear_terms(s.result.stageLinear); },
          "LinearTerms of the stage's map over the placed view's nodes (rotation 0 by the "
          "gauge), as motorcal.fit() defines them.")
      .def_property_readonly(
          "offset",
          [](const SelfCalResult& s) {
            // Flattened to x0, y0, x1, y1 and so on, which the shape (views, 2) then reads as one
            // pair per row.
            std::vector<double> values;
            for (const SSelfCalView& v : s.result.views) {
              values.push_back(v.offset.x);
              values.push_back(v.offset.y);
            }
            return values_copy(values.data(), {view_count(s.result), 2});
          },
          "(views, 2) float64: each view's misplacement, grid units.")
      .def_property_readonly(
          "rotation_urad",
          [](const SelfCalResult& s) { return per_view(s.result, &SSelfCalView::rotationUrad); },
          "(views,) float64: each view's misturn, urad.")
      .def_property_readonly(
          "residual", [](const SelfCalResult& s) { return view_residuals(s.result); },
          "(views, rows, columns, 2) float64: per view, each reading minus the model; NaN where "
          "the mark was not used.")
      .def_property_readonly(
          "used", [](const SelfCalResult& s) { return view_used(s.result); },
          "(views, rows, columns) bool: per view, the marks that took part in the solve.")
      .def_property_readonly(
          "flagged_marks", [](const SelfCalResult& s) { return flagged_marks(s.result); },
          "A tuple of one list per view of the flagged marks, row-major, as "
          "(row, column, (dx, dy)) tuples: the reading minus the model fitted without it.")
      .def_property_readonly(
          "residual_rms",
          [](const SelfCalResult& s) { return per_view(s.result, &SSelfCalView::residualRms); },
          "(views,) float64: each view's RMS residual length over the marks used, grid units.")
      .def_property_readonly(
          "view_names",
          [](const SelfCalResult& s) {
            py::tuple names(s.names.size());
            for (std::size_t v = 0; v < s.names.size(); ++v) names[v] = py::str(s.names[v]);
            return names;
          },
          "The views' names in order: 'placed', 'turned', 'moved' for those given so, then "
          "'view 1', ... for views, as the tool names them.")
      .def_property_readonly(
          "turn_degrees", [](const SelfCalResult& s) { return view_ints(s.result, false); },
          "(views,) int64: each view's turn, degrees counter-clockwise.")
      .def_property_readonly(
          "move", [](const SelfCalResult& s) { return view_ints(s.result, true); },
          "(views, 2) int64: each view's move (columns, rows), as given or as found.")
      .def_property_readonly(
          "plate_uncertainty",
          [](const SelfCalResult& s) {
            return points_copy(s.result.plateUncertainty, node_shape(s.result, 2));
          },
          "(rows, columns, 2) float64: the standard uncertainty of each coordinate of "
          "plate_error, from the least-squares covariance and the noise estimate.")
      .def_property_readonly(
          "plate_uncertainty_rms",
          [](const SelfCalResult& s) { return s.result.plateUncertaintyRms; },
          "RMS over the marks of the length of plate_uncertainty, grid units.")
      .def_property_readonly(
          "plate_uncertainty_max",
          [](const SelfCalResult& s) { return s.result.plateUncertaintyMax; },
          "Largest length of plate_uncertainty, grid units.")
      .def_property_readonly(
          "noise_propagation_ratio",
          [](const SelfCalResult& s) { return s.result.noisePropagationRatio; },
          "The plate's uncertainty per coordinate (plate_uncertainty_rms / sqrt 2) over the "
          "noise estimate.")
      .def_property_readonly(
          "noise_estimate", [](const SelfCalResult& s) { return s.result.noiseEstimate; },
          "Standard deviation of one coordinate of one reading's noise, grid units.")
      .def_property_readonly(
          "scale_from_plate", [](const SelfCalResult& s) { return s.result.scaleFromPlate; },
          "True when the stage's overall scale is referred to the plate's nominal scale; False "
          "when scale_ppm set it.")
      .def_property_readonly(
          "shape",
          [](const SelfCalResult& s) { return py::make_tuple(s.result.rows, s.result.columns); },
          "The plate's (rows, columns).")
      .def(
          "as_dict",
          [](const SelfCalResult& s, const std::string& unit) {
            // The text is parsed on every call, so a caller may change the dict without touching
            // the result.
            return py::module_::import("json").attr("loads")(selfcal_json(s, unit));
          },
          py::kw_only(), py::arg("unit") = "", kSelfCalAsDictDoc)
      .def(
          "report_text",
          [](const SelfCalResult& s, const std::string& design, const py::object& files,
             const std::string& unit, const py::object& output) {
            std::string text = motorcal::tool::selfcal_report_text(
                s.result, s.options, selfcal_names(s, design, files, unit));
            // The name is only reported: one more line is added to the text, and nothing here
            // opens or writes the file.
            if (!output.is_none()) {
              if (!py::isinstance<py::str>(output))
                throw_value_error("output: expected a str or None, got " +
                                  py::repr(output).cast<std::string>());
              text += motorcal::tool::selfcal_written_line(s.result, output.cast<std::string>());
            }
            return text;
          },
          py::kw_only(), py::arg("design") = "design", py::arg("files") = py::none(),
          py::arg("unit") = "", py::arg("output") = py::none(), kSelfCalReportTextDoc)
      .def(
          "report_html",
          [](const SelfCalResult& s, const std::string& design, const py::object& files,
             const std::string& unit) {
            // The names and the JSON are given the same unit, so the page and the data passed with
            // it agree.
            return motorcal::tool::selfcal_report_html(s.design, s.result, s.options,
                                                       selfcal_names(s, design, files, unit),
                                                       selfcal_json(s, unit));
          },
          py::kw_only(), py::arg("design") = "design", py::arg("files") = py::none(),
          py::arg("unit") = "", kSelfCalReportHtmlDoc)
      .def("__repr__", &selfcal_repr);

  // outlier is a plain double, converted by pybind11 before selfcal() runs; a str there raises
  // TypeError, where the arguments tested by hand raise ValueError.
  m.def("selfcal", &selfcal, py::kw_only(), py::arg("x"), py::arg("y"),
        py::arg("placed") = py::none(), py::arg("turned") = py::none(),
        py::arg("moved") = py::none(), py::arg("views") = py::none(), py::arg("move") = py::none(),
        py::arg("scale_ppm") = py::none(), py::arg("outlier") = 5.0, py::arg("floor") = py::none(),
        kSelfCalDoc);
}

}  // namespace motorcal_python
