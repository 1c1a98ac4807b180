#include "calibration/large_vector.h"

#include <algorithm>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <time.h>
#endif

namespace motorcal::detail {

namespace {

// The whole huge pages inside [data, data + bytes): their start and length,
// length 0 when there is none.
struct HugeRange {
  char* start = nullptr;
  std::size_t length = 0;
};

HugeRange huge_range(void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{1} << 21;
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
  if (last <= first) return {};
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the page-aligned address madvise needs
  return {reinterpret_cast<char*>(first), last - first};
}

#if defined(__linux__)
// This thread's processor time: the kernel's work for it (and a virtual
// machine's host supplying memory), not the time other work had the core.
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}
#endif

}  // namespace

void populate_large(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE) && defined(MADV_POPULATE_WRITE)
  const HugeRange r = huge_range(data, bytes);
  // One huge page at a time. Huge pages at hand are cleared at tens of
  // GiB/s, small ones supplied at 2-4 GiB/s; a huge page that took this
  // thread's processor longer than at 2 GiB/s came from memory the kernel
  // did not hold at hand (such pages come in runs), and the rest of the
  // array is touched in small pages.
  constexpr std::size_t kChunk = std::size_t{1} << 21;
  constexpr double kSlowSecondsPerByte = 1.0 / static_cast<double>(std::size_t{2} << 30);
  std::size_t huge_end = 0;  // [0, huge_end) touched as huge pages
  bool huge = true;
  for (std::size_t at = 0; at < r.length; at += kChunk) {
    const std::size_t length = std::min(kChunk, r.length - at);
    char* chunk = r.start + at;
    if (huge) madvise(chunk, length, MADV_HUGEPAGE);
    const double start = thread_seconds();
    if (madvise(chunk, length, MADV_POPULATE_WRITE) != 0) {
      // No way to touch pages ahead (Linux before 5.14): the hint alone.
      if (huge) madvise(chunk, r.length - at, MADV_HUGEPAGE);
      return;
    }
    if (!huge) continue;
    huge_end = at + length;
    if (thread_seconds() - start > static_cast<double>(length) * kSlowSecondsPerByte) huge = false;
  }
  // What was touched in small pages, given the hint now: the kernel may
  // collapse it into huge pages in the background.
  if (huge_end < r.length) madvise(r.start + huge_end, r.length - huge_end, MADV_HUGEPAGE);
#elif defined(__linux__) && defined(MADV_HUGEPAGE)
  const HugeRange r = huge_range(data, bytes);
  if (r.length > 0) madvise(r.start, r.length, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace motorcal::detail
