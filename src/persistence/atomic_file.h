// Saves that never destroy the previous file.
#pragma once

#include <string>
#include <string_view>

namespace motorcal::detail {

/// Writes a file through a temporary file in the target's folder: buffered
/// writes, then flush, fsync, rename over the target and fsync of the
/// folder. Until commit() succeeds the target stays exactly as it was; a
/// writer destroyed without a successful commit() removes its temporary
/// file. A target that is a symbolic link stays one (the file it points to
/// gets the new content); an existing file keeps its permission bits (and,
/// where the process may, its owner). A target that exists and is not a
/// regular file (a device, a pipe) cannot be replaced and is written
/// directly; /dev/null stays a device.
class AtomicFileWriter {
 public:
  AtomicFileWriter() = default;
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
  ~AtomicFileWriter();

  /// Creates the temporary file. False when it cannot be created.
  bool open(const std::string& path);
  /// Appends bytes (buffered). Errors are remembered for commit().
  void write(std::string_view bytes);
  /// Flushes, syncs and renames into place. False on any error seen since
  /// open(), and the target is then untouched and the temporary gone.
  bool commit();

 private:
  void abandon();

  void flush_buffer();

  std::string target_;  // symbolic links resolved
  std::string temp_;    // empty when writing directly into target_
  std::string buffer_;
  int fd_ = -1;
  bool failed_ = false;
};

}  // namespace motorcal::detail
