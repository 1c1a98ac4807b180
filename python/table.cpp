// Calibrator.table(): the equidistant compensation table of the motorcal
// tool, computed by the same unit, so that both give the same bits.
#include <compensation_table.h>

#include <cmath>
#include <cstdint>
#include <shared_mutex>
#include <string>

#include "binding.h"

namespace motorcal_python {

namespace {

namespace table = motorcal::table;

// A number or a pair of numbers (x, y) as a point; `what` names the argument.
SPosition2D pair_value(const py::handle& obj, const char* what, bool scalar_allowed) {
  const py::array a = as_ndarray(obj, what);
  // A single number serves both axes, so a step of 0.5 becomes (0.5, 0.5). An origin is not
  // allowed this form and goes on to point_value().
  if (scalar_allowed && a.ndim() == 0) {
    check_real(a, what);
    const double v = copy_as_float64(a, what).data()[0];
    return {v, v};
  }
  return point_value(a, what);
}

// Booleans are refused by name because they do have __index__, and True would otherwise count as
// 1. A float such as 2.0 has none and is refused too.
long long count_value(const py::object& obj, const char* what) {
  // Whole numbers only (int, numpy integers), as operator.index() takes them.
  if (PyBool_Check(obj.ptr()) || !py::hasattr(obj, "__index__"))
    throw_value_error(std::string(what) + ": expected two whole numbers (NX, NY)");
  const py::object index = py::module_::import("operator").attr("index")(obj);
  const long long value = PyLong_AsLongLong(index.ptr());
  // -1 is both the error mark and a possible value, so the pending exception decides. A real -1 is
  // returned and fails the caller's check for 1 or more.
  if (value == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    throw_value_error(std::string(what) + ": a count too large");
  }
  return value;
}

}  // namespace

// Works in two locked steps: the first plan gives the table's size, the arrays are then allocated
// with the GIL held and the mutex free, and the second step plans again and fills them.
py::tuple compensation_table(CMotorCalibrator& cal, std::shared_mutex& mutex,
                             const py::object& step, const py::object& origin,
                             const py::object& count, const std::string& direction, double scale) {
  table::TableRequest request;
  if (direction == "backward")
    request.direction = table::Direction::backward;
  else if (direction == "forward")
    request.direction = table::Direction::forward;
  else
    throw_value_error("direction: expected \"backward\" or \"forward\", got \"" + direction + "\"");
  if (!step.is_none()) {
    request.step = pair_value(step, "step", true);
    // Written as a negation so that NaN, for which each comparison is false, is refused along with
    // zero and negative steps.
    if (!(request.step->x > 0) || !(request.step->y > 0))
      throw_value_error("step must be positive");
  }
  if (!origin.is_none()) request.origin = pair_value(origin, "origin", false);
  if (!count.is_none()) {
    if (!py::isinstance<py::sequence>(count) || py::len(count) != 2)
      throw_value_error("count: expected two whole numbers (NX, NY)");
    const auto counts = py::reinterpret_borrow<py::sequence>(count);
    request.count_x = count_value(counts[0], "count");
    request.count_y = count_value(counts[1], "count");
    if (*request.count_x < 1 || *request.count_y < 1)
      throw_value_error("count: expected 1 or more nodes along each axis");
  }
  request.scale = scale;

  table::TableLayout layout;
  table::TableError error;
  const bool forward = request.direction == table::Direction::forward;
  {
    // The GIL goes before the mutex is awaited, so a thread that holds the mutex and needs the GIL
    // can go on. Destructors run in reverse order, so the mutex is also freed before the GIL is
    // taken back. Keep these two lines in this order.
    py::gil_scoped_release release;
    std::shared_lock lock(mutex);
    table::plan_table(forward ? *cal.GetForwardResult() : *cal.GetBackwardResult(), request, layout,
                      error);
  }
  // Raised outside the block, where the GIL is held again and the mutex is free.
  if (error.status != table::TableStatus::ok) throw_value_error(error.message);

  // Rows follow y and columns follow x: 3 nodes along x and 2 along y give shape (2, 3).
  const std::vector<py::ssize_t> shape = {static_cast<py::ssize_t>(layout.count_y),
                                          static_cast<py::ssize_t>(layout.count_x)};
  py::array_t<double> x(shape), y(shape), dx(shape), dy(shape);
  // Plain pointers are taken while the GIL is held, so that filling the arrays needs no Python
  // call.
  double* px = x.mutable_data();
  double* py_ = y.mutable_data();
  double* pdx = dx.mutable_data();
  double* pdy = dy.mutable_data();
  {
    py::gil_scoped_release release;
    // Held through both the plan and the computation, so a writer that takes the mutex exclusively
    // cannot change the records between them. The layout must still match the allocated shape, or
    // the writes below could run past the arrays.
    std::shared_lock lock(mutex);
    // The records may have changed since the plan: plan again under this lock.
    if (table::plan_table(forward ? *cal.GetForwardResult() : *cal.GetBackwardResult(), request,
                          layout, error) &&
        layout.count_x == shape[1] && layout.count_y == shape[0])
      table::compute_table(
          cal, layout,
          [&](const table::TableBlock& block) {
            for (std::size_t k = 0; k < block.nodes.size(); ++k) {
              // Index into the row-major arrays: with 3 columns, first = 3 and k = 1 give n = 4,
              // which is row 1, column 1.
              const auto n = static_cast<std::size_t>(block.first) + k;
              px[n] = block.nodes[k].x;
              py_[n] = block.nodes[k].y;
              pdx[n] = block.offsets[k].x;
              pdy[n] = block.offsets[k].y;
            }
            return true;
          },
          error);
    else if (error.status == table::TableStatus::ok)
      error = {table::TableStatus::stopped, "the calibration changed while the table was made"};
  }
  // Covers a failed second plan, a changed shape and a failed computation alike; the arrays,
  // perhaps partly filled, are then dropped and not returned.
  if (error.status != table::TableStatus::ok) throw_value_error(error.message);
  return py::make_tuple(x, y, dx, dy);
}

}  // namespace motorcal_python
