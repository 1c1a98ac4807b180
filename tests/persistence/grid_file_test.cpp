// Grid position files: the exact text written, how damaged files read, the
// counts a file must back, and bit-exact round trips.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "file_test_util.h"
#include "motorcal/motor_calibrator.h"

namespace {

using motorcal::test::FileTest;
using motorcal::test::read_file;
using motorcal::test::same_points;
using motorcal::test::write_file;

using Points = std::vector<SPosition2D>;

class GridFileTest : public FileTest {};

// The first argument of SetDesignPosition gives one y per row, the second one x per column, and
// points run row by row with x changing fastest. Rows {0, 10} and columns {0, 5} give (0,0),
// (5,0), (0,10), (5,10), which is also the order of the lines in the file.
TEST_F(GridFileTest, SavePositionWritesCountsThenOnePointPerLine) {
  CMotorCalibrator cal;
  cal.SetDesignPosition({0, 10}, {0, 5});
  ASSERT_EQ(CMotorCalibrator::SavePosition(path("g.txt"), *cal.GetDesignPosition(), 2, 2), 1);
  EXPECT_EQ(read_file(path("g.txt")),
            "ROW_COUNT,2\nCOL_COUNT,2\n"
            "0.000000,0.000000\n5.000000,0.000000\n0.000000,10.000000\n5.000000,10.000000\n");
}

TEST_F(GridFileTest, MotorGridSavesAndLoadsBack) {
  CMotorCalibrator cal;
  cal.SetDesignPosition({0, 10}, {0, 5, 10});
  // 0.1234564 and 1e-7 both need seven decimals, which shows that six is a minimum and not a
  // limit. The flat index n used below counts row by row, so with three columns n = 3 is the first
  // point of the second row.
  const Points motor = {{0.1234564, 2.5}, {-1, 0}, {5, 0.1}, {1e-7, 10}, {5, 10}, {10, -10}};
  for (int n = 0; n < 6; ++n) cal.SetMotorPosition(n, motor[static_cast<std::size_t>(n)]);
  ASSERT_EQ(cal.SaveMotorPosition(path("m.txt")), 1);
  // Six decimals at least, and every further digit the value needs.
  EXPECT_EQ(read_file(path("m.txt")),
            "ROW_COUNT,2\nCOL_COUNT,3\n0.1234564,2.500000\n-1.000000,0.000000\n"
            "5.000000,0.100000\n0.0000001,10.000000\n5.000000,10.000000\n10.000000,-10.000000\n");
  // This calibrator never sets a design grid, so the counts 2 and 3 checked below have to come
  // from the file.
  CMotorCalibrator back;
  ASSERT_EQ(back.LoadMotorPosition(path("m.txt")), 1);
  EXPECT_TRUE(same_points(*back.GetMotorPosition(), motor));
  EXPECT_EQ(back.GetRowCount(), 2);
  EXPECT_EQ(back.GetColCount(), 3);
}

// Values of every kind come back with the same bits (NaN as a NaN).
TEST_F(GridFileTest, RoundTripIsBitExact) {
  // The seven fixed points hold values that text loses easily: negative zero, the extreme
  // magnitudes, infinities and a NaN. The 993 random points added below bring the total to 1000,
  // which must equal 100 x 10 or SavePosition refuses the grid.
  Points points = {
      {0.1, 0.2},
      {1.0 / 3.0, -2.0 / 3.0},
      {-0.0, 0.0},
      {1e300, -1e-300},
      {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min()},
      {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()},
      {std::numeric_limits<double>::quiet_NaN(), 123456.789012345678}};
  std::uint64_t state = 42;
  for (int k = 0; k < 993; ++k) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Shifting right by 11 leaves 53 bits, the precision of a double, so the product with 2^-53 is
    // exact and lies in [0, 1). The result is spread over -1e6 to 1e6: a state of 2^63 gives 0.5
    // and therefore x = 0.
    const double x = static_cast<double>(state >> 11) * 0x1.0p-53 * 2e6 - 1e6;
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Here y takes the raw 64 bits as a double, so it can have any exponent and can also be a
    // subnormal, an infinity or a NaN.
    points.push_back({x, std::bit_cast<double>(state)});
  }
  ASSERT_EQ(CMotorCalibrator::SavePosition(path("g.txt"), points, 100, 10), 1);
  Points back;
  int rows = 0, cols = 0;
  ASSERT_EQ(CMotorCalibrator::LoadPosition(path("g.txt"), back, rows, cols), 1);
  EXPECT_TRUE(same_points(back, points));
  EXPECT_EQ(rows, 100);
  EXPECT_EQ(cols, 10);
  // Neither the count labels nor inf and nan contain the letter E, so the whole file can be
  // searched: a hit could come only from a number written with an exponent.
  EXPECT_EQ(read_file(path("g.txt")).find_first_of("eE"), std::string::npos);
}

TEST_F(GridFileTest, MismatchedCountsWriteNothing) {
  const Points five(5);
  // Five points do not fill 2 x 3 = 6. The old text must survive the refusal, so the counts have
  // to be compared before the file is opened for writing, which would empty it.
  write_file(path("old.txt"), "previous content\n");
  EXPECT_EQ(CMotorCalibrator::SavePosition(path("old.txt"), five, 2, 3), 0);
  EXPECT_EQ(read_file(path("old.txt")), "previous content\n");
  EXPECT_EQ(CMotorCalibrator::SavePosition(path("new.txt"), five, 2, 3), 0);
  EXPECT_FALSE(std::filesystem::exists(path("new.txt")));
  // A product that overflows int is still compared exactly.
  EXPECT_EQ(CMotorCalibrator::SavePosition(path("new.txt"), {}, 65536, 65536), 0);
  // INT_MIN x -1 is 2147483648, one more than int holds, so the product needs a wider type. The
  // 65536 x 65536 above is 2^32, which cut to 32 bits would be 0 and would match the empty vector.
  EXPECT_EQ(CMotorCalibrator::SavePosition(path("new.txt"), five, INT_MIN, -1), 0);
}

TEST_F(GridFileTest, EmptyProductWritesTheCountsAlone) {
  ASSERT_EQ(CMotorCalibrator::SavePosition(path("g.txt"), {}, 0, 7), 1);
  EXPECT_EQ(read_file(path("g.txt")), "ROW_COUNT,0\nCOL_COUNT,7\n");
  // Starting with three points and counts of -1 shows that a load replaces what the caller passes
  // in, even when the grid read has no points.
  Points back(3);
  int rows = -1, cols = -1;
  ASSERT_EQ(CMotorCalibrator::LoadPosition(path("g.txt"), back, rows, cols), 1);
  EXPECT_TRUE(back.empty());
  EXPECT_EQ(rows, 0);
  EXPECT_EQ(cols, 7);
}

TEST_F(GridFileTest, MissingFileChangesNothing) {
  // These values are unlike anything a failed load might write, so a partial update before the
  // return of 0 would show.
  Points points = {{1, 2}};
  int rows = 4, cols = 5;
  EXPECT_EQ(CMotorCalibrator::LoadPosition(path("absent.txt"), points, rows, cols), 0);
  EXPECT_EQ(CMotorCalibrator::LoadPosition(dir_, points, rows, cols), 0);  // a folder
  EXPECT_TRUE(same_points(points, {{1, 2}}));
  EXPECT_EQ(rows, 4);
  EXPECT_EQ(cols, 5);
}

// How damaged or unusual files read: each row changes one thing.
struct ReadCase {
  const char* name;
  const char* file;
  // A count that cannot be read leaves its argument alone, so these values can end up in the
  // result and decide how many points are loaded.
  int rows_before, cols_before;  // the count arguments passed in
  Points points;
  int rows, cols;
};
const ReadCase kReadCases[] = {
    {"Minimal", "ROW_COUNT,1\nCOL_COUNT,2\n1.5,2.5\n-3,4\n", 0, 0, {{1.5, 2.5}, {-3, 4}}, 1, 2},
    {"CrLf",
     "ROW_COUNT,1\r\nCOL_COUNT,2\r\n1.5,2.5\r\n-3,4\r\n",
     0,
     0,
     {{1.5, 2.5}, {-3, 4}},
     1,
     2},
    {"ShortFilePadsWithZeros",
     "ROW_COUNT,2\nCOL_COUNT,2\n1,1\n2,2\n3,3\n",
     0,
     0,
     {{1, 1}, {2, 2}, {3, 3}, {0, 0}},
     2,
     2},
    {"ExtraLinesIgnored", "ROW_COUNT,1\nCOL_COUNT,1\n1,1\n2,2\n", 0, 0, {{1, 1}}, 1, 1},
    {"LabelsNotCompared", "COL_COUNT,3\nROW_COUNT,2\n", 0, 0, Points(6), 3, 2},
    {"SemicolonStopsReading",
     "ROW_COUNT,1\nCOL_COUNT,3\n1,1\n1.5;2.5\n3,3\n",
     0,
     0,
     {{1, 1}, {1.5, 0}, {0, 0}},
     1,
     3},
    {"OneNumberOnly", "ROW_COUNT,1\nCOL_COUNT,2\n7\n8,9\n", 0, 0, {{7, 0}, {8, 9}}, 1, 2},
    {"BlankLinesAndSpaces",
     "\n ROW_COUNT, 1\n\n COL_COUNT,2\n\n  1.5 ,2\n 3,  4 \n",
     0,
     0,
     {{1.5, 0}, {0, 0}},
     1,
     2},  // a space before the comma ends the point
    {"SpaceAfterComma", "ROW_COUNT,1\nCOL_COUNT,1\n1.5,  \n 2.5\n", 0, 0, {{1.5, 2.5}}, 1, 1},
    {"NoLastLineEnd", "ROW_COUNT,1\nCOL_COUNT,1\n1,2", 0, 0, {{1, 2}}, 1, 1},
    {"UnreadableCountKeepsArgument",
     "ROW_COUNT,x\nCOL_COUNT,2\n1,1\n2,2\n3,3\n",
     1,
     9,
     {{1, 1}, {2, 2}},
     1,
     2},
    {"EmptyFileKeepsArguments", "", 2, 3, Points(6), 2, 3},
    {"NegativeProductReadsNothing", "ROW_COUNT,-2\nCOL_COUNT,3\n1,1\n", 0, 0, {}, -2, 3},
    {"InfAndNan",
     "ROW_COUNT,1\nCOL_COUNT,1\n-inf,nan\n",
     0,
     0,
     {{-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}},
     1,
     1},
    {"HexAndExponent", "ROW_COUNT,1\nCOL_COUNT,1\n0x1.8p1,2.5e-3\n", 0, 0, {{3, 0.0025}}, 1, 1},
};

TEST_F(GridFileTest, ReadsDamagedFilesAsDocumented) {
  for (const ReadCase& c : kReadCases) {
    write_file(path("g.txt"), c.file);
    // The leftover point (9, 9) appears in no expected result, so a load that appended instead of
    // replacing would fail.
    Points points = {{9, 9}};
    int rows = c.rows_before, cols = c.cols_before;
    // A failed load ends the whole test, as the checks after it would look at stale data, while
    // the EXPECT lines let the remaining rows run.
    ASSERT_EQ(CMotorCalibrator::LoadPosition(path("g.txt"), points, rows, cols), 1) << c.name;
    EXPECT_TRUE(same_points(points, c.points)) << c.name;
    EXPECT_EQ(rows, c.rows) << c.name;
    EXPECT_EQ(cols, c.cols) << c.name;
  }
}

// Claims of more points than the file backs load as an empty 0 x 0 grid:
// padding them would cost memory out of all proportion to the file.
struct ClaimCase {
  const char* name;
  std::string file;
  std::size_t points;
  int rows, cols;
};

// The number of point lines is independent of rows x cols, so a text can claim more points than it
// holds.
std::string grid_text(int rows, int cols, std::size_t point_lines) {
  std::string text = motorcal::test::cat(
      {"ROW_COUNT,", std::to_string(rows), "\nCOL_COUNT,", std::to_string(cols), "\n"});
  for (std::size_t k = 0; k < point_lines; ++k) text += "1,2\n";
  return text;
}

TEST_F(GridFileTest, CountsTheFileCannotBackReadNothing) {
  // A claim of up to 65536 points is padded whatever the file holds: 256 x 256 loads from ten
  // lines, but 65537 x 1 does not. Above that the file has to back the claim: 300 x 300 = 90000 is
  // accepted with 89998 point lines and two count lines, 90000 lines in all.
  const ClaimCase cases[] = {
      {"TwoBillionInTwentyBytes", grid_text(50000, 40000, 0), 0, 0, 0},
      {"ProductBeyondInt", grid_text(100000, 100000, 3), 0, 0, 0},
      {"CountBeyondInt", "ROW_COUNT,99999999999\nCOL_COUNT,1\n1,2\n", 0, 0, 0},
      {"JustAboveTheFreeClaim", grid_text(65537, 1, 10), 0, 0, 0},
      {"FreeClaimIsPadded", grid_text(256, 256, 10), 65536, 256, 256},
      {"LargeButBacked", grid_text(300, 300, 89998), 90000, 300, 300},
  };
  for (const ClaimCase& c : cases) {
    write_file(path("g.txt"), c.file);
    CMotorCalibrator cal;
    // The 3 x 3 grid set first makes a result of 0 x 0 visible as a change made by the load.
    cal.SetDesignPosition({0, 1, 2}, {0, 1, 2});
    // A refused claim still returns 1, because the file was read; callers recognise it by the zero
    // counts.
    ASSERT_EQ(cal.LoadMotorPosition(path("g.txt")), 1) << c.name;
    EXPECT_EQ(cal.GetMotorPosition()->size(), c.points) << c.name;
    EXPECT_EQ(cal.GetRowCount(), c.rows) << c.name;
    EXPECT_EQ(cal.GetColCount(), c.cols) << c.name;
    // CalculateCoefficient returns 0 on success, the reverse of the load and save methods, so 1
    // here means that it had nothing to calculate.
    if (c.rows == 0) {
      EXPECT_EQ(cal.CalculateCoefficient(), 1) << c.name;  // no cells: nothing allocated
      EXPECT_TRUE(cal.GetForwardResult()->empty()) << c.name;
    }
  }
}

// A pipe cannot be read twice: the check of a large claim keeps what it read.
TEST_F(GridFileTest, LargeGridThroughAPipe) {
  const std::string fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Points want(90000);
  // Numbering the points through x makes a lost, repeated or shifted point show up, which equal
  // points would hide. The 90000 points exceed the 65536 that load without backing, so the check
  // of the claim has to run.
  for (std::size_t k = 0; k < want.size(); ++k) want[k] = {static_cast<double>(k), 0.5};
  ASSERT_EQ(CMotorCalibrator::SavePosition(path("g.txt"), want, 300, 300), 1);
  const std::string text = read_file(path("g.txt"));
  // Opening a pipe waits for the other end, so writing needs its own thread; on this thread it
  // would block before LoadPosition could start reading.
  std::thread writer([&] { write_file(fifo, text); });
  Points got;
  int rows = 0, cols = 0;
  const int ok = CMotorCalibrator::LoadPosition(fifo, got, rows, cols);
  // The join comes before ASSERT_EQ because a failed assertion returns from the test, and
  // destroying a thread that is still joinable terminates the program.
  writer.join();
  ASSERT_EQ(ok, 1);
  EXPECT_TRUE(same_points(got, want));
  EXPECT_EQ(rows, 300);
  EXPECT_EQ(cols, 300);
}

TEST_F(GridFileTest, SaveDesignPositionWritesTheDesignGrid) {
  CMotorCalibrator cal(7);
  cal.SetDesignPosition({0, 10}, {0, 5, 10});
  cal.SetMotorPosition(4, {1.25, -3});
  // This is a copy, not a reference, so it stays valid for comparison after the grid in cal is
  // replaced further down.
  const Points design = *cal.GetDesignPosition();
  ASSERT_EQ(cal.SaveDesignPosition(path("d.txt")), 1);
  EXPECT_EQ(read_file(path("d.txt")),
            "ROW_COUNT,2\nCOL_COUNT,3\n0.000000,0.000000\n5.000000,0.000000\n10.000000,0.000000\n"
            "0.000000,10.000000\n5.000000,10.000000\n10.000000,10.000000\n");
  // Nothing in the calibrator changed.
  EXPECT_TRUE(same_points(*cal.GetDesignPosition(), design));
  EXPECT_EQ(cal.GetMotorPosition()->at(4).x, 1.25);
  EXPECT_EQ(cal.GetRowCount(), 2);
  EXPECT_EQ(cal.GetIndex(), 7);

  CMotorCalibrator back;
  ASSERT_EQ(back.LoadDesignPosition(path("d.txt")), 1);
  EXPECT_TRUE(same_points(*back.GetDesignPosition(), design));
  EXPECT_EQ(back.GetColCount(), 3);

  // A design grid that does not match the counts is refused, like the motor grid.
  cal.SetDesignPosition(Points(5));
  // SetDesignPosition with a plain vector leaves the counts at 2 x 3, so five points stand against
  // six and the save has to fail before it touches this file.
  write_file(path("d.txt"), "kept\n");
  EXPECT_EQ(cal.SaveDesignPosition(path("d.txt")), 0);
  EXPECT_EQ(read_file(path("d.txt")), "kept\n");
  EXPECT_EQ(cal.SaveDesignPosition(path("none/d.txt")), 0);
}

TEST_F(GridFileTest, LoadDesignPositionOfAnEmptyFile) {
  write_file(path("empty.txt"), "");
  CMotorCalibrator cal;
  cal.SetDesignPosition({0, 1}, {0, 1, 2});
  // The counts go from 2 x 3 to 0 x 0 here, whereas the static LoadPosition keeps the counts
  // passed in when the file is empty.
  ASSERT_EQ(cal.LoadDesignPosition(path("empty.txt")), 1);
  EXPECT_TRUE(cal.GetDesignPosition()->empty());
  EXPECT_EQ(cal.GetRowCount(), 0);
  EXPECT_EQ(cal.GetColCount(), 0);
  EXPECT_EQ(cal.GetMotorPosition()->size(), 6u);  // the other grid untouched
  EXPECT_EQ(cal.LoadDesignPosition(path("absent.txt")), 0);
}

TEST_F(GridFileTest, GridsAreNotCheckedAgainstEachOther) {
  write_file(path("m.txt"), grid_text(3, 4, 12));
  CMotorCalibrator cal;
  cal.SetDesignPosition({0, 1}, {0, 1});
  // Both grids share one pair of counts, and the latest load sets it: afterwards the counts say 3
  // x 4 while the design grid still holds its four points.
  ASSERT_EQ(cal.LoadMotorPosition(path("m.txt")), 1);
  EXPECT_EQ(cal.GetMotorPosition()->size(), 12u);
  EXPECT_EQ(cal.GetDesignPosition()->size(), 4u);
  EXPECT_EQ(cal.GetRowCount(), 3);
  EXPECT_EQ(cal.GetColCount(), 4);
}

TEST_F(GridFileTest, NumbersUseAPointInEveryLocale) {
  MOTORCAL_REQUIRE_GERMAN(german);
  // A German locale writes 0.5 as 0,5, and the comma is also what separates x from y, so one point
  // would read back as different numbers.
  const Points points = {{0.5, 1.0}, {-2.25, 1e-7}};
  ASSERT_EQ(CMotorCalibrator::SavePosition(path("g.txt"), points, 1, 2), 1);
  EXPECT_EQ(read_file(path("g.txt")),
            "ROW_COUNT,1\nCOL_COUNT,2\n0.500000,1.000000\n-2.250000,0.0000001\n");
  Points back;
  int rows = 0, cols = 0;
  ASSERT_EQ(CMotorCalibrator::LoadPosition(path("g.txt"), back, rows, cols), 1);
  EXPECT_TRUE(same_points(back, points));
}

}  // namespace
