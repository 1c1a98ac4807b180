// Pieces shared by the files of the motorcal Python module: argument types
// as signatures show them, array conversion, file errors.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <vector>

#include <motorcal/motorcal.h>

namespace motorcal_python {

namespace py = pybind11;

// An argument that takes any Python object and converts it in the function
// body, where a bad value raises a ValueError naming the argument (pybind11's
// own conversion would raise TypeError, or quietly drop an imaginary part).
// Signatures show it as Tag::name.
template <typename Tag>
struct Arg {
  py::object obj;
};

struct ArrayTag {
  static constexpr auto name = py::detail::const_name("numpy.ndarray[numpy.float64]");
};
struct PathTag {
  static constexpr auto name = py::detail::const_name("str | bytes | os.PathLike");
};
struct OptionalNumberTag {
  static constexpr auto name = py::detail::const_name("float | None");
};
struct OptionalPathTag {
  static constexpr auto name = py::detail::const_name("str | bytes | os.PathLike | None");
};
struct StepTag {
  static constexpr auto name = py::detail::const_name("float | tuple[float, float] | None");
};
struct PairTag {
  static constexpr auto name = py::detail::const_name("tuple[float, float] | None");
};
struct CountTag {
  static constexpr auto name = py::detail::const_name("tuple[int, int] | None");
};
using ArrayArg = Arg<ArrayTag>;  // any array-like of real numbers, read as float64
using PathArg = Arg<PathTag>;    // str, bytes or os.PathLike

// ---------------------------------------------------------------------------
// Arrays (arrays.cpp)

// An (n, 2) C-contiguous float64 buffer is laid out exactly as SPosition2D[n]:
// the batch correction runs on the result array's own memory.
static_assert(std::is_standard_layout_v<SPosition2D>);
static_assert(std::is_trivially_copyable_v<SPosition2D>);
static_assert(sizeof(SPosition2D) == 2 * sizeof(double));
static_assert(offsetof(SPosition2D, x) == 0 && offsetof(SPosition2D, y) == sizeof(double));
static_assert(alignof(SPosition2D) == alignof(double));
// numpy's bool_ is one byte holding 0 or 1, as bool is here.
static_assert(sizeof(bool) == 1);

[[noreturn]] void throw_value_error(const std::string& message);

// Gives a class a __reduce_ex__ that refuses pickling with TypeError at every
// protocol: protocols 0 and 1 would otherwise try to build the object through
// its pybind11 base and abort the interpreter.
void refuse_pickling(py::handle cls, const std::string& name);

// "(2, 5)", "(2,)": a shape as numpy writes it.
std::string shape_text(const std::vector<py::ssize_t>& shape);
std::string shape_text(const py::array& a);

// obj as an ndarray, without copying one that already is.
py::array as_ndarray(const py::handle& obj, const char* what);

// Raises ValueError unless a holds real numbers (bool, integers, floats, or
// objects that convert).
void check_real(const py::array& a, const char* what);

// Checks that a holds real numbers in the given shape: ndim dimensions, the
// last of them `last` long unless last < 0.
void check_numbers(const py::array& a, const char* what, int ndim, py::ssize_t last,
                   const char* expected);

// A new C-contiguous float64 array holding a's values: the only copy made.
py::array_t<double> copy_as_float64(const py::array& a, const char* what);

// Any (n, 2) array-like as a new C-contiguous float64 array (rows >= 0: n
// must be rows).
py::array_t<double> points_array(const py::handle& obj, const char* what, py::ssize_t rows = -1);

// The points of a C-contiguous float64 array whose last dimension is 2.
SPosition2D* as_positions(py::array_t<double>& a);

std::vector<SPosition2D> points_vector(const py::handle& obj, const char* what,
                                       py::ssize_t rows = -1);
std::vector<double> values_vector(const py::handle& obj, const char* what);
SPosition2D point_value(const py::handle& obj, const char* what);

// A read-only float64 copy of points in the given shape (last dimension 2;
// default (n, 2)).
py::array_t<double> points_copy(const std::vector<SPosition2D>& points,
                                std::vector<py::ssize_t> shape = {});

void set_read_only(py::array& a);

// ---------------------------------------------------------------------------
// Files and their errors (files.cpp)

// A file path given as str, bytes or os.PathLike: the library gets the
// file-system encoding's bytes, unchanged; errors name os.fspath(path), as
// Python's own file functions do.
struct FilePath {
  explicit FilePath(const py::handle& path);
  py::object name;
  std::string bytes;
};

// Raises OSError(error, "what (strerror)", path), which picks the subclass
// that matches error (FileNotFoundError, PermissionError, ...); without an
// error number, OSError with the text and path alone.
[[noreturn]] void throw_os_error(int error, const std::string& what, const py::handle& path);

// Why a file could not be read: the error of opening it or of reading its
// first byte (a folder opens, then fails with EISDIR), or 0.
int read_errno(const std::string& path);

// Why a file could not be written when the library left errno at 0: what
// the system says about the path and its folder (ENOENT for an empty path,
// ELOOP for a link loop, ...), or 0.
int write_errno(const std::string& path);

// ---------------------------------------------------------------------------
// The classes (calibrator.cpp, calculator.cpp)

void bind_calibrator(py::module_& m);

// Calibrator.table() (table.cpp): (x, y, dx, dy), each (NY, NX), of the
// compensation table the motorcal tool writes, or (x, y, dx) / (x, y, dy)
// for one axis; ValueError for the requests the tool refuses. Takes the
// calibrator's lock shared while it reads.
struct TableArguments {
  py::object step, origin, count;
  std::string direction;
  double scale = 1.0;
  std::string outside;
  py::object zero_at, axis;
  double node_scale = 1.0;
};
py::tuple compensation_table(CMotorCalibrator& cal, std::shared_mutex& mutex,
                             const TableArguments& args);
// What `motorcal table --verify` prints for the same table, as a dict.
py::dict verify_compensation_table(CMotorCalibrator& cal, std::shared_mutex& mutex,
                                   const TableArguments& args, const py::object& decimals);
void bind_calculator(py::module_& m);

// ---------------------------------------------------------------------------
// The grid fit (fit.cpp)

// motorcal.fit() and motorcal.FitResult.
void bind_fit(py::module_& m);

// FitGrid, with kGridFitBadSize for a design that does not hold rows x
// columns points. Needs no GIL.
void fit_grid(const std::vector<SPosition2D>& design, int rows, int columns,
              const std::vector<std::vector<SPosition2D>>& runs, const SGridFitOptions& options,
              SGridFitResult& result);
// Raises ValueError naming why a fit failed; nothing for a fit that worked.
void check_fit(const SGridFitResult& result);
// Raises ValueError for a refinement below 1.
void check_refine(int refine);
// The calibrator's grids replaced by the fit's refined ones (refine > 1),
// as the tool's calibrate --fit --refine does. Needs no GIL.
void use_refined_grids(CMotorCalibrator& calibrator, const SGridFitResult& result, bool moved);

// The motor argument as runs: (rows, columns, 2) is one run, (runs, rows,
// columns, 2) several; ValueError for any other shape.
std::vector<std::vector<SPosition2D>> motor_runs(const py::handle& obj, std::size_t rows,
                                                 std::size_t columns);

// active_table=, table_scale=, table_node_scale=: composes every finite
// point of each run with the backward table the file holds (reading +
// table(reading)), as the tool's --active-table does (a 0,0 placeholder
// left as read: see compose_marks); nothing for a path of None. OSError when the file cannot be
// read, ValueError with the tool's reason when it is no table with both axes or a scale is bad.
void compose_with_active_table(const py::handle& path, const py::handle& scale,
                               const py::handle& node_scale,
                               std::vector<std::vector<SPosition2D>>& runs,
                               const std::vector<SPosition2D>& design);

// Pieces the grid fit and self-calibration (selfcal.cpp) share:
// A read-only float64 array of the given shape holding a copy of values.
py::array_t<double> values_copy(const double* values, std::vector<py::ssize_t> shape);
// The linear terms as a motorcal.LinearTerms (bind_fit creates the type).
py::object linear_terms(const SGridLinearTerms& t);
// The design grid of Calibrator.from_grid, point (i, j) = (x[j], y[i]), of
// at least smallest x smallest points (ValueError naming what needs them).
std::vector<SPosition2D> design_points(const py::handle& x_obj, const py::handle& y_obj,
                                       std::size_t smallest, const char* what, std::size_t& rows,
                                       std::size_t& columns);
// A real Python number (not a bool, not a string) as a double; false for
// anything else.
bool real_number(const py::handle& obj, double& value);

}  // namespace motorcal_python

namespace pybind11::detail {

template <typename Tag>
struct type_caster<motorcal_python::Arg<Tag>> {
  PYBIND11_TYPE_CASTER(motorcal_python::Arg<Tag>, Tag::name);
  bool load(handle src, bool) {
    value.obj = reinterpret_borrow<object>(src);
    return true;
  }
  static handle cast(const motorcal_python::Arg<Tag>& v, return_value_policy, handle) {
    return v.obj.inc_ref();
  }
};

}  // namespace pybind11::detail
