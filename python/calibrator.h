// motorcal.Calibrator's state, shared by the files that bind it:
// calibrator.cpp (the class), correction.cpp (forward, backward, cells,
// threads), pickle.cpp (copies through pickle).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "binding.h"

namespace motorcal_python {

// A calibrator whose records have the boxes and regions of another's and
// send every point to (k, 0), k the record's number: correcting a point with
// it tells which record the library's own rule picks.
struct CellFinder {
  std::uint64_t generation = 0;  // of the records it was made from
  mutable CMotorCalibrator cal;  // corrections only read it
};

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

  // Called with the lock held exclusively whenever a record set may change.
  void records_changed() {
    ++generation;
    std::lock_guard guard(finder_mutex);
    finders[0].reset();  // its memory is not needed any more
    finders[1].reset();
  }

  mutable CMotorCalibrator cal;  // its getters are non-const; the lock guards it
  mutable std::shared_mutex mutex;
  std::uint64_t generation = 0;  // counts record changes; guarded by mutex

  // The cell finders (forward, backward), made on first use; guarded by
  // finder_mutex, and made again when the records changed since.
  mutable std::mutex finder_mutex;
  mutable std::shared_ptr<const CellFinder> finders[2];
};

// Whether a record is that of a cell without a usable transform.
bool is_failed(const SCalibrateResult& record);

// forward() / backward(): points of shape (2,) or (..., 2); see the docstring.
py::tuple correct(const Calibrator& self, const py::handle& points, bool forward, bool return_cell,
                  int threads);
// cal(points, fill_value=, threads=).
py::array_t<double> call(const Calibrator& self, const py::handle& points,
                         const py::object& fill_value, int threads);

py::tuple calibrator_getstate(const Calibrator& self);
std::unique_ptr<Calibrator> calibrator_setstate(const py::tuple& state);

}  // namespace motorcal_python
