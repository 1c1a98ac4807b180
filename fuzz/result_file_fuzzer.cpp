// Calibration result files: any bytes load (result 1) into records that the
// file backs; the streamed reader gives what lookups in the whole file give;
// what loads saves and loads back bit for bit (NaN as NaN), and saving again
// writes the same bytes; and a calibrator correcting with the records agrees
// with a plain pass over them.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "correction_check.h"
#include "fuzz_util.h"
#include "motorcal/motor_calibrator.h"
#include "persistence/key_value_list.h"
#include "persistence/number_text.h"

namespace {

using motorcal::detail::CKeyValueList;
using motorcal::fuzz::same_value;
using Records = std::vector<SCalibrateResult>;

constexpr std::size_t kUnbackedRecords = 65536;  // a claim any file may make
constexpr int kReferenceRecords = 256;           // counts up to this are compared field by field
constexpr std::size_t kProbedRecords = 64;       // records whose corners are corrected
// Larger vectors (a short file's free claim) are not saved, reloaded and
// searched, which would cost each run a hundred times more.
constexpr std::size_t kRoundTripRecords = 2048;

std::vector<double> fields_of(const SCalibrateResult& r) {
  std::vector<double> f = {r.startPos.x, r.startPos.y, r.endPos.x, r.endPos.y};
  f.insert(f.end(), r.coefficient, r.coefficient + 9);
  for (const SPosition2D& p : r.region) {
    f.push_back(p.x);
    f.push_back(p.y);
  }
  return f;
}

bool same_records(const Records& a, const Records& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto fa = fields_of(a[i]), fb = fields_of(b[i]);
    if (fa.size() != fb.size()) return false;
    for (std::size_t f = 0; f < fa.size(); ++f)
      if (!same_value(fa[f], fb[f])) return false;
  }
  return true;
}

// The value under key when the list has it: GetDouble with two defaults
// tells a missing key from a present one.
bool lookup(CKeyValueList& list, const std::string& key, double& value) {
  double a = 0, b = 0;
  list.GetDouble(key, a, 0.0);
  list.GetDouble(key, b, 1.0);
  value = a;
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

std::string number(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// The records by the documented rules, through the key-value store: the
// first count entry (grave accents dropped, atoi's rules, claims beyond the
// free claim backed by as many entries), then per field the first entry
// under the reader's key "CALI_...", else under the writer's "CALI_FOR_...",
// else 0. False when the count is too large to compare here.
bool reference_records(const std::string& path, Records& out) {
  CKeyValueList list;
  MOTORCAL_FUZZ_CHECK(list.Load(path) == 1);
  int count = 0;
  for (std::size_t n = 0; n < list.size(); ++n) {
    if (list.key(n) != "CALIBRATE_COUNT") continue;
    std::string v = list.value(n);
    v.erase(std::remove(v.begin(), v.end(), '`'), v.end());
    if (!motorcal::detail::parse_int(v, count)) count = 0;
    break;
  }
  if (count > static_cast<int>(kUnbackedRecords) && list.size() < static_cast<std::size_t>(count))
    count = 0;
  if (count > kReferenceRecords) return false;
  out.clear();
  auto get = [&list](const std::string& suffix) {
    double v = 0;
    if (lookup(list, "CALI_" + suffix, v) || lookup(list, "CALI_FOR_" + suffix, v)) return v;
    return 0.0;
  };
  for (int i = 0; i < count; ++i) {
    SCalibrateResult r;
    r.startPos = {get("START_POS_X_" + number(i)), get("START_POS_Y_" + number(i))};
    r.endPos = {get("END_POS_X_" + number(i)), get("END_POS_Y_" + number(i))};
    for (int j = 0; j < 9; ++j)
      r.coefficient[j] = get("COEFFICIENT_" + number(i) + "_" + number(j));
    for (int k = 0; k < 4; ++k)
      r.region.push_back({get("REGION_X_" + number(i) + "_" + number(k)),
                          get("REGION_Y_" + number(i) + "_" + number(k))});
    out.push_back(r);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in = motorcal::fuzz::write_scratch("result.txt", data, size);
  Records records(2);  // replaced by what the file holds
  MOTORCAL_FUZZ_CHECK(CMotorCalibrator::LoadCalibrateResult(in, records) == 1);
  MOTORCAL_FUZZ_CHECK(records.size() <=
                      std::max(kUnbackedRecords, motorcal::fuzz::line_count(data, size)));
  for (const SCalibrateResult& r : records) MOTORCAL_FUZZ_CHECK(r.region.size() == 4);

  Records expected;
  if (reference_records(in, expected)) MOTORCAL_FUZZ_CHECK(same_records(records, expected));

  if (records.size() > kRoundTripRecords) return 0;
  const std::string out = motorcal::fuzz::scratch_path("saved.txt");
  MOTORCAL_FUZZ_CHECK(CMotorCalibrator::SaveCalibrateResult(out, records) == 1);
  Records back;
  MOTORCAL_FUZZ_CHECK(CMotorCalibrator::LoadCalibrateResult(out, back) == 1);
  MOTORCAL_FUZZ_CHECK(same_records(back, records));
  const std::string text = motorcal::fuzz::read_file(out);
  MOTORCAL_FUZZ_CHECK(CMotorCalibrator::SaveCalibrateResult(out, back) == 1);
  MOTORCAL_FUZZ_CHECK(motorcal::fuzz::read_file(out) == text);

  // Corrections through the loaded records, in both directions.
  CMotorCalibrator cal;
  MOTORCAL_FUZZ_CHECK(cal.LoadCalibrateResultF(in) == 1);
  MOTORCAL_FUZZ_CHECK(cal.LoadCalibrateResultB(out) == 1);
  std::vector<SPosition2D> probes = {{0, 0}, {-0.0, 1}, {1e308, -1e308}};
  for (std::size_t i = 0; i < std::min(records.size(), kProbedRecords); ++i) {
    const SCalibrateResult& r = records[i];
    probes.push_back(r.startPos);
    probes.push_back(r.endPos);
    probes.push_back({r.startPos.x, r.endPos.y});
    probes.push_back({(r.startPos.x + r.endPos.x) / 2, (r.startPos.y + r.endPos.y) / 2});
    probes.insert(probes.end(), r.region.begin(), r.region.end());
  }
  motorcal::fuzz::check_corrections(cal, probes);
  return 0;
}
