// Array-likes in, float64 arrays out: the one conversion every argument goes
// through, with ValueErrors that name the argument and the shape expected.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "binding.h"

namespace motorcal_python {

namespace {

// Converts in three stages: as_ndarray borrows or builds an ndarray, check_numbers refuses a wrong
// dtype or shape, and copy_as_float64 fills fresh storage. points_array, values_vector and
// point_value run them in that order, so a bad shape is reported before any float64 copy is made.
// points_copy goes the other way, from C++ points to a read-only array. No state is kept between
// calls, but the work is on Python objects, so callers must hold the GIL.
py::module_ numpy() { return py::module_::import("numpy"); }

}  // namespace

void throw_value_error(const std::string& message) { throw py::value_error(message); }

void refuse_pickling(py::handle cls, const std::string& name) {
  // The lambda captures its own copy of the message because the function object outlives this
  // call.
  const std::string message = "cannot pickle 'motorcal." + name + "' object";
  py::setattr(
      cls, "__reduce_ex__",
      py::cpp_function([message](py::handle, int) -> py::object { throw py::type_error(message); },
                       py::is_method(cls), py::name("__reduce_ex__"), py::arg("protocol")));
}

std::string shape_text(const std::vector<py::ssize_t>& shape) {
  std::string text = "(";
  for (std::size_t d = 0; d < shape.size(); ++d) {
    if (d) text += ", ";
    text += std::to_string(shape[d]);
  }
  // Python marks a one-element tuple with a trailing comma; an empty shape comes out as "()".
  if (shape.size() == 1) text += ",";
  return text + ")";
}

std::string shape_text(const py::array& a) {
  return shape_text(std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim()));
}

py::array as_ndarray(const py::handle& obj, const char* what) {
  if (py::isinstance<py::array>(obj)) return py::reinterpret_borrow<py::array>(obj);
  try {
    return numpy().attr("asarray")(obj);
  } catch (py::error_already_set& e) {
    // Only TypeError and ValueError speak about the argument; others, such as KeyboardInterrupt or
    // MemoryError, pass through unchanged.
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    // raise_from sets the new ValueError with the original as its cause; the throw below then
    // picks that error up from the interpreter.
    py::raise_from(e, PyExc_ValueError,
                   (std::string(what) + ": cannot be read as an array of numbers").c_str());
    throw py::error_already_set();
  }
}

void check_real(const py::array& a, const char* what) {
  // Complex input (kind 'c') must stop here, since the unsafe cast in copy_as_float64 would drop
  // its imaginary part.
  const char kind = a.dtype().kind();
  // bool, signed, unsigned, float; object arrays are tried element by element.
  if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f' && kind != 'O')
    throw_value_error(std::string(what) + ": expected real numbers, got dtype " +
                      py::str(a.dtype()).cast<std::string>());
}

void check_numbers(const py::array& a, const char* what, int ndim, py::ssize_t last,
                   const char* expected) {
  check_real(a, what);
  // The ndim test comes first, so shape(ndim - 1) is only asked of an array that has that
  // dimension.
  if (a.ndim() != ndim || (last >= 0 && a.shape(ndim - 1) != last))
    throw_value_error(std::string(what) + ": expected shape " + expected + ", got " +
                      shape_text(a));
}

py::array_t<double> copy_as_float64(const py::array& a, const char* what) {
  std::vector<py::ssize_t> shape(a.shape(), a.shape() + a.ndim());
  py::array_t<double> out(shape);
  if (out.size() == 0) return out;
  // Native float64 data already in C order is copied as raw bytes; strided, byte-swapped or other
  // dtypes go through numpy's copyto.
  if (py::array_t<double, py::array::c_style>::check_(a)) {
    std::memcpy(out.mutable_data(), a.data(), static_cast<std::size_t>(out.nbytes()));
    return out;
  }
  try {
    // Object arrays need "unsafe", as numpy's default casting rule refuses them. Integers beyond
    // 2^53 may be rounded.
    numpy().attr("copyto")(out, a, py::arg("casting") = "unsafe");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    py::raise_from(e, PyExc_ValueError,
                   (std::string(what) + ": cannot be converted to float64").c_str());
    throw py::error_already_set();
  }
  return out;
}

py::array_t<double> points_array(const py::handle& obj, const char* what, py::ssize_t rows) {
  const py::array a = as_ndarray(obj, what);
  const std::string expected = rows < 0 ? "(n, 2)" : "(" + std::to_string(rows) + ", 2)";
  check_numbers(a, what, 2, 2, expected.c_str());
  // check_numbers compares only the last dimension, so with rows = 4 a (3, 2) array gets this far
  // and is refused here.
  if (rows >= 0 && a.shape(0) != rows)
    throw_value_error(std::string(what) + ": expected shape " + expected + ", got " +
                      shape_text(a));
  return copy_as_float64(a, what);
}

// numpy allocates array data with malloc, which in C++20 implicitly creates
// objects of implicit-lifetime types such as the aggregate SPosition2D; the
// static_asserts in binding.h pin the layout the cast relies on.
SPosition2D* as_positions(py::array_t<double>& a) {
  // The pointer borrows the array's memory and is valid only while the array lives. mutable_data
  // throws for a read-only array.
  return std::launder(reinterpret_cast<SPosition2D*>(a.mutable_data()));
}

std::vector<SPosition2D> points_vector(const py::handle& obj, const char* what, py::ssize_t rows) {
  py::array_t<double> a = points_array(obj, what, rows);
  std::vector<SPosition2D> points(static_cast<std::size_t>(a.shape(0)));
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!points.empty())
    std::memcpy(static_cast<void*>(points.data()), a.data(), static_cast<std::size_t>(a.nbytes()));
  return points;
}

std::vector<double> values_vector(const py::handle& obj, const char* what) {
  const py::array a = as_ndarray(obj, what);
  check_numbers(a, what, 1, -1, "(n,)");
  py::array_t<double> values = copy_as_float64(a, what);
  return std::vector<double>(values.data(), values.data() + values.size());
}

SPosition2D point_value(const py::handle& obj, const char* what) {
  const py::array a = as_ndarray(obj, what);
  check_numbers(a, what, 1, 2, "(2,)");
  py::array_t<double> xy = copy_as_float64(a, what);
  return {xy.data()[0], xy.data()[1]};
}

void set_read_only(py::array& a) { a.attr("setflags")(py::arg("write") = false); }

py::array_t<double> points_copy(const std::vector<SPosition2D>& points,
                                std::vector<py::ssize_t> shape) {
  // A given shape must hold 2 * points.size() values, because the copy's length comes from points:
  // six points fit {2, 3, 2}.
  if (shape.empty()) shape = {static_cast<py::ssize_t>(points.size()), py::ssize_t{2}};
  py::array_t<double> out(shape);
  if (!points.empty())
    std::memcpy(out.mutable_data(), points.data(), points.size() * sizeof(SPosition2D));
  // This must follow the copy, since mutable_data refuses an array that is no longer writeable.
  set_read_only(out);
  return out;
}

}  // namespace motorcal_python
