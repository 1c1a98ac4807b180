#include "persistence/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace motorcal::detail {
namespace {

constexpr std::size_t kFlushBytes = std::size_t{1} << 20;
constexpr int kMaxLinkHops = 40;  // as the kernel's own limit (ELOOP)

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Follows symbolic links in the last component, so that the file a link
// points to is replaced and the link stays. False on a loop of links.
bool resolve_links(std::string& path) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
    if (n < 0 || static_cast<std::size_t>(n) >= link.size()) return false;
    link.resize(static_cast<std::size_t>(n));
    path = link.front() == '/' ? link : folder_of(path) + "/" + link;
  }
  return false;
}

// Creates a new file next to target with a random name; -1 on failure.
int create_temp(const std::string& target, std::string& temp) {
  const std::string folder = folder_of(target);
  const std::size_t slash = target.rfind('/');
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  static constexpr char kHex[] = "0123456789abcdef";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits))
      bits = static_cast<std::uint64_t>(::getpid()) * 0x9e3779b97f4a7c15ULL + attempt;
    std::string name = folder + "/." + base + ".";
    for (int k = 0; k < 12; ++k, bits >>= 4) name += kHex[bits & 15];
    name += ".tmp";
    // 0666 less the umask: the permissions a new file would get anyway.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd >= 0) {
      temp = std::move(name);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

}  // namespace

AtomicFileWriter::~AtomicFileWriter() { abandon(); }

bool AtomicFileWriter::open(const std::string& path) {
  abandon();
  failed_ = false;
  buffer_.clear();
  target_ = path;
  if (target_.empty() || !resolve_links(target_)) return false;
  struct stat st;
  const bool exists = ::stat(target_.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    fd_ = ::open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
    return fd_ >= 0;
  }
  // Replacing a file needs only the folder's permission; honour the file's
  // own, as writing it in place would.
  if (exists && ::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) return false;
  fd_ = create_temp(target_, temp_);
  if (fd_ < 0) return false;
  if (exists) {
    // Keep the owner where we may (root) and the permission bits; fchown
    // first, as it clears set-user-ID bits.
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
      const int kept = ::fchown(fd_, st.st_uid, st.st_gid);  // may fail: not ours to give
      static_cast<void>(kept);
    }
    if (::fchmod(fd_, st.st_mode & 07777) != 0) failed_ = true;
  }
  return true;
}

void AtomicFileWriter::write(std::string_view bytes) {
  buffer_.append(bytes);
  if (buffer_.size() >= kFlushBytes) flush_buffer();
}

void AtomicFileWriter::flush_buffer() {
  std::size_t done = 0;
  while (!failed_ && done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      failed_ = true;  // full disk, file-size limit, I/O error
    }
  }
  buffer_.clear();
}

bool AtomicFileWriter::commit() {
  if (fd_ < 0) return false;
  flush_buffer();
  if (temp_.empty()) {  // written in place: a device or a pipe
    const bool ok = !failed_ && ::close(fd_) == 0;
    fd_ = -1;
    return ok;
  }
  if (failed_ || ::fsync(fd_) != 0) {
    abandon();
    return false;
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 || ::rename(temp_.c_str(), target_.c_str()) != 0) {
    abandon();
    return false;
  }
  temp_.clear();
  // Make the rename itself durable. A file system that cannot sync folders
  // (EINVAL) has done all it can.
  const int dir = ::open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const bool synced = ::fsync(dir) == 0 || errno == EINVAL;
  ::close(dir);
  return synced;
}

void AtomicFileWriter::abandon() {
  const int error = errno;  // why the save failed, for callers that report it
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
  buffer_.clear();
  errno = error;
}

}  // namespace motorcal::detail
