// Helpers for the file tests: a private folder per test, whole-file reads
// and writes, a German numeric locale, and forked children.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "motorcal/records.h"

namespace motorcal::test {

/// Concatenation without `"literal" + std::string` temporaries, which GCC 12
/// at -O3 flags with a false -Wrestrict warning.
inline std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view part : parts) out += part;
  return out;
}

/// The whole file; empty when it cannot be read.
inline std::string read_file(const std::string& path) {
  std::string bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[1 << 16];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
    bytes.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  return bytes;
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

/// A fresh folder per test, removed afterwards.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "motorcal-files-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  /// Empties the folder, so that each case of a table starts alike.
  void clear_folder() const {
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      std::filesystem::remove_all(e.path());
  }
  /// Names in the folder, to show that no temporary file stayed behind.
  std::vector<std::string> folder_names(const std::string& folder = {}) const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder.empty() ? dir_ : folder))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

/// Generates de_DE.UTF-8 (whose decimal separator is a comma) into a private
/// folder once, and points LOCPATH at it. False when it cannot be made.
inline bool german_locale_available() {
  static const bool available = [] {
    // Shared by the test processes: each generates into a folder of its own
    // and renames it into place, so none ever reads a half-written locale.
    const std::string dir = ::testing::TempDir() + "motorcal-locale-de";
    if (!std::filesystem::exists(dir + "/de_DE.UTF-8/LC_NUMERIC")) {
      std::string fresh = ::testing::TempDir() + "motorcal-locale-XXXXXX";
      if (!::mkdtemp(fresh.data())) return false;
      const std::string command =
          "localedef -i de_DE -f UTF-8 '" + fresh + "/de_DE.UTF-8' >/dev/null 2>&1";
      const int status = std::system(command.c_str());
      static_cast<void>(status);  // localedef warns with status 1 yet writes the locale
      std::error_code ec;
      std::filesystem::rename(fresh, dir, ec);
      if (ec) std::filesystem::remove_all(fresh, ec);
    }
    ::setenv("LOCPATH", dir.c_str(), 1);
    const char* old = ::setlocale(LC_NUMERIC, nullptr);
    const std::string previous = old ? old : "C";
    const bool ok = ::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    ::setlocale(LC_NUMERIC, previous.c_str());
    return ok;
  }();
  return available;
}

/// Sets LC_NUMERIC to German for its lifetime.
class GermanNumbers {
 public:
  GermanNumbers() {
    const char* old = ::setlocale(LC_NUMERIC, nullptr);
    previous_ = old ? old : "C";
    active_ = german_locale_available() && ::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  }
  ~GermanNumbers() { ::setlocale(LC_NUMERIC, previous_.c_str()); }
  bool active() const { return active_; }

 private:
  std::string previous_;
  bool active_ = false;
};

#define MOTORCAL_REQUIRE_GERMAN(guard)                                                      \
  ::motorcal::test::GermanNumbers guard;                                                    \
  if (!guard.active()) GTEST_SKIP() << "de_DE.UTF-8 could not be generated with localedef"; \
  do {                                                                                      \
    char probe_[16];                                                                        \
    std::snprintf(probe_, sizeof probe_, "%.1f", 0.5);                                      \
    ASSERT_STREQ(probe_, "0,5") << "the German locale is not in effect";                    \
  } while (0)

/// Runs body in a forked child and returns its exit code (body's result), or
/// -1 when the child died otherwise.
inline int run_in_child(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Equal bits, or both NaN (the files write every NaN as "nan").
inline bool same_bits(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

inline ::testing::AssertionResult same_points(const std::vector<SPosition2D>& got,
                                              const std::vector<SPosition2D>& want) {
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << got.size() << " points, expected " << want.size();
  for (std::size_t k = 0; k < got.size(); ++k)
    if (!same_bits(got[k].x, want[k].x) || !same_bits(got[k].y, want[k].y))
      return ::testing::AssertionFailure()
             << "point " << k << ": (" << got[k].x << ", " << got[k].y << ") expected ("
             << want[k].x << ", " << want[k].y << ")";
  return ::testing::AssertionSuccess();
}

// The stored fields of a record, in file order (21 for a four-point region).
inline std::vector<double> fields_of(const SCalibrateResult& r) {
  std::vector<double> f = {r.startPos.x, r.startPos.y, r.endPos.x, r.endPos.y};
  f.insert(f.end(), r.coefficient, r.coefficient + 9);
  for (const SPosition2D& p : r.region) {
    f.push_back(p.x);
    f.push_back(p.y);
  }
  return f;
}

inline ::testing::AssertionResult same_records(const std::vector<SCalibrateResult>& got,
                                               const std::vector<SCalibrateResult>& want) {
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << got.size() << " records, expected " << want.size();
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto a = fields_of(got[i]), b = fields_of(want[i]);
    if (a.size() != b.size())
      return ::testing::AssertionFailure()
             << "record " << i << ": region of " << got[i].region.size() << " points";
    for (std::size_t f = 0; f < a.size(); ++f)
      if (!same_bits(a[f], b[f]))
        return ::testing::AssertionFailure()
               << "record " << i << " field " << f << ": " << a[f] << " expected " << b[f];
  }
  return ::testing::AssertionSuccess();
}

}  // namespace motorcal::test
