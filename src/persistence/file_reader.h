// Buffered reading of the library's text files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace motorcal::detail {

/// Reads a file through one growing buffer, by lines or byte by byte, with
/// no locale and no text-mode translation. Read errors end the input like
/// the end of the file and are remembered in failed().
///
/// Until forget_start() is called the reader can go back to the first byte
/// with rewind(): a regular file is read again from the start, any other
/// file (a pipe, say) keeps every byte read so far in memory for it.
///
/// open_text() reads bytes in memory instead, exactly as a file holding them
/// is read, without copying them.
class FileReader {
 public:
  FileReader() = default;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  /// Opens path for reading. False when it cannot be opened or names a
  /// folder.
  bool open(const std::string& path);
  /// Reads text, which must outlive the reader, as the bytes of a file.
  void open_text(std::string_view text);

  /// The next line without its line end: a line feed, and a carriage return
  /// directly before it. A last line without a line feed is still a line.
  /// False at the end of the file. The view is valid until the next call.
  bool next_line(std::string_view& line) {
    // Inline for the common case: the whole line is in the buffer already.
    const void* nl = pos_ < end_ ? std::memchr(base_ + pos_, '\n', end_ - pos_) : nullptr;
    if (!nl) return next_line_filling(line);
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - base_);
    std::size_t stop = at;
    if (stop > pos_ && base_[stop - 1] == '\r') --stop;
    line = std::string_view(base_ + pos_, stop - pos_);
    pos_ = at + 1;
    return true;
  }

  /// The next byte (0..255), or -1 at the end of the file.
  int peek() {
    if (pos_ == end_ && !fill()) return -1;
    return static_cast<unsigned char>(base_[pos_]);
  }
  /// Consumes the byte peek() returned.
  void skip() { ++pos_; }
  /// The longest run of bytes from here on for which is_member holds, not
  /// consumed; valid until the next call.
  template <typename Pred>
  std::string_view peek_run(Pred is_member);
  /// The bytes read but not yet consumed, without reading more; valid until
  /// the next call.
  std::string_view buffered() const { return std::string_view(base_ + pos_, end_ - pos_); }
  /// Consumes n bytes, at most those available after peek(), peek_run() or
  /// buffered().
  void skip(std::size_t n) { pos_ += n; }

  /// Counts the lines from here on (line feeds, plus a last line without
  /// one), stopping as soon as the count reaches limit.
  std::uint64_t count_lines(std::uint64_t limit);

  /// Back to the first byte of the file. False after forget_start() or when
  /// the file cannot be read again.
  bool rewind();
  /// Gives up rewind(): bytes already consumed may be dropped from memory.
  void forget_start() { keep_ = false; }

  /// True when a read error ended the input early.
  bool failed() const { return failed_; }

 private:
  // Makes more bytes available after end_; false at the end of the file.
  bool fill();
  // next_line() for a line that does not end in the buffer.
  bool next_line_filling(std::string_view& line);

  int fd_ = -1;
  std::vector<char> buffer_;
  const char* base_ = nullptr;  // the bytes: buffer_'s, or the text's
  bool text_ = false;           // reading text from open_text()
  std::size_t pos_ = 0;         // next unread byte in buffer_
  std::size_t end_ = 0;         // end of the bytes held in buffer_
  bool seekable_ = false;
  bool keep_ = true;  // hold every byte from the first for rewind()
  bool at_end_ = false;
  bool failed_ = false;
};

template <typename Pred>
std::string_view FileReader::peek_run(Pred is_member) {
  std::size_t n = 0;
  for (;;) {
    while (pos_ + n < end_ && is_member(base_[pos_ + n])) ++n;
    if (pos_ + n < end_) break;
    const std::size_t offset = n;
    if (!fill()) break;
    n = offset;  // fill() may have moved the bytes to the buffer's front
  }
  return std::string_view(base_ + pos_, n);
}

}  // namespace motorcal::detail
