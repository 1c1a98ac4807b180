// Messages and progress on standard error.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace motorcal::tool {

/// Writes "motorcal: <text>" and a line end to standard error, first
/// erasing a progress line that may stand there.
void print_error(std::string_view text);

/// Shows "motorcal: <label> <count> <unit> (<seconds> s)" on standard
/// error, rewritten in place, once the work has run for a second, and only
/// when standard error is a terminal. A background thread does the drawing,
/// so the work itself only bumps the counter (or not at all, for a single
/// long call). The line is erased when the object is destroyed.
class Progress {
 public:
  /// unit empty: no count is shown, only the label and the time.
  explicit Progress(std::string label, std::string unit = {});
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress();

  void add(std::uint64_t n = 1) { count_.fetch_add(n, std::memory_order_relaxed); }
  /// Changes what is being done and restarts the count.
  void relabel(std::string label, std::string unit = {});

 private:
  void run();

  std::string label_;
  std::string unit_;
  std::atomic<std::uint64_t> count_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::chrono::steady_clock::time_point start_;
  std::thread thread_;
};

}  // namespace motorcal::tool
