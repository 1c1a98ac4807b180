// Compensation tables: the library's block-by-block computation against the
// plain way, every node in one vector through one batch call, on the same
// calibrated 101 x 101 grid. Reports the time per node and the heap the
// computation holds at its peak beyond what was held before it.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include <motorcal/compensation_table.h>
#include "bench_grid.h"

namespace {

// Live heap bytes of the whole process (the library's allocations too) and
// their high-water mark.
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* counted(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t live = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted(std::malloc(n == 0 ? 1 : n)); }
void* operator new(std::size_t n, std::align_val_t a) {
  const auto align = static_cast<std::size_t>(a);
  return counted(std::aligned_alloc(align, (n + align - 1) / align * align));
}
void operator delete(void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }

namespace {

struct Fixture {
  CMotorCalibrator calibrator;
  Fixture() {
    motorcal::bench::load_grid(calibrator, motorcal::bench::make_grid(101));
    calibrator.CalculateCoefficient();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// A table over the grid's 1000 x 1000 units with nodes_per_axis nodes
// along each axis.
SCompTableLayout layout(long long nodes_per_axis) {
  SCompTableRequest request;
  const double step = 1000.0 / static_cast<double>(nodes_per_axis - 1);
  request.step = SPosition2D{step, step};
  SCompTableLayout plan;
  SCompTableError error;
  PlanCompTable(fixture().calibrator, request, plan, error);
  return plan;
}

void report(benchmark::State& state, const SCompTableLayout& plan, std::size_t before) {
  state.counters["per_node"] = benchmark::Counter(
      static_cast<double>(plan.Nodes()) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["heap_peak_MiB"] = static_cast<double>(g_peak.load() - before) / (1024.0 * 1024.0);
}

void BM_Table(benchmark::State& state) {
  CMotorCalibrator& calibrator = fixture().calibrator;
  const SCompTableLayout plan = layout(state.range(0));
  const std::size_t before = g_live.load();
  g_peak = before;
  for (auto _ : state) {
    double sum = 0;
    SCompTableError error;
    const bool ok = ComputeCompTable(
                        calibrator, plan,
                        [&](const SCompTableBlock& block) {
                          for (const SPosition2D& o : block.offsets) sum += o.x + o.y;
                          return true;
                        },
                        error) != 0;
    if (!ok) state.SkipWithError(error.message.c_str());
    benchmark::DoNotOptimize(sum);
  }
  report(state, plan, before);
}

// The plain way: every node in memory, one batch call, the offsets beside.
void BM_Table_OneCallBaseline(benchmark::State& state) {
  CMotorCalibrator& calibrator = fixture().calibrator;
  const SCompTableLayout plan = layout(state.range(0));
  const std::size_t before = g_live.load();
  g_peak = before;
  for (auto _ : state) {
    const auto n = static_cast<std::size_t>(plan.Nodes());
    std::vector<SPosition2D> nodes(n);
    for (long long j = 0; j < plan.countY; ++j)
      for (long long i = 0; i < plan.countX; ++i)
        nodes[static_cast<std::size_t>(j * plan.countX + i)] = plan.Node(i, j);
    std::vector<SPosition2D> corrected = nodes;
    const auto found = std::make_unique<bool[]>(n);
    calibrator.BCalibratePositions(corrected, {found.get(), n});
    std::vector<SPosition2D> offsets(n);
    double sum = 0;
    for (std::size_t k = 0; k < n; ++k) {
      offsets[k] = {corrected[k].x - nodes[k].x, corrected[k].y - nodes[k].y};
      sum += offsets[k].x + offsets[k].y;
    }
    benchmark::DoNotOptimize(sum);
  }
  report(state, plan, before);
}

BENCHMARK(BM_Table)->Arg(1001)->Arg(2001)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Table_OneCallBaseline)
    ->Arg(1001)
    ->Arg(2001)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
