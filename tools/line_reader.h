// Line-by-line reading of a file or standard input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace motorcal::tool {

/// Reads lines from a file descriptor through its own buffer, so that a
/// caller can tell whether the next line is already at hand or would have to
/// wait for more input (a pipe or a terminal). A UTF-8 byte-order mark at
/// the very start is dropped. Lines are returned without their '\n'; a '\r'
/// before it is left for the caller. With a line limit, a longer line is
/// skipped as it is read, never held whole, so that memory stays bounded on
/// any input.
class LineReader {
 public:
  /// Opens path for reading; "-" means standard input. ok() tells whether it
  /// could be opened, error() why not.
  explicit LineReader(const std::string& path);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader();

  bool ok() const { return fd_ >= 0; }
  /// errno of the failed open or read, 0 if none.
  int error() const { return error_; }

  /// The next line, valid until the next call. False at the end of input or
  /// on a read error (then error() != 0). A last line without '\n' counts.
  bool next(std::string_view& line);
  /// Lines longer than limit bytes (the '\n' not counted) are skipped:
  /// next() returns them empty, with too_long() true. 0, the default: no
  /// limit.
  void set_line_limit(std::size_t limit) { limit_ = limit; }
  /// Whether the last line next() returned was skipped for its length.
  bool too_long() const { return too_long_; }
  /// 1 for the first line, and so on; the number of the last line returned.
  std::uint64_t line_number() const { return line_number_; }
  /// True when next() can return without reading more input.
  bool has_buffered_line() const;
  /// Total bytes read so far.
  std::uint64_t bytes_read() const { return bytes_read_; }

 private:
  bool fill();
  /// Reads past the rest of a line that is too long.
  bool skip_line(std::string_view& line);
  /// The next '\n' at or after begin_, or npos.
  std::size_t find_newline() const;

  int fd_ = -1;
  bool owns_fd_ = false;
  bool at_end_ = false;
  bool at_start_ = true;
  bool too_long_ = false;
  std::size_t limit_ = 0;
  int error_ = 0;
  std::string buffer_;
  std::size_t begin_ = 0;            // first unread byte in buffer_
  mutable std::size_t scanned_ = 0;  // buffer_ holds no '\n' in [begin_, scanned_)
  std::uint64_t line_number_ = 0;
  std::uint64_t bytes_read_ = 0;
};

}  // namespace motorcal::tool
