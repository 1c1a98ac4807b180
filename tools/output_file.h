// Where a subcommand writes its text: standard output or a file named by -o.
#pragma once

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace motorcal::detail {
class AtomicFileWriter;
}

namespace motorcal::tool {

/// The folder a path names its file in ("." for a bare name).
std::string folder_of(const std::string& path);

/// Standard output, or a file saved as the library saves its files (see
/// src/persistence/atomic_file.h, compiled into the tool): written, streamed,
/// into an unnamed temporary file in the target's folder (a hidden named one
/// where the file system has none), synced, and renamed onto the file only
/// once everything has been written, so that a failed or killed run leaves
/// the old file as it was, and an output that is also an input (correct -o
/// pts.txt pts.txt) is read whole before it is replaced. A symbolic link is
/// followed, so its target is replaced (or created) and the link stays; a
/// device or FIFO is written in place. The new file keeps the old one's
/// permissions and, where the run may give it, its owner (new files: 0666
/// less the umask). Failures are remembered and reported once, by close().
/// Temporary files that SIGINT, SIGTERM or SIGHUP must not leave behind:
/// the first registration installs a handler that removes every registered
/// file and then ends the run by the same signal, as it would have ended
/// without it. A signal the run was started with ignored (nohup, a
/// background job) stays ignored. Returns a slot for release_temporary(), or
/// -1 when none is free (the file is then left to a kill's fate).
int register_temporary(const std::string& path);
void release_temporary(int slot);

/// Holds SIGINT, SIGTERM and SIGHUP back while it lives, so that steps that
/// must not be parted (renaming a file into place, two files as a pair) end
/// before such a signal ends the run.
class CleanupSignalsHeld {
 public:
  CleanupSignalsHeld();
  CleanupSignalsHeld(const CleanupSignalsHeld&) = delete;
  CleanupSignalsHeld& operator=(const CleanupSignalsHeld&) = delete;
  ~CleanupSignalsHeld();

 private:
  sigset_t old_;
};

class Output {
 public:
  Output();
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
  void note_failure();

  std::FILE* file_ = nullptr;  // stdout, or a stream into writer_
  std::string path_;           // as given, for messages
  std::unique_ptr<detail::AtomicFileWriter> writer_;
  int temp_slot_ = -1;  // a named temporary's registration, see register_temporary()
  bool failed_ = false;
  int error_ = 0;  // errno of the first failed write
};

}  // namespace motorcal::tool
