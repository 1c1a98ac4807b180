// The key-value store: any bytes load (result 1) into the entries a plain
// split of the file gives; lookups see the first entry of a key; SetValue
// changes every entry of a key and nothing else; and a saved list loads back
// as it was.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_util.h"
#include "persistence/key_value_list.h"
#include "persistence/number_text.h"

namespace {

using motorcal::detail::CKeyValueList;
using Entries = std::vector<std::pair<std::string, std::string>>;

constexpr std::size_t kLookups = 64;  // keys looked up per input

// Lines end at a line feed, and a carriage return right before it belongs to
// the line end; a last line without a line feed is a line as it stands. Each
// line with '=' is an entry: key before the first '=', value after it.
Entries reference_split(std::string_view text) {
  Entries out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    const std::size_t eq = line.find('=');
    if (eq != std::string_view::npos)
      out.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return out;
}

Entries entries_of(const CKeyValueList& list) {
  Entries out;
  for (std::size_t n = 0; n < list.size(); ++n) out.emplace_back(list.key(n), list.value(n));
  return out;
}

bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in = motorcal::fuzz::write_scratch("kv.txt", data, size);
  CKeyValueList list;
  MOTORCAL_FUZZ_CHECK(list.Load(in) == 1);
  const Entries entries = entries_of(list);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  MOTORCAL_FUZZ_CHECK(entries == reference_split(text));

  // GetDouble: the first entry with the key, read by parse_double.
  for (std::size_t n = 0; n < entries.size() && n < kLookups; ++n) {
    std::size_t first = 0;
    while (entries[first].first != entries[n].first) ++first;
    double got = 0;
    list.GetDouble(entries[n].first, got, 42.0);
    MOTORCAL_FUZZ_CHECK(same_bits(got, motorcal::detail::parse_double(entries[first].second)));
  }
  double missing = 0;
  list.GetDouble("\n", missing, -7.5);  // no key holds a line feed
  MOTORCAL_FUZZ_CHECK(missing == -7.5);

  // Saved and loaded back: the same entries, but for a value that ended in
  // a carriage return, which the saved line end then takes.
  const std::string out = motorcal::fuzz::scratch_path("saved.txt");
  MOTORCAL_FUZZ_CHECK(list.Save(out) == 1);
  CKeyValueList back;
  MOTORCAL_FUZZ_CHECK(back.Load(out) == 1);
  Entries expected = entries;
  for (auto& [key, value] : expected)
    if (!value.empty() && value.back() == '\r') value.pop_back();
  MOTORCAL_FUZZ_CHECK(entries_of(back) == expected);

  // SetValue on the first key: every entry with it changes, no other.
  if (!entries.empty()) {
    const std::string& key = entries.front().first;
    list.SetValue(key, "changed");
    Entries want = entries;
    for (auto& [k, v] : want)
      if (k == key) v = "changed";
    MOTORCAL_FUZZ_CHECK(entries_of(list) == want);
  }
  list.SetValue("\n", "new");  // a key no entry has: appended
  MOTORCAL_FUZZ_CHECK(list.size() == entries.size() + 1);
  MOTORCAL_FUZZ_CHECK(list.key(entries.size()) == "\n" && list.value(entries.size()) == "new");
  return 0;
}
