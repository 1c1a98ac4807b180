// Correction for motorcal.Calibrator: the batch calls over numpy arrays of
// any leading shape, split over threads, and the cell that corrected each
// point.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "calibrator.h"

namespace motorcal_python {

namespace {

// The batch calls count corrected points in an int: keep each call below it.
constexpr std::size_t kBatchChunk = std::size_t{1} << 30;
// Fewer points than this per thread are not worth a thread's start.
constexpr std::size_t kMinPointsPerThread = std::size_t{1} << 14;

// Runs work(begin, count) over [0, n) in up to `threads` parts, one on the
// calling thread; the parts touch disjoint points, so the result does not
// depend on the split. A thread that cannot be started leaves its part to
// the calling thread.
template <typename Work>
void run_split(std::size_t n, std::size_t threads, const Work& work) {
  const std::size_t parts = std::min(threads, std::max<std::size_t>(1, n / kMinPointsPerThread));
  if (parts <= 1) {
    work(0, n);
    return;
  }
  const auto begin = [&](std::size_t k) { return k * (n / parts) + std::min(k, n % parts); };
  std::vector<std::exception_ptr> errors(parts);
  const auto run = [&](std::size_t k) {
    try {
      work(begin(k), begin(k + 1) - begin(k));
    } catch (...) {
      errors[k] = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(parts - 1);
  std::size_t started = 1;
  try {
    for (; started < parts; ++started) pool.emplace_back(run, started);
  } catch (const std::system_error&) {
    // Too many threads for the system: the rest runs here.
  }
  for (std::size_t k = started; k < parts; ++k) run(k);
  run(0);
  for (std::thread& t : pool) t.join();
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
}

void correct_points(CMotorCalibrator& cal, bool forward, SPosition2D* p, bool* f, std::size_t n,
                    std::size_t threads, int outside) {
  if (outside != kCorrectOutsidePass) {
    // The library's outside rules, as motorcal correct --outside applies
    // them; one corrector shared by the threads.
    const COutsideCorrector corrector(cal, forward ? kCorrectForward : kCorrectBackward, outside);
    run_split(n, threads, [&](std::size_t begin, std::size_t count) {
      corrector.Correct({p + begin, count}, {f + begin, count});
    });
    return;
  }
  run_split(n, threads, [&](std::size_t begin, std::size_t count) {
    for (std::size_t i = begin; i < begin + count; i += kBatchChunk) {
      const std::size_t m = std::min(kBatchChunk, begin + count - i);
      if (forward)
        cal.FCalibratePositions({p + i, m}, {f + i, m});
      else
        cal.BCalibratePositions({p + i, m}, {f + i, m});
    }
  });
}

// The records that correct points in[i], -1 for none: the library's own
// choice, found by the same search as the correction. Runs with the
// calibrator's lock held shared, without the GIL.
void find_cells(CMotorCalibrator& cal, bool forward, const SPosition2D* in, std::int64_t* cells,
                std::size_t n, std::size_t threads) {
  run_split(n, threads, [&](std::size_t begin, std::size_t count) {
    constexpr std::size_t kBlock = 4096;
    int found[kBlock];
    for (std::size_t i = begin; i < begin + count; i += kBlock) {
      const std::size_t m = std::min(kBlock, begin + count - i);
      if (forward)
        cal.FFindRecords({in + i, m}, {found, m});
      else
        cal.BFindRecords({in + i, m}, {found, m});
      std::copy(found, found + m, cells + i);
    }
  });
}

std::size_t thread_count(int threads) {
  if (threads < 1) throw_value_error("threads: expected 1 or more, got " + std::to_string(threads));
  return static_cast<std::size_t>(threads);
}

}  // namespace

py::tuple correct(const Calibrator& self, const py::handle& points, bool forward, bool return_cell,
                  int threads, const std::string& outside) {
  const std::size_t workers = thread_count(threads);
  const int rule = outside == "pass"          ? kCorrectOutsidePass
                   : outside == "clamp"       ? kCorrectOutsideClamp
                   : outside == "extrapolate" ? kCorrectOutsideExtrapolate
                                              : -1;
  if (rule < 0)
    throw_value_error("outside: expected \"pass\", \"clamp\" or \"extrapolate\", got \"" + outside +
                      "\"");
  const py::array a = as_ndarray(points, "points");
  check_real(a, "points");
  if (a.ndim() < 1 || a.shape(a.ndim() - 1) != 2)
    throw_value_error("points: expected shape (2,), (n, 2) or (..., 2), got " + shape_text(a));
  py::array_t<double> out = copy_as_float64(a, "points");
  const bool single = a.ndim() == 1;
  const std::vector<py::ssize_t> lead(a.shape(), a.shape() + a.ndim() - 1);
  const std::size_t n = static_cast<std::size_t>(out.size() / 2);
  py::array_t<bool> found(lead);
  py::array_t<std::int64_t> cells;
  if (return_cell) cells = py::array_t<std::int64_t>(lead);

  if (n != 0) {
    SPosition2D* p = as_positions(out);
    bool* f = found.mutable_data();
    std::int64_t* c = return_cell ? cells.mutable_data() : nullptr;
    py::gil_scoped_release release;
    std::shared_lock lock(self.mutex);
    // The cells first, from the points as given, then the correction in
    // place: both under one lock, so of the same records.
    if (c) find_cells(self.cal, forward, p, c, n, workers);
    correct_points(self.cal, forward, p, f, n, workers, rule);
  }
  if (single) {
    const bool hit = *found.data();
    if (return_cell) return py::make_tuple(std::move(out), hit, *cells.data());
    return py::make_tuple(std::move(out), hit);
  }
  if (return_cell) return py::make_tuple(std::move(out), std::move(found), std::move(cells));
  return py::make_tuple(std::move(out), std::move(found));
}

py::array_t<double> call(const Calibrator& self, const py::handle& points,
                         const py::object& fill_value, int threads) {
  const py::tuple result = correct(self, points, true, false, threads);
  py::array_t<double> corrected = result[0].cast<py::array_t<double>>();
  if (fill_value.is_none()) return corrected;
  double fill = 0;
  try {
    fill = fill_value.cast<double>();
  } catch (const py::cast_error&) {
    throw_value_error("fill_value: expected a real number or None");
  }
  double* p = corrected.mutable_data();
  if (PyBool_Check(result[1].ptr())) {
    if (!result[1].cast<bool>()) p[0] = p[1] = fill;
    return corrected;
  }
  const py::array_t<bool> found = result[1].cast<py::array_t<bool>>();
  const bool* f = found.data();
  for (py::ssize_t i = 0; i < found.size(); ++i)
    if (!f[i]) p[2 * i] = p[2 * i + 1] = fill;
  return corrected;
}

}  // namespace motorcal_python
