#include "input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

}  // namespace

InputFile::InputFile(std::string name) : name_(std::move(name)), path_(name_) {}

InputFile::~InputFile() {
  if (copy_fd_ >= 0) ::close(copy_fd_);
  if (!copy_.empty()) ::unlink(copy_.c_str());
  release_temporary(copy_slot_);
}

bool InputFile::prepare() {
  int in = STDIN_FILENO;
  if (name_ != "-") {
    struct stat st;
    if (::stat(name_.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return true;
    in = ::open(name_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (in < 0) return true;  // the readers say why
  }
  std::string copy = temp_folder() + "/motorcal-input-XXXXXX";
  const int out = ::mkostemp(copy.data(), O_CLOEXEC);
  bool ok = out >= 0;
  // Copying waits on the input for as long as it takes; an interrupt
  // meanwhile must not leave the copy behind.
  if (ok) copy_slot_ = register_temporary(copy);
  if (ok) {
    std::vector<char> block(kCopyBlock);
    for (;;) {
      const ssize_t n = ::read(in, block.data(), block.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      if (!write_all(out, block.data(), static_cast<std::size_t>(n))) {
        ok = false;
        break;
      }
    }
  }
  error_ = ok ? 0 : errno;
  if (in != STDIN_FILENO) ::close(in);
  if (out < 0) return false;
  // Where the system lets the copy be reopened through its descriptor, its
  // name goes at once and nothing can be left behind.
  const std::string by_descriptor = "/proc/self/fd/" + std::to_string(out);
  if (ok && ::access(by_descriptor.c_str(), R_OK) == 0) {
    ::unlink(copy.c_str());
    release_temporary(copy_slot_);
    copy_slot_ = -1;
    copy_fd_ = out;
    path_ = by_descriptor;
    return true;
  }
  ::close(out);
  copy_ = copy;
  if (!ok) return false;
  path_ = copy;
  return true;
}

}  // namespace motorcal::tool
