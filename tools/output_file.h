// Where a subcommand writes its text: standard output or a file named by -o.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace motorcal::tool {

/// Standard output, or a file. Failures are remembered and reported once,
/// by close().
class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output();

  /// path empty or "-": standard output. False, with a message, when the
  /// file cannot be opened.
  bool open(const std::string& path);
  std::FILE* file() const { return file_; }
  void write(std::string_view text);
  bool flush();
  /// Flushes and closes; false (with a message) when anything failed.
  bool close();

 private:
  std::FILE* file_ = nullptr;
  std::string path_;
  bool failed_ = false;
};

}  // namespace motorcal::tool
