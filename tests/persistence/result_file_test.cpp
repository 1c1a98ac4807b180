// Calibration result files: the text written, how files of both key kinds
// load, counts a file must back, and saved calibrations that load back bit
// for bit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "file_test_util.h"
#include "motorcal/motor_calibrator.h"
#include "persistence/key_value_list.h"

namespace {

using motorcal::test::cat;
using motorcal::test::fields_of;
using motorcal::test::FileTest;
using motorcal::test::read_file;
using motorcal::test::same_bits;
using motorcal::test::same_records;
using motorcal::test::split_lines;
using motorcal::test::write_file;

using Records = std::vector<SCalibrateResult>;

// The layout is start x and y, end x and y, nine coefficients, then four region points as x, y
// pairs: 4 + 9 + 8 = 21. Code that builds or reads a field list has to keep this order.
SCalibrateResult record(std::vector<double> f) {  // 21 fields in file order
  SCalibrateResult r;
  r.startPos = {f[0], f[1]};
  r.endPos = {f[2], f[3]};
  std::copy(f.begin() + 4, f.begin() + 13, r.coefficient);
  // The last pass, k = 3, reads f[19] and f[20], so the vector must hold at least 21 values.
  for (int k = 0; k < 4; ++k) r.region.push_back({f[13 + 2 * k], f[14 + 2 * k]});
  return r;
}

// This is what a load yields for a record with no entries. It differs from a default
// SCalibrateResult, which has identity coefficients and an empty region.
SCalibrateResult zero_record() { return record(std::vector<double>(21, 0.0)); }

// The coefficients give x' = 1.5x / (0.5x + 0.5y + 1), and y' likewise with 1.5y. They send the
// four region points (0,0), (1,0), (0,1), (2,2) to the corners of the unit square: at (2,2) both
// results are 3 / 3 = 1.
SCalibrateResult example_record() {
  return record({0, 0, 2, 2, 1.5, 0, 0, 0, 1.5, 0, 0.5, 0.5, 1, 0, 0, 1, 0, 0, 1, 2, 2});
}

class ResultFileTest : public FileTest {};

TEST_F(ResultFileTest, WritesTheCountThenTwentyOneLinesPerRecord) {
  ASSERT_EQ(CMotorCalibrator::SaveCalibrateResult(path("r.txt"), {example_record()}), 1);
  EXPECT_EQ(read_file(path("r.txt")),
            "CALIBRATE_COUNT=1\n"
            "CALI_FOR_START_POS_X_00=0.00000000\nCALI_FOR_START_POS_Y_00=0.00000000\n"
            "CALI_FOR_END_POS_X_00=2.00000000\nCALI_FOR_END_POS_Y_00=2.00000000\n"
            "CALI_FOR_COEFFICIENT_00_00=1.50000000\nCALI_FOR_COEFFICIENT_00_01=0.00000000\n"
            "CALI_FOR_COEFFICIENT_00_02=0.00000000\nCALI_FOR_COEFFICIENT_00_03=0.00000000\n"
            "CALI_FOR_COEFFICIENT_00_04=1.50000000\nCALI_FOR_COEFFICIENT_00_05=0.00000000\n"
            "CALI_FOR_COEFFICIENT_00_06=0.50000000\nCALI_FOR_COEFFICIENT_00_07=0.50000000\n"
            "CALI_FOR_COEFFICIENT_00_08=1.00000000\n"
            "CALI_FOR_REGION_X_00_00=0.00000000\nCALI_FOR_REGION_Y_00_00=0.00000000\n"
            "CALI_FOR_REGION_X_00_01=1.00000000\nCALI_FOR_REGION_Y_00_01=0.00000000\n"
            "CALI_FOR_REGION_X_00_02=0.00000000\nCALI_FOR_REGION_Y_00_02=1.00000000\n"
            "CALI_FOR_REGION_X_00_03=2.00000000\nCALI_FOR_REGION_Y_00_03=2.00000000\n");
}

TEST_F(ResultFileTest, KeysNumberRecordsWithAtLeastTwoDigits) {
  const Records records(101, example_record());
  ASSERT_EQ(CMotorCalibrator::SaveCalibrateResult(path("r.txt"), Records(3, example_record())), 1);
  const auto three = split_lines(read_file(path("r.txt")));
  ASSERT_EQ(three.size(), 64u);
  EXPECT_EQ(three.back(), "CALI_FOR_REGION_Y_02_03=2.00000000");
  ASSERT_EQ(CMotorCalibrator::SaveCalibrateResult(path("r.txt"), records), 1);
  const auto lines = split_lines(read_file(path("r.txt")));
  ASSERT_EQ(lines.size(), 1u + 21u * 101u);
  EXPECT_EQ(lines[1 + 21 * 100], "CALI_FOR_START_POS_X_100=0.00000000");
  // The offset 12 is the field's place in the record: four position fields, then coefficient 8
  // counted from 0.
  EXPECT_EQ(lines[1 + 21 * 100 + 12], "CALI_FOR_COEFFICIENT_100_08=1.00000000");
}

TEST_F(ResultFileTest, EmptyVectorWritesTheCountAlone) {
  CMotorCalibrator cal;
  ASSERT_EQ(cal.SaveCalibrateResultF(path("r.txt")), 1);
  EXPECT_EQ(read_file(path("r.txt")), "CALIBRATE_COUNT=0\n");
  // The two records present beforehand must be gone afterwards, so a count of 0 clears the vector.
  Records records(2, example_record());
  ASSERT_EQ(CMotorCalibrator::LoadCalibrateResult(path("r.txt"), records), 1);
  EXPECT_TRUE(records.empty());
}

// Every digit a double needs is written, so what is saved loads back. The
// file (lines of up to 330 bytes) spans several of the reader's reads.
TEST_F(ResultFileTest, SavedRecordsLoadBackBitForBit) {
  // Odd records take raw bit patterns. Even records take values between -5e-8 and 5e-8, which
  // would keep almost nothing if they were cut at eight decimals.
  Records records;
  std::uint64_t state = 7;
  for (int i = 0; i < 400; ++i) {
    std::vector<double> f(21);
    for (double& v : f) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      v = i % 2 ? std::bit_cast<double>(state)
                : (static_cast<double>(state >> 11) * 0x1.0p-53 - 0.5) * 1e-7;
    }
    records.push_back(record(f));
  }
  // Record 0 is an even one, and those never draw an infinity or a NaN, so these values are set by
  // hand and do not depend on the random sequence.
  records[0].coefficient[0] = std::numeric_limits<double>::infinity();
  records[0].coefficient[1] = -std::numeric_limits<double>::infinity();
  records[0].coefficient[2] = std::numeric_limits<double>::quiet_NaN();
  records[0].coefficient[3] = -0.0;
  ASSERT_EQ(CMotorCalibrator::SaveCalibrateResult(path("r.txt"), records), 1);
  // This guards the test itself: the file must exceed 2^19 = 524288 bytes, or it might fit into
  // too few reads to test lines that cross from one read to the next.
  ASSERT_GT(read_file(path("r.txt")).size(), std::size_t{1} << 19);
  Records back;
  ASSERT_EQ(CMotorCalibrator::LoadCalibrateResult(path("r.txt"), back), 1);
  EXPECT_TRUE(same_records(back, records));
}

struct ValueCase {
  double value;
  const char* text;
};
const ValueCase kValueCases[] = {
    {2.5, "2.50000000"},
    {-1.0, "-1.00000000"},
    {0.1234567891, "0.1234567891"},
    {0.0000001234, "0.0000001234"},
    {-0.0000000001, "-0.0000000001"},
    {1e20, "100000000000000000000.00000000"},
    {std::numeric_limits<double>::infinity(), "inf"},
    {-std::numeric_limits<double>::infinity(), "-inf"},
    {std::numeric_limits<double>::quiet_NaN(), "nan"},
};

TEST_F(ResultFileTest, ValuesHaveEightDecimalsAndEveryDigitNeeded) {
  for (const ValueCase& c : kValueCases) {
    SCalibrateResult r = example_record();
    r.coefficient[0] = c.value;
    ASSERT_EQ(CMotorCalibrator::SaveCalibrateResult(path("r.txt"), {r}), 1);
    EXPECT_EQ(split_lines(read_file(path("r.txt")))[5],
              std::string("CALI_FOR_COEFFICIENT_00_00=") + c.text);
  }
}

// A record takes exactly 21 lines whatever its region holds: a fifth point is dropped and missing
// points are written as (0, 0). A saved region therefore does not return with its old size unless
// it had four points.
TEST_F(ResultFileTest, RegionsAreSavedAsFourPoints) {
  SCalibrateResult five = example_record();
  five.region.push_back({9, 9});
  SCalibrateResult failed;  // a failed cell: identity, empty region, (0, 0) box
  SCalibrateResult two = example_record();
  two.region.resize(2);
  ASSERT_EQ(CMotorCalibrator::SaveCalibrateResult(path("r.txt"), {five, failed, two}), 1);
  EXPECT_EQ(split_lines(read_file(path("r.txt"))).size(), 64u);
  Records back;
  ASSERT_EQ(CMotorCalibrator::LoadCalibrateResult(path("r.txt"), back), 1);
  SCalibrateResult failed_back = zero_record();
  // The failed cell's identity coefficients are written like any others, so they come back; just
  // its box and its region read as zeros.
  std::copy(failed.coefficient, failed.coefficient + 9, failed_back.coefficient);
  SCalibrateResult two_back = example_record();
  // The two points that were cut off come back as (0, 0), not as the values they had before.
  two_back.region[2] = two_back.region[3] = {0, 0};
  EXPECT_TRUE(same_records(back, {example_record(), failed_back, two_back}));
}

// The reader's own keys, and a count that the entries do not fill.
std::string reader_file(int count, const SCalibrateResult& r) {
  // These keys start with CALI_ where the writer uses CALI_FOR_, and they belong to record 0
  // alone. The values pass through std::to_string, whose six decimals are enough for the halves
  // and whole numbers of example_record but not for arbitrary doubles.
  const auto f = fields_of(r);
  std::string text = cat({"CALIBRATE_COUNT=", std::to_string(count), "\n"});
  const char* names[] = {"START_POS_X_00", "START_POS_Y_00", "END_POS_X_00", "END_POS_Y_00"};
  for (int k = 0; k < 4; ++k) text += cat({"CALI_", names[k], "=", std::to_string(f[k]), "\n"});
  for (int j = 0; j < 9; ++j)
    text += cat({"CALI_COEFFICIENT_00_0", std::to_string(j), "=", std::to_string(f[4 + j]), "\n"});
  for (int k = 0; k < 4; ++k) {
    text +=
        cat({"CALI_REGION_X_00_0", std::to_string(k), "=", std::to_string(f[13 + 2 * k]), "\n"});
    text +=
        cat({"CALI_REGION_Y_00_0", std::to_string(k), "=", std::to_string(f[14 + 2 * k]), "\n"});
  }
  return text;
}

TEST_F(ResultFileTest, ReaderKeysLoadWithTheirValues) {
  write_file(path("r.txt"), reader_file(1, example_record()));
  Records back;
  ASSERT_EQ(CMotorCalibrator::LoadCalibrateResult(path("r.txt"), back), 1);
  EXPECT_TRUE(same_records(back, {example_record()}));
  // The count now claims two records while the entries still describe one, so the second must load
  // as zeros.
  write_file(path("r.txt"), reader_file(2, example_record()));
  ASSERT_EQ(CMotorCalibrator::LoadCalibrateResult(path("r.txt"), back), 1);
  EXPECT_TRUE(same_records(back, {example_record(), zero_record()}));
}

// Which entry gives a field: one row per rule.
struct EntryCase {
  const char* name;
  const char* file;
  double start_x;  // record 0's startPos.x as loaded
};
// The reader's key wins over the writer's wherever it stands, and within one kind the first entry
// wins. Its presence decides, not whether its value can be read: with CALI_START_POS_X_00=abc the
// field is 0 although the writer's key offers 2. Keys must match exactly, so another number of
// digits, lower case or a space before the equals sign makes a different key.
const EntryCase kEntryCases[] = {
    {"ReaderKey", "CALIBRATE_COUNT=1\nCALI_START_POS_X_00=1.5\n", 1.5},
    {"WriterKey", "CALIBRATE_COUNT=1\nCALI_FOR_START_POS_X_00=2.5\n", 2.5},
    {"ReaderBeatsEarlierWriter",
     "CALIBRATE_COUNT=1\nCALI_FOR_START_POS_X_00=2.5\nCALI_START_POS_X_00=1.5\n", 1.5},
    {"ReaderBeatsLaterWriter",
     "CALIBRATE_COUNT=1\nCALI_START_POS_X_00=1.5\nCALI_FOR_START_POS_X_00=2.5\n", 1.5},
    {"FirstReaderEntryWins", "CALIBRATE_COUNT=1\nCALI_START_POS_X_00=1\nCALI_START_POS_X_00=2\n",
     1},
    {"FirstWriterEntryWins",
     "CALIBRATE_COUNT=1\nCALI_FOR_START_POS_X_00=3\nCALI_FOR_START_POS_X_00=4\n", 3},
    {"CountMayComeLast", "CALI_START_POS_X_00=1.5\nCALIBRATE_COUNT=1\n", 1.5},
    {"SpaceAfterEquals", "CALIBRATE_COUNT=1\nCALI_START_POS_X_00= 1.5\n", 1.5},
    {"TextAfterNumber", "CALIBRATE_COUNT=1\nCALI_START_POS_X_00=1.5mm\n", 1.5},
    {"NotANumberIsZero", "CALIBRATE_COUNT=1\nCALI_START_POS_X_00=abc\nCALI_FOR_START_POS_X_00=2\n",
     0},
    {"CrLf", "CALIBRATE_COUNT=1\r\nCALI_START_POS_X_00=1.5\r\n", 1.5},
    {"OneDigitIsAnotherKey", "CALIBRATE_COUNT=1\nCALI_START_POS_X_0=1.5\n", 0},
    {"ThreeDigitsIsAnotherKey", "CALIBRATE_COUNT=1\nCALI_START_POS_X_000=1.5\n", 0},
    {"SpaceInKey", "CALIBRATE_COUNT=1\nCALI_START_POS_X_00 =1.5\n", 0},
    {"LowerCaseKey", "CALIBRATE_COUNT=1\ncali_start_pos_x_00=1.5\n", 0},
    {"IndexBeyondCountIgnored", "CALIBRATE_COUNT=1\nCALI_START_POS_X_01=1.5\n", 0},
    // A value ends at its line's end, whatever the next line holds.
    {"EmptyValue", "CALIBRATE_COUNT=1\nCALI_START_POS_X_00=\n5\n", 0},
    {"EmptyValueCrLf", "CALIBRATE_COUNT=1\nCALI_START_POS_X_00=\r\n5\n", 0},
    {"ExponentWithoutDigits", "CALIBRATE_COUNT=1\nCALI_START_POS_X_00=1e\n5\n", 1},
    {"SignAlone", "CALIBRATE_COUNT=1\nCALI_START_POS_X_00=-\n5\n", 0},
    {"KeyWithoutEquals", "CALIBRATE_COUNT=1\nCALI_START_POS_X_00\n=7\n", 0},
    {"CarriageReturnsBeforeTheEnd", "CALIBRATE_COUNT=1\nCALI_START_POS_X_00=2.5\r\r\n", 2.5},
    {"HexadecimalValue", "CALIBRATE_COUNT=1\nCALI_START_POS_X_00=0x1p4\n", 16},
};

// Every case twice: alone, and followed by enough entries that its lines are
// read with more of the file in the reader's buffer.
TEST_F(ResultFileTest, EntriesGiveFieldsByTheirKeys) {
  // The padding adds 100 entries of 6 bytes, 600 bytes in all. Its key belongs to no field, so the
  // expected values stay the same.
  std::string padding;
  for (int k = 0; k < 100; ++k) padding += "PAD=0\n";
  for (const EntryCase& c : kEntryCases) {
    for (const bool padded : {false, true}) {
      write_file(path("r.txt"), cat({c.file, padded ? padding : ""}));
      Records back;
      ASSERT_EQ(CMotorCalibrator::LoadCalibrateResult(path("r.txt"), back), 1) << c.name;
      // The size is asserted before back[0] is used, since indexing an empty vector would be
      // undefined.
      ASSERT_EQ(back.size(), 1u) << c.name;
      EXPECT_EQ(back[0].startPos.x, c.start_x) << c.name << (padded ? " padded" : "");
    }
  }
}

struct CountCase {
  const char* name;
  std::string file;
  std::size_t records;
};

TEST_F(ResultFileTest, CountIsReadAsDocumented) {
  // The count line and 69999 padding lines make 70000 entries, exactly what the count claims. The
  // last case cuts off the final 6 bytes, one PAD=0 line, and the same claim then loads as
  // nothing.
  std::string backed = "CALIBRATE_COUNT=70000\n";
  for (int k = 0; k < 69999; ++k) backed += "PAD=0\n";
  const CountCase cases[] = {
      {"GraveAccentRemoved", "CALIBRATE_COUNT=1`2\n", 12},
      {"DigitsThenText", "CALIBRATE_COUNT=3abc\n", 3},
      {"Negative", "CALIBRATE_COUNT=-3\n", 0},
      {"NotANumber", "CALIBRATE_COUNT=abc\n", 0},
      {"FirstCountWins", "CALIBRATE_COUNT=2\nCALIBRATE_COUNT=5\n", 2},
      {"LeadingSpace", "CALIBRATE_COUNT= 4\n", 4},
      {"NoCount", "CALI_START_POS_X_00=1\n", 0},
      {"Empty", "", 0},
      {"GridFile", "ROW_COUNT,2\nCOL_COUNT,2\n0,0\n1,0\n0,1\n1,1\n", 0},
      // Claims the file cannot back load as nothing.
      {"OverflowsInt", "CALIBRATE_COUNT=99999999999\n", 0},
      {"TwoBillionInTwentyBytes", "CALIBRATE_COUNT=2000000000\n", 0},
      {"FreeClaimIsPadded", "CALIBRATE_COUNT=65536\n", 65536},
      {"JustAboveTheFreeClaim", "CALIBRATE_COUNT=65537\n", 0},
      {"LargeButBacked", backed, 70000},
      {"LargeAndOneEntryShort", backed.substr(0, backed.size() - 6), 0},
  };
  for (const CountCase& c : cases) {
    write_file(path("r.txt"), c.file);
    // Three records are present at the start, so the cases that expect 0 show that a refused or
    // missing count clears the vector and does not leave the old records.
    Records back(3, example_record());
    ASSERT_EQ(CMotorCalibrator::LoadCalibrateResult(path("r.txt"), back), 1) << c.name;
    EXPECT_EQ(back.size(), c.records) << c.name;
    if (!back.empty()) {
      // One record is enough here: no case supplies a field within its count, so the last record
      // must be all zeros, and it is the one that wrong padding would miss first.
      EXPECT_TRUE(same_records({back.back()}, {zero_record()})) << c.name;
    }
  }
}

TEST_F(ResultFileTest, MissingFileChangesNothing) {
  CMotorCalibrator cal;
  cal.SetDesignPosition({0, 1}, {0, 1});
  cal.SetMotorPosition({{0, 0}, {1, 0}, {0, 1}, {1, 1}});
  // The calibration has to succeed, which 0 stands for here, so that there are results which a
  // failed load could damage.
  ASSERT_EQ(cal.CalculateCoefficient(), 0);
  const Records before = *cal.GetForwardResult();
  EXPECT_EQ(cal.LoadCalibrateResultF(path("absent.txt")), 0);
  EXPECT_EQ(cal.LoadCalibrateResultF(dir_), 0);
  EXPECT_TRUE(same_records(*cal.GetForwardResult(), before));
  EXPECT_EQ(cal.SaveCalibrateResultF(path("none/r.txt")), 0);
}

// A grid like a real stage's: 31 x 31 points at 10 mm pitch in micrometres,
// distorted by up to 5 um. Corrections with the reloaded calibration must be
// the very same numbers as with the one computed.
TEST_F(ResultFileTest, ReloadedCalibrationCorrectsExactlyAsComputed) {
  // The 31 values run from 0 to 300000, so the grid has 31 x 31 = 961 points and 30 x 30 cells.
  std::vector<double> rows, cols;
  for (int k = 0; k < 31; ++k) {
    rows.push_back(10000.0 * k);
    cols.push_back(10000.0 * k);
  }
  CMotorCalibrator cal(3);
  cal.SetDesignPosition(rows, cols);
  const auto design = *cal.GetDesignPosition();
  for (std::size_t n = 0; n < design.size(); ++n) {
    // Dividing by the full travel of 300000 gives u and v between 0 and 1, so the sine runs
    // through about one full period and the cosine through half of one, and neither offset exceeds
    // 5.
    const double u = design[n].x / 300000.0, v = design[n].y / 300000.0;
    cal.SetMotorPosition(static_cast<int>(n), {design[n].x + 5.0 * std::sin(6.28318 * u) * v,
                                               design[n].y - 5.0 * u * std::cos(3.14159 * v)});
  }
  ASSERT_EQ(cal.CalculateCoefficient(), 0);
  // The two directions go to separate files, as one result file holds a single list of records.
  ASSERT_EQ(cal.SaveCalibrateResultF(path("f.txt")), 1);
  ASSERT_EQ(cal.SaveCalibrateResultB(path("b.txt")), 1);

  CMotorCalibrator back(9);
  // The second calibrator has another index and a small 2 x 2 grid, and it never calculates
  // coefficients. Matching corrections can therefore come only from the loaded records.
  back.SetDesignPosition({0, 1}, {0, 1});
  ASSERT_EQ(back.LoadCalibrateResultF(path("f.txt")), 1);
  ASSERT_EQ(back.LoadCalibrateResultB(path("b.txt")), 1);
  EXPECT_TRUE(same_records(*back.GetForwardResult(), *cal.GetForwardResult()));
  EXPECT_TRUE(same_records(*back.GetBackwardResult(), *cal.GetBackwardResult()));
  // Loading touched neither grid, the counts nor the index.
  EXPECT_EQ(back.GetDesignPosition()->size(), 4u);
  EXPECT_EQ(back.GetRowCount(), 2);
  EXPECT_EQ(back.GetIndex(), 9);

  std::uint64_t state = 11;
  for (int k = 0; k < 2000; ++k) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The points are spread over the whole grid, from 0 up to but not including 300000.
    const double x = static_cast<double>(state >> 11) * 0x1.0p-53 * 300000.0;
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const double y = static_cast<double>(state >> 11) * 0x1.0p-53 * 300000.0;
    // The a pair goes through the computed calibration and the b pair through the reloaded one.
    // Both calls change their arguments in place, so the pairs start equal and are compared
    // afterwards.
    double ax = x, ay = y, bx = x, by = y;
    // The return values are compared too, so both calibrators must report the same outcome for a
    // point as well as the same numbers.
    ASSERT_EQ(back.FCalibratePosition(bx, by), cal.FCalibratePosition(ax, ay));
    EXPECT_TRUE(same_bits(bx, ax) && same_bits(by, ay)) << x << ", " << y;
    // The forward correction has overwritten both pairs. They are reset so that the backward
    // correction starts from the original point and does not depend on the step before.
    ax = bx = x;
    ay = by = y;
    ASSERT_EQ(back.BCalibratePosition(bx, by), cal.BCalibratePosition(ax, ay));
    EXPECT_TRUE(same_bits(bx, ax) && same_bits(by, ay)) << x << ", " << y;
  }
}

TEST_F(ResultFileTest, LoadingOneDirectionLeavesTheOther) {
  CMotorCalibrator cal;
  cal.SetDesignPosition({0, 1}, {0, 1, 2});
  cal.SetMotorPosition({{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}});
  ASSERT_EQ(cal.CalculateCoefficient(), 0);
  // A copy is needed, because the pointer from GetBackwardResult would show any change and the
  // comparison would then pass in any case.
  const Records backward = *cal.GetBackwardResult();
  // Six records are loaded although a 2 x 3 grid has just two cells, so the number of records is
  // not checked against the grid.
  ASSERT_EQ(CMotorCalibrator::SaveCalibrateResult(path("r.txt"), Records(6, example_record())), 1);
  ASSERT_EQ(cal.LoadCalibrateResultF(path("r.txt")), 1);
  EXPECT_TRUE(same_records(*cal.GetForwardResult(), Records(6, example_record())));
  EXPECT_TRUE(same_records(*cal.GetBackwardResult(), backward));
  // Correction uses the loaded records: the first box holding the point wins.
  double x = 1, y = 1;
  ASSERT_EQ(cal.FCalibratePosition(x, y), 1);
  EXPECT_EQ(x, 1.5 / 2.0);  // (1.5x) / (0.5x + 0.5y + 1) at (1, 1)
  EXPECT_EQ(y, 1.5 / 2.0);
}

TEST_F(ResultFileTest, NumbersUseAPointInEveryLocale) {
  MOTORCAL_REQUIRE_GERMAN(german);
  SCalibrateResult r = example_record();
  r.coefficient[1] = 0.125;
  ASSERT_EQ(CMotorCalibrator::SaveCalibrateResult(path("r.txt"), {r}), 1);
  EXPECT_EQ(split_lines(read_file(path("r.txt")))[6], "CALI_FOR_COEFFICIENT_00_01=0.12500000");
  Records back;
  ASSERT_EQ(CMotorCalibrator::LoadCalibrateResult(path("r.txt"), back), 1);
  EXPECT_TRUE(same_records(back, {r}));
}

// A pipe cannot be read twice: the check of a large count keeps what it read.
TEST_F(ResultFileTest, LargeCountThroughAPipe) {
  // The entry for the last record, 69999, stands on the second line, long before enough entries
  // have passed to back the count of 70000. The reader must remember it while it checks the claim,
  // since a pipe offers no way back.
  std::string text = "CALIBRATE_COUNT=70000\nCALI_FOR_COEFFICIENT_69999_08=2.5\n";
  for (int k = 0; k < 70000; ++k) text += "PAD=0\n";
  const std::string fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] { write_file(fifo, text); });
  Records back;
  // The result is kept in a variable so that the writer thread is joined before any assertion can
  // leave the test.
  const int ok = CMotorCalibrator::LoadCalibrateResult(fifo, back);
  writer.join();
  ASSERT_EQ(ok, 1);
  ASSERT_EQ(back.size(), 70000u);
  EXPECT_EQ(back.back().coefficient[8], 2.5);
}

// The streamed reader against the key-value store: for random files of both
// key kinds, repeated keys, shuffled lines, noise and CR LF line ends, the
// records must be those that lookups in the whole file give (reader's key,
// first entry; else writer's key, first entry; else 0).
Records load_through_store(const std::string& path) {
  motorcal::detail::CKeyValueList list;
  // EXPECT_EQ is used because the fatal ASSERT macros work only in functions that return void.
  EXPECT_EQ(list.Load(path), 1);
  int count = 0;
  for (std::size_t n = 0; n < list.size(); ++n) {
    // The loop stops at the first count entry, and without one the count stays 0. No test of the
    // claim against the file is needed, because the test below asks for at most seven records.
    if (list.key(n) == "CALIBRATE_COUNT") {
      std::string v = list.value(n);
      // Grave accents are removed before the number is read, so 1`2 counts as 12, as in the count
      // cases above.
      v.erase(std::remove(v.begin(), v.end(), '`'), v.end());
      count = std::atoi(v.c_str());
      break;
    }
  }
  // A separate search is needed because GetDouble does not tell a missing key from one whose value
  // gives the default. A reader's key with unreadable text must give 0 and not fall through to the
  // writer's key.
  auto has = [&list](const std::string& key) {
    for (std::size_t n = 0; n < list.size(); ++n)
      if (list.key(n) == key) return true;
    return false;
  };
  auto get = [&](const std::string& suffix) {
    double v = 0.0;
    if (has(cat({"CALI_", suffix})))
      list.GetDouble(cat({"CALI_", suffix}), v, 0.0);
    else
      list.GetDouble(cat({"CALI_FOR_", suffix}), v, 0.0);
    return v;
  };
  // This pads to two digits, so 7 becomes 07 while 100 stays as it is, matching the keys that the
  // writer produces.
  auto num = [](int n) { return cat({n < 10 ? "0" : "", std::to_string(n)}); };
  Records out;
  for (int i = 0; i < count; ++i) {
    std::vector<double> f;
    // The pushes must follow the order that record expects: positions, coefficients, then region
    // points with x before y.
    for (const char* name : {"START_POS_X_", "START_POS_Y_", "END_POS_X_", "END_POS_Y_"})
      f.push_back(get(cat({name, num(i)})));
    for (int j = 0; j < 9; ++j) f.push_back(get(cat({"COEFFICIENT_", num(i), "_", num(j)})));
    for (int k = 0; k < 4; ++k) {
      f.push_back(get(cat({"REGION_X_", num(i), "_", num(k)})));
      f.push_back(get(cat({"REGION_Y_", num(i), "_", num(k)})));
    }
    out.push_back(record(f));
  }
  return out;
}

TEST_F(ResultFileTest, StreamedLoadEqualsLookupsInTheWholeFile) {
  std::uint64_t state = 2024;  // fixed seed
  auto next = [&state](std::uint64_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The upper bits are used because in a generator of this kind the low bits repeat after short
    // periods, which would make small bounds such as 2 or 4 predictable.
    return (state >> 33) % bound;
  };
  for (int trial = 0; trial < 60; ++trial) {
    const int count = static_cast<int>(next(6));
    std::vector<std::string> lines;
    // There are zero to two count entries, and each may exceed the base count by up to 2. Two that
    // differ test that the first one wins, and none at all must load as no records.
    for (std::uint64_t c = next(3); c > 0; --c)
      lines.push_back(cat({"CALIBRATE_COUNT=", std::to_string(count + static_cast<int>(next(3)))}));
    // The writer itself supplies the key names. Saving count + 2 records covers the highest count
    // that can be drawn, and when a lower one is drawn the rest are entries beyond the count,
    // which must be ignored.
    ASSERT_EQ(CMotorCalibrator::SaveCalibrateResult(
                  path("src.txt"), Records(static_cast<std::size_t>(count + 2), example_record())),
              1);
    const auto written = split_lines(read_file(path("src.txt")));
    // The loop starts at 1 to skip the writer's own count line, since the count entries were drawn
    // above.
    for (std::size_t n = 1; n < written.size(); ++n) {
      const std::string writer_key = written[n].substr(0, written[n].find('='));
      // CALI_FOR_ has 9 characters, so CALI_FOR_END_POS_X_00 becomes CALI_END_POS_X_00.
      const std::string reader_key = cat({"CALI_", writer_key.substr(9)});
      // Each field: absent, or one to three entries under either key.
      for (std::uint64_t e = next(4); e > 0; --e) {
        // The values are multiples of 0.125 from -100 to 149.875, so the six decimals of
        // std::to_string hold them exactly.
        const std::string value = std::to_string(static_cast<double>(next(2000)) / 8.0 - 100.0);
        lines.push_back((next(2) ? reader_key : writer_key) + "=" + value +
                        (next(4) ? "" : "junk"));
      }
    }
    for (std::uint64_t c = next(4); c > 0; --c) lines.push_back("noise without equals");
    // This is a Fisher-Yates shuffle from the back: each line swaps with one at or before its own
    // place. It puts the count anywhere among the entries and mixes both key kinds, so the first
    // entry in the file is not the first one generated. With fewer than two lines the loop does
    // not run.
    for (std::size_t n = lines.size(); n > 1; --n) std::swap(lines[n - 1], lines[next(n)]);
    std::string text;
    // The line end is drawn once per trial, so a file has one kind throughout.
    const bool crlf = next(2) == 0;
    for (const std::string& line : lines) text += line + (crlf ? "\r\n" : "\n");
    write_file(path("r.txt"), text);
    Records streamed;
    ASSERT_EQ(CMotorCalibrator::LoadCalibrateResult(path("r.txt"), streamed), 1);
    // Both loaders read the same file, so a difference means that the streamed reader breaks a
    // lookup rule. The fixed seed makes the trial number enough to find the case again.
    EXPECT_TRUE(same_records(streamed, load_through_store(path("r.txt")))) << "trial " << trial;
  }
}

}  // namespace
