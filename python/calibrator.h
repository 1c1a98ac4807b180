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

// Whether a record is that of a cell without a usable transform.
bool is_failed(const SCalibrateResult& record);

// forward() / backward(): points of shape (2,) or (..., 2); see the docstring.
// outside: "pass", "clamp" or "extrapolate" (ValueError otherwise).
py::tuple correct(const Calibrator& self, const py::handle& points, bool forward, bool return_cell,
                  int threads, const std::string& outside = "pass");
// cal(points, fill_value=, threads=).
py::array_t<double> call(const Calibrator& self, const py::handle& points,
                         const py::object& fill_value, int threads);

py::tuple calibrator_getstate(const Calibrator& self);
std::unique_ptr<Calibrator> calibrator_setstate(const py::tuple& state);
// __setstate__: into an instance fresh from __new__ (as unpickling makes),
// or in place of what an instance holds.
void calibrator_restore(const py::handle& self, const py::object& state);

}  // namespace motorcal_python
