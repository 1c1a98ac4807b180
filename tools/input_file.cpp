#include "input_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "output_file.h"

namespace motorcal::tool {

namespace {

constexpr std::size_t kCopyBlock = 1u << 16;

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string temp_folder() {
  const char* folder = std::getenv("TMPDIR");
  return folder != nullptr && folder[0] != '\0' ? folder : "/tmp";
}

// limit, or the positive number of bytes the variable name gives when less.
std::uint64_t lowered(const char* name, std::uint64_t limit) {
  const char* text = std::getenv(name);
  if (text == nullptr) return limit;
  std::uint64_t value = 0;
  const char* end = text + std::strlen(text);
  const auto [ptr, error] = std::from_chars(text, end, value);
  if (error != std::errc() || ptr != end || value == 0) return limit;
  return std::min(value, limit);
}

std::string proc_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// An unnamed file in memory that can be reopened by its /proc link; -1
// where the system has none.
int create_memory_file() {
  const int fd = ::memfd_create("motorcal-input", MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (::access(proc_link(fd).c_str(), R_OK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::uint64_t stream_input_limit() { return lowered("MOTORCAL_TEST_INPUT_LIMIT", kMaxStreamInput); }

std::size_t line_length_limit() {
  return static_cast<std::size_t>(lowered("MOTORCAL_TEST_LINE_LIMIT", kMaxLineLength));
}

std::string size_text(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes == 0 || bytes % 1024 != 0)
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  std::size_t unit = 0;
  bytes /= 1024;
  while (unit + 1 < std::size(kUnits) && bytes % 1024 == 0) {
    bytes /= 1024;
    ++unit;
  }
  return std::to_string(bytes) + " " + kUnits[unit];
}

InputFile::InputFile(std::string name) : name_(std::move(name)), path_(name_) {}

InputFile::~InputFile() { drop_copy(); }

void InputFile::drop_copy() {
  if (copy_fd_ >= 0) ::close(copy_fd_);
  copy_fd_ = -1;
  if (!copy_.empty()) ::unlink(copy_.c_str());
  copy_.clear();
  release_temporary(copy_slot_);
  copy_slot_ = -1;
  path_ = name_;
}

bool InputFile::prepare() {
  int in = STDIN_FILENO;
  if (name_ != "-") {
    struct stat st;
    if (::stat(name_.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return true;
    in = ::open(name_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (in < 0) return true;  // the readers say why
  }
  // In memory where the system allows; otherwise a named file under
  // $TMPDIR, which an interrupt while the copy waits on the input must not
  // leave behind.
  int out = create_memory_file();
  if (out >= 0) {
    copy_fd_ = out;
    path_ = proc_link(out);
  } else {
    std::string copy = temp_folder() + "/motorcal-input-XXXXXX";
    out = ::mkostemp(copy.data(), O_CLOEXEC);
    if (out >= 0) {
      copy_ = copy;
      copy_slot_ = register_temporary(copy);
      path_ = copy;
    }
  }
  bool ok = out >= 0;
  bool too_large = false;
  if (ok) {
    const std::uint64_t limit = stream_input_limit();
    std::vector<char> block(kCopyBlock);
    std::uint64_t held = 0;
    for (;;) {
      // Up to the limit, then one byte more to see whether the input ends.
      const std::size_t want =
          held < limit
              ? static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), limit - held))
              : 1;
      const ssize_t n = ::read(in, block.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      if (held >= limit) {
        too_large = true;
        break;
      }
      held += static_cast<std::uint64_t>(n);
      if (!write_all(out, block.data(), static_cast<std::size_t>(n))) {
        ok = false;
        break;
      }
    }
  }
  error_ = ok ? 0 : errno;
  if (in != STDIN_FILENO) ::close(in);
  if (copy_fd_ < 0 && out >= 0) ::close(out);  // the named copy is reopened by name
  if (too_large || !ok) drop_copy();
  if (too_large)
    throw InputTooLarge(name_ + ": input larger than " + size_text(stream_input_limit()) +
                        "; pass a regular file");
  return ok;
}

}  // namespace motorcal::tool
