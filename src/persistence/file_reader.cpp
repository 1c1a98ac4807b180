/*
 * Feeds line and byte readers from one growing buffer, filled by read() or standing in for text
 * already in memory. Consumers advance pos_ towards end_, and when the bytes run out fill() moves
 * the unread ones to the front and reads more. Pipes keep their consumed bytes until
 * forget_start(), so that rewind() works without seeking.
 */
#include "persistence/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace motorcal::detail {
namespace {

constexpr std::size_t kChunk = std::size_t{1} << 18;  // bytes per read()

}  // namespace

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileReader::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  const bool known = ::fstat(fd, &st) == 0;
  if (!known || S_ISDIR(st.st_mode)) {
    // Saved before close(), which may overwrite errno.
    const int error = known ? EISDIR : errno;
    ::close(fd);
    errno = error;  // for callers that report why
    return false;
  }
  fd_ = fd;
  // A regular file counts as seekable only when it starts at offset 0, the place rewind() seeks
  // to.
  seekable_ = S_ISREG(st.st_mode) && ::lseek(fd, 0, SEEK_CUR) == 0;
  return true;
}

void FileReader::open_text(std::string_view text) {
  base_ = text.data();
  pos_ = 0;
  end_ = text.size();
  text_ = true;
  at_end_ = true;  // every byte is there already
}

bool FileReader::fill() {
  if (at_end_ || fd_ < 0) return false;
  // Drop consumed bytes unless they must be kept for rewind().
  if (pos_ > 0 && !(keep_ && !seekable_)) {
    std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  // Doubling keeps the total copying linear in the input, even for one very long line.
  if (buffer_.size() - end_ < kChunk / 2) buffer_.resize(std::max(buffer_.size() * 2, kChunk));
  base_ = buffer_.data();
  for (;;) {
    const ssize_t got = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (got > 0) {
      end_ += static_cast<std::size_t>(got);
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failed_ = true;
    at_end_ = true;
    return false;
  }
}

bool FileReader::next_line_filling(std::string_view& line) {
  // next_line() has already searched up to end_, so only bytes added by fill() are scanned.
  std::size_t scanned = end_;  // no line feed in [pos_, scanned)
  for (;;) {
    const void* nl = scanned < end_ ? std::memchr(base_ + scanned, '\n', end_ - scanned) : nullptr;
    if (nl) {
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - base_);
      std::size_t stop = at;
      if (stop > pos_ && base_[stop - 1] == '\r') --stop;
      line = std::string_view(base_ + pos_, stop - pos_);
      pos_ = at + 1;
      return true;
    }
    // Kept relative to pos_ because fill() may move the bytes: with pos_ 100 and end_ 150,
    // scanning resumes at 50 once pos_ is 0.
    const std::size_t offset = end_ - pos_;
    if (!fill()) break;
    scanned = pos_ + offset;
  }
  if (pos_ == end_) return false;
  line = std::string_view(base_ + pos_, end_ - pos_);
  pos_ = end_;
  return true;
}

std::uint64_t FileReader::count_lines(std::uint64_t limit) {
  std::uint64_t lines = 0;
  // Outlives each refill, so a last line split across reads counts once: "a\nb" gives 2 when limit
  // is 5.
  bool partial = false;  // bytes after the last line feed seen
  while (lines < limit) {
    if (pos_ == end_ && !fill()) break;
    const char* p = base_ + pos_;
    const char* e = base_ + end_;
    while (lines < limit) {
      const void* nl = p < e ? std::memchr(p, '\n', static_cast<std::size_t>(e - p)) : nullptr;
      if (!nl) {
        partial = partial || p != e;
        p = e;
        break;
      }
      ++lines;
      partial = false;
      p = static_cast<const char*>(nl) + 1;
    }
    pos_ = static_cast<std::size_t>(p - base_);
  }
  return lines + (partial && lines < limit ? 1 : 0);
}

bool FileReader::rewind() {
  if (!keep_) return false;
  if (text_) {
    pos_ = 0;
    return true;
  }
  if (fd_ < 0) return false;
  if (!seekable_) {
    // at_end_ stays set if the end was reached, as nothing is left to read.
    pos_ = 0;  // every byte from the first is still in the buffer
    return true;
  }
  if (::lseek(fd_, 0, SEEK_SET) != 0) return false;
  pos_ = end_ = 0;
  at_end_ = false;
  return true;
}

}  // namespace motorcal::detail
