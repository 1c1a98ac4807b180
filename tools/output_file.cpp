/*
 * Writes a subcommand's text either straight to standard output or a special file, or into a
 * temporary file that close() renames over the target. open() picks the way, write() and flush()
 * remember the first error, and close() reports it. Whatever ends the run early, the temporary
 * file is to go: abandon() removes it on failure or destruction, and a signal handler removes
 * those listed in a fixed table of slots.
 */
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "progress.h"

namespace motorcal::tool {

namespace {

// The temporary file goes into this folder because rename() cannot cross file systems. "a/b.txt"
// gives "a", "b.txt" gives "." and "/b.txt" gives "/".
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The permissions a file created now gets: 0666 less the umask.
mode_t new_file_mode() {
  // umask() can only be read by setting it, so the old value is put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// The registered temporary files, read by the signal handler: a slot's
// path is written before it is marked used.
constexpr int kTemporarySlots = 8;
// Includes the terminating NUL, so the longest path that can be registered has 4095 bytes.
constexpr std::size_t kTemporaryPathBytes = 4096;
char temporary_paths[kTemporarySlots][kTemporaryPathBytes];
volatile std::sig_atomic_t temporary_used[kTemporarySlots];
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Runs in signal context, so it keeps to unlink() and raise(), which are async-signal-safe, and to
// static storage; no allocation or stdio may be added here.
extern "C" void remove_temporaries(int signal) {
  const int saved = errno;
  for (int k = 0; k < kTemporarySlots; ++k)
    if (temporary_used[k] != 0) ::unlink(temporary_paths[k]);
  // SA_RESETHAND restored the default action; the signal, blocked while
  // this runs, ends the run once the handler returns.
  ::raise(signal);
  errno = saved;
}

void install_cleanup_handler() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (const int signal : kCleanupSignals) {
    struct sigaction old {};
    // A signal that was ignored at the start keeps that setting.
    if (::sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = remove_temporaries;
    sigemptyset(&action.sa_mask);
    // Blocks the other cleanup signals while the handler runs, so that two cleanups do not nest.
    for (const int other : kCleanupSignals) sigaddset(&action.sa_mask, other);
    action.sa_flags = SA_RESETHAND;
    ::sigaction(signal, &action, nullptr);
  }
}

}  // namespace

// Also returns -1 for a path too long for a slot. The slot is marked used last, so a signal
// arriving during the copy does not make the handler unlink a half-written path.
int register_temporary(const std::string& path) {
  if (path.size() >= kTemporaryPathBytes) return -1;
  install_cleanup_handler();
  for (int k = 0; k < kTemporarySlots; ++k) {
    if (temporary_used[k] != 0) continue;
    std::memcpy(temporary_paths[k], path.c_str(), path.size() + 1);
    temporary_used[k] = 1;
    return k;
  }
  return -1;
}

// Accepts -1, so callers can pass on a failed registration unchecked.
void release_temporary(int slot) {
  if (slot >= 0 && slot < kTemporarySlots) temporary_used[slot] = 0;
}

Output::~Output() { abandon(); }

// Can be called repeatedly, since each member is reset once dealt with. It leaves failed_ and
// error_ alone, which close() needs for its message. The slot is released after the unlink, so a
// signal in between still finds the file registered.
void Output::abandon() {
  if (file_ != nullptr && file_ != stdout) std::fclose(file_);
  file_ = nullptr;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
  release_temporary(temp_slot_);
  temp_slot_ = -1;
}

bool Output::open(const std::string& path) {
  abandon();
  failed_ = false;
  error_ = 0;
  path_ = path.empty() ? "-" : path;
  if (path_ == "-") {
    file_ = stdout;
    return true;
  }
  target_ = path_;
  struct stat st;
  // Renaming onto the path of a link would replace the link itself, so the target is resolved
  // first.
  if (::lstat(path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(path_.c_str(), nullptr)) {
      target_ = real;
      std::free(real);
    }
  }
  const bool exists = ::stat(target_.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    print_error("cannot write " + path_ + ": " + std::strerror(EISDIR));
    return false;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    // A device, a FIFO or a socket: nothing to replace.
    file_ = std::fopen(target_.c_str(), "wb");
  } else {
    std::string temp = folder_of(target_) + "/.motorcal-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd >= 0) {
      temp_ = temp;
      temp_slot_ = register_temporary(temp_);
      // mkostemp creates the file with mode 0600, so the old file's permission bits, or those of a
      // new file, must be set explicitly.
      if (::fchmod(fd, exists ? st.st_mode & 07777 : new_file_mode()) != 0 ||
          (file_ = ::fdopen(fd, "wb")) == nullptr) {
        // close() may change errno, which the failure branch below still has to report.
        const int error = errno;
        ::close(fd);
        errno = error;
      }
    }
  }
  if (file_ == nullptr) {
    // Saved before abandon(), whose fclose and unlink may overwrite errno.
    const int error = errno;
    abandon();
    // A file the user may write, in a folder that takes no new file: say
    // that the temporary file is what was refused.
    const bool folder_refused = exists && S_ISREG(st.st_mode) &&
                                (error == EACCES || error == EPERM) &&
                                ::access(target_.c_str(), W_OK) == 0;
    print_error("cannot write " + path_ + ": " +
                (folder_refused
                     ? "no temporary file can be made beside it in " + folder_of(target_) + ": "
                     : std::string()) +
                std::strerror(error));
    return false;
  }
  return true;
}

void Output::write(std::string_view text) {
  // Only the first failure stores its errno; later writes are still attempted but cannot replace
  // it.
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file_) != text.size() && !failed_) {
    failed_ = true;
    error_ = errno;
  }
}

bool Output::flush() {
  if (std::fflush(file_) != 0 && !failed_) {
    failed_ = true;
    error_ = errno;
  }
  return !failed_;
}

bool Output::close() {
  bool ok = flush() && std::ferror(file_) == 0;
  // The data must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (ok && !temp_.empty() && ::fsync(::fileno(file_)) != 0) {
    ok = false;
    error_ = errno;
  }
  if (file_ != stdout) {
    // fclose can itself report a write error, so it counts towards success. file_ is cleared
    // either way, because the stream is gone even when fclose fails.
    const bool closed = std::fclose(file_) == 0;
    if (ok && !closed) error_ = errno;
    ok = ok && closed;
    file_ = nullptr;
  }
  if (ok && !temp_.empty()) {
    if (::rename(temp_.c_str(), target_.c_str()) == 0) {
      // The temporary name no longer exists after the rename; clearing it keeps abandon() from
      // unlinking that path later.
      temp_.clear();
      release_temporary(temp_slot_);
      temp_slot_ = -1;
    } else {
      ok = false;
      error_ = errno;
    }
  }
  if (!ok) {
    abandon();
    // error_ is still 0 when only ferror() noticed the trouble; EIO then stands in as the reason.
    print_error("cannot write " + std::string(path_ == "-" ? "standard output" : path_) + ": " +
                std::strerror(error_ != 0 ? error_ : EIO));
  }
  return ok;
}

}  // namespace motorcal::tool
