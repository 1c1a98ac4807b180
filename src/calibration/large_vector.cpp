#include "calibration/large_vector.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace motorcal::detail {

namespace {

// The whole huge pages inside [data, data + bytes): their start and length,
// length 0 when there is none.
struct HugeRange {
  void* start = nullptr;
  std::size_t length = 0;
};

HugeRange huge_range(void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{1} << 21;
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
  if (last <= first) return {};
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the page-aligned address madvise needs
  return {reinterpret_cast<void*>(first), last - first};
}

}  // namespace

void advise_huge_pages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const HugeRange r = huge_range(data, bytes);
  if (r.length > 0) madvise(r.start, r.length, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

void populate_then_advise(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE) && defined(MADV_POPULATE_WRITE)
  const HugeRange r = huge_range(data, bytes);
  if (r.length > 0 && madvise(r.start, r.length, MADV_POPULATE_WRITE) == 0)
    madvise(r.start, r.length, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace motorcal::detail
