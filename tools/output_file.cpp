#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "persistence/atomic_file.h"
#include "progress.h"

namespace motorcal::tool {

// The temporary file goes into this folder because rename() cannot cross file systems. "a/b.txt"
// gives "a", "b.txt" gives "." and "/b.txt" gives "/".
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

namespace {

// The stream that Output's file() gives: its bytes go to the writer.
ssize_t write_to_writer(void* cookie, const char* data, std::size_t size) {
  auto* writer = static_cast<detail::AtomicFileWriter*>(cookie);
  writer->write(std::string_view(data, size));
  if (writer->error() != 0) {
    errno = writer->error();
    return -1;
  }
  return static_cast<ssize_t>(size);
}

constexpr std::size_t kStreamBuffer = std::size_t{1} << 16;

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

CleanupSignalsHeld::CleanupSignalsHeld() {
  sigset_t held;
  sigemptyset(&held);
  for (const int signal : kCleanupSignals) sigaddset(&held, signal);
  ::pthread_sigmask(SIG_BLOCK, &held, &old_);
}

CleanupSignalsHeld::~CleanupSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

Output::Output() = default;

Output::~Output() { abandon(); }

void Output::abandon() {
  if (file_ != nullptr && file_ != stdout) std::fclose(file_);
  file_ = nullptr;
  writer_.reset();  // without a commit: the temporary file goes
  release_temporary(temp_slot_);
  temp_slot_ = -1;
}

void Output::note_failure() {
  if (failed_) return;
  failed_ = true;
  error_ = writer_ != nullptr && writer_->error() != 0 ? writer_->error() : errno;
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
  writer_ = std::make_unique<detail::AtomicFileWriter>();
  if (writer_->open(path_)) {
    // Named only where the file system has no unnamed files: then an
    // interrupt must not leave it behind.
    if (!writer_->temporary_name().empty())
      temp_slot_ = register_temporary(writer_->temporary_name());
    const cookie_io_functions_t functions = {nullptr, write_to_writer, nullptr, nullptr};
    file_ = ::fopencookie(writer_.get(), "w", functions);
    if (file_ != nullptr && std::setvbuf(file_, nullptr, _IOFBF, kStreamBuffer) == 0) return true;
    abandon();
    print_error("cannot write " + path_ + ": " + std::strerror(errno != 0 ? errno : ENOMEM));
    return false;
  }
  const int error = writer_->error();
  abandon();
  // A file the user may write, in a folder that takes no new file: say
  // that the temporary file is what was refused.
  std::string target = path_;
  struct stat st;
  if (::lstat(path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(path_.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  const bool folder_refused = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                              (error == EACCES || error == EPERM) &&
                              ::access(target.c_str(), W_OK) == 0;
  print_error("cannot write " + path_ + ": " +
              (folder_refused
                   ? "no temporary file can be made beside it in " + folder_of(target) + ": "
                   : std::string()) +
              std::strerror(error != 0 ? error : EIO));
  return false;
}

void Output::write(std::string_view text) {
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file_) != text.size())
    note_failure();
}

bool Output::flush() {
  if (std::fflush(file_) != 0 || (writer_ != nullptr && !writer_->flush())) note_failure();
  return !failed_;
}

bool Output::close() {
  bool ok = flush() && std::ferror(file_) == 0;
  if (!ok) note_failure();
  if (file_ != stdout) {
    std::fclose(file_);  // the stream only hands its bytes on: flushed above
    file_ = nullptr;
    if (ok) {
      // The rename, and the moment the temporary has a name, end before an
      // interrupt does.
      const CleanupSignalsHeld held;
      ok = writer_->commit();
      if (!ok) note_failure();
    }
  }
  if (!ok) {
    abandon();
    print_error("cannot write " + std::string(path_ == "-" ? "standard output" : path_) + ": " +
                std::strerror(error_ != 0 ? error_ : EIO));
  } else {
    writer_.reset();
    release_temporary(temp_slot_);
    temp_slot_ = -1;
  }
  return ok;
}

}  // namespace motorcal::tool
