/*
 * Prints error messages and a self-refreshing progress line on standard error without letting them
 * mix. Each Progress draws from its own thread and stops it in the destructor. One mutex per
 * object guards the label, unit and stop flag; a second, shared by all, guards standard error and
 * the note of whether a progress line is showing.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>

namespace motorcal::tool {

namespace {

// Work that finishes within this delay shows no progress line at all.
constexpr auto kDelay = std::chrono::seconds(1);
constexpr auto kInterval = std::chrono::milliseconds(250);

// Standard error is shared by the messages of the main thread and the
// progress line of the drawing thread.
std::mutex& stderr_mutex() {
  static std::mutex mutex;
  return mutex;
}
bool progress_shown = false;  // guarded by stderr_mutex()

void erase_progress_locked() {
  if (!progress_shown) return;
  // Returns to the start of the line and erases to its end, so the next message begins on an empty
  // line.
  std::fputs("\r\033[K", stderr);
  progress_shown = false;
}

}  // namespace

void print_error(std::string_view text) {
  const std::lock_guard lock(stderr_mutex());
  erase_progress_locked();
  std::string line = "motorcal: ";
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

Progress::Progress(std::string label, std::string unit)
    : label_(std::move(label)), unit_(std::move(unit)), start_(std::chrono::steady_clock::now()) {
  // Without a terminal no thread starts, so redirected output gets no control sequences.
  if (::isatty(STDERR_FILENO) == 1) thread_ = std::thread([this] { run(); });
}

Progress::~Progress() {
  if (!thread_.joinable()) return;
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  // The join comes before the erasing; otherwise the thread could draw the line once more
  // afterwards.
  thread_.join();
  const std::lock_guard lock(stderr_mutex());
  erase_progress_locked();
  std::fflush(stderr);
}

// The count restarts at 0, but start_ stays, so the seconds shown cover the whole life of the
// object.
void Progress::relabel(std::string label, std::string unit) {
  const std::lock_guard lock(mutex_);
  label_ = std::move(label);
  unit_ = std::move(unit);
  count_.store(0, std::memory_order_relaxed);
}

void Progress::run() {
  std::unique_lock lock(mutex_);
  if (wake_.wait_for(lock, kDelay, [this] { return stop_; })) return;
  do {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_)
            .count();
    std::string text = "\rmotorcal: " + label_;
    if (!unit_.empty())
      text += " " + std::to_string(count_.load(std::memory_order_relaxed)) + " " + unit_;
    text += " (" + std::to_string(seconds) + " s)\033[K";
    // Taken while mutex_ is held, so code holding stderr_mutex() must not wait for mutex_. It is
    // released at the end of each pass, before the wait, so messages can get through between
    // redraws.
    const std::lock_guard out(stderr_mutex());
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    progress_shown = true;
  } while (!wake_.wait_for(lock, kInterval, [this] { return stop_; }));
}

}  // namespace motorcal::tool
