// Inputs that the tool reads more than once: first to check them, then
// through the library's loaders.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace motorcal::tool {

/// The most of a stream input (a pipe, a FIFO, standard input) that is
/// held to be read again: reading past it stops the run.
inline constexpr std::uint64_t kMaxStreamInput = std::uint64_t{1} << 30;
/// The longest line of a point stream (correct); a longer one is a bad line,
/// skipped without being held.
inline constexpr std::size_t kMaxLineLength = std::size_t{1} << 20;

/// The limits above, or less where the environment variable
/// MOTORCAL_TEST_INPUT_LIMIT or MOTORCAL_TEST_LINE_LIMIT (a number of bytes)
/// gives less: a hook that lets tests reach the limits without writing a
/// GiB. It can only lower them.
std::uint64_t stream_input_limit();
std::size_t line_length_limit();

/// "1 GiB", "1 MiB", "64 KiB" for whole units, otherwise "N bytes".
std::string size_text(std::uint64_t bytes);

/// Thrown by InputFile::prepare() when a stream input is larger than
/// stream_input_limit(); what() is "NAME: input larger than 1 GiB; pass a
/// regular file". The run stops: main prints it and exits with status 1.
class InputTooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// An input file that can be opened as often as needed. A regular file
/// stands for itself; anything else (a pipe, a process substitution, a
/// FIFO, a terminal, "-" for standard input) is read once, to its end, into
/// an unnamed file in memory that takes its place, so that every reader sees
/// the same content. Only where the system has no such file (no memfd or no
/// /proc) is the copy a named file under $TMPDIR, removed on SIGINT, SIGTERM
/// and SIGHUP too. The copy goes when the object does.
class InputFile {
 public:
  explicit InputFile(std::string name);
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  /// Makes the input re-readable. False when it could not be read or copied
  /// (then error() tells why); throws InputTooLarge past the limit, having
  /// dropped what it had read. A name that cannot be opened at all is left
  /// for the readers to report, as for a regular file.
  bool prepare();
  int error() const { return error_; }

  /// The name as given, for messages.
  const std::string& name() const { return name_; }
  /// Where to read it from: the name itself, or the copy.
  const std::string& path() const { return path_; }

 private:
  void drop_copy();

  std::string name_;
  std::string path_;
  std::string copy_;    // a named copy to remove at the end; empty if none
  int copy_fd_ = -1;    // keeps an unnamed copy alive
  int copy_slot_ = -1;  // the named copy's registration for removal on a signal
  int error_ = 0;
};

}  // namespace motorcal::tool
