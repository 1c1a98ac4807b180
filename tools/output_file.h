// Where a subcommand writes its text: standard output or a file named by -o.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace motorcal::tool {

/// Standard output, or a file written through a temporary file beside it
/// that replaces the file only once everything has been written, so that a
/// failed run leaves the old file as it was, and an output that is also an
/// input (correct -o pts.txt pts.txt) is read whole before it is replaced.
/// A symbolic link is followed, so its target is replaced and the link
/// stays; a device or FIFO is written in place. The new file keeps the old
/// one's permissions (new files: 0666 less the umask). Failures are
/// remembered and reported once, by close().
/// Temporary files that SIGINT, SIGTERM or SIGHUP must not leave behind:
/// the first registration installs a handler that removes every registered
/// file and then ends the run by the same signal, as it would have ended
/// without it. A signal the run was started with ignored (nohup, a
/// background job) stays ignored. Returns a slot for release_temporary(), or
/// -1 when none is free (the file is then left to a kill's fate).
int register_temporary(const std::string& path);
void release_temporary(int slot);

class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  /// Without close(): the temporary file goes, the old file stays.
  ~Output();

  /// path empty or "-": standard output. False, with a message, when the
  /// file cannot be written.
  bool open(const std::string& path);
  std::FILE* file() const { return file_; }
  void write(std::string_view text);
  bool flush();
  /// Flushes, closes and puts the file in place; false (with a message)
  /// when anything failed, and then the old file is unchanged.
  bool close();

 private:
  void abandon();

  std::FILE* file_ = nullptr;
  std::string path_;    // as given, for messages
  std::string target_;  // the file to replace, links followed
  std::string temp_;    // the temporary file; empty when writing in place
  int temp_slot_ = -1;  // its registration, see register_temporary()
  bool failed_ = false;
  int error_ = 0;  // errno of the first failed write
};

}  // namespace motorcal::tool
