// File paths, the OSErrors that name them, and the scratch files through
// which records reach a calibrator.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "binding.h"

namespace motorcal_python {

// Turns a Python path into the text shown in errors and the bytes given to the C library, finds an
// errno for a path that cannot be read or written, and raises it as an OSError. It also passes
// calibration records through a file in a temporary folder. There records_through_file() does the
// work and returns a code, touching no Python object, and check_records_through_file() turns that
// code into an exception. The folder must outlive the load, since its destructor deletes the
// files.
FilePath::FilePath(const py::handle& path) {
  py::module_ os = py::module_::import("os");
  name = os.attr("fspath")(path);
  bytes = os.attr("fsencode")(name).cast<std::string>();
}

void throw_os_error(int error, const std::string& what, const py::handle& path) {
  py::object exc;
  const py::object os_error = py::reinterpret_borrow<py::object>(PyExc_OSError);
  if (error != 0) {
    // OSError(errno, text, filename) picks the matching subclass, such as
    // FileNotFoundError or PermissionError.
    exc = os_error(error, what + " (" + std::strerror(error) + ")", path);
  } else {
    exc = os_error(py::none(), what, path);
  }
  // Calling OSError may have returned a subclass instance, so the type raised is taken from the
  // instance.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

// Reads one byte as well as opening, because on Linux fopen() accepts a directory and only the
// read fails, with EISDIR. An empty file gives 0.
int read_errno(const std::string& path) {
  errno = 0;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return errno;
  errno = 0;
  const bool failed = std::fgetc(f) == EOF && std::ferror(f);
  // Taken before fclose(), which may change errno.
  const int error = failed ? errno : 0;
  std::fclose(f);
  return error;
}

// Looks for an obstacle without creating or truncating anything; 0 means these checks found none.
int write_errno(const std::string& path) {
  if (path.empty()) return ENOENT;  // what open("") says
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return EISDIR;
  } else if (errno != ENOENT) {
    return errno;  // ELOOP, ENOTDIR, ENAMETOOLONG, EACCES on the way
  }
  std::string folder = std::filesystem::path(path).parent_path().string();
  // A bare name such as "a.grid" has no parent part, so the current folder is checked.
  if (folder.empty()) folder = ".";
  if (::stat(folder.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  // Creating an entry in a folder needs both write and search permission.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return errno;
  return 0;
}

}  // namespace motorcal_python
