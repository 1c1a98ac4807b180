#include "persistence/atomic_file.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace motorcal::detail {
namespace {

constexpr std::size_t kFlushBytes = std::size_t{1} << 20;
constexpr int kMaxLinkHops = 40;  // as the kernel's own limit (ELOOP)
constexpr int kNameAttempts = 100;
constexpr std::size_t kHexDigits = 12;
// "." before the name, then "." + kHexDigits digits + ".tmp" after it.
constexpr std::size_t kNameExtra = 1 + 1 + kHexDigits + 4;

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

// A random name for a temporary file beside target, in its folder. The
// target's name is cut short where the whole would pass the folder's limit.
std::string temp_name(const std::string& target, int attempt) {
  const std::string folder = folder_of(target);
  const std::size_t slash = target.rfind('/');
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  const long name_max = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  const std::size_t limit = name_max > 0 ? static_cast<std::size_t>(name_max) : NAME_MAX;
  if (base.size() + kNameExtra > limit) base.resize(limit > kNameExtra ? limit - kNameExtra : 0);
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    struct timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    bits = (static_cast<std::uint64_t>(::getpid()) << 32 ^ static_cast<std::uint64_t>(now.tv_nsec) ^
            static_cast<std::uint64_t>(attempt)) *
           0x9e3779b97f4a7c15ULL;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = folder + "/." + base + ".";
  for (std::size_t k = 0; k < kHexDigits; ++k, bits >>= 4) name += kHex[bits & 15];
  name += ".tmp";
  return name;
}

// Creates a new named file beside target; -1 on failure.
int create_named(const std::string& target, std::string& temp) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = temp_name(target, attempt);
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

std::string proc_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Creates an unnamed file in the target's folder. -1 with errno EOPNOTSUPP
// where unnamed files cannot be had or named later (no /proc), so that the
// caller falls back to a named file; -1 with another errno on failure.
int create_unnamed(const std::string& target) {
  const int fd = ::open(folder_of(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EISDIR || errno == EINVAL) errno = EOPNOTSUPP;  // no O_TMPFILE here
    return -1;
  }
  // The file is named later through its /proc link: make sure there is one.
  struct stat by_fd, by_link;
  if (::fstat(fd, &by_fd) != 0 || ::stat(proc_link(fd).c_str(), &by_link) != 0 ||
      by_fd.st_ino != by_link.st_ino || by_fd.st_dev != by_link.st_dev) {
    ::close(fd);
    errno = EOPNOTSUPP;
    return -1;
  }
  return fd;
}

// Writes all of bytes. SIGXFSZ is blocked for the calling thread meanwhile,
// so that a file-size limit fails the write with EFBIG instead of killing
// the process; the signal that write raised is then taken off again, unless
// one was pending before (that one is the host's and stays).
bool write_all(int fd, const char* data, std::size_t size) {
  sigset_t xfsz, old_mask, pending;
  ::sigemptyset(&xfsz);
  ::sigaddset(&xfsz, SIGXFSZ);
  const bool masked = ::pthread_sigmask(SIG_BLOCK, &xfsz, &old_mask) == 0;
  const bool was_pending = ::sigpending(&pending) == 0 && ::sigismember(&pending, SIGXFSZ) == 1;
  bool ok = true;
  int error = 0;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      ok = false;  // full disk, file-size limit, I/O error
      error = n < 0 ? errno : ENOSPC;
      break;
    }
  }
  if (masked) {
    if (!ok && error == EFBIG && !was_pending) {
      const struct timespec zero = {0, 0};
      while (::sigtimedwait(&xfsz, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  }
  if (!ok) errno = error;
  return ok;
}

}  // namespace

bool ResolveLinks(std::string& path) { return resolve_links(path); }

AtomicFileWriter::~AtomicFileWriter() { abandon(); }

bool AtomicFileWriter::fail() {
  if (error_ == 0) error_ = errno != 0 ? errno : EIO;
  return false;
}

bool AtomicFileWriter::open(const std::string& path) {
  abandon();
  failed_ = false;
  error_ = 0;
  buffer_.clear();
  target_ = path;
  struct stat st;
  if (target_.empty()) {
    errno = ENOENT;
    return fail();
  }
  // A device or a pipe, however named, cannot be replaced: it is written
  // where the kernel's own resolution of the name leads, which also covers
  // links such as /dev/stdout that no path text resolves.
  if (::stat(target_.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    mode_ = Mode::kDirect;
    fd_ = ::open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
    return fd_ >= 0 || fail();
  }
  if (!resolve_links(target_)) {
    errno = ELOOP;
    return fail();
  }
  const bool exists = ::stat(target_.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return fail();
  }
  // Replacing a file needs only the folder's permission; honour the file's
  // own, as writing it in place would.
  if (exists && ::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) return fail();
  mode_ = Mode::kUnnamed;
  fd_ = create_unnamed(target_);
  if (fd_ < 0 && errno == EOPNOTSUPP) {
    mode_ = Mode::kNamed;
    fd_ = create_named(target_, temp_);
  }
  if (fd_ < 0) return fail();
  if (exists) {
    // Keep the owner where we may (root) and the permission bits; fchown
    // first, as it clears set-user-ID bits.
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
      const int kept = ::fchown(fd_, st.st_uid, st.st_gid);  // may fail: not ours to give
      static_cast<void>(kept);
    }
    if (::fchmod(fd_, st.st_mode & 07777) != 0) failed_ = !fail();
  }
  return true;
}

void AtomicFileWriter::write(std::string_view bytes) {
  buffer_.append(bytes);
  if (buffer_.size() >= kFlushBytes) flush_buffer();
}

void AtomicFileWriter::flush_buffer() {
  if (!failed_ && !buffer_.empty() && !write_all(fd_, buffer_.data(), buffer_.size()))
    failed_ = !fail();
  buffer_.clear();
}

bool AtomicFileWriter::flush() {
  if (fd_ >= 0) flush_buffer();
  return fd_ >= 0 && !failed_;
}

// Links the unnamed file into the folder under a fresh temporary name.
bool AtomicFileWriter::name_unnamed() {
  const std::string link = proc_link(fd_);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = temp_name(target_, attempt);
    if (::linkat(AT_FDCWD, link.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      temp_ = std::move(name);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

bool AtomicFileWriter::commit() { return stage() && place(true); }

bool AtomicFileWriter::stage() {
  if (fd_ < 0) {
    if (error_ == 0) error_ = EBADF;
    return false;
  }
  flush_buffer();
  if (mode_ == Mode::kDirect) {  // a device or a pipe
    const bool closed = ::close(fd_) == 0 || fail();
    fd_ = -1;
    if (failed_) errno = error_;  // the write's reason, not close's
    staged_ = !failed_ && closed;
    return staged_;
  }
  if (failed_ || ::fsync(fd_) != 0) {
    fail();
    abandon();
    errno = error_;
    return false;
  }
  staged_ = true;
  return true;
}

bool AtomicFileWriter::place(bool sync_folder) {
  if (!staged_) {
    if (error_ == 0) error_ = EBADF;
    errno = error_;
    return false;
  }
  staged_ = false;
  if (mode_ == Mode::kDirect) return true;
  // Named only now, and renamed before the descriptor is closed, so that
  // the file has a name of its own for as short a time as can be.
  if ((mode_ == Mode::kUnnamed && !name_unnamed()) ||
      ::rename(temp_.c_str(), target_.c_str()) != 0) {
    fail();
    abandon();
    errno = error_;
    return false;
  }
  temp_.clear();
  ::close(fd_);  // synced by stage(): nothing is left to report
  fd_ = -1;
  // The new content is in place. Make the rename itself durable where the
  // folder can be opened and synced; where not (a folder without read
  // permission, a file system that cannot sync folders) the save has still
  // happened.
  if (sync_folder) SyncFolder(folder_of(target_));
  return true;
}

void SyncFolder(const std::string& folder) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    const int synced = ::fsync(dir);
    static_cast<void>(synced);
    ::close(dir);
  }
}

void AtomicFileWriter::abandon() {
  const int error = errno;  // why the save failed, for callers that report it
  staged_ = false;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
  buffer_.clear();
  errno = error;
}

}  // namespace motorcal::detail
