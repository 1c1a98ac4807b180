/*
 * Keeps text entries in file order in two parallel arrays, with a hash index from key to entry
 * numbers. New entries, whether read from a file or set under an unknown key, go through append,
 * which extends the arrays and the index together. Lookups and changes go through the index, while
 * saving walks the arrays alone.
 */
#include "persistence/key_value_list.h"

#include "persistence/atomic_file.h"
#include "persistence/file_reader.h"
#include "persistence/number_text.h"

namespace motorcal::detail {

int CKeyValueList::Load(const std::string& path) {
  FileReader reader;
  if (!reader.open(path)) return 0;
  reader.forget_start();
  std::string_view line;
  while (reader.next_line(line)) {
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    append(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  // A read error keeps the entries read before it but is not a success.
  return reader.failed() ? 0 : 1;
}

int CKeyValueList::Save(const std::string& path) {
  AtomicFileWriter writer;
  if (!writer.open(path)) return 0;
  std::string line;
  for (std::size_t n = 0; n < keys.size(); ++n) {
    line.assign(keys[n]);
    line += '=';
    line += values[n];
    line += '\n';
    writer.write(line);
  }
  return writer.commit() ? 1 : 0;
}

void CKeyValueList::SetValue(const std::string& key, const std::string& value) {
  const auto found = entries.find(key);
  if (found == entries.end()) {
    append(key, value);
    return;
  }
  for (const std::size_t n : found->second) values[n] = value;
}

void CKeyValueList::GetDouble(const std::string& key, double& out, double defaultValue) {
  const auto found = entries.find(key);
  // A key found in the index has at least one number, because append leaves no empty list behind,
  // so front() is valid and gives the earliest entry.
  out = found == entries.end() ? defaultValue : parse_double(values[found->second.front()]);
}

void CKeyValueList::append(std::string key, std::string value) {
  const std::size_t n = keys.size();
  const auto slot = entries.try_emplace(key).first;
  try {
    slot->second.push_back(n);
    keys.push_back(std::move(key));
    values.push_back(std::move(value));
  } catch (...) {
    // Keep the arrays parallel and the index true when memory runs out.
    if (keys.size() > n) keys.pop_back();
    // The last number is n only if its push_back got through, so an older entry of a repeated key
    // stays in the index.
    if (!slot->second.empty() && slot->second.back() == n) slot->second.pop_back();
    if (slot->second.empty()) entries.erase(slot);
    throw;
  }
}

}  // namespace motorcal::detail
