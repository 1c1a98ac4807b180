// The tool's line reader on one very long line, against a plain read loop
// that only looks for the line end in each block it reads. Its time must
// grow with the line's length, not with its square.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "line_reader.h"

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// A file of one line of n MiB (digits, then '\n') under /tmp, removed when
// the program ends.
class LongLineFile {
 public:
  explicit LongLineFile(std::size_t mib) {
    char name[] = "/tmp/motorcal-line-bench-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) return;
    path_ = name;
    const std::string block(kMiB, '7');
    for (std::size_t k = 0; k < mib; ++k)
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
        ok_ = false;
    ok_ = ok_ && ::write(fd, "\n", 1) == 1;
    ::close(fd);
  }
  ~LongLineFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  LongLineFile(const LongLineFile&) = delete;
  LongLineFile& operator=(const LongLineFile&) = delete;
  bool ok() const { return ok_ && !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool ok_ = true;
};

void report(benchmark::State& state, std::size_t mib) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mib * kMiB));
  state.counters["per_MiB"] =
      benchmark::Counter(static_cast<double>(mib), benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

void BM_LineReader_LongLine(benchmark::State& state) {
  const auto mib = static_cast<std::size_t>(state.range(0));
  const LongLineFile file(mib);
  if (!file.ok()) {
    state.SkipWithError("cannot write the file under /tmp");
    return;
  }
  for (auto _ : state) {
    motorcal::tool::LineReader reader(file.path());
    std::string_view line;
    std::size_t length = 0;
    while (reader.next(line)) length += line.size();
    if (length != mib * kMiB) state.SkipWithError("wrong line length");
    benchmark::DoNotOptimize(length);
  }
  report(state, mib);
}

// The baseline: the same blocks read, each searched once for '\n'.
void BM_PlainRead_LongLine(benchmark::State& state) {
  const auto mib = static_cast<std::size_t>(state.range(0));
  const LongLineFile file(mib);
  if (!file.ok()) {
    state.SkipWithError("cannot write the file under /tmp");
    return;
  }
  std::vector<char> block(64 * 1024);
  for (auto _ : state) {
    const int fd = ::open(file.path().c_str(), O_RDONLY);
    std::size_t newlines = 0;
    ssize_t n = 0;
    while ((n = ::read(fd, block.data(), block.size())) > 0)
      if (std::memchr(block.data(), '\n', static_cast<std::size_t>(n)) != nullptr) ++newlines;
    ::close(fd);
    benchmark::DoNotOptimize(newlines);
  }
  report(state, mib);
}

BENCHMARK(BM_LineReader_LongLine)->Arg(40)->Arg(160)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRead_LongLine)->Arg(40)->Arg(160)->Unit(benchmark::kMillisecond);

}  // namespace
