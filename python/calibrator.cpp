// motorcal.Calibrator: CMotorCalibrator over numpy arrays, with a lock of its
// own so that corrections run without the GIL and on several threads.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "calibrator.h"
#include "calibrator_docs.h"
#include "result_pair.h"

namespace motorcal_python {

// Cells without a usable forward transform. The solve of a failed cell
// leaves its region empty and its box the single point (0, 0); saved and
// loaded again, the region becomes four (0, 0) corners. So a record fails
// when its region is empty, or when its corners all coincide and its box is
// a single point (such a cell cannot have been solved; its box holds no
// point).
bool is_failed(const SCalibrateResult& record) {
  const std::vector<SPosition2D>& r = record.region;
  // This test has to come first, because the comparison below reads r.front(), which an empty
  // vector does not have.
  if (r.empty()) return true;
  // The comparison is exact, with no tolerance: only corners that are equal as doubles count as
  // one point, so a very small cell that was solved is not mistaken for a failed one.
  const auto same = [](const SPosition2D& a, const SPosition2D& b) {
    return a.x == b.x && a.y == b.y;
  };
  // Both conditions are required. Four (0, 0) corners with a box from (0, 0) to (5, 5) do not make
  // a failed record, and neither does a single-point box whose region has distinct corners.
  return same(record.startPos, record.endPos) &&
         std::all_of(r.begin(), r.end(), [&](const SPosition2D& p) { return same(p, r.front()); });
}

namespace {

// ---------------------------------------------------------------------------
// Failed cells

std::vector<std::size_t> failed_cell_numbers(const std::vector<SCalibrateResult>& records) {
  // The numbers are record indexes in ascending order. The function takes no lock itself, so the
  // caller must hold one for as long as it passes in a calibrator's own vector.
  std::vector<std::size_t> failed;
  for (std::size_t k = 0; k < records.size(); ++k)
    if (is_failed(records[k])) failed.push_back(k);
  return failed;
}

// Turns the indexes of the failed forward records into (row, column) cell tuples. Column count and
// records are read under one shared lock, so the division uses the count that stood beside those
// records at that moment.
py::list failed_cells(const Calibrator& self) {
  std::shared_lock lock(self.mutex);
  const int cols = self.cal.GetColCount();
  py::list cells;
  for (std::size_t k : failed_cell_numbers(*self.cal.GetForwardResult())) {
    if (cols >= 2) {
      // A grid with cols points in a row has cols - 1 cells in a row. With 4 columns per_row is 3,
      // so record 5 becomes cell (5 / 3, 5 % 3) = (1, 2).
      const std::size_t per_row = static_cast<std::size_t>(cols - 1);
      cells.append(py::make_tuple(k / per_row, k % per_row));
    } else {
      // With fewer than two columns there is no cell row to divide by: cols - 1 would be 0 for one
      // column and negative for none. Records can still be present, since load_forward() replaces
      // them without touching the counts, so they are listed as one row.
      cells.append(py::make_tuple(0, k));
    }
  }
  return cells;
}

// ---------------------------------------------------------------------------
// Records as arrays

py::handle records_type;  // collections.namedtuple, created at import

// Copies one record set out of the calibrator and spreads it over four parallel arrays, where
// index i in each array belongs to record i. An empty set gives arrays whose first dimension is 0.
py::object records_arrays(const Calibrator& self, bool forward) {
  std::vector<SCalibrateResult> records;
  {
    // The lock covers just the vector copy. The arrays are allocated and filled from that copy
    // afterwards, so a writer is not held up by the conversion and the four arrays still describe
    // the same moment.
    std::shared_lock lock(self.mutex);
    records = forward ? *self.cal.GetForwardResult() : *self.cal.GetBackwardResult();
  }
  const auto n = static_cast<py::ssize_t>(records.size());
  py::array_t<double> coefficients({n, py::ssize_t{3}, py::ssize_t{3}});
  py::array_t<double> box({n, py::ssize_t{2}, py::ssize_t{2}});
  py::array_t<double> region({n, py::ssize_t{4}, py::ssize_t{2}});
  py::array_t<bool> failed(n);
  // The write pointers have to be taken while the arrays are still writable, because pybind11's
  // mutable_data() throws on a read-only array. That is why set_read_only() comes after the
  // filling loop.
  double* c = coefficients.mutable_data();
  double* b = box.mutable_data();
  double* r = region.mutable_data();
  bool* f = failed.mutable_data();
  for (const SCalibrateResult& record : records) {
    // std::copy returns the position after the last element written, so c moves on by 9 doubles
    // per record and the matrix of record i starts at offset 9 * i. The other three pointers
    // advance in the same way, by 4, 8 and 1.
    c = std::copy(record.coefficient, record.coefficient + 9, c);
    *b++ = record.startPos.x;
    *b++ = record.startPos.y;
    *b++ = record.endPos.x;
    *b++ = record.endPos.y;
    // Exactly four corners are written whatever the region holds, which keeps r in step with the
    // records. A region with no corners gives eight NaNs; corners after the fourth would be left
    // out.
    for (std::size_t k = 0; k < 4; ++k) {
      const bool has = k < record.region.size();
      *r++ = has ? record.region[k].x : std::nan("");
      *r++ = has ? record.region[k].y : std::nan("");
    }
    *f++ = is_failed(record);
  }
  // The py::array temporaries are new references to the same ndarrays, not copies of their data,
  // so clearing the writable flag through them affects the arrays returned below.
  for (py::array a :
       {py::array(coefficients), py::array(box), py::array(region), py::array(failed)})
    set_read_only(a);
  // The arguments are positional and must stay in the field order given to namedtuple() in
  // bind_calibrator().
  return records_type(coefficients, box, region, failed);
}

// ---------------------------------------------------------------------------
// Grids

// The counts and the grid's size must agree for a grid-shaped view.
py::array_t<double> grid_copy(const Calibrator& self, bool design) {
  // The lock is held until the return, because points refers to the calibrator's own vector and
  // points_copy() reads from it. A throw releases it as well.
  std::shared_lock lock(self.mutex);
  const std::vector<SPosition2D>& points =
      design ? *self.cal.GetDesignPosition() : *self.cal.GetMotorPosition();
  const int rows = self.cal.GetRowCount();
  const int cols = self.cal.GetColCount();
  // The two grids share one pair of counts, so loading one grid can leave the other with a
  // different size: after a 2 x 3 motor file is loaded over a 3 x 4 design, the design still holds
  // 12 points while the counts give 6. The product is taken in 64 bits so that it cannot overflow
  // int.
  if (std::int64_t{rows} * cols != static_cast<std::int64_t>(points.size()))
    throw_value_error(std::string(design ? "design" : "motor") + " grid holds " +
                      std::to_string(points.size()) + " points, not " + std::to_string(rows) +
                      " x " + std::to_string(cols));
  return points_copy(points, {rows, cols, 2});
}

// Expects rows as the y values and columns as the x values. Both callers,
// set_design_grid_keywords() and from_grid(), have to keep to that order, since two swapped lists
// would pass the checks here.
void set_design_grid(Calibrator& self, const py::handle& rows, const py::handle& columns) {
  // The Python values are converted and their lengths checked before the lock is taken, so bad
  // input raises with the calibrator unchanged.
  const std::vector<double> r = values_vector(rows, "rows");
  const std::vector<double> c = values_vector(columns, "columns");
  if (r.size() < 2 || c.size() < 2)
    throw_value_error("a grid needs at least 2 rows and 2 columns, got " +
                      std::to_string(r.size()) + " x " + std::to_string(c.size()));
  std::unique_lock lock(self.mutex);
  self.cal.SetDesignPosition(r, c);
  // Both lists have at least two values at this point, so a row count of 0 after the call can only
  // mean that SetDesignPosition() did not accept the size. By then the counts have already
  // changed, unlike with the errors raised above.
  if (self.cal.GetRowCount() == 0)
    throw_value_error("a grid of " + std::to_string(r.size()) + " x " + std::to_string(c.size()) +
                      " points is too large");
}

// set_design_grid(*, rows, columns): keyword only, since rows (y) come
// first and (x, y) given positionally would swap the axes without a word.
void set_design_grid_keywords(Calibrator& self, const py::args& args, const py::kwargs& kwargs) {
  // Positional arguments are accepted by the signature only so that they can be answered with this
  // explanation instead of pybind11's general message about incompatible arguments.
  if (!args.empty())
    throw py::type_error(
        "set_design_grid() takes rows and columns by keyword only: "
        "set_design_grid(rows=y_values, columns=x_values) -- rows are the y coordinates, so "
        "positional (x, y) would swap the axes; Calibrator.from_grid(x=..., y=..., motor=...) "
        "builds and calibrates in one call");
  // A default-constructed py::object is null, which here stands for "not given". An explicit None
  // is a real object, so it passes the test for missing arguments and is left to values_vector()
  // to judge.
  py::object rows, columns;
  for (const auto& [key, value] : kwargs) {
    const std::string name = py::str(key);
    if (name == "rows") {
      rows = py::reinterpret_borrow<py::object>(value);
    } else if (name == "columns") {
      columns = py::reinterpret_borrow<py::object>(value);
    } else {
      throw py::type_error("set_design_grid() got an unexpected keyword argument '" + name +
                           "' (it takes rows=y_values, columns=x_values)");
    }
  }
  // When both are missing, rows is the one named, because the message picks "columns" only if rows
  // was given.
  if (!rows || !columns)
    throw py::type_error(std::string("set_design_grid() missing keyword argument '") +
                         (rows ? "columns" : "rows") + "'");
  set_design_grid(self, rows, columns);
}

// The motor grid from (rows * columns, 2) or (rows, columns, 2) points.
void set_motor(Calibrator& self, const py::handle& obj) {
  // The input is checked and copied to plain doubles before the lock is taken, and the checks
  // against the grid follow under the lock, so the counts cannot change between those checks and
  // the store.
  const py::array a = as_ndarray(obj, "points");
  check_real(a, "points");
  // The last dimension must hold the x, y pair. A single point of shape (2,) is refused, and so is
  // the four-dimensional array of several runs, which from_grid() handles itself.
  if (!((a.ndim() == 2 || a.ndim() == 3) && a.shape(a.ndim() - 1) == 2))
    throw_value_error("points: expected shape (n, 2) or (rows, columns, 2), got " + shape_text(a));
  py::array_t<double> values = copy_as_float64(a, "points");
  // Two doubles make one point, so a (3, 4, 2) array with 24 values becomes 12 points. The block
  // copy below relies on SPosition2D being exactly an x, y pair of doubles with no padding; a new
  // member there would break it.
  std::vector<SPosition2D> motor(static_cast<std::size_t>(values.size() / 2));
  if (!motor.empty())
    std::memcpy(static_cast<void*>(motor.data()), values.data(),
                static_cast<std::size_t>(values.nbytes()));

  // This lock is taken with the GIL held. That works because the long operations, such as
  // calculate(), give up the lock before they ask for the GIL again.
  std::unique_lock lock(self.mutex);
  const int rows = self.cal.GetRowCount();
  const int cols = self.cal.GetColCount();
  const std::string grid = std::to_string(rows) + " x " + std::to_string(cols) + " grid";
  // The count alone would not notice swapped axes: for a 3 x 4 grid, an array of shape (4, 3, 2)
  // also has 12 points. Only a three-dimensional array carries the shape needed to tell, so a flat
  // (12, 2) array is taken as it comes, row by row.
  if (a.ndim() == 3 && (a.shape(0) != rows || a.shape(1) != cols))
    throw_value_error("points: a grid of shape " + shape_text(a) + " for the " + grid +
                      ", which needs (" + std::to_string(rows) + ", " + std::to_string(cols) +
                      ", 2) (rows first: are the axes swapped?)");
  // A calibrator with no grid has counts of 0 x 0, so it accepts only an empty point array here.
  // The design grid therefore has to be set or loaded before the motor points.
  if (static_cast<std::int64_t>(motor.size()) != std::int64_t{rows} * cols)
    throw_value_error("points: " + std::to_string(motor.size()) + " motor points for the " + grid +
                      ", which needs " + std::to_string(std::int64_t{rows} * cols));
  // Only the motor grid is replaced. Records calculated earlier stay until calculate() runs again
  // or others are loaded.
  self.cal.SetMotorPosition(motor);
}

// Solves the cells from the two stored grids and returns the number that CalculateCoefficient()
// reports. That number is 0 when no cell failed.
int calculate(Calibrator& self) {
  int failed = 0, rows = 0, cols = 0;
  {
    // The order of these two declarations matters. Locals are destroyed in reverse, so the lock is
    // released before the GIL is taken back. The other way round, this thread would wait for the
    // GIL while holding the lock, and a thread holding the GIL could be waiting for that lock.
    py::gil_scoped_release release;
    std::unique_lock lock(self.mutex);
    rows = self.cal.GetRowCount();
    cols = self.cal.GetColCount();
    // The counts are tested under the same lock as the calculation, so no other thread can replace
    // the grid in between. The error itself is raised after the block, once the GIL is held again.
    if (rows >= 2 && cols >= 2) failed = self.cal.CalculateCoefficient();
  }
  if (rows < 2 || cols < 2)
    throw_value_error("calculate() needs a grid of at least 2 x 2 points, this one is " +
                      std::to_string(rows) + " x " + std::to_string(cols));
  return failed;
}

// With fit, the measured grid (or the runs, (runs, rows, columns, 2)) is
// fitted first (motorcal.fit()'s defaults) and the calibrator calibrated
// from, and left holding, the fitted grid.
std::unique_ptr<Calibrator> from_grid(const ArrayArg& x, const ArrayArg& y, const ArrayArg& motor,
                                      bool fit, bool remove_mounting, int refine,
                                      const Arg<OptionalPathTag>& active_table,
                                      const Arg<OptionalNumberTag>& table_scale,
                                      const Arg<OptionalNumberTag>& table_node_scale, int index) {
  // Options that contradict each other are refused before any grid is built. Without a fit there
  // is no mounting to remove and no fitted grid to refine, and ignoring the option silently would
  // hide that from the caller.
  if (remove_mounting && !fit) throw_value_error("remove_mounting=True needs fit=True");
  check_refine(refine);
  if (refine > 1 && !fit)
    throw_value_error("refine: refine=" + std::to_string(refine) +
                      " needs fit=True (it refines the fitted grid)");
  // No other thread can know this instance until it is returned, which is why the reads of
  // self->cal outside the fit block take no lock.
  auto self = std::make_unique<Calibrator>(index);
  // y gives the rows and x the columns, the reverse of the order in which from_grid() takes them.
  set_design_grid(*self, y.obj, x.obj);
  const py::array a = as_ndarray(motor.obj, "motor");
  std::vector<std::vector<SPosition2D>> runs;
  // Four dimensions mean several runs; every other shape goes to set_motor(), which checks it
  // against the design grid just set. The accepted grid is then copied back as the only run, so
  // the steps below work on runs in both cases.
  if (a.ndim() != 4) {
    set_motor(*self, motor.obj);
    runs.push_back(*self->cal.GetMotorPosition());
  } else if (!fit) {
    throw_value_error("motor: several runs (shape " + shape_text(a) +
                      ") are calibrated only from their fit: pass fit=True, or give one run");
  } else {
    // With several runs the calibrator's motor grid is not filled here. It receives its points
    // later, from the fit that this branch requires.
    runs = motor_runs(motor.obj, static_cast<std::size_t>(self->cal.GetRowCount()),
                      static_cast<std::size_t>(self->cal.GetColCount()));
  }
  // One of the three arguments is enough to enter. A scale given without a table thus reaches
  // compose_with_active_table() instead of being dropped unnoticed.
  if (!active_table.obj.is_none() || !table_scale.obj.is_none() ||
      !table_node_scale.obj.is_none()) {
    // The readings as with compensation off, as calibrate --active-table.
    compose_with_active_table(active_table.obj, table_scale.obj, table_node_scale.obj, runs,
                              *self->cal.GetDesignPosition());
    // Without a fit, calculate() reads the motor grid from the calibrator and not from runs, so
    // the changed readings have to be stored back. With a successful fit this grid is only
    // temporary and is replaced below.
    self->cal.SetMotorPosition(runs.front());
  }
  if (fit) {
    SGridFitResult result;
    {
      // The fit works on C++ data alone, so other Python threads can run meanwhile. As in
      // calculate(), the release is declared before the lock so that the lock goes first at the
      // end of the block.
      py::gil_scoped_release release;
      std::unique_lock lock(self->mutex);
      CMotorCalibrator& c = self->cal;
      SGridFitOptions options;
      options.removeMounting = remove_mounting;
      options.refine = refine;
      fit_grid(*c.GetDesignPosition(), c.GetRowCount(), c.GetColCount(), runs, options, result);
      // The grids are stored only after a successful fit. On failure the block is left with the
      // result's error still set, for check_fit() to report once the GIL is back.
      if (result.error == kGridFitOk) {
        // A refine of 1 keeps the grid size, so the fitted points can be stored directly. Above 1,
        // storing the grids is left to use_refined_grids(), which also needs to know which design
        // applies.
        if (refine > 1) {
          use_refined_grids(c, result, remove_mounting);
        } else {
          c.SetMotorPosition(result.fitted);
          // The design moved into the stage's frame, as calibrate --fit
          // --remove-mounting calibrates against.
          if (remove_mounting) c.SetDesignPosition(result.movedDesign);
        }
      }
    }
    check_fit(result);
  }
  // The fit's lock ended with its block. It has to, because calculate() locks the same mutex, and
  // a std::shared_mutex may not be locked twice by one thread. The failure count is not returned
  // here; callers can read failed_cells instead.
  calculate(*self);
  return self;
}

// ---------------------------------------------------------------------------
// Files

enum class FileKind { design, motor, forward, backward };

// The switch has no default label, so compilers that check enum switches can point out a kind
// added later without a text. The return after it serves values outside the enumerators.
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

// Loads one of the four file kinds under the exclusive lock, since each replaces part of the
// calibrator.
void load_file(Calibrator& self, const PathArg& path_arg, FileKind kind) {
  // The path is converted while the GIL is still held, as that works on a Python object. Inside
  // the released block only the plain bytes in name are used, and path must outlive them because
  // name is a reference into it.
  const FilePath path(path_arg.obj);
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
  // The failure is raised here, after the GIL is back, because building the OSError uses the
  // Python path object.
  if (!ok)
    throw_os_error(read_errno(name), std::string("cannot read ") + file_text(kind), path.name);
}

// Writes one of the four file kinds. Saving only reads the calibrator, so a shared lock is enough
// and corrections in other threads can continue during the write. Results of the block are kept in
// locals, and errors are raised from them afterwards.
void save_file(const Calibrator& self, const PathArg& path_arg, FileKind kind) {
  const FilePath path(path_arg.obj);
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
      // Only the two grid kinds are compared with the counts; for the record kinds mismatch stays
      // false. A 12-point design beside counts of 2 x 3 would otherwise be written with counts
      // that do not describe it.
      mismatch = std::int64_t{rows} * cols != static_cast<std::int64_t>(size);
    }
    if (!mismatch) {
      // Library calls do not reset errno on success, so an old value from an earlier call could be
      // reported as the cause of this failure.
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
      // errno is copied at once, before the lock is released and the GIL taken back, because those
      // steps may change it. If the save failed without setting it, write_errno() supplies a code
      // for the path.
      error = errno;
      if (!ok && error == 0) error = write_errno(name);
    }
  }
  // A mismatch leaves ok at 0 as well, so it must be tested before the general failure; otherwise
  // it would come out as an OSError with error number 0.
  if (mismatch)
    throw_value_error(std::string(kind == FileKind::design ? "design" : "motor") + " grid holds " +
                      std::to_string(size) + " points, not " + std::to_string(rows) + " x " +
                      std::to_string(cols) + "; nothing written to " +
                      py::repr(path.name).cast<std::string>());
  if (!ok) throw_os_error(error, std::string("cannot write ") + file_text(kind), path.name);
}

// ---------------------------------------------------------------------------
// repr, copies, pickle

std::string calibrator_repr(const Calibrator& self) {
  // One lock covers all the numbers, so the text shows a single state. The failed cells are
  // counted through failed_cell_numbers(), which does not lock; failed_cells() would lock the
  // mutex a second time in this thread.
  std::shared_lock lock(self.mutex);
  CMotorCalibrator& c = self.cal;
  const std::size_t failed = failed_cell_numbers(*c.GetForwardResult()).size();
  std::string text = "<motorcal.Calibrator index=" + std::to_string(c.GetIndex()) + " shape=(" +
                     std::to_string(c.GetRowCount()) + ", " + std::to_string(c.GetColCount()) + ")";
  text += " design=" + std::to_string(c.GetDesignPosition()->size()) + " points";
  text += " motor=" + std::to_string(c.GetMotorPosition()->size()) + " points";
  text += " forward=" + std::to_string(c.GetForwardResult()->size()) + " cells";
  // The failed count appears only when it is not zero, and it refers to the forward records alone.
  if (failed) text += " (" + std::to_string(failed) + " failed)";
  text += " backward=" + std::to_string(c.GetBackwardResult()->size()) + " cells>";
  return text;
}

}  // namespace

// Registers the Records type and the Calibrator class in the module. Methods that hand over to a
// function above leave the locking to it, while the short lambdas that read or change cal directly
// take the lock themselves.
void bind_calibrator(py::module_& m) {
  {
    // The type is created by Python's own namedtuple so that results unpack and index like tuples.
    // The module name, together with the attribute set on m below, lets pickle find it again as
    // motorcal.Records.
    py::object namedtuple = py::module_::import("collections").attr("namedtuple");
    py::object type =
        namedtuple("Records", py::make_tuple("coefficients", "box", "region", "failed"),
                   py::arg("module") = "motorcal");
    type.attr("__doc__") = kRecordsDoc;
    const char* field_docs[][2] = {
        {"coefficients", "(n, 3, 3) float64: each record's matrix, row-major."},
        {"box", "(n, 2, 2) float64: each record's box, [[x_low, y_low], [x_high, y_high]]."},
        {"region", "(n, 4, 2) float64: the region corners in grid order, NaN where missing."},
        {"failed", "(n,) bool: records of cells without a usable transform."},
    };
    for (const auto& [field, doc] : field_docs) type.attr(field).attr("__doc__") = doc;
    m.attr("Records") = type;
    // release() gives up ownership without dropping the reference, so the bare handle in
    // records_type stays valid. A static py::object would instead drop its reference at process
    // exit, when the interpreter may already be gone.
    records_type = type.release();  // kept for the interpreter's lifetime
  }

  py::class_<Calibrator> cls(m, "Calibrator", kCalibratorDoc);
  cls.def(py::init<int>(), py::arg("index") = -1,
          "Creates an empty calibrator with the given index (default -1).")
      .def_static("from_grid", &from_grid, py::kw_only(), py::arg("x"), py::arg("y"),
                  py::arg("motor"), py::arg("fit") = false, py::arg("remove_mounting") = false,
                  py::arg("refine") = 1, py::arg("active_table") = py::none(),
                  py::arg("table_scale") = py::none(), py::arg("table_node_scale") = py::none(),
                  py::arg("index") = -1, kFromGridDoc)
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
            // Both counts are read under one lock, so the pair cannot mix the rows of one grid
            // with the columns of another.
            std::shared_lock lock(self.mutex);
            return py::make_tuple(self.cal.GetRowCount(), self.cal.GetColCount());
          },
          "The grid's (rows, columns) as built or last read from a grid file; (0, 0) when "
          "empty.")
      .def_property_readonly(
          "design",
          [](const Calibrator& self) {
            // The flat view needs no agreement with the counts, so it still works in the states
            // where design_grid raises.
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
      .def_property_readonly(
          "design_grid", [](const Calibrator& self) { return grid_copy(self, true); },
          "The design grid as a read-only (rows, columns, 2) float64 array (a snapshot copy): "
          "design_grid[i, j] is grid point (i, j). ValueError when the grid does not hold rows * "
          "columns points.")
      .def_property_readonly(
          "motor_grid", [](const Calibrator& self) { return grid_copy(self, false); },
          "The motor grid as a read-only (rows, columns, 2) float64 array (a snapshot copy); "
          "see design_grid.")
      .def_property_readonly("failed_cells", &failed_cells, kFailedCellsDoc)
      .def_property_readonly(
          "forward_records", [](const Calibrator& self) { return records_arrays(self, true); },
          kForwardRecordsDoc)
      .def_property_readonly(
          "backward_records", [](const Calibrator& self) { return records_arrays(self, false); },
          "The backward records (design to motor) as arrays; see forward_records.")
      .def(
          "reset",
          [](Calibrator& self) {
            // Reset() changes grids, counts and records together, so the exclusive lock keeps
            // readers from seeing a half-emptied calibrator.
            std::unique_lock lock(self.mutex);
            self.cal.Reset();
          },
          "Empties both grids, both counts and both record sets; keeps the index.");
  {
    // Signature written by hand: the function takes *args to say why
    // positional rows and columns are refused.
    py::options options;
    // The setting lasts until options is destroyed at the end of this block, so the methods bound
    // afterwards get their generated signatures again.
    options.disable_function_signatures();
    cls.def("set_design_grid", &set_design_grid_keywords, kSetDesignGridDoc);
  }
  cls.def(
         "set_motor", [](Calibrator& self, const ArrayArg& points) { set_motor(self, points.obj); },
         py::arg("points"), kSetMotorDoc)
      .def(
          "set_motor_point",
          [](Calibrator& self, std::int64_t row, std::int64_t column, const ArrayArg& xy) {
            // The point is read from Python before the lock is taken, so a bad value raises
            // without touching the calibrator.
            const SPosition2D point = point_value(xy.obj, "xy");
            std::unique_lock lock(self.mutex);
            const std::int64_t rows = self.cal.GetRowCount();
            const std::int64_t cols = self.cal.GetColCount();
            const auto size = static_cast<std::int64_t>(self.cal.GetMotorPosition()->size());
            // Negative indexes are refused and do not count from the end as in a Python list. The
            // range tests come first, so the product is formed only from indexes inside the
            // counts. The last test covers a motor grid shorter than the counts: with 3 x 4 counts
            // and 6 points, (1, 1) is point 5 and passes, while (1, 2) is point 6 and is refused.
            if (row < 0 || row >= rows || column < 0 || column >= cols ||
                row * cols + column >= size)
              throw py::index_error("grid point (" + std::to_string(row) + ", " +
                                    std::to_string(column) + ") is outside the " +
                                    std::to_string(rows) + " x " + std::to_string(cols) +
                                    " grid of " + std::to_string(size) + " motor points");
            // The narrowing to int loses nothing, because both indexes were just found to be below
            // counts that are themselves int.
            self.cal.SetMotorPosition(static_cast<int>(row), static_cast<int>(column), point);
          },
          py::arg("row"), py::arg("column"), py::arg("xy"), kSetMotorPointDoc)
      .def("calculate", &calculate, kCalculateDoc)
      .def(
          "forward",
          [](const Calibrator& self, const ArrayArg& points, bool return_cell, int threads,
             const std::string& outside) {
            // The direction is the only difference between this method and backward: true selects
            // the forward records, false the backward ones. No lock is taken here, since correct()
            // receives the whole Calibrator, mutex included.
            return correct(self, points.obj, true, return_cell, threads, outside);
          },
          py::arg("points"), py::kw_only(), py::arg("return_cell") = false, py::arg("threads") = 1,
          py::arg("outside") = "pass", kForwardDoc)
      .def(
          "backward",
          [](const Calibrator& self, const ArrayArg& points, bool return_cell, int threads,
             const std::string& outside) {
            return correct(self, points.obj, false, return_cell, threads, outside);
          },
          py::arg("points"), py::kw_only(), py::arg("return_cell") = false, py::arg("threads") = 1,
          py::arg("outside") = "pass", kBackwardDoc)
      .def(
          "__call__",
          [](const Calibrator& self, const ArrayArg& points, const py::object& fill_value,
             int threads) { return call(self, points.obj, fill_value, threads); },
          py::arg("points"), py::kw_only(), py::arg("fill_value") = py::none(),
          py::arg("threads") = 1, kCallDoc)
      .def(
          "table",
          [](const Calibrator& self, const Arg<StepTag>& step, const Arg<PairTag>& origin,
             const Arg<CountTag>& count, const std::string& direction, double scale,
             const std::string& outside, const Arg<PairTag>& zero_at, const py::object& axis,
             double node_scale) {
            // The mutex is handed over beside cal, and no lock is held at this point. The braced
            // values fill the request by position, so their order has to follow its members; the
            // Python objects in it stay alive because the caller's arguments last for the whole
            // call.
            return compensation_table(self.cal, self.mutex,
                                      {step.obj, origin.obj, count.obj, direction, scale, outside,
                                       zero_at.obj, axis, node_scale});
          },
          py::arg("step") = py::none(), py::arg("origin") = py::none(),
          py::arg("count") = py::none(), py::arg("direction") = "backward", py::kw_only(),
          py::arg("scale") = 1.0, py::arg("outside") = "error", py::arg("zero_at") = py::none(),
          py::arg("axis") = py::none(), py::arg("node_scale") = 1.0, kTableDoc)
      .def(
          "verify_table",
          [](const Calibrator& self, const Arg<StepTag>& step, const Arg<PairTag>& origin,
             const Arg<CountTag>& count, const std::string& direction, double scale,
             const std::string& outside, const Arg<PairTag>& zero_at, const py::object& axis,
             double node_scale, const py::object& decimals) {
            // The request is built in the same order as for table(), and the shared arguments have
            // the same defaults. Keep the two bindings in step, so that the same arguments
            // describe the same table in both.
            return verify_compensation_table(self.cal, self.mutex,
                                             {step.obj, origin.obj, count.obj, direction, scale,
                                              outside, zero_at.obj, axis, node_scale},
                                             decimals);
          },
          py::arg("step") = py::none(), py::arg("origin") = py::none(),
          py::arg("count") = py::none(), py::arg("direction") = "backward", py::kw_only(),
          py::arg("scale") = 1.0, py::arg("outside") = "error", py::arg("zero_at") = py::none(),
          py::arg("axis") = py::none(), py::arg("node_scale") = 1.0,
          py::arg("decimals") = py::none(), kVerifyTableDoc)
      .def(
          "save_forward",
          [](const Calibrator& self, const PathArg& path) {
            save_file(self, path, FileKind::forward);
          },
          py::arg("path"),
          "Writes the forward records to a calibration result file (str, bytes or os.PathLike "
          "path). Numbers are written so that they read back bit for bit. Raises OSError naming "
          "the path when the file cannot be written; a previous file there stays intact.")
      .def(
          "save_backward",
          [](const Calibrator& self, const PathArg& path) {
            save_file(self, path, FileKind::backward);
          },
          py::arg("path"),
          "Writes the backward records to a calibration result file; see save_forward().")
      .def(
          "load_forward",
          [](Calibrator& self, const PathArg& path) { load_file(self, path, FileKind::forward); },
          py::arg("path"),
          "Replaces the forward records with those of a calibration result file (str, bytes or "
          "os.PathLike path); nothing else changes. Missing or unreadable values load as 0, as "
          "in C++. Raises OSError naming the path, changing nothing, when the file cannot be "
          "opened.")
      .def(
          "check_pair",
          [](const Calibrator& self) {
            motorcal::tool::ResultPairCheck pair;
            {
              std::shared_lock lock(self.mutex);
              py::gil_scoped_release release;
              pair = motorcal::tool::check_result_pair(*self.cal.GetForwardResult(),
                                                       *self.cal.GetBackwardResult());
            }
            if (!pair.one) throw_value_error("not one calibration: " + pair.reason);
            return pair.compared;
          },
          "Checks that the forward and backward records are one calibration, as motorcal check "
          "FWD BWD does: each backward cell maps its design corners onto the forward cell's "
          "motor corners within rounding (cells failed in either direction left out). Returns "
          "the number of cells compared; raises ValueError(\"not one calibration: ...\") "
          "otherwise.")
      .def(
          "load_backward",
          [](Calibrator& self, const PathArg& path) { load_file(self, path, FileKind::backward); },
          py::arg("path"),
          "Replaces the backward records with those of a calibration result file; see "
          "load_forward().")
      .def(
          "save_design",
          [](const Calibrator& self, const PathArg& path) {
            save_file(self, path, FileKind::design);
          },
          py::arg("path"),
          "Writes the design grid and the counts to a grid position file (str, bytes or "
          "os.PathLike path). Raises ValueError, writing nothing, when the grid does not hold "
          "rows * columns points, and OSError naming the path when the file cannot be written.")
      .def(
          "save_motor",
          [](const Calibrator& self, const PathArg& path) {
            save_file(self, path, FileKind::motor);
          },
          py::arg("path"), "Writes the motor grid and the counts; see save_design().")
      .def(
          "load_design",
          [](Calibrator& self, const PathArg& path) { load_file(self, path, FileKind::design); },
          py::arg("path"),
          "Replaces the design grid and both counts with those of a grid position file (str, "
          "bytes or os.PathLike path); the motor grid and the records stay. Damaged content "
          "loads as C++ reads it (missing points as (0, 0)). Raises OSError naming the path, "
          "changing nothing, when the file cannot be opened.")
      .def(
          "load_motor",
          [](Calibrator& self, const PathArg& path) { load_file(self, path, FileKind::motor); },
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
            // The memo argument is ignored, because there are no nested Python objects to track.
            // The copy constructor reads the source through snapshot(), under its shared lock, and
            // the copy starts with a mutex of its own.
            return std::make_unique<Calibrator>(self);
          },
          py::arg("memo"), "An independent copy, as __copy__.")
      .def("__getstate__", &calibrator_getstate)
      .def(
          "__reduce__",
          [](const py::handle& self) {
            // What protocol 2 makes of a class with __getstate__, for every
            // protocol: 0 and 1 too.
            return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"),
                                  py::make_tuple(py::type::handle_of(self)),
                                  calibrator_getstate(py::cast<const Calibrator&>(self)));
          },
          "Pickles the calibrator at any protocol.");
  // Named otherwise while it is made: pybind11 takes a function named
  // __setstate__ for a constructor, which does nothing at all on an instance
  // already built, and so would neither restore in place nor refuse.
  py::setattr(cls, "__setstate__",
              py::cpp_function(&calibrator_restore, py::is_method(cls), py::name("restore_state"),
                               py::arg("state"),
                               "Restores a pickled state (into a fresh instance, as pickle does, "
                               "or in place); raises ValueError, changing nothing, when the state "
                               "is not a complete one of this module."));
}

}  // namespace motorcal_python
