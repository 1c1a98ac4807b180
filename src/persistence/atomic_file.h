// Saves that never destroy the previous file.
#pragma once

#include <string>
#include <string_view>

namespace motorcal::detail {

/// Follows symbolic links in path's last component, as a save does, so that
/// path names the file that a save replaces or creates (also where a link
/// points to no file yet). False on a loop of links.
bool ResolveLinks(std::string& path);

/// Writes a file through a temporary file in the target's folder: buffered
/// writes, then flush, fsync, rename over the target and fsync of the
/// folder. Until commit() succeeds the target stays exactly as it was; a
/// writer destroyed without a successful commit() removes its temporary
/// file. A target that is a symbolic link stays one (the file it points to
/// gets the new content); an existing file keeps its permission bits (and,
/// where the process may, its owner). A target that exists and is not a
/// regular file (a device, a pipe) cannot be replaced and is written
/// directly; /dev/null stays a device.
///
/// Where the file system has unnamed files (O_TMPFILE), the temporary file
/// gets a name only just before the rename, so a process killed while
/// saving leaves nothing behind, except when killed between those two calls.
/// Elsewhere it is a hidden file "." + name + "." + 12 random hex digits +
/// ".tmp", the name cut short where that would pass the folder's NAME_MAX.
///
/// A path that names a device or a FIFO through a link the kernel resolves
/// itself (/dev/stdout, /proc/self/fd/N) is written directly too.
///
/// Writes never raise SIGXFSZ in the host: under a file-size limit they
/// fail with EFBIG, and the save fails. The host's signal dispositions and
/// mask stay as they were.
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
  /// Writes the buffered bytes out now (for a device or a pipe, so that the
  /// reader sees them). False once any write has failed.
  bool flush();
  /// Flushes, syncs and renames into place. False on any error seen before
  /// the rename, and the target is then untouched and the temporary gone.
  /// True once the rename has happened, even when the folder cannot be
  /// synced afterwards (the new content was synced before the rename).
  bool commit();

  /// commit() in two steps, for files replaced as a set: stage() flushes and
  /// syncs the file, which stays unnamed where the file system allows;
  /// place() then names it and renames it over the target, and syncs the
  /// folder when sync_folder is set. False, as commit() is, on any error;
  /// place() after a failed stage() fails.
  bool stage();
  bool place(bool sync_folder);
  /// The file a save replaces or creates, links followed (set by open()).
  const std::string& target() const { return target_; }
  /// Whether open() wrote in place (a device or a pipe): nothing to rename.
  bool direct() const { return mode_ == Mode::kDirect; }

  /// errno of the first failure of open(), a write or commit(); 0 if none.
  /// Unlike errno it survives the host's own calls between writes.
  int error() const { return error_; }
  /// The temporary file's name while it has one (where the file system has
  /// no unnamed files), for a host that removes it on a signal; else empty.
  const std::string& temporary_name() const { return temp_; }

 private:
  enum class Mode { kDirect, kUnnamed, kNamed };

  void abandon();
  void flush_buffer();
  bool name_unnamed();
  bool fail();  // notes errno as the first error; returns false

  std::string target_;  // symbolic links resolved
  std::string temp_;    // the temporary's name; empty while it has none
  std::string buffer_;
  int fd_ = -1;
  Mode mode_ = Mode::kNamed;
  bool failed_ = false;
  bool staged_ = false;
  int error_ = 0;
};

/// Syncs a folder so that renames into it are durable; where it cannot be
/// opened or synced the renames have still happened.
void SyncFolder(const std::string& folder);

}  // namespace motorcal::detail
