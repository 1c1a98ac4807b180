/*
 * Splits a descriptor's bytes into lines held in one growing buffer. next() looks for a newline in
 * the unread part and calls fill() for more until it finds one, the input ends or the line limit
 * is passed; skip_line() then discards the rest. begin_ and scanned_ index into buffer_, so
 * whatever shifts or clears the buffer must adjust both.
 */
#include "line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace motorcal::tool {

namespace {

constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

LineReader::LineReader(const std::string& path) {
  if (path == "-") {
    fd_ = STDIN_FILENO;
    return;
  }
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    error_ = errno;
    return;
  }
  owns_fd_ = true;
}

LineReader::~LineReader() {
  // Standard input was not opened here, so it is left open.
  if (owns_fd_) ::close(fd_);
}

std::size_t LineReader::find_newline() const {
  // Bytes before scanned_ were searched already; a long line is searched
  // once, not again after every read.
  const std::size_t newline = buffer_.find('\n', std::max(begin_, scanned_));
  // Resting on the newline, not past it, lets next() find it at once after has_buffered_line() has
  // looked.
  scanned_ = newline == std::string::npos ? buffer_.size() : newline;
  return newline;
}

bool LineReader::has_buffered_line() const {
  return find_newline() != std::string::npos || (at_end_ && begin_ < buffer_.size());
}

bool LineReader::fill() {
  if (at_end_ || fd_ < 0) return false;
  // Keep the unread part, drop the rest.
  buffer_.erase(0, begin_);
  // Clamped because scanned_ can trail begin_: with 9 and 10 the result is 0, where a plain
  // unsigned subtraction would wrap.
  scanned_ -= std::min(scanned_, begin_);
  begin_ = 0;
  const std::size_t old_size = buffer_.size();
  buffer_.resize(old_size + kReadSize);
  ssize_t got = 0;
  do {
    got = ::read(fd_, buffer_.data() + old_size, kReadSize);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    buffer_.resize(old_size);
    at_end_ = true;
    if (got < 0) error_ = errno;
    return false;
  }
  buffer_.resize(old_size + static_cast<std::size_t>(got));
  bytes_read_ += static_cast<std::uint64_t>(got);
  // A first read may bring only one or two bytes; the test then waits for a later read.
  if (at_start_ && buffer_.size() >= kByteOrderMark.size()) {
    at_start_ = false;
    if (std::string_view(buffer_).substr(0, kByteOrderMark.size()) == kByteOrderMark)
      begin_ = kByteOrderMark.size();
  }
  return true;
}

bool LineReader::skip_line(std::string_view& line) {
  // Bytes from the middle of a line must not be taken for a byte-order mark.
  at_start_ = false;
  for (;;) {
    buffer_.clear();
    begin_ = 0;
    scanned_ = 0;
    if (!fill()) {
      if (error_ != 0) return false;
      break;  // the line ends with the input
    }
    const std::size_t newline = find_newline();
    if (newline != std::string::npos) {
      begin_ = newline + 1;
      break;
    }
  }
  line = {};
  too_long_ = true;
  ++line_number_;
  return true;
}

bool LineReader::next(std::string_view& line) {
  too_long_ = false;
  for (;;) {
    const std::size_t newline = find_newline();
    if (newline != std::string::npos) {
      at_start_ = false;
      // The limit itself is allowed: with 4, "abcd" is returned and "abcde" skipped.
      if (limit_ > 0 && newline - begin_ > limit_) {
        begin_ = newline + 1;
        line = {};
        too_long_ = true;
        ++line_number_;
        return true;
      }
      line = std::string_view(buffer_).substr(begin_, newline - begin_);
      begin_ = newline + 1;
      ++line_number_;
      return true;
    }
    if (limit_ > 0 && buffer_.size() - begin_ > limit_) return skip_line(line);
    if (!fill()) {
      if (error_ != 0) return false;
      if (at_start_) {
        // Input shorter than a byte-order mark.
        at_start_ = false;
        if (std::string_view(buffer_).substr(begin_) == kByteOrderMark) begin_ = buffer_.size();
      }
      // Input ending in a newline yields no extra empty line: "a\n" is one line, "a\nb" two.
      if (begin_ >= buffer_.size()) return false;
      line = std::string_view(buffer_).substr(begin_);
      begin_ = buffer_.size();
      ++line_number_;
      return true;
    }
  }
}

}  // namespace motorcal::tool
