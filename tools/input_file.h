// Inputs that the tool reads more than once: first to check them, then
// through the library's loaders.
#pragma once

#include <string>

namespace motorcal::tool {

/// An input file that can be opened as often as needed. A regular file
/// stands for itself; anything else (a pipe, a process substitution, a
/// FIFO, a terminal, "-" for standard input) is read once, to its end, into
/// a temporary file that takes its place, so that every reader sees the same
/// content. The copy goes when the object does.
class InputFile {
 public:
  explicit InputFile(std::string name);
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  /// Makes the input re-readable. False when it could not be read or copied
  /// (then error() tells why). A name that cannot be opened at all is left
  /// for the readers to report, as for a regular file.
  bool prepare();
  int error() const { return error_; }

  /// The name as given, for messages.
  const std::string& name() const { return name_; }
  /// Where to read it from: the name itself, or the copy.
  const std::string& path() const { return path_; }

 private:
  std::string name_;
  std::string path_;
  std::string copy_;    // a named copy to remove at the end; empty if none
  int copy_fd_ = -1;    // keeps an unnamed copy alive
  int copy_slot_ = -1;  // the named copy's registration for removal on a signal
  int error_ = 0;
};

}  // namespace motorcal::tool
