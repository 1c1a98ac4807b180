// Ordered key-value text store behind the calibration result files.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

namespace motorcal::detail {

/// An ordered list of (key, value) text entries, read from and written to
/// files of "key=value" lines. Keys may repeat: GetDouble sees the first
/// entry with a key, SetValue changes every entry with it. An index from key
/// to entries keeps both linear in the file's size overall.
class CKeyValueList {
 public:
  /// Appends the file's entries (key before the first '=', value after it;
  /// lines without '=' skipped; LF and CR LF line ends). 1 when the file
  /// could be opened, else 0 with the list unchanged.
  int Load(const std::string& path);
  /// Writes every entry as "key=value\n" in order. 1 only when the whole
  /// file was written; otherwise 0 and any previous file stays intact.
  int Save(const std::string& path);
  /// Replaces the value of every entry with key, or appends (key, value).
  void SetValue(const std::string& key, const std::string& value);
  /// out = the first entry's value read as strtod would (C locale), or
  /// defaultValue when no entry has the key.
  void GetDouble(const std::string& key, double& out, double defaultValue);

  std::size_t size() const { return keys.size(); }
  const std::string& key(std::size_t n) const { return keys[n]; }
  const std::string& value(std::size_t n) const { return values[n]; }

 private:
  void append(std::string key, std::string value);

  std::vector<std::string> keys;
  std::vector<std::string> values;
  // key -> entry numbers holding it, ascending.
  std::unordered_map<std::string, std::vector<std::size_t>> entries;
};

}  // namespace motorcal::detail
