// Calibration result files: save and load per record against a plain linear
// key-value list, and against the raw I/O of the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_grid.h"

namespace {

// A private folder under /tmp, removed when the program ends.
class TempFolder {
 public:
  // mkdtemp writes the folder's final name over the X's, so name must be a writable array. When it
  // fails, path_ stays empty.
  TempFolder() {
    char name[] = "/tmp/motorcal-files-bench-XXXXXX";
    if (::mkdtemp(name) != nullptr) path_ = name;
  }
  ~TempFolder() {
    // The error_code overload reports a failed removal through ec instead of throwing, since an
    // exception leaving a destructor would end the program.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the folder in its own destructor while the original still uses it.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TempFolder& folder() {
  // Built on the first call, so a run that selects none of the file benchmarks creates no folder.
  static TempFolder f;
  return f;
}

// Joins folder, what and n: "save" and 30 give save_30.txt. Each benchmark that writes passes its
// own what, so none overwrites the file that saved_file keeps for the loads.
std::string file_for(int n, const char* what) {
  return folder().path() + "/" + what + "_" + std::to_string(n) + ".txt";
}

// The forward records of an n x n grid, computed on first use.
const std::vector<SCalibrateResult>& records(int n) {
  static std::map<int, std::vector<SCalibrateResult>> cache;
  // An empty slot means not yet computed. Map entries stay in place when others are added, so
  // references returned earlier remain valid.
  auto& slot = cache[n];
  if (slot.empty()) {
    CMotorCalibrator cal;
    motorcal::bench::load_grid(cal, motorcal::bench::make_grid(n));
    cal.CalculateCoefficient();
    // Copied into the cache, so the records outlive cal.
    slot = *cal.GetForwardResult();
  }
  return slot;
}

// The library's file for n, written once: the input of every load and the
// bytes of the raw-write baseline.
const std::string& saved_file(int n) {
  static std::map<int, std::string> cache;
  auto& slot = cache[n];
  if (slot.empty()) {
    slot = file_for(n, "saved");
    // A failed save leaves the slot empty: callers test for that, and the next call tries again.
    if (!CMotorCalibrator::SaveCalibrateResult(slot, records(n))) slot.clear();
  }
  return slot;
}

std::string read_all(const std::string& path) {
  // Binary mode keeps line ends untranslated, so the string holds exactly the bytes of the file. A
  // file that does not open gives an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The rate is items times iterations over the elapsed time, and kInvert turns it into seconds per
// item: 1000 items, 10 iterations and 2 s give 5000 per second, shown as 200 us.
benchmark::Counter per_item(std::size_t items) {
  return benchmark::Counter(
      static_cast<double>(items),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Unlike ==, this tells 0.0 from -0.0 and accepts a NaN as equal to a NaN with the same bits.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Compares field by field because region holds its points outside the record, where a memcmp of
// the whole struct would not see them. Both size checks come before the loops that index b by the
// sizes of a.
bool same_records(const std::vector<SCalibrateResult>& a, const std::vector<SCalibrateResult>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const SCalibrateResult &r = a[i], &s = b[i];
    for (int k = 0; k < 9; ++k)
      if (!same_bits(r.coefficient[k], s.coefficient[k])) return false;
    if (!same_bits(r.startPos.x, s.startPos.x) || !same_bits(r.startPos.y, s.startPos.y) ||
        !same_bits(r.endPos.x, s.endPos.x) || !same_bits(r.endPos.y, s.endPos.y) ||
        r.region.size() != s.region.size())
      return false;
    for (std::size_t k = 0; k < r.region.size(); ++k)
      if (!same_bits(r.region[k].x, s.region[k].x) || !same_bits(r.region[k].y, s.region[k].y))
        return false;
  }
  return true;
}

// ---- the plain key-value list: linear SetValue and lookups ---------------

class LinearKeyValueList {
 public:
  bool Load(const std::string& path) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
      // Strips the carriage return of a CRLF line end, which would otherwise stay at the end of
      // the value.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Splits at the first '=', so a value may itself contain one. Lines without '=' are dropped,
      // and a repeated key is appended again, in which case find returns the earlier entry.
      const std::size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      keys_.push_back(line.substr(0, eq));
      values_.push_back(line.substr(eq + 1));
    }
    return true;
  }
  bool Save(const std::string& path) const {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    std::string line;
    for (std::size_t n = 0; n < keys_.size(); ++n) {
      line = keys_[n];
      line += '=';
      line += values_[n];
      line += '\n';
      std::fputs(line.c_str(), f);
    }
    std::fclose(f);
    return true;
  }
  // Scans the whole list even after a match, so duplicates all get the new value. A new key is
  // compared with every entry before it: 2101 entries cost 2101 * 2100 / 2, about 2.2 million
  // comparisons.
  void SetValue(const std::string& key, const std::string& value) {
    bool found = false;
    for (std::size_t n = 0; n < keys_.size(); ++n) {
      if (keys_[n] == key) {
        values_[n] = value;
        found = true;
      }
    }
    if (!found) {
      keys_.push_back(key);
      values_.push_back(value);
    }
  }
  // Entry number of the first entry with key, or -1.
  long find(const std::string& key) const {
    for (std::size_t n = 0; n < keys_.size(); ++n)
      if (keys_[n] == key) return static_cast<long>(n);
    return -1;
  }
  // n must come from a successful find: the cast would turn -1 into a huge index.
  const std::string& value(long n) const { return values_[static_cast<std::size_t>(n)]; }

 private:
  std::vector<std::string> keys_, values_;
};

// Formats with a single conversion ignore b, which printf allows. "%02d" sets only a minimum
// width: 5 becomes "05", 123 stays "123".
std::string format(const char* fmt, int a, int b = 0) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, a, b);
  return buf;
}

// Keeps eight decimals, so 1/3 becomes "0.33333333" and does not read back to the same bits.
std::string number(double v) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "%.8lf", v);
  return buf;
}

// Save as the list-based writer does: every entry through SetValue, "%.8lf"
// values, then the whole list to the file.
bool linear_save(const std::string& path, const std::vector<SCalibrateResult>& recs) {
  // Each record adds 4 position, 9 coefficient and 8 region entries, 21 in all, so 100 records
  // make 2101 entries with the count.
  LinearKeyValueList list;
  list.SetValue("CALIBRATE_COUNT", format("%d", static_cast<int>(recs.size())));
  for (std::size_t r = 0; r < recs.size(); ++r) {
    const int i = static_cast<int>(r);
    const SCalibrateResult& rec = recs[r];
    list.SetValue(format("CALI_FOR_START_POS_X_%02d", i), number(rec.startPos.x));
    list.SetValue(format("CALI_FOR_START_POS_Y_%02d", i), number(rec.startPos.y));
    list.SetValue(format("CALI_FOR_END_POS_X_%02d", i), number(rec.endPos.x));
    list.SetValue(format("CALI_FOR_END_POS_Y_%02d", i), number(rec.endPos.y));
    for (int j = 0; j < 9; ++j)
      list.SetValue(format("CALI_FOR_COEFFICIENT_%02d_%02d", i, j), number(rec.coefficient[j]));
    // Four region points are written whatever the region holds: one of three points gets a default
    // SPosition2D as its fourth.
    for (int k = 0; k < 4; ++k) {
      const SPosition2D p = static_cast<std::size_t>(k) < rec.region.size()
                                ? rec.region[static_cast<std::size_t>(k)]
                                : SPosition2D{};
      list.SetValue(format("CALI_FOR_REGION_X_%02d_%02d", i, k), number(p.x));
      list.SetValue(format("CALI_FOR_REGION_Y_%02d_%02d", i, k), number(p.y));
    }
  }
  return list.Save(path);
}

// Load as the list-based reader does: the whole file into the list, then
// every field looked up under the reader's key and, when absent, under the
// writer's key ("CALI_" + "FOR_" + the rest).
bool linear_load(const std::string& path, std::vector<SCalibrateResult>& recs) {
  LinearKeyValueList list;
  if (!list.Load(path)) return false;
  // Cleared only once the file has been read, so a failed open leaves recs as it was. Without it,
  // repeated loads into the same vector would pile up.
  recs.clear();
  int count = 0;
  if (const long n = list.find("CALIBRATE_COUNT"); n >= 0) {
    std::string v = list.value(n);
    // atoi stops at the first character that is not part of a number, so "`900`" would give 0 with
    // its backquotes left in.
    v.erase(std::remove(v.begin(), v.end(), '`'), v.end());
    count = std::atoi(v.c_str());
  }
  // substr(5) cuts off "CALI_", so CALI_START_POS_X_07 is retried as CALI_FOR_START_POS_X_07; each
  // key passed in must begin with those five characters. A miss costs a full scan before the
  // retry, and a field absent under both keys reads as 0.0.
  auto get = [&](const std::string& reader_key) {
    long n = list.find(reader_key);
    if (n < 0) n = list.find("CALI_FOR_" + reader_key.substr(5));
    return n < 0 ? 0.0 : std::strtod(list.value(n).c_str(), nullptr);
  };
  for (int i = 0; i < count; ++i) {
    SCalibrateResult rec;
    rec.startPos.x = get(format("CALI_START_POS_X_%02d", i));
    rec.startPos.y = get(format("CALI_START_POS_Y_%02d", i));
    rec.endPos.x = get(format("CALI_END_POS_X_%02d", i));
    rec.endPos.y = get(format("CALI_END_POS_Y_%02d", i));
    for (int j = 0; j < 9; ++j)
      rec.coefficient[j] = get(format("CALI_COEFFICIENT_%02d_%02d", i, j));
    for (int k = 0; k < 4; ++k) {
      SPosition2D p;
      p.x = get(format("CALI_REGION_X_%02d_%02d", i, k));
      p.y = get(format("CALI_REGION_Y_%02d_%02d", i, k));
      rec.region.push_back(p);
    }
    recs.push_back(std::move(rec));
  }
  return true;
}

// ---- raw I/O baselines ---------------------------------------------------

// The bytes written durably: temporary file, fsync, rename, fsync of the
// folder.
bool durable_write(const std::string& path, const std::string& bytes) {
  // The temporary file sits beside the target because rename works only within one file system.
  // The rename replaces the target in one step, so path never shows a half-written file.
  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  // write may take fewer bytes than asked: with 10 left and 4 taken, p moves on by 4 and 6 remain.
  // An interrupted call is repeated; a result of 0 counts as failure, so the loop cannot spin
  // without progress.
  while (left > 0) {
    const ssize_t w = ::write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ::close(fd);
      return false;
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on a
  // file without its contents.
  if (::fsync(fd) != 0) {
    ::close(fd);
    return false;
  }
  // close can report a delayed write error, so it is checked first, and the rename is skipped if
  // it fails.
  if (::close(fd) != 0 || std::rename(temp.c_str(), path.c_str()) != 0) return false;
  // The new name is an entry in the folder, which needs its own fsync to survive a crash. This
  // syncs the folder of file_for, so path must lie directly in it.
  const int dir = ::open(folder().path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const bool synced = ::fsync(dir) == 0;
  ::close(dir);
  return synced;
}

// The file's lines read with std::getline, nothing else done with them.
std::size_t getline_read(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  // Line ends are not counted, so the sum is less than the file size.
  std::size_t bytes = 0;
  while (std::getline(in, line)) bytes += line.size();
  return bytes;
}

// ---- benchmarks ----------------------------------------------------------

int grid_of(const benchmark::State& state) { return static_cast<int>(state.range(0)); }

void BM_SaveCalibrateResult(benchmark::State& state) {
  const int n = grid_of(state);
  // Fetched before the loop, so that calibrating the grid is not timed.
  const auto& recs = records(n);
  const std::string path = file_for(n, "save");
  int ok = 1;
  // One failed save keeps ok at 0 for the rest of the run. The & looks at the lowest bit alone, so
  // a result counts as success only if that bit is set.
  for (auto _ : state) ok &= CMotorCalibrator::SaveCalibrateResult(path, recs);
  if (!ok) state.SkipWithError("save failed");
  state.counters["per_record"] = per_item(recs.size());
}

void BM_SaveCalibrateResult_DurableWriteBaseline(benchmark::State& state) {
  const int n = grid_of(state);
  const std::string& source = saved_file(n);
  if (source.empty()) {
    state.SkipWithError("save failed");
    return;
  }
  // Read before the loop, so each iteration times the write alone.
  const std::string bytes = read_all(source);
  const std::string path = file_for(n, "raw");
  bool ok = true;
  for (auto _ : state) ok &= durable_write(path, bytes);
  if (!ok) state.SkipWithError("write failed");
  state.counters["per_record"] = per_item(records(n).size());
  // A plain counter: the size of one file, not a rate.
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

void BM_SaveCalibrateResult_KeyValueBaseline(benchmark::State& state) {
  const int n = grid_of(state);
  const auto& recs = records(n);
  const std::string path = file_for(n, "linear");
  bool ok = true;
  for (auto _ : state) ok &= linear_save(path, recs);
  if (!ok) state.SkipWithError("save failed");
  state.counters["per_record"] = per_item(recs.size());
}

void BM_LoadCalibrateResult(benchmark::State& state) {
  const int n = grid_of(state);
  const std::string& path = saved_file(n);
  std::vector<SCalibrateResult> loaded;
  // The order matters: loaded is compared only after a load that succeeded. This trial load is
  // outside the timing.
  if (path.empty() || !CMotorCalibrator::LoadCalibrateResult(path, loaded) ||
      !same_records(loaded, records(n))) {
    state.SkipWithError("the saved file does not load back into the same records");
    return;
  }
  int ok = 1;
  for (auto _ : state) {
    ok &= CMotorCalibrator::LoadCalibrateResult(path, loaded);
    // Makes the compiler treat memory as read here, so it cannot drop the stores into loaded.
    benchmark::ClobberMemory();
  }
  if (!ok) state.SkipWithError("load failed");
  state.counters["per_record"] = per_item(records(n).size());
}

void BM_LoadCalibrateResult_GetlineBaseline(benchmark::State& state) {
  const int n = grid_of(state);
  const std::string& path = saved_file(n);
  if (path.empty()) {
    state.SkipWithError("save failed");
    return;
  }
  // Using the byte count keeps the reading loop from being optimized away.
  for (auto _ : state) benchmark::DoNotOptimize(getline_read(path));
  state.counters["per_record"] = per_item(records(n).size());
}

void BM_LoadCalibrateResult_KeyValueBaseline(benchmark::State& state) {
  const int n = grid_of(state);
  const std::string& path = saved_file(n);
  // Checked after the loop, from the last pass, which spares the slow load an extra untimed run.
  std::vector<SCalibrateResult> loaded;
  bool ok = !path.empty();
  for (auto _ : state) {
    ok &= linear_load(path, loaded);
    benchmark::ClobberMemory();
  }
  // The same file gives the same records both ways.
  if (!ok || !same_records(loaded, records(n)))
    state.SkipWithError("the list-based load differs from the library's");
  state.counters["per_record"] = per_item(records(n).size());
}

// Real time, because waiting for the disk uses no CPU time and would otherwise be missing from the
// figures.
BENCHMARK(BM_SaveCalibrateResult)
    ->Arg(30)
    ->Arg(60)
    ->Arg(300)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveCalibrateResult_DurableWriteBaseline)
    ->Arg(30)
    ->Arg(60)
    ->Arg(300)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// Quadratic: 30 x 30 and 60 x 60 only, the larger in one pass.
BENCHMARK(BM_SaveCalibrateResult_KeyValueBaseline)
    ->Arg(30)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// Registered apart from size 30 because Iterations applies to all sizes of a registration. Twice
// the points a side means about four times the records and sixteen times the key comparisons.
BENCHMARK(BM_SaveCalibrateResult_KeyValueBaseline)
    ->Arg(60)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadCalibrateResult)
    ->Arg(30)
    ->Arg(60)
    ->Arg(300)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// Same sizes as the library's load, so the per_record figures can be compared directly.
BENCHMARK(BM_LoadCalibrateResult_GetlineBaseline)
    ->Arg(30)
    ->Arg(60)
    ->Arg(300)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadCalibrateResult_KeyValueBaseline)
    ->Arg(30)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// One pass still checks the result, since the comparison follows the loop.
BENCHMARK(BM_LoadCalibrateResult_KeyValueBaseline)
    ->Arg(60)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
