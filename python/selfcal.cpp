// motorcal.selfcal() and motorcal.SelfCalResult: SelfCalibrate over numpy
// arrays, with the JSON the motorcal tool prints (fit_report.h), so that
// as_dict() and `motorcal selfcal --json` never disagree.
#include <fit_report.h>

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "binding.h"
#include "selfcal_docs.h"

namespace motorcal_python {

void bind_selfcal(py::module_& m);

namespace {

struct OptionalFloatTag {
  static constexpr auto name = py::detail::const_name("float | None");
};
struct MoveTag {
  static constexpr auto name = py::detail::const_name("tuple[int, int]");
};

constexpr int kViews = 3;
constexpr const char* kViewNames[kViews] = {"placed", "turned", "moved"};

struct SelfCalResult {
  SSelfCalResult result;
  std::string json;
};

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
  const bool fits = a.ndim() == 3 && a.shape(0) == static_cast<py::ssize_t>(rows) &&
                    a.shape(1) == static_cast<py::ssize_t>(columns) && a.shape(2) == 2;
  if (!fits)
    throw_value_error(std::string(what) + ": expected shape (" + std::to_string(rows) + ", " +
                      std::to_string(columns) + ", 2) for len(y) = " + std::to_string(rows) +
                      " rows and len(x) = " + std::to_string(columns) + " columns, got " +
                      shape_text(a));
  const py::array_t<double> values = copy_as_float64(a, what);
  std::vector<SPosition2D> points(rows * columns);
  std::memcpy(static_cast<void*>(points.data()), values.data(),
              points.size() * sizeof(SPosition2D));
  return points;
}

// A Python int (not a bool) in the range of int; false for anything else.
bool whole_number(const py::handle& obj, int& value) {
  if (PyBool_Check(obj.ptr()) || !PyLong_Check(obj.ptr())) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
  if (overflow != 0 || (v == -1 && PyErr_Occurred()) || v < -1000000 || v > 1000000) {
    PyErr_Clear();
    return false;
  }
  value = static_cast<int>(v);
  return true;
}

SSelfCalOptions selfcal_options(const py::object& move, const py::object& scale_ppm, double outlier,
                                const py::object& floor) {
  SSelfCalOptions options;
  bool move_ok = py::isinstance<py::tuple>(move) || py::isinstance<py::list>(move);
  if (move_ok) {
    const py::sequence pair = py::reinterpret_borrow<py::sequence>(move);
    move_ok = pair.size() == 2 && whole_number(pair[0], options.moveColumns) &&
              whole_number(pair[1], options.moveRows) &&
              (options.moveColumns != 0 || options.moveRows != 0);
  }
  if (!move_ok)
    throw_value_error(
        "move: expected (columns, rows), two whole numbers of pitches not both 0, "
        "got " +
        py::repr(move).cast<std::string>());
  if (!scale_ppm.is_none() &&
      (!real_number(scale_ppm, options.scalePpm) || !std::isfinite(options.scalePpm)))
    throw_value_error("scale_ppm: expected a finite number of ppm or None, got " +
                      py::repr(scale_ppm).cast<std::string>());
  if (!(outlier > 0.0))
    throw_value_error(
        "outlier: expected a positive number of standard deviations (inf flags nothing), got " +
        py::repr(py::float_(outlier)).cast<std::string>());
  options.outlierSigma = outlier;
  if (!floor.is_none() && (!real_number(floor, options.floor) || !(options.floor >= 0.0) ||
                           !std::isfinite(options.floor)))
    throw_value_error("floor: expected a length >= 0 or None, got " +
                      py::repr(floor).cast<std::string>());
  return options;
}

SelfCalResult selfcal(const ArrayArg& x, const ArrayArg& y, const ArrayArg& placed,
                      const ArrayArg& turned, const ArrayArg& moved, const Arg<MoveTag>& move,
                      const Arg<OptionalFloatTag>& scale_ppm, double outlier,
                      const Arg<OptionalFloatTag>& floor) {
  const SSelfCalOptions options = selfcal_options(move.obj, scale_ppm.obj, outlier, floor.obj);
  std::size_t rows = 0, columns = 0;
  const std::vector<SPosition2D> design = design_points(x.obj, y.obj, 3, "a plate", rows, columns);
  const std::vector<SPosition2D> views[kViews] = {view_points(placed.obj, "placed", rows, columns),
                                                  view_points(turned.obj, "turned", rows, columns),
                                                  view_points(moved.obj, "moved", rows, columns)};
  SelfCalResult out;
  {
    py::gil_scoped_release release;
    if (SelfCalibrate(design, static_cast<int>(rows), static_cast<int>(columns), views[0], views[1],
                      views[2], options, out.result) != 0)
      out.json = motorcal::tool::selfcal_report_json(out.result);
  }
  if (out.result.error != kSelfCalOk)
    throw_value_error(std::string("self-calibration failed: ") +
                      SelfCalErrorText(out.result.error));
  return out;
}

// Per-view node arrays, (3, rows, columns, 2).
py::array_t<double> view_residuals(const SSelfCalResult& r) {
  const auto n = static_cast<std::size_t>(r.rows) * static_cast<std::size_t>(r.columns);
  py::array_t<double> out(std::vector<py::ssize_t>{kViews, r.rows, r.columns, 2});
  double* data = out.mutable_data();
  for (int v = 0; v < kViews; ++v)
    std::memcpy(data + 2 * n * static_cast<std::size_t>(v), r.views[v].residual.data(),
                n * sizeof(SPosition2D));
  set_read_only(out);
  return out;
}

py::array_t<bool> view_used(const SSelfCalResult& r) {
  const auto n = static_cast<std::size_t>(r.rows) * static_cast<std::size_t>(r.columns);
  py::array_t<bool> out(std::vector<py::ssize_t>{kViews, r.rows, r.columns});
  bool* data = out.mutable_data();
  for (int v = 0; v < kViews; ++v)
    for (std::size_t k = 0; k < n; ++k)
      data[n * static_cast<std::size_t>(v) + k] = r.views[v].used[k] != 0;
  set_read_only(out);
  return out;
}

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

py::array_t<double> per_view(const SSelfCalResult& r, double SSelfCalView::*field) {
  const double values[kViews] = {r.views[0].*field, r.views[1].*field, r.views[2].*field};
  return values_copy(values, {kViews});
}

std::string selfcal_repr(const SelfCalResult& self) {
  const SSelfCalResult& r = self.result;
  std::string flagged;
  for (int v = 0; v < kViews; ++v)
    flagged += std::string(v > 0 ? ", " : "") + kViewNames[v] + "=" +
               std::to_string(r.views[v].flagged.size());
  return "<motorcal.SelfCalResult shape=(" + std::to_string(r.rows) + ", " +
         std::to_string(r.columns) + ") flagged(" + flagged + ")>";
}

}  // namespace

void bind_selfcal(py::module_& m) {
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
            const SSelfCalView* v = s.result.views.data();
            const double values[2 * kViews] = {v[0].offset.x, v[0].offset.y, v[1].offset.x,
                                               v[1].offset.y, v[2].offset.x, v[2].offset.y};
            return values_copy(values, {kViews, 2});
          },
          "(3, 2) float64: each view's misplacement (placed, turned, moved), grid units.")
      .def_property_readonly(
          "rotation_urad",
          [](const SelfCalResult& s) { return per_view(s.result, &SSelfCalView::rotationUrad); },
          "(3,) float64: each view's misturn (placed, turned, moved), urad.")
      .def_property_readonly(
          "residual", [](const SelfCalResult& s) { return view_residuals(s.result); },
          "(3, rows, columns, 2) float64: per view, each reading minus the model; NaN where "
          "the mark was not used.")
      .def_property_readonly(
          "used", [](const SelfCalResult& s) { return view_used(s.result); },
          "(3, rows, columns) bool: per view, the marks that took part in the solve.")
      .def_property_readonly(
          "flagged_marks", [](const SelfCalResult& s) { return flagged_marks(s.result); },
          "A tuple of three lists (placed, turned, moved) of the flagged marks, row-major, as "
          "(row, column, (dx, dy)) tuples: the reading minus the model fitted without it.")
      .def_property_readonly(
          "residual_rms",
          [](const SelfCalResult& s) { return per_view(s.result, &SSelfCalView::residualRms); },
          "(3,) float64: each view's RMS residual length over the marks used, grid units.")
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
          [](const SelfCalResult& s) { return py::module_::import("json").attr("loads")(s.json); },
          kSelfCalAsDictDoc)
      .def("__repr__", &selfcal_repr);

  m.def("selfcal", &selfcal, py::kw_only(), py::arg("x"), py::arg("y"), py::arg("placed"),
        py::arg("turned"), py::arg("moved"), py::arg("move") = py::make_tuple(1, 0),
        py::arg("scale_ppm") = py::none(), py::arg("outlier") = 5.0, py::arg("floor") = py::none(),
        kSelfCalDoc);
}

}  // namespace motorcal_python
