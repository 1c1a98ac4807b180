// Shared by the fuzz targets: failed properties abort (libFuzzer then keeps
// the input), files go to a private scratch folder, values compare by bits.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#define MOTORCAL_FUZZ_CHECK(condition)                                                \
  do {                                                                                \
    if (!(condition)) ::motorcal::fuzz::check_failed(__FILE__, __LINE__, #condition); \
  } while (0)

namespace motorcal::fuzz {

[[noreturn]] inline void check_failed(const char* file, int line, const char* condition) {
  std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, condition);
  std::abort();
}

/// A folder of this process's own, in memory (/dev/shm) where there is one so
/// that saves cost no disk syncs; removed at exit.
inline const std::string& scratch_folder() {
  // Never destroyed: the exit handler below still needs it.
  static const std::string* const folder = [] {
    std::string base = "/dev/shm";
    if (::access(base.c_str(), W_OK) != 0) {
      const char* tmp = std::getenv("TMPDIR");
      base = tmp && *tmp ? tmp : "/tmp";
    }
    std::string pattern = base + "/motorcal-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    return new std::string(pattern);
  }();
  static const bool registered = [] {
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*folder, ec);
    });
    return true;
  }();
  static_cast<void>(registered);
  return *folder;
}

/// The path of name in the scratch folder.
inline std::string scratch_path(const char* name) { return scratch_folder() + "/" + name; }

/// Writes the bytes to name in the scratch folder and returns its path.
inline std::string write_scratch(const char* name, const std::uint8_t* data, std::size_t size) {
  const std::string path = scratch_path(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  MOTORCAL_FUZZ_CHECK(out.good());
  return path;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Equal bits, or both NaN: the library's files write every NaN as "nan".
inline bool same_value(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

/// Lines as the library's readers count them: line feeds, plus a last line
/// without one.
inline std::size_t line_count(const std::uint8_t* data, std::size_t size) {
  std::size_t lines = 0;
  for (std::size_t k = 0; k < size; ++k) lines += data[k] == '\n';
  return lines + (size > 0 && data[size - 1] != '\n');
}

}  // namespace motorcal::fuzz
