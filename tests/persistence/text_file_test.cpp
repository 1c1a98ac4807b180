// Result and grid files in memory: the same bytes as the files, read by the
// same rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "file_test_util.h"
#include "motorcal/motor_calibrator.h"

namespace {

using namespace std::string_literals;
using motorcal::test::cat;
using motorcal::test::read_file;
using motorcal::test::write_file;

// Checks that result and grid data keep the same content whether they pass through a file on disk
// or stay in memory. The save tests compare the bytes in a string or handed to a sink with those
// of a file; the load tests put a text in a file, load both and compare what comes out.
// varied_records supplies difficult records, and identical compares records bit by bit. The last
// test needs no file: it hands records from one calibrator to another and expects equal
// corrections.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Adds nothing to the base; it gives the tests their suite name, while the base supplies the
// private folder behind path().
class TextFileTest : public motorcal::test::FileTest {};

// Every stored bit alike, NaNs included, and regions of the same length.
::testing::AssertionResult identical(const std::vector<SCalibrateResult>& got,
                                     const std::vector<SCalibrateResult>& want) {
  // Comparing the counts first keeps want[i] in range in the loop below.
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << got.size() << " records, expected " << want.size();
  // Comparing with == would reject equal NaNs and accept -0.0 for 0.0. This is also stricter than
  // same_bits, which takes any two NaNs as equal.
  const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto a = motorcal::test::fields_of(got[i]), b = motorcal::test::fields_of(want[i]);
    // fields_of returns 13 numbers plus two per region point, so unequal lengths mean regions of
    // different size. It also keeps b[f] in range.
    if (a.size() != b.size())
      return ::testing::AssertionFailure()
             << "record " << i << ": region of " << got[i].region.size() << " points";
    for (std::size_t f = 0; f < a.size(); ++f)
      if (bits(a[f]) != bits(b[f]))
        return ::testing::AssertionFailure()
               << "record " << i << " field " << f << ": " << a[f] << " expected " << b[f];
  }
  return ::testing::AssertionSuccess();
}

// A distorted calibration with failed cells, and records as files may hold
// them: non-finite values, signed zeros, huge and tiny numbers.
std::vector<SCalibrateResult> varied_records() {
  // Twelve values from 0 to 82.5 on both axes give 144 grid points.
  std::vector<double> axis;
  for (int k = 0; k < 12; ++k) axis.push_back(7.5 * k);
  CMotorCalibrator c;
  c.SetDesignPosition(axis, axis);
  // The fixed seed makes each call build the same records, so a failure can be repeated.
  std::mt19937_64 rng(8);
  std::uniform_real_distribution<double> shake(-0.4, 0.4);
  std::vector<SPosition2D> motor = *c.GetDesignPosition();
  // The unmeasured points are n = 5, 34, 63, 92 and 121. The others move by at most 0.4 per axis,
  // little against the pitch of 7.5.
  for (std::size_t n = 0; n < motor.size(); ++n)  // every 29th unmeasured, at (0, 0)
    motor[n] =
        n % 29 == 5 ? SPosition2D{} : SPosition2D{motor[n].x + shake(rng), motor[n].y + shake(rng)};
  c.SetMotorPosition(motor);
  // The result counts failed cells; at least one is needed so that the list includes such records.
  EXPECT_GT(c.CalculateCoefficient(), 0);
  std::vector<SCalibrateResult> records = *c.GetForwardResult();
  records[3].startPos = {-0.0, kNaN};
  records[4].endPos = {kInf, -kInf};
  records[5].coefficient[2] = 1e300;
  // The smallest positive double; a reader or writer that flushes subnormals to zero would lose
  // it.
  records[5].coefficient[5] = 4.9e-324;
  records[6].coefficient[0] = -0.0;
  // A region of two points instead of four, so fields_of yields 17 numbers here instead of 21.
  records[7].region.resize(2);
  return records;
}

TEST_F(TextFileTest, SavedTextIsTheFileByteForByte) {
  // No records at all, one default record, and the difficult mix.
  const std::vector<std::vector<SCalibrateResult>> cases = {
      {}, {SCalibrateResult{}}, varied_records()};
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const std::string file = path("r" + std::to_string(k));
    ASSERT_EQ(CMotorCalibrator::SaveCalibrateResult(file, cases[k]), 1);
    // The old content must be replaced; if the save appended to it, the comparison with the file
    // would fail.
    std::string text = "left over";
    ASSERT_EQ(CMotorCalibrator::SaveCalibrateResultToText(text, cases[k]), 1);
    EXPECT_EQ(text, read_file(file)) << "case " << k;
  }
}

// The streamed bytes are the saved file's, in pieces of bounded size; a
// sink that refuses a piece stops the writing and fails the call.
TEST_F(TextFileTest, StreamedBytesAreTheFileAndARefusalStops) {
  // Enough copies of one record to make the output span several pieces.
  std::vector<SCalibrateResult> many(300, varied_records()[1]);
  std::vector<SPosition2D> points(10000);
  // Fractions and small negative values, so that the numbers differ in length and piece ends fall
  // at varied places.
  for (std::size_t k = 0; k < points.size(); ++k)
    points[k] = {0.1 * static_cast<double>(k), -1e-7 * static_cast<double>(k)};
  const std::string results = path("streamed.cal"), grid = path("streamed.grid");
  ASSERT_EQ(CMotorCalibrator::SaveCalibrateResult(results, many), 1);
  ASSERT_EQ(CMotorCalibrator::SavePosition(grid, points, 100, 100), 1);
  // Pairs a saved file with the streaming call that must reproduce it, so both formats go through
  // the same checks.
  struct Case {
    std::string file;
    std::function<int(const CMotorCalibrator::TextSink&)> write;
  };
  const Case cases[] = {
      {results,
       [&](const auto& sink) { return CMotorCalibrator::WriteCalibrateResult(sink, many); }},
      {grid,
       [&](const auto& sink) { return CMotorCalibrator::WritePosition(sink, points, 100, 100); }},
  };
  for (const Case& c : cases) {
    std::string streamed;
    std::size_t pieces = 0, largest = 0;
    ASSERT_EQ(c.write([&](std::string_view piece) {
      streamed += piece;
      ++pieces;
      largest = std::max(largest, piece.size());
      return true;
    }),
              1);
    EXPECT_EQ(streamed, read_file(c.file));
    // With at least three pieces, a refusal of the second one comes before the output would have
    // ended anyway.
    EXPECT_GT(pieces, 2u);
    // The limit is 131072 bytes for a single piece.
    EXPECT_LT(largest, std::size_t{1} << 17);
    std::size_t calls = 0;
    // The sink accepts the first piece (1 < 2) and refuses the second (2 < 2 is false). The count
    // must then stay at 2, which shows that the sink is not called again after a refusal.
    EXPECT_EQ(c.write([&](std::string_view) { return ++calls < 2; }), 0);
    EXPECT_EQ(calls, 2u);
  }
  // 3 x 3 claims 9 points but 10000 are given, so the call must fail although this sink accepts
  // everything.
  EXPECT_EQ(CMotorCalibrator::WritePosition([](std::string_view) { return true; }, points, 3, 3),
            0);
}

TEST_F(TextFileTest, TextLoadsAsTheFileDoes) {
  std::string saved;
  CMotorCalibrator::SaveCalibrateResultToText(saved, varied_records());
  std::string crlf;
  // Rewrites each line end as CR LF, to cover texts with such line ends.
  for (const char ch : saved) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  // Used twice in one text below, with 3 and then 4, so that a repeated key is covered.
  const std::string entry = "CALI_FOR_START_POS_X_00=";
  const std::vector<std::string> texts = {
      saved,
      crlf,
      saved.substr(0, saved.size() - 1),      // no line end after the last line
      saved.substr(0, saved.size() / 2 + 7),  // cut inside a line
      cat({"CALIBRATE_COUNT=2\nCALI_START_POS_X_01=5\n", entry, "3\n", entry, "4\n",
           "CALI_START_POS_X_00=-2.5e3\nCALI_COEFFICIENT_01_08=nan\n"}),
      cat({"CALIBRATE_COUNT=2000000000\n", entry, "1\n"}),  // a count the file does not back
      cat({"CALIBRATE_COUNT=99999999999\n", entry, "1\n"}),
      "CALIBRATE_COUNT=3",
      "CALIBRATE_COUNT=1\nCALI_END_POS_X_00=1\0"
      "7\nCALI_END_POS_Y_00=  8\n"s,
      "",
  };
  for (std::size_t k = 0; k < texts.size(); ++k) {
    const std::string file = path("t" + std::to_string(k));
    write_file(file, texts[k]);
    // The outputs start with different numbers of records, so leftovers from before the load would
    // show up as a difference.
    std::vector<SCalibrateResult> from_file = {SCalibrateResult{}},
                                  from_text = {SCalibrateResult{}, SCalibrateResult{}};
    // Damaged, short and empty texts also have to load with result 1; what they yield is compared,
    // not prescribed.
    ASSERT_EQ(CMotorCalibrator::LoadCalibrateResult(file, from_file), 1);
    ASSERT_EQ(CMotorCalibrator::LoadCalibrateResultFromText(texts[k], from_text), 1);
    EXPECT_TRUE(identical(from_text, from_file)) << "case " << k;
  }
}

TEST_F(TextFileTest, TextIsReadNoFurtherThanItsEnd) {
  // The view ends in the middle of a number; the bytes after it are not part
  // of the text. Long enough for the reader's direct path on the lines before.
  std::string saved;
  CMotorCalibrator::SaveCalibrateResultToText(saved, varied_records());
  const std::string bytes = saved + "CALIBRATE_COUNT=1\nCALI_FOR_START_POS_X_00=12345";
  // Drops the last three characters, so the view ends in "=12" while "345" still follows in
  // memory. The file gets only the view's bytes, so reading past the end would make the two loads
  // differ.
  const std::string_view text(bytes.data(), bytes.size() - 3);
  const std::string file = path("cut");
  write_file(file, std::string(text));
  std::vector<SCalibrateResult> from_file, from_text;
  ASSERT_EQ(CMotorCalibrator::LoadCalibrateResult(file, from_file), 1);
  ASSERT_EQ(CMotorCalibrator::LoadCalibrateResultFromText(text, from_text), 1);
  EXPECT_TRUE(identical(from_text, from_file));

  // Without its last two characters the text ends in "3,4.", so the second y must be 4; a reader
  // that ran on would return 4.25.
  const std::string grid = "ROW_COUNT,1\nCOL_COUNT,2\n1.5,2\n3,4.25";
  std::vector<SPosition2D> points;
  int rows = 0, cols = 0;
  ASSERT_EQ(CMotorCalibrator::LoadPositionFromText(
                std::string_view(grid).substr(0, grid.size() - 2), points, rows, cols),
            1);
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[1].y, 4.0);
}

TEST_F(TextFileTest, GridTextLoadsAsTheFileDoes) {
  const std::vector<std::string> texts = {
      "ROW_COUNT,2\nCOL_COUNT,3\n0,0\n1.5,-2\n3,nan\ninf,4\n5,6\n7,8\n",
      "ROW_COUNT,1\r\nCOL_COUNT,7\r\n1,2\r\n",  // short: padded with (0, 0)
      "ROW_COUNT,0\nCOL_COUNT,7\n",
      "ROW_COUNT,70000\nCOL_COUNT,70000\n1,2\n",  // a claim the text does not back
      "ROW_COUNT,-3\nCOL_COUNT,4\n",
      "garbage",
      "",
  };
  for (std::size_t k = 0; k < texts.size(); ++k) {
    const std::string file = path("g" + std::to_string(k));
    write_file(file, texts[k]);
    // Different old points on each side, so that a load which keeps them cannot compare equal.
    std::vector<SPosition2D> from_file = {{9, 9}}, from_text = {{8, 8}, {7, 7}};
    int fr = 5, fc = 6, tr = 5, tc = 6;
    ASSERT_EQ(CMotorCalibrator::LoadPosition(file, from_file, fr, fc), 1);
    ASSERT_EQ(CMotorCalibrator::LoadPositionFromText(texts[k], from_text, tr, tc), 1);
    // same_points accepts NaN against NaN, which the "nan" coordinate in the first text needs.
    EXPECT_TRUE(motorcal::test::same_points(from_text, from_file)) << "case " << k;
    EXPECT_EQ(tr, fr) << "case " << k;
    EXPECT_EQ(tc, fc) << "case " << k;

    // The same texts again through the member functions, which store the grid in the calibrator
    // instead of in output arguments.
    CMotorCalibrator a, b;
    ASSERT_EQ(a.LoadDesignPosition(file), 1);
    ASSERT_EQ(b.LoadDesignPositionFromText(texts[k]), 1);
    EXPECT_EQ(b.GetRowCount(), a.GetRowCount());
    EXPECT_EQ(b.GetColCount(), a.GetColCount());
    EXPECT_TRUE(motorcal::test::same_points(*b.GetDesignPosition(), *a.GetDesignPosition()));
  }
}

TEST_F(TextFileTest, SetResultKeepsRecordsAsGiven) {
  // Failed records keep their empty region, which a file turns into four
  // (0, 0) corners; the calibrator then corrects as it did.
  std::vector<double> axis = {0, 10, 20, 30};
  CMotorCalibrator c;
  c.SetDesignPosition(axis, axis);
  std::vector<SPosition2D> motor = *c.GetDesignPosition();
  // The shift also moves the design point (0, 0), to (0.2, -0.1), so it is not taken for an
  // unmeasured one.
  for (SPosition2D& p : motor) p = {p.x * 1.01 + 0.2, p.y * 0.99 - 0.1};
  // Index 5 is the design point (10, 10), inside the grid, so it spoils four cells, the first
  // among them; the check of front() below relies on that.
  motor[5] = {0, 0};  // unmeasured: the cells around it fold
  c.SetMotorPosition(motor);
  ASSERT_GT(c.CalculateCoefficient(), 0);
  // Gets no design grid or motor points, so its corrections can rest only on the records handed
  // over.
  CMotorCalibrator d;
  d.SetForwardResult(*c.GetForwardResult());
  d.SetBackwardResult(*c.GetBackwardResult());
  EXPECT_TRUE(identical(*d.GetForwardResult(), *c.GetForwardResult()));
  EXPECT_TRUE(identical(*d.GetBackwardResult(), *c.GetBackwardResult()));
  EXPECT_TRUE(d.GetForwardResult()->front().region.empty());
  // Runs from -1 to nearly 32 around a grid of 0 to 30, so points outside the cells are compared
  // too.
  for (double x = -1; x < 32; x += 0.7) {
    for (double y = -1; y < 32; y += 0.9) {
      // The correction overwrites its arguments, so each calibrator gets its own copy and x and y
      // stay intact for BFindRecord.
      double cx = x, cy = y, dx = x, dy = y;
      ASSERT_EQ(d.FCalibratePosition(dx, dy), c.FCalibratePosition(cx, cy));
      ASSERT_EQ(std::bit_cast<std::uint64_t>(dx), std::bit_cast<std::uint64_t>(cx));
      ASSERT_EQ(std::bit_cast<std::uint64_t>(dy), std::bit_cast<std::uint64_t>(cy));
      ASSERT_EQ(d.BFindRecord(x, y), c.BFindRecord(x, y));
    }
  }
  // Replacing the records replaces the index built for the old ones.
  d.SetForwardResult({});
  double x = 15, y = 15;
  // With no records left, a correction must report 0 and a lookup -1.
  EXPECT_EQ(d.FCalibratePosition(x, y), 0);
  EXPECT_EQ(d.FFindRecord(15, 15), -1);
}

}  // namespace
