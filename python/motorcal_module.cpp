// The motorcal Python module: CMotorCalibrator, the four-point perspective
// solve and CMotorCalculator over numpy arrays.
//
// The C++ interface reports through 1/0 results and ignores what does not
// fit; this layer turns those into Python exceptions (ValueError for
// arguments, IndexError for grid positions, OSError for files).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <motorcal/motorcal.h>

namespace py = pybind11;

namespace {

// An (n, 2) C-contiguous float64 buffer is laid out exactly as SPosition2D[n]:
// the batch correction runs on the result array's own memory.
static_assert(std::is_standard_layout_v<SPosition2D>);
static_assert(std::is_trivially_copyable_v<SPosition2D>);
static_assert(sizeof(SPosition2D) == 2 * sizeof(double));
static_assert(offsetof(SPosition2D, x) == 0 && offsetof(SPosition2D, y) == sizeof(double));
static_assert(alignof(SPosition2D) == alignof(double));
// numpy's bool_ is one byte holding 0 or 1, as bool is here.
static_assert(sizeof(bool) == 1);

// The batch calls count corrected points in an int: keep each call below it.
constexpr std::size_t kBatchChunk = std::size_t{1} << 30;

py::module_ numpy() { return py::module_::import("numpy"); }

[[noreturn]] void throw_value_error(const std::string& message) { throw py::value_error(message); }

std::string shape_text(const py::array& a) {
  std::string text = "(";
  for (py::ssize_t d = 0; d < a.ndim(); ++d) {
    if (d) text += ", ";
    text += std::to_string(a.shape(d));
  }
  if (a.ndim() == 1) text += ",";
  return text + ")";
}

// obj as an ndarray, without copying one that already is.
py::array as_ndarray(const py::handle& obj, const char* what) {
  if (py::isinstance<py::array>(obj)) return py::reinterpret_borrow<py::array>(obj);
  try {
    return numpy().attr("asarray")(obj);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    py::raise_from(e, PyExc_ValueError,
                   (std::string(what) + ": cannot be read as an array of numbers").c_str());
    throw py::error_already_set();
  }
}

// Checks that a holds real numbers in the given shape: ndim dimensions, the
// last of them `last` long unless last < 0.
void check_numbers(const py::array& a, const char* what, int ndim, py::ssize_t last,
                   const char* expected) {
  const char kind = a.dtype().kind();
  // bool, signed, unsigned, float; object arrays are tried element by element.
  if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f' && kind != 'O')
    throw_value_error(std::string(what) + ": expected real numbers, got dtype " +
                      py::str(a.dtype()).cast<std::string>());
  if (a.ndim() != ndim || (last >= 0 && a.shape(ndim - 1) != last))
    throw_value_error(std::string(what) + ": expected shape " + expected + ", got " +
                      shape_text(a));
}

// A new C-contiguous float64 array holding a's values: the only copy made.
py::array_t<double> copy_as_float64(const py::array& a, const char* what) {
  std::vector<py::ssize_t> shape(a.shape(), a.shape() + a.ndim());
  py::array_t<double> out(shape);
  if (out.size() == 0) return out;
  if (py::array_t<double, py::array::c_style>::check_(a)) {
    std::memcpy(out.mutable_data(), a.data(), static_cast<std::size_t>(out.nbytes()));
    return out;
  }
  try {
    numpy().attr("copyto")(out, a, py::arg("casting") = "unsafe");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    py::raise_from(e, PyExc_ValueError,
                   (std::string(what) + ": cannot be converted to float64").c_str());
    throw py::error_already_set();
  }
  return out;
}

// Any (n, 2) array-like as a new C-contiguous float64 array.
py::array_t<double> points_array(const py::handle& obj, const char* what, py::ssize_t rows = -1) {
  const py::array a = as_ndarray(obj, what);
  const std::string expected = rows < 0 ? "(n, 2)" : "(" + std::to_string(rows) + ", 2)";
  check_numbers(a, what, 2, 2, expected.c_str());
  if (rows >= 0 && a.shape(0) != rows)
    throw_value_error(std::string(what) + ": expected shape " + expected + ", got " +
                      shape_text(a));
  return copy_as_float64(a, what);
}

// The points of a C-contiguous float64 (n, 2) array.
//
// numpy allocates array data with malloc, which in C++20 implicitly creates
// objects of implicit-lifetime types such as the aggregate SPosition2D; the
// static_asserts above pin the layout the cast relies on.
SPosition2D* as_positions(py::array_t<double>& a) {
  return std::launder(reinterpret_cast<SPosition2D*>(a.mutable_data()));
}

std::vector<SPosition2D> points_vector(const py::handle& obj, const char* what,
                                       py::ssize_t rows = -1) {
  py::array_t<double> a = points_array(obj, what, rows);
  std::vector<SPosition2D> points(static_cast<std::size_t>(a.shape(0)));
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

// A read-only (n, 2) float64 copy of points.
py::array_t<double> points_copy(const std::vector<SPosition2D>& points) {
  py::array_t<double> out({static_cast<py::ssize_t>(points.size()), py::ssize_t{2}});
  if (!points.empty())
    std::memcpy(out.mutable_data(), points.data(), points.size() * sizeof(SPosition2D));
  out.attr("setflags")(py::arg("write") = false);
  return out;
}

// A file path given as str, bytes or os.PathLike: the library gets the
// file-system encoding's bytes, unchanged; errors name os.fspath(path), as
// Python's own file functions do.
struct FilePath {
  explicit FilePath(const py::handle& path) {
    py::module_ os = py::module_::import("os");
    name = os.attr("fspath")(path);
    bytes = os.attr("fsencode")(name).cast<std::string>();
  }
  py::object name;
  std::string bytes;
};

[[noreturn]] void throw_os_error(int error, const std::string& what, const py::handle& path) {
  py::object exc;
  if (error != 0) {
    // OSError(errno, text, filename) picks the matching subclass, such as
    // FileNotFoundError or PermissionError.
    exc = py::reinterpret_borrow<py::object>(PyExc_OSError)(
        error, what + " (" + std::strerror(error) + ")", path);
  } else {
    exc = py::reinterpret_borrow<py::object>(PyExc_OSError)(what + ": " +
                                                            py::repr(path).cast<std::string>());
    exc.attr("filename") = path;
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

// Why the library could not read a file: the error of opening it or of
// reading its first byte (a folder opens, then fails with EISDIR), or 0.
int read_errno(const std::string& path) {
  errno = 0;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return errno;
  errno = 0;
  const bool failed = std::fgetc(f) == EOF && std::ferror(f);
  const int error = failed ? errno : 0;
  std::fclose(f);
  return error;
}

// A private folder for the files through which unpickling hands records and
// counts to the library (its interface has no other way in); removed again
// when it goes out of scope.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "motorcal-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      const int error = errno;
      throw_os_error(error, "cannot create a scratch folder to unpickle a Calibrator",
                     py::str(pattern));
    }
    path_ = pattern;
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string file(const char* name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// ---------------------------------------------------------------------------
// Calibrator

// A calibrator and the lock that lets corrections run without the GIL.
// Corrections hold it shared; everything that changes the calibrator holds it
// exclusively. No thread waits for the GIL while holding the lock, so the two
// cannot deadlock.
struct Calibrator {
  explicit Calibrator(int index) : cal(index) {}
  Calibrator(const Calibrator& other) : cal(other.snapshot()) {}
  Calibrator& operator=(const Calibrator&) = delete;

  CMotorCalibrator snapshot() const {
    std::shared_lock lock(mutex);
    return cal;
  }

  mutable CMotorCalibrator cal;  // its getters are non-const; the lock guards it
  mutable std::shared_mutex mutex;
};

// Cells without a usable forward transform. The solve of a failed cell
// leaves its region empty and its box the single point (0, 0); saved and
// loaded again, the region becomes four (0, 0) corners. So a record fails
// when its region is empty, or when its corners all coincide and its box is
// a single point (such a cell cannot have been solved, and corrects nothing
// but that point).
bool is_failed(const SCalibrateResult& record) {
  const std::vector<SPosition2D>& r = record.region;
  if (r.empty()) return true;
  const auto same = [](const SPosition2D& a, const SPosition2D& b) {
    return a.x == b.x && a.y == b.y;
  };
  return same(record.startPos, record.endPos) &&
         std::all_of(r.begin(), r.end(), [&](const SPosition2D& p) { return same(p, r.front()); });
}

std::vector<std::size_t> failed_cell_numbers(const std::vector<SCalibrateResult>& records) {
  std::vector<std::size_t> failed;
  for (std::size_t k = 0; k < records.size(); ++k)
    if (is_failed(records[k])) failed.push_back(k);
  return failed;
}

py::list failed_cells(const Calibrator& self) {
  std::shared_lock lock(self.mutex);
  const int cols = self.cal.GetColCount();
  py::list cells;
  for (std::size_t k : failed_cell_numbers(*self.cal.GetForwardResult())) {
    if (cols >= 2) {
      const std::size_t per_row = static_cast<std::size_t>(cols - 1);
      cells.append(py::make_tuple(k / per_row, k % per_row));
    } else {
      cells.append(py::make_tuple(0, k));
    }
  }
  return cells;
}

py::tuple correct(const Calibrator& self, const py::handle& points, bool forward) {
  py::array_t<double> out = points_array(points, "points");
  const std::size_t n = static_cast<std::size_t>(out.shape(0));
  py::array_t<bool> found(static_cast<py::ssize_t>(n));
  if (n != 0) {
    SPosition2D* p = as_positions(out);
    bool* f = found.mutable_data();
    py::gil_scoped_release release;
    std::shared_lock lock(self.mutex);
    for (std::size_t i = 0; i < n; i += kBatchChunk) {
      const std::size_t m = std::min(kBatchChunk, n - i);
      if (forward)
        self.cal.FCalibratePositions({p + i, m}, {f + i, m});
      else
        self.cal.BCalibratePositions({p + i, m}, {f + i, m});
    }
  }
  return py::make_tuple(std::move(out), std::move(found));
}

enum class FileKind { design, motor, forward, backward };

const char* file_text(FileKind kind) {
  switch (kind) {
    case FileKind::design:
      return "design grid file";
    case FileKind::motor:
      return "motor grid file";
    case FileKind::forward:
      return "forward result file";
    case FileKind::backward:
      return "backward result file";
  }
  return "file";
}

void load_file(Calibrator& self, const py::handle& path_arg, FileKind kind) {
  const FilePath path(path_arg);
  const std::string& name = path.bytes;
  int ok = 0;
  {
    py::gil_scoped_release release;
    std::unique_lock lock(self.mutex);
    switch (kind) {
      case FileKind::design:
        ok = self.cal.LoadDesignPosition(name);
        break;
      case FileKind::motor:
        ok = self.cal.LoadMotorPosition(name);
        break;
      case FileKind::forward:
        ok = self.cal.LoadCalibrateResultF(name);
        break;
      case FileKind::backward:
        ok = self.cal.LoadCalibrateResultB(name);
        break;
    }
  }
  if (!ok)
    throw_os_error(read_errno(name), std::string("cannot read ") + file_text(kind), path.name);
}

void save_file(const Calibrator& self, const py::handle& path_arg, FileKind kind) {
  const FilePath path(path_arg);
  const std::string& name = path.bytes;
  int ok = 0;
  int error = 0;
  std::size_t size = 0;
  int rows = 0, cols = 0;
  bool mismatch = false;
  {
    py::gil_scoped_release release;
    std::shared_lock lock(self.mutex);
    rows = self.cal.GetRowCount();
    cols = self.cal.GetColCount();
    if (kind == FileKind::design || kind == FileKind::motor) {
      size = (kind == FileKind::design ? self.cal.GetDesignPosition() : self.cal.GetMotorPosition())
                 ->size();
      mismatch = std::int64_t{rows} * cols != static_cast<std::int64_t>(size);
    }
    if (!mismatch) {
      errno = 0;
      switch (kind) {
        case FileKind::design:
          ok = self.cal.SaveDesignPosition(name);
          break;
        case FileKind::motor:
          ok = self.cal.SaveMotorPosition(name);
          break;
        case FileKind::forward:
          ok = self.cal.SaveCalibrateResultF(name);
          break;
        case FileKind::backward:
          ok = self.cal.SaveCalibrateResultB(name);
          break;
      }
      error = errno;
    }
  }
  if (mismatch)
    throw_value_error(std::string(kind == FileKind::design ? "design" : "motor") + " grid holds " +
                      std::to_string(size) + " points, not " + std::to_string(rows) + " x " +
                      std::to_string(cols) + "; nothing written to " +
                      py::repr(path.name).cast<std::string>());
  if (!ok) throw_os_error(error, std::string("cannot write ") + file_text(kind), path.name);
}

std::string calibrator_repr(const Calibrator& self) {
  std::shared_lock lock(self.mutex);
  CMotorCalibrator& c = self.cal;
  const std::size_t failed = failed_cell_numbers(*c.GetForwardResult()).size();
  std::string text = "<motorcal.Calibrator index=" + std::to_string(c.GetIndex()) + " shape=(" +
                     std::to_string(c.GetRowCount()) + ", " + std::to_string(c.GetColCount()) + ")";
  text += " design=" + std::to_string(c.GetDesignPosition()->size()) + " points";
  text += " motor=" + std::to_string(c.GetMotorPosition()->size()) + " points";
  text += " forward=" + std::to_string(c.GetForwardResult()->size()) + " cells";
  if (failed) text += " (" + std::to_string(failed) + " failed)";
  text += " backward=" + std::to_string(c.GetBackwardResult()->size()) + " cells>";
  return text;
}

// Pickled records: one row of 21 values per record, in the result file's
// field order: start x, y; end x, y; coefficients 0..8; region corners 0..3
// as x, y. A short region is padded with (0, 0), as the result file does.
constexpr py::ssize_t kRecordFields = 21;

py::array_t<double> records_array(const std::vector<SCalibrateResult>& records) {
  py::array_t<double> out({static_cast<py::ssize_t>(records.size()), kRecordFields});
  double* v = out.mutable_data();
  for (const SCalibrateResult& r : records) {
    *v++ = r.startPos.x;
    *v++ = r.startPos.y;
    *v++ = r.endPos.x;
    *v++ = r.endPos.y;
    for (double c : r.coefficient) *v++ = c;
    for (std::size_t k = 0; k < 4; ++k) {
      const SPosition2D p = k < r.region.size() ? r.region[k] : SPosition2D{};
      *v++ = p.x;
      *v++ = p.y;
    }
  }
  return out;
}

std::vector<SCalibrateResult> records_vector(const py::handle& obj) {
  const py::array a = as_ndarray(obj, "pickled records");
  check_numbers(a, "pickled records", 2, kRecordFields, "(n, 21)");
  const py::array_t<double> values = copy_as_float64(a, "pickled records");
  std::vector<SCalibrateResult> records(static_cast<std::size_t>(values.shape(0)));
  const double* v = values.data();
  for (SCalibrateResult& r : records) {
    r.startPos = {v[0], v[1]};
    r.endPos = {v[2], v[3]};
    std::copy(v + 4, v + 13, r.coefficient);
    for (int k = 0; k < 4; ++k) r.region.push_back({v[13 + 2 * k], v[14 + 2 * k]});
    v += kRecordFields;
  }
  return records;
}

constexpr int kPickleVersion = 1;

py::tuple calibrator_getstate(const Calibrator& self) {
  std::shared_lock lock(self.mutex);
  CMotorCalibrator& c = self.cal;
  return py::make_tuple(kPickleVersion, c.GetIndex(), c.GetRowCount(), c.GetColCount(),
                        points_copy(*c.GetDesignPosition()), points_copy(*c.GetMotorPosition()),
                        records_array(*c.GetForwardResult()),
                        records_array(*c.GetBackwardResult()));
}

// Sets the counts of an empty calibrator. The interface sets them only by
// building a grid (at least 2 x 2) or by reading a grid file.
void restore_counts(CMotorCalibrator& c, int rows, int cols, const ScratchFolder& scratch) {
  if (rows == 0 && cols == 0) return;
  if (rows >= 2 && cols >= 2) {
    c.SetDesignPosition(std::vector<double>(static_cast<std::size_t>(rows)),
                        std::vector<double>(static_cast<std::size_t>(cols)));
    return;
  }
  // Counts as only a grid file can give them (one row, 0 x 7, ...): write
  // them with as many (0, 0) points as they call for, and read them back.
  const std::string name = scratch.file("counts.grid");
  std::FILE* f = std::fopen(name.c_str(), "w");
  if (!f) {
    const int error = errno;
    throw_os_error(error, "cannot write a scratch file to unpickle a Calibrator", py::str(name));
  }
  std::fprintf(f, "ROW_COUNT,%d\nCOL_COUNT,%d\n", rows, cols);
  for (std::int64_t n = std::int64_t{rows} * cols; n > 0; --n) std::fputs("0,0\n", f);
  const bool written = std::fclose(f) == 0;
  if (!written || !c.LoadDesignPosition(name) || c.GetRowCount() != rows || c.GetColCount() != cols)
    throw_value_error("cannot restore a Calibrator with counts " + std::to_string(rows) + " x " +
                      std::to_string(cols));
}

void restore_records(CMotorCalibrator& c, const std::vector<SCalibrateResult>& records,
                     bool forward, const ScratchFolder& scratch) {
  if (records.empty()) return;
  const std::string name = scratch.file(forward ? "forward.result" : "backward.result");
  errno = 0;
  if (!CMotorCalibrator::SaveCalibrateResult(name, records)) {
    const int error = errno;
    throw_os_error(error, "cannot write a scratch file to unpickle a Calibrator", py::str(name));
  }
  const int ok = forward ? c.LoadCalibrateResultF(name) : c.LoadCalibrateResultB(name);
  const std::size_t loaded = (forward ? c.GetForwardResult() : c.GetBackwardResult())->size();
  if (!ok || loaded != records.size())
    throw_value_error("cannot restore the pickled calibration records");
}

std::unique_ptr<Calibrator> calibrator_setstate(const py::tuple& state) {
  if (state.size() != 8 || py::cast<int>(state[0]) != kPickleVersion)
    throw_value_error("not a pickled motorcal.Calibrator of this version");
  auto self = std::make_unique<Calibrator>(py::cast<int>(state[1]));
  const int rows = py::cast<int>(state[2]);
  const int cols = py::cast<int>(state[3]);
  std::vector<SPosition2D> design = points_vector(state[4], "pickled design grid");
  std::vector<SPosition2D> motor = points_vector(state[5], "pickled motor grid");
  const std::vector<SCalibrateResult> forward = records_vector(state[6]);
  const std::vector<SCalibrateResult> backward = records_vector(state[7]);

  CMotorCalibrator& c = self->cal;
  const bool needs_files =
      !forward.empty() || !backward.empty() || ((rows != 0 || cols != 0) && (rows < 2 || cols < 2));
  std::unique_ptr<ScratchFolder> scratch;
  if (needs_files) scratch = std::make_unique<ScratchFolder>();
  restore_counts(c, rows, cols, *scratch);
  c.SetDesignPosition(design);
  c.SetMotorPosition(motor);
  if (scratch) {
    restore_records(c, forward, true, *scratch);
    restore_records(c, backward, false, *scratch);
  }
  return self;
}

// ---------------------------------------------------------------------------
// Calculator

struct Calculator {
  explicit Calculator(int index) : index(index), calc(index) {}
  int index;  // the C++ class keeps it but has no getter
  CMotorCalculator calc;
};

py::handle line_result_type;  // collections.namedtuple, created at import

py::object line_result(const SCalculateResult& r) {
  return line_result_type(r.slope1, r.intercept1, r.slope2, r.intercept2, r.deltaY, r.reserved,
                          r.lineAngle);
}

py::object calculate_lines(Calculator& self) {
  const std::size_t design = self.calc.GetDesignPosition()->size();
  const std::size_t motor = self.calc.GetMotorPosition()->size();
  if (!self.calc.CalculateResult())
    throw_value_error("the calculator needs exactly 3 design and 3 motor points, it holds " +
                      std::to_string(design) + " and " + std::to_string(motor));
  return line_result(*self.calc.GetCalculateResult());
}

// ---------------------------------------------------------------------------
// Docstrings

constexpr const char* kModuleDoc = R"(Calibration of two-axis motor stages.

A Calibrator relates design coordinates (where things should be) to motor
coordinates (where the motors found them) through a measured grid: for every
cell of four neighbouring grid points it computes a 3 x 3 projective transform
in each direction, forward (motor to design) and backward (design to motor),
and corrects points with the first cell whose closed bounding box contains
them. Points are numpy arrays of shape (n, 2) holding x, y.

perspective_transform() solves one four-point transform; three_point() and
Calculator report the lines through three measured points.

Errors: arguments of the wrong shape or of a dtype that cannot be converted
to float64 raise ValueError; grid positions outside the grid raise
IndexError; files that cannot be read or written raise OSError naming the
path. A cell whose transform cannot be computed is not an error: calculate()
counts such cells and failed_cells lists them.
)";

constexpr const char* kCalibratorDoc = R"(Grid calibration of one two-axis stage.

Calibrator(index=-1): index is an identifier of the caller's choosing,
stored and copied, used for nothing else.

Grids are row-major: grid point (row i, column j) is element i * columns + j
of design and motor, with x the column coordinate and y the row coordinate.
Cell (i, j) spans grid points (i, j), (i, j+1), (i+1, j), (i+1, j+1).

Typical use: set_design_grid(rows, columns); set_motor(measured) or
set_motor_point(...) per point; calculate(); then forward() and backward().

Threads: forward() and backward() release the GIL while correcting, and any
number of threads may correct with one calibrator at once. Calls that change
the calibrator (set_*, calculate, load_*) wait for running corrections of the
same calibrator to end, and corrections wait for them, through a lock of the
calibrator's own; distinct calibrators share nothing.

copy.copy(), copy.deepcopy() and pickle give independent calibrators with
the same index, grids, counts and records, bit for bit.
)";

constexpr const char* kSetDesignGridDoc = R"(Builds the design grid from row and column coordinates.

rows: the y coordinate of each grid row (1-D array-like, at least 2 values).
columns: the x coordinate of each grid column (at least 2 values).
Note the order: rows (y) first. Grid point (i, j) becomes
(columns[j], rows[i]); values are used in the order given, unsorted.

Empties the calibrator first (grids, counts and records; the index stays),
then creates len(rows) * len(columns) design points and as many motor points
(0, 0). Raises ValueError, changing nothing, for fewer than 2 values on
either side or values that are not 1-D numbers.
)";

constexpr const char* kSetMotorDoc = R"(Replaces the whole motor grid with a copy of points.

points: (n, 2) array-like of x, y in motor coordinates, row-major like the
design grid. Any n is taken, as in C++: the counts, the design grid and the
records stay as they are. A cell that needs a point beyond the end of a
shorter grid fails in calculate(). Records computed before stay in use until
the next calculate().
)";

constexpr const char* kSetMotorPointDoc =
    R"(Sets the measured motor point of grid point (row, column).

xy: array-like of two numbers, x and y in motor coordinates. Raises
IndexError unless 0 <= row < rows, 0 <= column < columns and the element
row * columns + column lies within the motor grid. Records computed before
stay in use until the next calculate().
)";

constexpr const char* kCalculateDoc = R"(Computes the forward and backward transform of every cell.

Returns the number of cells whose forward transform could not be computed
(coincident or collinear corners, non-finite values, or a transform that
would send the origin to infinity); 0 is complete success. Such cells keep
the identity matrix and a (0, 0)-(0, 0) box, and failed_cells lists them.
A failed backward transform is not counted.

Replaces both record sets, also records loaded from files. Raises ValueError,
changing nothing, when the grid has fewer than 2 x 2 points. Releases the GIL
while computing.
)";

constexpr const char* kForwardDoc = R"(Corrects points from motor to design coordinates.

points: (n, 2) array-like of x, y in motor coordinates, of any real dtype and
memory layout; it is copied once into the result and never modified.
Returns (corrected, found): corrected is a new C-contiguous float64 (n, 2)
array; found is a bool (n,) array, True where a cell's closed box contained
the point. Points in no cell (NaN among them) come back unchanged, with
found False. Where boxes overlap, the lowest-numbered cell (row by row) wins.

Releases the GIL while correcting: other threads may correct with this
calibrator at the same time, while calls that change it wait (see the class).
Raises ValueError for an argument that is not (n, 2) real numbers.
)";

constexpr const char* kBackwardDoc = R"(Corrects points from design to motor coordinates.

points: (n, 2) array-like of x, y in design coordinates, of any real dtype and
memory layout; it is copied once into the result and never modified.
Returns (corrected, found): corrected is a new C-contiguous float64 (n, 2)
array; found is a bool (n,) array, True where a cell's closed box contained
the point. Points in no cell (NaN among them) come back unchanged, with
found False. Where boxes overlap, the lowest-numbered cell (row by row) wins.

Releases the GIL while correcting: other threads may correct with this
calibrator at the same time, while calls that change it wait (see the class).
Raises ValueError for an argument that is not (n, 2) real numbers.
)";

constexpr const char* kFailedCellsDoc =
    R"(Cells without a usable forward transform, as (row, column) tuples in cell order.

A cell fails when calculate() could not solve its forward transform: its
record keeps the identity, no region and the box (0, 0)-(0, 0). Saved to a
result file and loaded again, such a record is listed too (its region then
holds four equal corners in a one-point box). Cell k is (k // (columns - 1), k % (columns - 1)); without a grid of
at least two columns (records loaded on their own) it is (0, k).
)";

constexpr const char* kPerspectiveDoc =
    R"(The projective transform that carries src[k] onto dst[k], k = 0..3.

src, dst: array-likes of shape (4, 2), x and y of four points each.
Returns a C-contiguous float64 3 x 3 matrix H with H[2, 2] == 1, row-major:
a point (x, y) maps to ((H[0] @ v) / w, (H[1] @ v) / w), v = (x, y, 1),
w = H[2] @ v.

Raises ValueError when the transform is not unique: coincident or collinear
points, non-finite values, or a transform that would need 0 in H[2, 2] (it
sends the source origin to infinity). Raises ValueError for shapes other than
(4, 2) too.
)";

constexpr const char* kLineResultDoc =
    R"(The lines through three points P0, P1, P2: P0-P1 and P1-P2.

slope1, intercept1: slope and y at x = 0 of the line through P0 and P1.
slope2, intercept2: the same for the line through P1 and P2.
delta_y: y of P0 minus y of P1.
reserved: not computed; always 0.
line_angle: atan((slope1 - slope2) / (slope2 * slope1 + 1)), radians, in
[-pi/2, pi/2]; positive when the line P0-P1 is turned counter-clockwise from
the line P1-P2.

A vertical line (equal x) gives infinite or NaN fields: intended results,
not errors.
)";

constexpr const char* kThreePointDoc = R"(The lines through three motor points, as a LineResult.

p0, p1, p2: array-likes of two numbers, x and y each. Vertical lines give
infinite or NaN fields rather than errors. Raises ValueError for arguments
that are not two real numbers.
)";

constexpr const char* kCalculatorDoc = R"(The three-point calculator.

Calculator(index=-1) holds design and motor points; calculate() computes the
lines through motor points 0, 1 and 2 (see LineResult). As in C++, it also
requires exactly three design points, whose values it never reads; the
function three_point() needs neither.

copy.copy() and copy.deepcopy() give independent calculators.
)";

}  // namespace

PYBIND11_MODULE(motorcal, m) {
  m.doc() = kModuleDoc;
  m.attr("__version__") = GetMotorcalVersion();

  // LineResult: the calculator's record as a named tuple.
  {
    py::object namedtuple = py::module_::import("collections").attr("namedtuple");
    py::object type = namedtuple("LineResult",
                                 py::make_tuple("slope1", "intercept1", "slope2", "intercept2",
                                                "delta_y", "reserved", "line_angle"),
                                 py::arg("module") = "motorcal");
    type.attr("__doc__") = kLineResultDoc;
    const char* field_docs[][2] = {
        {"slope1", "Slope of the line through P0 and P1: (y1 - y0) / (x1 - x0)."},
        {"intercept1", "y at x = 0 of the line through P0 and P1."},
        {"slope2", "Slope of the line through P1 and P2: (y2 - y1) / (x2 - x1)."},
        {"intercept2", "y at x = 0 of the line through P1 and P2."},
        {"delta_y", "y0 - y1."},
        {"reserved", "Not computed; always 0."},
        {"line_angle", "Angle between the two lines in radians, in [-pi/2, pi/2]."},
    };
    for (const auto& [field, doc] : field_docs) type.attr(field).attr("__doc__") = doc;
    m.attr("LineResult") = type;
    // Kept for the module's lifetime (and the interpreter's: never released).
    line_result_type = type.release();
  }

  py::class_<Calibrator>(m, "Calibrator", kCalibratorDoc)
      .def(py::init<int>(), py::arg("index") = -1,
           "Creates an empty calibrator with the given index (default -1).")
      .def_property_readonly(
          "index",
          [](const Calibrator& self) {
            std::shared_lock lock(self.mutex);
            return self.cal.GetIndex();
          },
          "The index given at construction.")
      .def_property_readonly(
          "shape",
          [](const Calibrator& self) {
            std::shared_lock lock(self.mutex);
            return py::make_tuple(self.cal.GetRowCount(), self.cal.GetColCount());
          },
          "The grid's (rows, columns) as built or last read from a grid file; (0, 0) when "
          "empty.")
      .def_property_readonly(
          "design",
          [](const Calibrator& self) {
            std::shared_lock lock(self.mutex);
            return points_copy(*self.cal.GetDesignPosition());
          },
          "The design grid as a read-only (n, 2) float64 array (a snapshot copy), row-major.")
      .def_property_readonly(
          "motor",
          [](const Calibrator& self) {
            std::shared_lock lock(self.mutex);
            return points_copy(*self.cal.GetMotorPosition());
          },
          "The motor grid as a read-only (n, 2) float64 array (a snapshot copy), row-major.")
      .def_property_readonly("failed_cells", &failed_cells, kFailedCellsDoc)
      .def(
          "reset",
          [](Calibrator& self) {
            std::unique_lock lock(self.mutex);
            self.cal.Reset();
          },
          "Empties both grids, both counts and both record sets; keeps the index.")
      .def(
          "set_design_grid",
          [](Calibrator& self, const py::handle& rows, const py::handle& columns) {
            const std::vector<double> r = values_vector(rows, "rows");
            const std::vector<double> c = values_vector(columns, "columns");
            if (r.size() < 2 || c.size() < 2)
              throw_value_error("a grid needs at least 2 rows and 2 columns, got " +
                                std::to_string(r.size()) + " x " + std::to_string(c.size()));
            std::unique_lock lock(self.mutex);
            self.cal.SetDesignPosition(r, c);
            if (self.cal.GetRowCount() == 0)
              throw_value_error("a grid of " + std::to_string(r.size()) + " x " +
                                std::to_string(c.size()) + " points is too large");
          },
          py::arg("rows"), py::arg("columns"), kSetDesignGridDoc)
      .def(
          "set_motor",
          [](Calibrator& self, const py::handle& points) {
            std::vector<SPosition2D> motor = points_vector(points, "points");
            std::unique_lock lock(self.mutex);
            self.cal.SetMotorPosition(motor);
          },
          py::arg("points"), kSetMotorDoc)
      .def(
          "set_motor_point",
          [](Calibrator& self, std::int64_t row, std::int64_t column, const py::handle& xy) {
            const SPosition2D point = point_value(xy, "xy");
            std::unique_lock lock(self.mutex);
            const std::int64_t rows = self.cal.GetRowCount();
            const std::int64_t cols = self.cal.GetColCount();
            const auto size = static_cast<std::int64_t>(self.cal.GetMotorPosition()->size());
            if (row < 0 || row >= rows || column < 0 || column >= cols ||
                row * cols + column >= size)
              throw py::index_error("grid point (" + std::to_string(row) + ", " +
                                    std::to_string(column) + ") is outside the " +
                                    std::to_string(rows) + " x " + std::to_string(cols) +
                                    " grid of " + std::to_string(size) + " motor points");
            self.cal.SetMotorPosition(static_cast<int>(row), static_cast<int>(column), point);
          },
          py::arg("row"), py::arg("column"), py::arg("xy"), kSetMotorPointDoc)
      .def(
          "calculate",
          [](Calibrator& self) {
            int failed = 0, rows = 0, cols = 0;
            {
              py::gil_scoped_release release;
              std::unique_lock lock(self.mutex);
              rows = self.cal.GetRowCount();
              cols = self.cal.GetColCount();
              if (rows >= 2 && cols >= 2) failed = self.cal.CalculateCoefficient();
            }
            if (rows < 2 || cols < 2)
              throw_value_error("calculate() needs a grid of at least 2 x 2 points, this one is " +
                                std::to_string(rows) + " x " + std::to_string(cols));
            return failed;
          },
          kCalculateDoc)
      .def(
          "forward",
          [](const Calibrator& self, const py::handle& points) {
            return correct(self, points, true);
          },
          py::arg("points"), kForwardDoc)
      .def(
          "backward",
          [](const Calibrator& self, const py::handle& points) {
            return correct(self, points, false);
          },
          py::arg("points"), kBackwardDoc)
      .def(
          "save_forward",
          [](const Calibrator& self, const py::handle& path) {
            save_file(self, path, FileKind::forward);
          },
          py::arg("path"),
          "Writes the forward records to a calibration result file (str, bytes or os.PathLike "
          "path). Numbers are written so that they read back bit for bit. Raises OSError naming "
          "the path when the file cannot be written; a previous file there stays intact.")
      .def(
          "save_backward",
          [](const Calibrator& self, const py::handle& path) {
            save_file(self, path, FileKind::backward);
          },
          py::arg("path"),
          "Writes the backward records to a calibration result file; see save_forward().")
      .def(
          "load_forward",
          [](Calibrator& self, const py::handle& path) {
            load_file(self, path, FileKind::forward);
          },
          py::arg("path"),
          "Replaces the forward records with those of a calibration result file (str, bytes or "
          "os.PathLike path); nothing else changes. Missing or unreadable values load as 0, as "
          "in C++. Raises OSError naming the path, changing nothing, when the file cannot be "
          "opened.")
      .def(
          "load_backward",
          [](Calibrator& self, const py::handle& path) {
            load_file(self, path, FileKind::backward);
          },
          py::arg("path"),
          "Replaces the backward records with those of a calibration result file; see "
          "load_forward().")
      .def(
          "save_design",
          [](const Calibrator& self, const py::handle& path) {
            save_file(self, path, FileKind::design);
          },
          py::arg("path"),
          "Writes the design grid and the counts to a grid position file (str, bytes or "
          "os.PathLike path). Raises ValueError, writing nothing, when the grid does not hold "
          "rows * columns points, and OSError naming the path when the file cannot be written.")
      .def(
          "save_motor",
          [](const Calibrator& self, const py::handle& path) {
            save_file(self, path, FileKind::motor);
          },
          py::arg("path"), "Writes the motor grid and the counts; see save_design().")
      .def(
          "load_design",
          [](Calibrator& self, const py::handle& path) { load_file(self, path, FileKind::design); },
          py::arg("path"),
          "Replaces the design grid and both counts with those of a grid position file (str, "
          "bytes or os.PathLike path); the motor grid and the records stay. Damaged content "
          "loads as C++ reads it (missing points as (0, 0)). Raises OSError naming the path, "
          "changing nothing, when the file cannot be opened.")
      .def(
          "load_motor",
          [](Calibrator& self, const py::handle& path) { load_file(self, path, FileKind::motor); },
          py::arg("path"),
          "Replaces the motor grid and both counts with those of a grid position file; see "
          "load_design().")
      .def("__repr__", &calibrator_repr)
      .def(
          "__copy__", [](const Calibrator& self) { return std::make_unique<Calibrator>(self); },
          "An independent copy (the calibrator holds no Python objects).")
      .def(
          "__deepcopy__",
          [](const Calibrator& self, const py::handle&) {
            return std::make_unique<Calibrator>(self);
          },
          py::arg("memo"), "An independent copy, as __copy__.")
      .def(py::pickle(&calibrator_getstate, &calibrator_setstate));

  m.def(
      "perspective_transform",
      [](const py::handle& src, const py::handle& dst) {
        const std::vector<SPosition2D> s = points_vector(src, "src", 4);
        const std::vector<SPosition2D> d = points_vector(dst, "dst", 4);
        SCalibrateResult record;
        if (!CMotorCalibrator::CalculatePerspectiveTransform(s, d, record))
          throw_value_error(
              "no unique perspective transform: the points are coincident, collinear or not "
              "finite, or the transform would send the source origin to infinity");
        py::array_t<double> h({py::ssize_t{3}, py::ssize_t{3}});
        std::copy(record.coefficient, record.coefficient + 9, h.mutable_data());
        return h;
      },
      py::arg("src"), py::arg("dst"), kPerspectiveDoc);

  m.def(
      "three_point",
      [](const py::handle& p0, const py::handle& p1, const py::handle& p2) {
        const std::vector<SPosition2D> points = {point_value(p0, "p0"), point_value(p1, "p1"),
                                                 point_value(p2, "p2")};
        CMotorCalculator calc;
        calc.SetDesignPosition(points);  // required, never read
        calc.SetMotorPosition(points);
        calc.CalculateResult();
        return line_result(*calc.GetCalculateResult());
      },
      py::arg("p0"), py::arg("p1"), py::arg("p2"), kThreePointDoc);

  py::class_<Calculator>(m, "Calculator", kCalculatorDoc)
      .def(py::init<int>(), py::arg("index") = -1,
           "Creates a calculator without points and with a zero record.")
      .def_readonly("index", &Calculator::index, "The index given at construction.")
      .def_property_readonly(
          "design", [](Calculator& self) { return points_copy(*self.calc.GetDesignPosition()); },
          "The design points as a read-only (n, 2) float64 array (a snapshot copy).")
      .def_property_readonly(
          "motor", [](Calculator& self) { return points_copy(*self.calc.GetMotorPosition()); },
          "The motor points as a read-only (n, 2) float64 array (a snapshot copy).")
      .def_property_readonly(
          "result", [](Calculator& self) { return line_result(*self.calc.GetCalculateResult()); },
          "The LineResult of the last successful calculate(); all zeros before.")
      .def(
          "set_design",
          [](Calculator& self, const py::handle& points) {
            self.calc.SetDesignPosition(points_vector(points, "points"));
          },
          py::arg("points"),
          "Replaces the design points with an (n, 2) array-like; calculate() needs n == 3.")
      .def(
          "set_motor",
          [](Calculator& self, const py::handle& points) {
            self.calc.SetMotorPosition(points_vector(points, "points"));
          },
          py::arg("points"),
          "Replaces the motor points with an (n, 2) array-like; calculate() reads points 0, 1, "
          "2 and needs n == 3.")
      .def("calculate", &calculate_lines,
           "Computes the lines through motor points 0, 1, 2 and returns the LineResult (also "
           "kept as result). Raises ValueError, keeping the previous result, unless both point "
           "sets hold exactly three points.")
      .def(
          "reset", [](Calculator& self) { self.calc.Reset(); },
          "Empties both point sets and zeroes the result; keeps the index.")
      .def("__repr__",
           [](Calculator& self) {
             return "<motorcal.Calculator index=" + std::to_string(self.index) +
                    " design=" + std::to_string(self.calc.GetDesignPosition()->size()) +
                    " points motor=" + std::to_string(self.calc.GetMotorPosition()->size()) +
                    " points>";
           })
      .def(
          "__copy__", [](const Calculator& self) { return Calculator(self); },
          "An independent copy.")
      .def(
          "__deepcopy__",
          [](const Calculator& self, const py::handle&) { return Calculator(self); },
          py::arg("memo"), "An independent copy, as __copy__.");
}
