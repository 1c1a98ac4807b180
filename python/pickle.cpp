// Pickling motorcal.Calibrator: grids and counts in plain arrays, each record
// set as the text of its result file, made and read in memory, with what
// that text cannot hold beside it, so that every record comes back bit for
// bit.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calibrator.h"

namespace motorcal_python {

namespace {

// A record's 21 numbers in the result file's order: start x, y; end x, y;
// coefficients 0..8; region corners 0..3 as x, y. Null for a corner the
// region does not have.
constexpr int kRecordFields = 21;

template <typename Record>
auto record_field(Record& r, int f) -> decltype(&r.startPos.x) {
  switch (f) {
    case 0:
      return &r.startPos.x;
    case 1:
      return &r.startPos.y;
    case 2:
      return &r.endPos.x;
    case 3:
      return &r.endPos.y;
    default:
      break;
  }
  if (f < 13) return &r.coefficient[f - 4];
  const auto corner = static_cast<std::size_t>((f - 13) / 2);
  if (corner >= r.region.size()) return nullptr;
  return (f - 13) % 2 ? &r.region[corner].y : &r.region[corner].x;
}

// What a result file does not keep: how many corners each region has (a
// failed cell's is empty, saved as four (0, 0) corners), and the bits of
// every NaN (saved as "nan", read back as the one quiet NaN).
struct Exact {
  py::array_t<std::uint8_t> corners;
  py::array_t<std::uint64_t> nans;  // (m, 3): record, field, bits
};

Exact exact_of(const std::vector<SCalibrateResult>& records) {
  Exact e{py::array_t<std::uint8_t>(static_cast<py::ssize_t>(records.size())), {}};
  std::uint8_t* c = e.corners.mutable_data();
  std::vector<std::uint64_t> nans;
  for (std::size_t k = 0; k < records.size(); ++k) {
    const SCalibrateResult& r = records[k];
    c[k] = static_cast<std::uint8_t>(std::min<std::size_t>(r.region.size(), 255));
    for (int f = 0; f < kRecordFields; ++f) {
      const double* v = record_field(r, f);
      if (v && std::isnan(*v))
        nans.insert(nans.end(),
                    {k, static_cast<std::uint64_t>(f), std::bit_cast<std::uint64_t>(*v)});
    }
  }
  e.nans = py::array_t<std::uint64_t>({static_cast<py::ssize_t>(nans.size() / 3), py::ssize_t{3}});
  std::copy(nans.begin(), nans.end(), e.nans.mutable_data());
  return e;
}

py::bytes records_text(const std::vector<SCalibrateResult>& records) {
  std::string text;
  CMotorCalibrator::SaveCalibrateResultToText(text, records);
  return py::bytes(text);
}

[[noreturn]] void not_restorable() { throw_value_error("cannot restore calibration records"); }

std::vector<SCalibrateResult> records_from(const py::handle& text_obj,
                                           const py::handle& corners_obj,
                                           const py::handle& nans_obj) {
  if (!py::isinstance<py::bytes>(text_obj)) not_restorable();
  constexpr int kFlags = py::array::c_style | py::array::forcecast;
  const auto corners = py::array_t<std::uint8_t, kFlags>::ensure(corners_obj);
  const auto nans = py::array_t<std::uint64_t, kFlags>::ensure(nans_obj);
  if (!corners || !nans || corners.ndim() != 1 || nans.ndim() != 2 || nans.shape(1) != 3)
    not_restorable();
  const std::string_view text = py::cast<py::bytes>(text_obj);
  std::vector<SCalibrateResult> records;
  bool complete = false;
  {
    py::gil_scoped_release release;
    CMotorCalibrator::LoadCalibrateResultFromText(text, records);
    // The reader takes a cut or altered text without a word: the text must
    // be exactly what these records save as, or something was lost.
    std::string again;
    CMotorCalibrator::SaveCalibrateResultToText(again, records);
    complete = again == text;
  }
  if (!complete || records.size() != static_cast<std::size_t>(corners.shape(0))) not_restorable();
  const std::uint8_t* c = corners.data();
  for (std::size_t k = 0; k < records.size(); ++k) {
    if (c[k] < records[k].region.size()) records[k].region.resize(c[k]);
  }
  const std::uint64_t* n = nans.data();
  for (py::ssize_t i = 0; i < nans.shape(0); ++i, n += 3) {
    if (n[0] >= records.size() || n[1] >= kRecordFields) not_restorable();
    double* v = record_field(records[n[0]], static_cast<int>(n[1]));
    if (v == nullptr) not_restorable();
    *v = std::bit_cast<double>(n[2]);
  }
  return records;
}

// Records as the first version pickled them: one row of the 21 numbers per
// record, a short region padded with (0, 0).
std::vector<SCalibrateResult> records_from_rows(const py::handle& obj) {
  const py::array a = as_ndarray(obj, "pickled records");
  check_numbers(a, "pickled records", 2, kRecordFields, "(n, 21)");
  const py::array_t<double> values = copy_as_float64(a, "pickled records");
  std::vector<SCalibrateResult> records(static_cast<std::size_t>(values.shape(0)));
  const double* v = values.data();
  for (SCalibrateResult& r : records) {
    r.region.resize(4);
    for (int f = 0; f < kRecordFields; ++f) *record_field(r, f) = v[f];
    v += kRecordFields;
  }
  return records;
}

constexpr int kPickleVersion = 2;

// Sets the counts of an empty calibrator. The interface sets them only by
// building a grid (at least 2 x 2) or by reading a grid file.
void restore_counts(CMotorCalibrator& c, int rows, int cols) {
  if (rows == 0 && cols == 0) return;
  if (rows >= 2 && cols >= 2) {
    c.SetDesignPosition(std::vector<double>(static_cast<std::size_t>(rows)),
                        std::vector<double>(static_cast<std::size_t>(cols)));
    return;
  }
  // Counts as only a grid file can give them (one row, 0 x 7, ...): read
  // them from a grid text with as many (0, 0) points as they call for.
  std::string text =
      "ROW_COUNT," + std::to_string(rows) + "\nCOL_COUNT," + std::to_string(cols) + "\n";
  for (std::int64_t n = std::int64_t{rows} * cols; n > 0; --n) text += "0,0\n";
  if (!c.LoadDesignPositionFromText(text) || c.GetRowCount() != rows || c.GetColCount() != cols)
    throw_value_error("cannot restore a Calibrator with counts " + std::to_string(rows) + " x " +
                      std::to_string(cols));
}

}  // namespace

py::tuple calibrator_getstate(const Calibrator& self) {
  std::shared_lock lock(self.mutex);
  CMotorCalibrator& c = self.cal;
  const std::vector<SCalibrateResult>& forward = *c.GetForwardResult();
  const std::vector<SCalibrateResult>& backward = *c.GetBackwardResult();
  Exact f = exact_of(forward), b = exact_of(backward);
  return py::make_tuple(kPickleVersion, c.GetIndex(), c.GetRowCount(), c.GetColCount(),
                        points_copy(*c.GetDesignPosition()), points_copy(*c.GetMotorPosition()),
                        records_text(forward), std::move(f.corners), std::move(f.nans),
                        records_text(backward), std::move(b.corners), std::move(b.nans));
}

std::unique_ptr<Calibrator> calibrator_setstate(const py::tuple& state) {
  const auto is_int = [&](std::size_t k) {
    return py::isinstance<py::int_>(state[k]) && !py::isinstance<py::bool_>(state[k]);
  };
  const int version = state.size() > 0 && is_int(0) ? py::cast<int>(state[0]) : 0;
  if ((!(version == 1 && state.size() == 8) &&
       !(version == kPickleVersion && state.size() == 12)) ||
      !is_int(1) || !is_int(2) || !is_int(3))
    throw_value_error("not a pickled motorcal.Calibrator of this version");
  auto self = std::make_unique<Calibrator>(py::cast<int>(state[1]));
  const int rows = py::cast<int>(state[2]);
  const int cols = py::cast<int>(state[3]);
  std::vector<SPosition2D> design = points_vector(state[4], "pickled design grid");
  std::vector<SPosition2D> motor = points_vector(state[5], "pickled motor grid");
  std::vector<SCalibrateResult> forward, backward;
  if (version == 1) {
    forward = records_from_rows(state[6]);
    backward = records_from_rows(state[7]);
  } else {
    forward = records_from(state[6], state[7], state[8]);
    backward = records_from(state[9], state[10], state[11]);
  }
  CMotorCalibrator& c = self->cal;
  restore_counts(c, rows, cols);
  c.SetDesignPosition(design);
  c.SetMotorPosition(motor);
  c.SetForwardResult(std::move(forward));
  c.SetBackwardResult(std::move(backward));
  return self;
}

void calibrator_restore(const py::handle& self, const py::object& state) {
  if (!py::isinstance<Calibrator>(self))
    throw py::type_error("__setstate__ needs a motorcal.Calibrator");
  if (!py::isinstance<py::tuple>(state))
    throw_value_error("not a pickled motorcal.Calibrator of this version");
  std::unique_ptr<Calibrator> restored;
  try {
    restored = calibrator_setstate(py::reinterpret_borrow<py::tuple>(state));
  } catch (const py::cast_error&) {
    throw_value_error("not a pickled motorcal.Calibrator of this version");
  }
  auto* instance = reinterpret_cast<py::detail::instance*>(self.ptr());
  py::detail::value_and_holder holder =
      instance->get_value_and_holder(py::detail::get_type_info(typeid(Calibrator)));
  if (!holder.holder_constructed()) {
    // Fresh from __new__, as unpickling makes it: the restored calibrator
    // becomes the instance's own, as a constructor's would.
    py::detail::initimpl::construct<py::class_<Calibrator>>(holder, std::move(restored), false);
    return;
  }
  auto& target = *static_cast<Calibrator*>(holder.value_ptr());
  std::unique_lock lock(target.mutex);
  target.cal = std::move(restored->cal);
}

}  // namespace motorcal_python
