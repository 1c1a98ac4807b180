// Calibrator.table(): the equidistant compensation table of the motorcal
// tool, computed by the same library functions, so that both give the same
// bits.
#include <motorcal/compensation_table.h>

#include <cmath>
#include <cstdint>
#include <shared_mutex>
#include <string>

#include "binding.h"

namespace motorcal_python {

namespace {

// A number or a pair of numbers (x, y) as a point; `what` names the argument.
SPosition2D pair_value(const py::handle& obj, const char* what, bool scalar_allowed) {
  // Converting first lets a plain number and a pair be told apart by their dimensions alone.
  const py::array a = as_ndarray(obj, what);
  // Only step allows this: 5 means (5, 5). For origin and zero_at a lone number goes on to
  // point_value() like any other input.
  if (scalar_allowed && a.ndim() == 0) {
    check_real(a, what);
    const double v = copy_as_float64(a, what).data()[0];
    return {v, v};
  }
  return point_value(a, what);
}

// One node count as a long long. A float such as 1e3 has no __index__ and is refused even though
// its value is whole; bool has one, hence its own test.
long long count_value(const py::object& obj, const char* what) {
  // Whole numbers only (int, numpy integers), as operator.index() takes them.
  if (PyBool_Check(obj.ptr()) || !py::hasattr(obj, "__index__"))
    throw_value_error(std::string(what) + ": expected two whole numbers (NX, NY)");
  const py::object index = py::module_::import("operator").attr("index")(obj);
  const long long value = PyLong_AsLongLong(index.ptr());
  // -1 is both a valid value and the error mark, so the pending error decides. A real -1 is
  // returned, and table_request() then refuses it as less than 1.
  if (value == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    throw_value_error(std::string(what) + ": a count too large");
  }
  return value;
}

// The refusal, with the argument to change where arguments cause it.
[[noreturn]] void throw_table_error(const SCompTableError& error) {
  // A status without an argument to blame adds nothing to the library's message.
  const char* hint = error.status == kCompTableNodesNotFinite
                         ? "; give a smaller origin, step or count"
                     : error.status == kCompTableScaleOverflow     ? "; give a smaller scale"
                     : error.status == kCompTableNodeScaleOverflow ? "; give a smaller node_scale"
                                                                   : "";
  throw_value_error(error.message + hint);
}

// The request the arguments make, and the offsets the table holds (1 dx,
// 2 dy, 3 both).
SCompTableRequest table_request(const TableArguments& args, int& axes) {
  // Fields whose argument is None are left as the request was constructed, so filling the gaps is
  // up to PlanCompTable().
  SCompTableRequest request;
  if (args.direction == "backward")
    request.direction = kCompTableBackward;
  else if (args.direction == "forward")
    request.direction = kCompTableForward;
  else
    throw_value_error("direction: expected \"backward\" or \"forward\", got \"" + args.direction +
                      "\"");
  if (!args.step.is_none()) {
    request.step = pair_value(args.step, "step", true);
    // The negated comparison refuses NaN as well as zero and negative steps.
    if (!(request.step->x > 0) || !(request.step->y > 0))
      throw_value_error("step must be positive");
  }
  if (!args.origin.is_none()) request.origin = pair_value(args.origin, "origin", false);
  if (!args.count.is_none()) {
    // A str of two characters passes this test, but its items have no __index__, so count_value()
    // refuses them.
    if (!py::isinstance<py::sequence>(args.count) || py::len(args.count) != 2)
      throw_value_error("count: expected two whole numbers (NX, NY)");
    const auto counts = py::reinterpret_borrow<py::sequence>(args.count);
    request.countX = count_value(counts[0], "count");
    request.countY = count_value(counts[1], "count");
    if (*request.countX < 1 || *request.countY < 1)
      throw_value_error("count: expected 1 or more nodes along each axis");
  }
  request.scale = args.scale;
  request.nodeScale = args.node_scale;
  if (args.outside == "error")
    request.outside = kCompTableOutsideError;
  else if (args.outside == "clamp")
    request.outside = kCompTableOutsideClamp;
  else if (args.outside == "extrapolate")
    request.outside = kCompTableOutsideExtrapolate;
  else if (args.outside == "zero")
    request.outside = kCompTableOutsideZero;
  else
    throw_value_error(
        "outside: expected \"error\", \"clamp\", \"extrapolate\" or \"zero\", got \"" +
        args.outside + "\"");
  if (!args.zero_at.is_none()) request.zeroAt = pair_value(args.zero_at, "zero_at", false);
  axes = kCompTableAxisX | kCompTableAxisY;
  if (!args.axis.is_none()) {
    // Anything but a str becomes "?", which matches neither axis and so ends in the same message
    // as a wrong letter.
    const std::string axis =
        py::isinstance<py::str>(args.axis) ? args.axis.cast<std::string>() : std::string("?");
    if (axis == "x")
      axes = kCompTableAxisX;
    else if (axis == "y")
      axes = kCompTableAxisY;
    else
      throw_value_error("axis: expected \"x\", \"y\" or None");
  }
  return request;
}

}  // namespace

// Works in two passes, because the arrays need the GIL and the table's size, while the computation
// should run without the GIL. The first pass plans to learn the size, then the arrays are made,
// and the second plans again and fills them.
py::tuple compensation_table(CMotorCalibrator& cal, std::shared_mutex& mutex,
                             const TableArguments& args) {
  int axes = 0;
  const SCompTableRequest request = table_request(args, axes);
  SCompTableLayout layout;
  SCompTableError error;
  {
    // The GIL is let go before the mutex is awaited, and taken back after the mutex is released.
    // Waiting for the mutex with the GIL held could deadlock with a thread that holds the mutex
    // and wants the GIL.
    py::gil_scoped_release release;
    std::shared_lock lock(mutex);
    PlanCompTable(cal, request, layout, error);
  }
  if (error.status != kCompTableOk) throw_table_error(error);

  // Rows come first: countX 4 and countY 3 give arrays of shape (3, 4).
  const std::vector<py::ssize_t> shape = {static_cast<py::ssize_t>(layout.countY),
                                          static_cast<py::ssize_t>(layout.countX)};
  py::array_t<double> x(shape), y(shape), dx(shape), dy(shape);
  // The raw pointers are taken while the GIL is held, since the callback below runs without it and
  // must not call into Python.
  double* px = x.mutable_data();
  double* py_ = y.mutable_data();
  double* pdx = dx.mutable_data();
  double* pdy = dy.mutable_data();
  {
    py::gil_scoped_release release;
    std::shared_lock lock(mutex);
    // The records may have changed since the plan: plan again under this lock.
    if (PlanCompTable(cal, request, layout, error) != 0 && layout.countX == shape[1] &&
        layout.countY == shape[0])
      ComputeCompTable(
          cal, layout,
          [&](const SCompTableBlock& block) {
            // block.first is the index of the block's first node in the whole table: with first
            // 100, k = 2 writes element 102 of all four arrays.
            for (std::size_t k = 0; k < block.nodes.size(); ++k) {
              const auto n = static_cast<std::size_t>(block.first) + k;
              px[n] = block.nodes[k].x;
              py_[n] = block.nodes[k].y;
              pdx[n] = block.offsets[k].x;
              pdy[n] = block.offsets[k].y;
            }
            return true;
          },
          error);
    else if (error.status == kCompTableOk)
      error = {kCompTableStopped, "the calibration changed while the table was made"};
  }
  // This also catches a table whose size changed between the two passes; the partly filled arrays
  // are dropped.
  if (error.status != kCompTableOk) throw_table_error(error);
  // The axis only chooses what is returned; both offsets have been computed in any case.
  if (axes == kCompTableAxisX) return py::make_tuple(x, y, dx);
  if (axes == kCompTableAxisY) return py::make_tuple(x, y, dy);
  return py::make_tuple(x, y, dx, dy);
}

// Needs no arrays, so the plan, the check and the computation all run under a single hold of the
// lock, with no second plan.
py::dict verify_compensation_table(CMotorCalibrator& cal, std::shared_mutex& mutex,
                                   const TableArguments& args, const py::object& decimals) {
  int axes = 0;
  const SCompTableRequest request = table_request(args, axes);
  // -1 is what the verifier is given when decimals is None, outside the 0 to 30 a caller may ask
  // for.
  int digits = -1;
  if (!decimals.is_none()) {
    if (PyBool_Check(decimals.ptr()) || !py::isinstance<py::int_>(decimals))
      throw_value_error("decimals: expected a whole number from 0 to 30 or None");
    digits = decimals.cast<int>();
    if (digits < 0 || digits > 30)
      throw_value_error("decimals: expected a whole number from 0 to 30 or None");
  }
  SCompTableError error;
  SCompTableVerifyResult result;
  {
    py::gil_scoped_release release;
    std::shared_lock lock(mutex);
    SCompTableLayout layout;
    // Each step runs only if the one before it succeeded. On a failure result stays unset, and the
    // error test after the block throws before it is read.
    if (PlanCompTable(cal, request, layout, error) != 0 &&
        CheckCompTableOffsets(cal, layout, error) != 0) {
      // The verifier takes the blocks as they are computed, and Result() is asked for only once
      // all of them have gone through.
      CCompTableVerifier verifier(cal, layout, digits, axes);
      if (ComputeCompTable(
              cal, layout,
              [&](const SCompTableBlock& block) {
                verifier.Add(block);
                return true;
              },
              error) != 0)
        result = verifier.Result();
    }
  }
  if (error.status != kCompTableOk) throw_table_error(error);
  // The dict is a Python object, so it is built here, after the GIL has been taken back.
  py::dict out;
  out["interpolation"] = result.interpolation;
  out["interpolation_at"] = py::make_tuple(result.interpolationAt.x, result.interpolationAt.y);
  out["edge_step"] = result.edgeStep;
  out["edge_step_at"] = py::make_tuple(result.edgeStepAt.x, result.edgeStepAt.y);
  out["points"] = result.points;
  out["outside"] = result.outside;
  return out;
}

}  // namespace motorcal_python
