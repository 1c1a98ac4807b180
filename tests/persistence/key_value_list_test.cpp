// The key-value store: file splitting, first-entry lookups, every-entry
// updates, and saves that keep entry order.
#include "persistence/key_value_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file_test_util.h"

namespace motorcal::detail {
namespace {

using motorcal::test::FileTest;
using motorcal::test::read_file;
using motorcal::test::write_file;

using Entries = std::vector<std::pair<std::string, std::string>>;

// Flattening the list into pairs by index lets one comparison cover order, repeated keys and the
// number of entries.
Entries entries_of(const CKeyValueList& list) {
  Entries out;
  for (std::size_t n = 0; n < list.size(); ++n) out.emplace_back(list.key(n), list.value(n));
  return out;
}

class KeyValueListTest : public FileTest {};

struct SplitCase {
  const char* name;
  const char* file;
  Entries entries;
};
// The split happens at the first equals sign and nothing is trimmed: A = 1 gives the key "A " and
// the value " 1", and B=x=y keeps x=y as its value. A carriage return is dropped just before a
// line feed; elsewhere it is part of the value. Lines without an equals sign leave no entry.
const SplitCase kSplitCases[] = {
    {"Example",
     "CALIBRATE_COUNT=2\n\nA = 1\nB=x=y\nno equals sign here\n=7\n",
     {{"CALIBRATE_COUNT", "2"}, {"A ", " 1"}, {"B", "x=y"}, {"", "7"}}},
    {"EmptyValue", "KEY=\n", {{"KEY", ""}}},
    {"CrLf", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
    {"LastLineWithoutEnd", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
    {"LoneCarriageReturnStays", "A=1\rB=2\n", {{"A", "1\rB=2"}}},
    {"SkippedLinesFirst", "\n\njunk\nA=1\n\njunk again\nB=2\n", {{"A", "1"}, {"B", "2"}}},
    {"RepeatedKeysKept", "X=1\nX=2\n", {{"X", "1"}, {"X", "2"}}},
    {"ByteOrderMarkIsKeyText", "\xEF\xBB\xBFK=1\n", {{"\xEF\xBB\xBFK", "1"}}},
    {"NoEntries", "nothing\nhere\n", {}},
    {"Empty", "", {}},
};

TEST_F(KeyValueListTest, SplitsLinesAtTheFirstEqualsSign) {
  for (const SplitCase& c : kSplitCases) {
    write_file(path("kv.txt"), c.file);
    CKeyValueList list;
    // A file without entries, even an empty one, still counts as loaded and returns 1.
    EXPECT_EQ(list.Load(path("kv.txt")), 1) << c.name;
    EXPECT_EQ(entries_of(list), c.entries) << c.name;
  }
}

struct LookupCase {
  const char* name;
  const char* file;
  const char* key;
  double default_value;
  double expected;
};
// The default applies only when no entry has the key. An entry whose value is not a number gives 0
// instead, so KEY= yields 0 and not 5, while a missing Y yields its default of -3.5.
const LookupCase kLookupCases[] = {
    {"SpaceBelongsToKey", "A = 1\n", "A", 9.0, 9.0},
    {"SpacedKeyFound", "A = 1\n", "A ", 9.0, 1.0},
    {"EmptyKey", "=7\n", "", 9.0, 7.0},
    {"EmptyValueIsZero", "KEY=\n", "KEY", 5.0, 0.0},
    {"TextAfterNumber", "V=12.5abc\n", "V", 5.0, 12.5},
    {"NotANumber", "V=abc\n", "V", 5.0, 0.0},
    {"CaseSensitive", "a=1\n", "A", 9.0, 9.0},
    {"FirstEntryWins", "X=1\nX=2\n", "X", 9.0, 1.0},
    {"Missing", "X=1\n", "Y", -3.5, -3.5},
    {"CrLfValue", "X=2.5\r\n", "X", 9.0, 2.5},
};

TEST_F(KeyValueListTest, GetDoubleReadsTheFirstEntry) {
  for (const LookupCase& c : kLookupCases) {
    write_file(path("kv.txt"), c.file);
    CKeyValueList list;
    ASSERT_EQ(list.Load(path("kv.txt")), 1) << c.name;
    // No row expects -1, so a GetDouble that left its output alone would be noticed.
    double out = -1.0;
    list.GetDouble(c.key, out, c.default_value);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST_F(KeyValueListTest, GetDoubleIgnoresTheNumericLocale) {
  MOTORCAL_REQUIRE_GERMAN(german);
  write_file(path("kv.txt"), "X=0.5\n");
  CKeyValueList list;
  ASSERT_EQ(list.Load(path("kv.txt")), 1);
  double out = 0;
  // Reading by the German rules would stop at the point and give 0, and a failed lookup would give
  // 9, so 0.5 rules out both.
  list.GetDouble("X", out, 9.0);
  EXPECT_EQ(out, 0.5);
}

TEST_F(KeyValueListTest, SetValueChangesEveryEntryOrAppendsOne) {
  write_file(path("kv.txt"), "X=1\nY=5\nX=2\n");
  CKeyValueList list;
  ASSERT_EQ(list.Load(path("kv.txt")), 1);
  // X has two entries, and both must change without moving; Z has none, so it is appended at the
  // end.
  list.SetValue("X", "3");
  list.SetValue("Z", "4");
  EXPECT_EQ(entries_of(list), (Entries{{"X", "3"}, {"Y", "5"}, {"X", "3"}, {"Z", "4"}}));
  ASSERT_EQ(list.Save(path("out.txt")), 1);
  EXPECT_EQ(read_file(path("out.txt")), "X=3\nY=5\nX=3\nZ=4\n");
}

TEST_F(KeyValueListTest, SetValueOnAnEmptyList) {
  CKeyValueList list;
  list.SetValue("K", "1");
  // The second call has to find the entry that the first one appended, or the list would end up
  // with two.
  list.SetValue("K", "2");
  EXPECT_EQ(entries_of(list), (Entries{{"K", "2"}}));
}

TEST_F(KeyValueListTest, LoadAppendsAfterWhatTheListHolds) {
  write_file(path("kv.txt"), "A=1\nB=2\n");
  CKeyValueList list;
  ASSERT_EQ(list.Load(path("kv.txt")), 1);
  // Load does not clear the list, so a second load of the same file doubles the entries; a caller
  // who wants just the file's contents needs a new list.
  ASSERT_EQ(list.Load(path("kv.txt")), 1);
  EXPECT_EQ(entries_of(list), (Entries{{"A", "1"}, {"B", "2"}, {"A", "1"}, {"B", "2"}}));
  list.SetValue("A", "7");  // the index knows both entries
  EXPECT_EQ(entries_of(list), (Entries{{"A", "7"}, {"B", "2"}, {"A", "7"}, {"B", "2"}}));
}

TEST_F(KeyValueListTest, MissingFileOrFolder) {
  CKeyValueList list;
  // The entry set beforehand shows that a failed load leaves the list as it was.
  list.SetValue("K", "1");
  EXPECT_EQ(list.Load(path("absent.txt")), 0);
  EXPECT_EQ(list.Load(dir_), 0);  // a folder is no file
  EXPECT_EQ(entries_of(list), (Entries{{"K", "1"}}));
  EXPECT_EQ(list.Save(path("no-such-folder/kv.txt")), 0);
}

TEST_F(KeyValueListTest, SaveOfAnEmptyListEmptiesTheFile) {
  write_file(path("kv.txt"), "OLD=1\n");
  CKeyValueList list;
  // Saving replaces the file's contents and does not merge with them, so a list with no entries
  // leaves a file of zero bytes.
  EXPECT_EQ(list.Save(path("kv.txt")), 1);
  EXPECT_EQ(read_file(path("kv.txt")), "");
}

TEST_F(KeyValueListTest, SaveThenLoadKeepsEntriesInOrder) {
  CKeyValueList list;
  // The remainder makes n = 4000 to 4999 return to K0 to K999, so 5000 calls leave 4000 entries,
  // and the first thousand hold their second value in their first position.
  for (int n = 0; n < 5000; ++n)
    list.SetValue(motorcal::test::cat({"K", std::to_string(n % 4000)}), std::to_string(n));
  ASSERT_EQ(list.Save(path("kv.txt")), 1);
  CKeyValueList back;
  ASSERT_EQ(back.Load(path("kv.txt")), 1);
  EXPECT_EQ(entries_of(back), entries_of(list));
  ASSERT_EQ(back.size(), 4000u);
  double v = 0;
  back.GetDouble("K17", v, -1);
  EXPECT_EQ(v, 4017.0);  // SetValue of K17 with 17, then with 4017
}

}  // namespace
}  // namespace motorcal::detail
