// Pickling motorcal.Calibrator: grids, counts and both record sets, bit for
// bit, in plain arrays.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "calibrator.h"

namespace motorcal_python {

namespace {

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

// Sets the counts of an empty calibrator. The interface sets them only by
// building a grid (at least 2 x 2) or by reading a grid file.
void restore_counts(CMotorCalibrator& c, int rows, int cols, const ScratchFolder* scratch) {
  if (rows == 0 && cols == 0) return;
  if (rows >= 2 && cols >= 2) {
    c.SetDesignPosition(std::vector<double>(static_cast<std::size_t>(rows)),
                        std::vector<double>(static_cast<std::size_t>(cols)));
    return;
  }
  // Counts as only a grid file can give them (one row, 0 x 7, ...): write
  // them with as many (0, 0) points as they call for, and read them back.
  const std::string name = scratch->file("counts.grid");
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

}  // namespace

py::tuple calibrator_getstate(const Calibrator& self) {
  std::shared_lock lock(self.mutex);
  CMotorCalibrator& c = self.cal;
  return py::make_tuple(kPickleVersion, c.GetIndex(), c.GetRowCount(), c.GetColCount(),
                        points_copy(*c.GetDesignPosition()), points_copy(*c.GetMotorPosition()),
                        records_array(*c.GetForwardResult()),
                        records_array(*c.GetBackwardResult()));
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
  restore_counts(c, rows, cols, scratch.get());
  c.SetDesignPosition(design);
  c.SetMotorPosition(motor);
  if (!forward.empty()) restore_records(c, forward, true, *scratch);
  if (!backward.empty()) restore_records(c, backward, false, *scratch);
  return self;
}

}  // namespace motorcal_python
