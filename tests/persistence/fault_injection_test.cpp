// Hostile paths and hostile files: paths that name no usable file, names
// with spaces and non-ASCII bytes, megabyte lines, NUL bytes, and grids and
// records full of NaN and infinities. Nothing may crash or hang; loads that
// fail change nothing, and what loads is what the reading rules say.
// (File-size limits and unwritable folders during saves: atomic_file_test.)
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "file_test_util.h"
#include "motorcal/motor_calibrator.h"
#include "persistence/key_value_list.h"

namespace {

using motorcal::test::fields_of;
using motorcal::test::FileTest;
using motorcal::test::read_file;
using motorcal::test::same_bits;
using motorcal::test::same_points;
using motorcal::test::same_records;
using motorcal::test::write_file;

using Points = std::vector<SPosition2D>;
using Records = std::vector<SCalibrateResult>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Everything a calibrator holds, and what it does to a few points.
struct State {
  Points design, motor;
  int rows = 0, cols = 0;
  Records forward, backward;
  std::vector<double> corrected;  // per point: F result, x, y, then B likewise
};

State state_of(CMotorCalibrator& cal) {
  State s;
  s.design = *cal.GetDesignPosition();
  s.motor = *cal.GetMotorPosition();
  s.rows = cal.GetRowCount();
  s.cols = cal.GetColCount();
  s.forward = *cal.GetForwardResult();
  s.backward = *cal.GetBackwardResult();
  for (const SPosition2D& p : Points{{0.5, 0.5}, {1.5, 0.25}, {7, 7}}) {
    double x = p.x, y = p.y;
    s.corrected.insert(s.corrected.end(), {double(cal.FCalibratePosition(x, y)), x, y});
    x = p.x, y = p.y;
    s.corrected.insert(s.corrected.end(), {double(cal.BCalibratePosition(x, y)), x, y});
  }
  return s;
}

void expect_same_state(const State& a, const State& b, const std::string& what) {
  EXPECT_TRUE(same_points(a.design, b.design)) << what;
  EXPECT_TRUE(same_points(a.motor, b.motor)) << what;
  EXPECT_EQ(a.rows, b.rows) << what;
  EXPECT_EQ(a.cols, b.cols) << what;
  EXPECT_TRUE(same_records(a.forward, b.forward)) << what;
  EXPECT_TRUE(same_records(a.backward, b.backward)) << what;
  EXPECT_EQ(a.corrected, b.corrected) << what;
}

// A calibrated 2 x 3 grid, so that every member has something to lose.
CMotorCalibrator calibrated() {
  CMotorCalibrator cal(5);
  cal.SetDesignPosition({0, 1}, {0, 1, 2});
  cal.SetMotorPosition(Points{{0, 0}, {1.1, 0}, {2, 0.1}, {0, 1}, {1, 1.2}, {2.2, 1}});
  EXPECT_EQ(cal.CalculateCoefficient(), 0);
  return cal;
}

class FaultInjectionTest : public FileTest {};

// Every load and save of the calibrator, and of the key-value store, on
// paths that name no file that can be read or replaced.
TEST_F(FaultInjectionTest, UnusablePathsFailAndChangeNothing) {
  ASSERT_EQ(::mkdir(path("folder").c_str(), 0755), 0);
  write_file(path("plain"), "x");
  const struct {
    const char* name;
    std::string path;
  } cases[] = {
      {"Folder", path("folder")},
      {"FolderWithSlash", path("folder") + "/"},
      {"MissingFolder", path("missing/file.txt")},
      {"FileAsFolder", path("plain/file.txt")},
      {"Empty", ""},
  };
  for (const auto& c : cases) {
    CMotorCalibrator cal = calibrated();
    const State before = state_of(cal);
    EXPECT_EQ(cal.LoadDesignPosition(c.path), 0) << c.name;
    EXPECT_EQ(cal.LoadMotorPosition(c.path), 0) << c.name;
    EXPECT_EQ(cal.LoadCalibrateResultF(c.path), 0) << c.name;
    EXPECT_EQ(cal.LoadCalibrateResultB(c.path), 0) << c.name;
    EXPECT_EQ(cal.SaveDesignPosition(c.path), 0) << c.name;
    EXPECT_EQ(cal.SaveMotorPosition(c.path), 0) << c.name;
    EXPECT_EQ(cal.SaveCalibrateResultF(c.path), 0) << c.name;
    EXPECT_EQ(cal.SaveCalibrateResultB(c.path), 0) << c.name;
    expect_same_state(state_of(cal), before, c.name);

    Points points = {{1, 2}};
    int rows = 3, cols = 4;
    EXPECT_EQ(CMotorCalibrator::LoadPosition(c.path, points, rows, cols), 0) << c.name;
    EXPECT_TRUE(same_points(points, {{1, 2}})) << c.name;
    EXPECT_EQ(rows, 3) << c.name;
    EXPECT_EQ(cols, 4) << c.name;
    Records records(2);
    EXPECT_EQ(CMotorCalibrator::LoadCalibrateResult(c.path, records), 0) << c.name;
    EXPECT_EQ(records.size(), 2u) << c.name;
    motorcal::detail::CKeyValueList list;
    list.SetValue("K", "1");
    EXPECT_EQ(list.Load(c.path), 0) << c.name;
    EXPECT_EQ(list.Save(c.path), 0) << c.name;
    EXPECT_EQ(list.size(), 1u) << c.name;
  }
  // Nothing was created anywhere, no temporary file included.
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"folder", "plain"}));
  EXPECT_EQ(folder_names(path("folder")), std::vector<std::string>{});
  EXPECT_EQ(read_file(path("plain")), "x");
}

// Paths are byte strings used unchanged: spaces, UTF-8, bytes that are no
// UTF-8 at all, and characters the file formats use as separators.
TEST_F(FaultInjectionTest, NamesWithSpacesAndNonAsciiBytes) {
  const std::string folder = path(" a folder with spaces \xc3\xa4");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  const char* const names[] = {
      "grid file.txt",
      "Gr\u00f6\u00dfe \u20ac \u6821\u6b63.txt",  // UTF-8
      "\xff\xfe\x80 not UTF-8",
      " leading and trailing ",
      "key=value,x;y#z",
      "-dash",
      ".hidden",
  };
  CMotorCalibrator cal = calibrated();
  for (const char* name : names) {
    const std::string target = folder + "/" + name;
    for (int kind = 0; kind < 3; ++kind) {
      // Twice: a new file, then one replaced in place.
      for (int pass = 0; pass < 2; ++pass) {
        const std::string what = std::string(name) + " kind " + std::to_string(kind);
        CMotorCalibrator back;
        if (kind == 0) {
          ASSERT_EQ(cal.SaveMotorPosition(target), 1) << what;
          ASSERT_EQ(back.LoadMotorPosition(target), 1) << what;
          EXPECT_TRUE(same_points(*back.GetMotorPosition(), *cal.GetMotorPosition())) << what;
        } else if (kind == 1) {
          ASSERT_EQ(cal.SaveCalibrateResultF(target), 1) << what;
          ASSERT_EQ(back.LoadCalibrateResultF(target), 1) << what;
          EXPECT_TRUE(same_records(*back.GetForwardResult(), *cal.GetForwardResult())) << what;
        } else {
          motorcal::detail::CKeyValueList list, loaded;
          list.SetValue(name, name);
          ASSERT_EQ(list.Save(target), 1) << what;
          ASSERT_EQ(loaded.Load(target), 1) << what;
          ASSERT_EQ(loaded.size(), 1u) << what;
          // The key ends at the first '=' of the name, as the format says.
          const std::string line = std::string(name) + "=" + name;
          EXPECT_EQ(loaded.key(0), line.substr(0, line.find('='))) << what;
          EXPECT_EQ(loaded.value(0), line.substr(line.find('=') + 1)) << what;
        }
        EXPECT_EQ(folder_names(folder), std::vector<std::string>{name}) << what;
      }
      std::filesystem::remove(target);
    }
  }
}

// Files of a few megabytes in single lines: read through in one pass, with
// the numbers the reading rules give.
constexpr std::size_t kMegabyte = std::size_t{1} << 20;

TEST_F(FaultInjectionTest, MegabyteLinesInGridFiles) {
  const std::string spaces(3 * kMegabyte, ' ');
  const std::string zeros(2 * kMegabyte, '0');
  const std::string junk(4 * kMegabyte, 'j');
  const struct {
    const char* name;
    std::string file;
    Points points;
  } cases[] = {
      // 1 + 10^-(2 MB) rounds to 1; 2 MB of leading zeros are nothing.
      {"LongNumbers",
       "ROW_COUNT,1\nCOL_COUNT,2\n1." + zeros + "1," + zeros + "2.5\n-" + zeros + "3,4\n",
       {{1, 2.5}, {-3, 4}}},
      {"LongWhiteSpace",
       "ROW_COUNT,1\n" + spaces + "COL_COUNT,2\n" + spaces + "1.5," + spaces + "2.5\n\t\t3,4\n",
       {{1.5, 2.5}, {3, 4}}},
      {"LongLabel", "ROW_COUNT" + junk + ",1\nCOL_COUNT,1\n5,6\n", {{5, 6}}},
      {"JunkAfterThePointsWithoutLineEnd", "ROW_COUNT,1\nCOL_COUNT,1\n5,6\n" + junk, {{5, 6}}},
      {"LongLastLineWithoutEnd",
       "ROW_COUNT,1\nCOL_COUNT,1\n" + spaces + "5," + zeros + "6",
       {{5, 6}}},
      // A long non-number stops the reading: the rest are (0, 0).
      {"JunkInsteadOfAPoint", "ROW_COUNT,1\nCOL_COUNT,2\n" + junk + "\n1,2\n", {{0, 0}, {0, 0}}},
  };
  for (const auto& c : cases) {
    write_file(path("g.txt"), c.file);
    Points points;
    int rows = 0, cols = 0;
    ASSERT_EQ(CMotorCalibrator::LoadPosition(path("g.txt"), points, rows, cols), 1) << c.name;
    EXPECT_TRUE(same_points(points, c.points)) << c.name;
    EXPECT_EQ(rows, 1) << c.name;
    EXPECT_EQ(static_cast<std::size_t>(cols), c.points.size()) << c.name;
  }
}

// Long runs of bytes that may occur in numbers but hold none, or hold many
// numbers without separators. Each point read starts where the previous one
// stopped; it must look at its own number only, not at the rest of the run:
// this file of 65536 points and 8 MB once took hours to read.
TEST_F(FaultInjectionTest, LongRunsOfNumberBytesReadInOnePass) {
  const struct {
    const char* name;
    std::string run;
    SPosition2D first, rest;  // the first point, and every later one
  } cases[] = {
      {"Letters", std::string(8 * kMegabyte, 'a'), {0, 0}, {0, 0}},
      // "-1" and no comma: (-1, 0), and the next point starts at the next "-1".
      {"SignedNumbers",
       [] {
         std::string r;
         for (std::size_t k = 0; k < 4 * kMegabyte; ++k) r += "-1";
         return r;
       }(),
       {-1, 0},
       {-1, 0}},
      // "nan" is the number; the '(' then stops the reading.
      {"UnclosedNaN", "nan(" + std::string(8 * kMegabyte, 'x'), {kNaN, 0}, {0, 0}},
  };
  for (const auto& c : cases) {
    write_file(path("g.txt"), "ROW_COUNT,256\nCOL_COUNT,256\n" + c.run);
    Points points;
    int rows = 0, cols = 0;
    ASSERT_EQ(CMotorCalibrator::LoadPosition(path("g.txt"), points, rows, cols), 1) << c.name;
    ASSERT_EQ(points.size(), 65536u) << c.name;
    Points want(points.size(), c.rest);
    want[0] = c.first;
    EXPECT_TRUE(same_points(points, want)) << c.name;
  }
}

TEST_F(FaultInjectionTest, MegabyteLinesInKeyValueFiles) {
  const std::string key(kMegabyte, 'K'), value(3 * kMegabyte, 'v'), junk(2 * kMegabyte, 'j');
  write_file(path("kv.txt"), key + "=" + value + "\r\n" + junk + "\nA=" + value + "=\nB=1.5");
  motorcal::detail::CKeyValueList list;
  ASSERT_EQ(list.Load(path("kv.txt")), 1);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list.key(0), key);
  EXPECT_EQ(list.value(0), value);
  EXPECT_EQ(list.key(1), "A");
  EXPECT_EQ(list.value(1), value + "=");
  EXPECT_EQ(list.key(2), "B");  // the last line has no line end
  double b = 0;
  list.GetDouble("B", b, -1);
  EXPECT_EQ(b, 1.5);
  // Saved and loaded back unchanged.
  ASSERT_EQ(list.Save(path("copy.txt")), 1);
  motorcal::detail::CKeyValueList copy;
  ASSERT_EQ(copy.Load(path("copy.txt")), 1);
  ASSERT_EQ(copy.size(), 3u);
  for (std::size_t n = 0; n < 3; ++n) {
    EXPECT_EQ(copy.key(n), list.key(n)) << n;
    EXPECT_EQ(copy.value(n), list.value(n)) << n;
  }
}

TEST_F(FaultInjectionTest, MegabyteLinesInResultFiles) {
  const std::string zeros(2 * kMegabyte, '0'), junk(3 * kMegabyte, 'j');
  write_file(path("r.txt"), "CALIBRATE_COUNT=" + zeros + "1\nCALI_START_POS_X_00=" + zeros + "2.5" +
                                junk + "\n" + junk + "\nCALI_" + junk + "=7\nCALI_END_POS_X_00=4");
  Records records;
  ASSERT_EQ(CMotorCalibrator::LoadCalibrateResult(path("r.txt"), records), 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].startPos.x, 2.5);
  EXPECT_EQ(records[0].endPos.x, 4);  // the last line has no line end
  EXPECT_EQ(records[0].startPos.y, 0);
  EXPECT_EQ(records[0].region.size(), 4u);
}

// NUL bytes are bytes like any other: not white space, not part of a number,
// kept inside keys and values.
TEST_F(FaultInjectionTest, NulBytesInGridFiles) {
  using namespace std::string_literals;
  const struct {
    const char* name;
    std::string file;
    Points points;
    int rows, cols;
  } cases[] = {
      // NUL stops the reading like any other character that starts no number.
      {"InAPoint",
       "ROW_COUNT,1\nCOL_COUNT,3\n1\0.5,2\n3,4\n5,6\n"s,
       {{1, 0}, {0, 0}, {0, 0}},
       1,
       3},
      {"AfterTheComma",
       "ROW_COUNT,1\nCOL_COUNT,2\n1,\0"
       "2\n3,4\n"s,
       {{1, 0}, {0, 0}},
       1,
       2},
      {"InALabel", "\0ROW\0_COUNT,1\nCOL_COUNT,1\n7,8\n"s, {{7, 8}}, 1, 1},
      // The row count cannot be read; the label skip of the column count
      // then runs to the next comma.
      {"InACount",
       "ROW_COUNT,\0"
       "2\nCOL_COUNT,2\n1,1\n"s,
       {},
       0,
       2},
      {"OnlyNuls", std::string(kMegabyte, '\0'), {}, 0, 0},
  };
  for (const auto& c : cases) {
    write_file(path("g.txt"), c.file);
    CMotorCalibrator cal;
    ASSERT_EQ(cal.LoadMotorPosition(path("g.txt")), 1) << c.name;
    EXPECT_TRUE(same_points(*cal.GetMotorPosition(), c.points)) << c.name;
    EXPECT_EQ(cal.GetRowCount(), c.rows) << c.name;
    EXPECT_EQ(cal.GetColCount(), c.cols) << c.name;
  }
}

TEST_F(FaultInjectionTest, NulBytesInKeyValueAndResultFiles) {
  using namespace std::string_literals;
  write_file(path("kv.txt"), "A\0B=1\0x\n\0\n=\0\nC=2"s);
  motorcal::detail::CKeyValueList list;
  ASSERT_EQ(list.Load(path("kv.txt")), 1);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list.key(0), "A\0B"s);
  EXPECT_EQ(list.value(0), "1\0x"s);
  EXPECT_EQ(list.key(1), "");
  EXPECT_EQ(list.value(1), "\0"s);
  double v = 0;
  list.GetDouble("A\0B"s, v, -1);
  EXPECT_EQ(v, 1);  // the number ends at the NUL
  list.GetDouble("A", v, -1);
  EXPECT_EQ(v, -1);  // no such key: the NUL is part of the key
  ASSERT_EQ(list.Save(path("copy.txt")), 1);
  EXPECT_EQ(read_file(path("copy.txt")), "A\0B=1\0x\n=\0\nC=2\n"s);

  write_file(path("r.txt"),
             "CALIBRATE_COUNT=2\0"
             "5\nCALI_START_POS_X_00=2.5\0junk\nCALI_START\0_POS_Y_00=3\n"
             "CALI_END_POS_X_00=\0"
             "4\nCALI_END_POS_Y_01=\t6\0\n"s);
  Records records;
  ASSERT_EQ(CMotorCalibrator::LoadCalibrateResult(path("r.txt"), records), 1);
  ASSERT_EQ(records.size(), 2u);  // the count ends at the NUL
  EXPECT_EQ(records[0].startPos.x, 2.5);
  EXPECT_EQ(records[0].startPos.y, 0);  // a NUL in the key makes it another key
  EXPECT_EQ(records[0].endPos.x, 0);    // a value that starts with NUL is no number
  EXPECT_EQ(records[1].endPos.y, 6);

  write_file(path("r.txt"), std::string(kMegabyte, '\0'));
  records.resize(3);
  ASSERT_EQ(CMotorCalibrator::LoadCalibrateResult(path("r.txt"), records), 1);
  EXPECT_TRUE(records.empty());
}

struct RecordProbe {
  SPosition2D in;
  int ok;
  SPosition2D out;  // by IEEE 754 arithmetic on the record's formula
};

// Grids of non-finite points: every cell fails in both directions, and each
// record stays as a failed cell is: identity, empty region, the box
// (0, 0)-(0, 0), which has no area and holds no point.
TEST_F(FaultInjectionTest, GridsFullOfNaNAndInfinities) {
  const struct {
    const char* name;
    SPosition2D (*motor)(int k, const SPosition2D& design);
    bool design_too;  // the design grid is made of the same values
  } cases[] = {
      {"AllNaN",
       [](int, const SPosition2D&) {
         return SPosition2D{kNaN, kNaN};
       },
       false},
      {"AllInfinite",
       [](int, const SPosition2D&) {
         return SPosition2D{kInf, -kInf};
       },
       false},
      {"NaNInX",
       [](int, const SPosition2D& d) {
         return SPosition2D{kNaN, d.y};
       },
       false},
      // Finite only at every fifth element: no cell has four finite corners.
      {"Mixed",
       [](int k, const SPosition2D& d) {
         const double v[] = {kNaN, kInf, -kInf, -kNaN};
         return k % 5 == 0 ? d : SPosition2D{v[k % 4], v[(k + 1) % 4]};
       },
       false},
      {"DesignAndMotorNaN",
       [](int, const SPosition2D&) {
         return SPosition2D{kNaN, kNaN};
       },
       true},
  };
  const std::vector<double> lines = {0, 1, 2, 3, 4, 5};
  for (const auto& c : cases) {
    CMotorCalibrator cal;
    cal.SetDesignPosition(lines, lines);
    Points design = *cal.GetDesignPosition();
    Points motor(design.size());
    for (std::size_t k = 0; k < design.size(); ++k)
      motor[k] = c.motor(static_cast<int>(k), design[k]);
    if (c.design_too) cal.SetDesignPosition(motor);
    cal.SetMotorPosition(motor);
    ASSERT_EQ(cal.CalculateCoefficient(), 25) << c.name;  // all forward solves failed
    for (const Records* records : {cal.GetForwardResult(), cal.GetBackwardResult()}) {
      ASSERT_EQ(records->size(), 25u) << c.name;
      for (const SCalibrateResult& r : *records) {
        EXPECT_TRUE(same_records({r}, {SCalibrateResult{}})) << c.name;
      }
    }
    // Not even the origin is found in the failed records' boxes.
    const RecordProbe probes[] = {{{0, 0}, 0, {0, 0}},
                                  {{-0.0, 0}, 0, {-0.0, 0}},
                                  {{1, 1}, 0, {1, 1}},
                                  {{kNaN, 0}, 0, {kNaN, 0}},
                                  {{kInf, kInf}, 0, {kInf, kInf}}};
    for (const RecordProbe& p : probes) {
      for (int forward = 0; forward < 2; ++forward) {
        double x = p.in.x, y = p.in.y;
        EXPECT_EQ(forward ? cal.FCalibratePosition(x, y) : cal.BCalibratePosition(x, y), p.ok)
            << c.name;
        EXPECT_TRUE(same_bits(x, p.out.x) && same_bits(y, p.out.y)) << c.name;
      }
    }
    // Saved and loaded back: the same non-finite grid, the same records.
    ASSERT_EQ(cal.SaveMotorPosition(path("m.txt")), 1) << c.name;
    ASSERT_EQ(cal.SaveCalibrateResultF(path("f.txt")), 1) << c.name;
    CMotorCalibrator back;
    ASSERT_EQ(back.LoadMotorPosition(path("m.txt")), 1) << c.name;
    ASSERT_EQ(back.LoadCalibrateResultF(path("f.txt")), 1) << c.name;
    EXPECT_TRUE(same_points(*back.GetMotorPosition(), motor)) << c.name;
    Records saved = *cal.GetForwardResult();
    for (SCalibrateResult& r : saved) r.region.assign(4, SPosition2D{});  // saved as (0, 0)
    EXPECT_TRUE(same_records(*back.GetForwardResult(), saved)) << c.name;
  }
}

// Records of every kind of non-finite value, loaded from a file. Where a
// box with a NaN bound stands, it holds no point (the NaN rule), and the
// next record that holds the point is used.
std::string record_lines(int i, const double f[21]) {
  static const char* const kNames[] = {"START_POS_X", "START_POS_Y", "END_POS_X", "END_POS_Y"};
  auto num = [](int n) { return (n < 10 ? "0" : "") + std::to_string(n); };
  auto text = [](double v) {
    if (std::isnan(v)) return std::string("nan");
    if (std::isinf(v)) return std::string(v > 0 ? "inf" : "-inf");
    return std::to_string(v);
  };
  std::string out;
  for (int k = 0; k < 4; ++k)
    out += "CALI_" + std::string(kNames[k]) + "_" + num(i) + "=" + text(f[k]) + "\n";
  for (int j = 0; j < 9; ++j)
    out += "CALI_COEFFICIENT_" + num(i) + "_" + num(j) + "=" + text(f[4 + j]) + "\n";
  for (int k = 0; k < 4; ++k) {
    out += "CALI_REGION_X_" + num(i) + "_" + num(k) + "=" + text(f[13 + 2 * k]) + "\n";
    out += "CALI_REGION_Y_" + num(i) + "_" + num(k) + "=" + text(f[14 + 2 * k]) + "\n";
  }
  return out;
}

TEST_F(FaultInjectionTest, RecordsFullOfNaNAndInfinities) {
  // Fields: start x, start y, end x, end y, c0..c8, region.
  auto fields = [](double sx, double sy, double ex, double ey, std::vector<double> c) {
    std::vector<double> f = {sx, sy, ex, ey};
    f.insert(f.end(), c.begin(), c.end());
    f.resize(21, 0.0);
    return f;
  };
  const std::vector<double> identity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const std::vector<double> halve = {1, 0, 0, 0, 1, 0, 0, 0, 2};
  const std::vector<double> all_nan(9, kNaN), all_inf(9, kInf);
  const struct {
    const char* name;
    std::vector<std::vector<double>> records;
    std::vector<RecordProbe> probes;
  } cases[] = {
      {"EveryFieldNaN",
       {std::vector<double>(21, kNaN), std::vector<double>(21, kNaN)},
       {{{0, 0}, 0, {0, 0}},
        {{kNaN, kNaN}, 0, {kNaN, kNaN}},
        {{1e300, -1e300}, 0, {1e300, -1e300}}}},
      {"EveryFieldInfinite",
       {std::vector<double>(21, kInf)},
       // The box [inf, inf]^2 has no area: it holds no point, not even (inf, inf).
       {{{kInf, kInf}, 0, {kInf, kInf}}, {{1, 1}, 0, {1, 1}}, {{kInf, 0}, 0, {kInf, 0}}}},
      {"NaNBoundsAreSkipped",
       {fields(kNaN, 0, 10, 10, all_nan), fields(0, 0, 10, kNaN, all_nan),
        fields(0, 0, 10, 10, halve)},
       {{{2, 4}, 1, {1, 2}}, {{0, 0}, 1, {0, 0}}, {{11, 4}, 0, {11, 4}}}},
      {"InfiniteBoxIdentity",
       {fields(-kInf, -kInf, kInf, kInf, identity)},
       // 0 * inf is NaN, so an infinite coordinate makes w NaN.
       {{{1e308, -1e308}, 1, {1e308, -1e308}},
        {{kInf, 0}, 1, {kNaN, kNaN}},
        {{kNaN, 0}, 0, {kNaN, 0}}}},
      {"InfiniteCoefficients",
       {fields(-1, -1, 1, 1, all_inf)},
       // w = (inf*x + inf*y) + inf: inf for x, y >= 0, NaN where terms cancel.
       {{{0.5, 0.5}, 1, {kNaN, kNaN}}, {{-1, 1}, 1, {kNaN, kNaN}}}},
      {"HalfOpenInfiniteBox",
       {fields(0, -kInf, kInf, 0, halve), fields(-kInf, -kInf, kInf, kInf, identity)},
       {{{5, -1e300}, 1, {2.5, -5e299}}, {{-5, -1}, 1, {-5, -1}}}},
  };
  for (const auto& c : cases) {
    std::string file = "CALIBRATE_COUNT=" + std::to_string(c.records.size()) + "\n";
    for (std::size_t i = 0; i < c.records.size(); ++i)
      file += record_lines(static_cast<int>(i), c.records[i].data());
    write_file(path("r.txt"), file);
    CMotorCalibrator cal;
    ASSERT_EQ(cal.LoadCalibrateResultF(path("r.txt")), 1) << c.name;
    ASSERT_EQ(cal.LoadCalibrateResultB(path("r.txt")), 1) << c.name;
    ASSERT_EQ(cal.GetForwardResult()->size(), c.records.size()) << c.name;
    for (std::size_t i = 0; i < c.records.size(); ++i) {
      const auto got = fields_of((*cal.GetForwardResult())[i]);
      for (std::size_t f = 0; f < 21; ++f)
        EXPECT_TRUE(same_bits(got[f], c.records[i][f]))
            << c.name << " record " << i << " field " << f;
    }
    for (const RecordProbe& p : c.probes) {
      for (int forward = 0; forward < 2; ++forward) {
        double x = p.in.x, y = p.in.y;
        const int ok = forward ? cal.FCalibratePosition(x, y) : cal.BCalibratePosition(x, y);
        EXPECT_EQ(ok, p.ok) << c.name << " at (" << p.in.x << ", " << p.in.y << ")";
        EXPECT_TRUE(same_bits(x, p.out.x) && same_bits(y, p.out.y))
            << c.name << " at (" << p.in.x << ", " << p.in.y << "): (" << x << ", " << y
            << "), expected (" << p.out.x << ", " << p.out.y << ")";
        SPosition2D batch[] = {p.in, p.in};
        bool found[2] = {};
        const int n =
            forward ? cal.FCalibratePositions(batch, found) : cal.BCalibratePositions(batch, found);
        EXPECT_EQ(n, 2 * p.ok) << c.name;
        EXPECT_TRUE(same_bits(batch[1].x, p.out.x) && same_bits(batch[1].y, p.out.y)) << c.name;
      }
    }
    // Saved and loaded back, the values stay what they were.
    ASSERT_EQ(cal.SaveCalibrateResultF(path("copy.txt")), 1) << c.name;
    Records back;
    ASSERT_EQ(CMotorCalibrator::LoadCalibrateResult(path("copy.txt"), back), 1) << c.name;
    EXPECT_TRUE(same_records(back, *cal.GetForwardResult())) << c.name;
  }
}

}  // namespace
