/*
 * Trims a buffer to the whole 2 MiB blocks inside it and hints only those to the kernel, ignoring
 * the result; without MADV_HUGEPAGE it does nothing.
 */
#include "calibration/large_vector.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace motorcal::detail {

void advise_huge_pages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHugePage = std::uintptr_t{1} << 21;
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(data);
  // Start rounds up, end rounds down, so neighbouring memory is not advised: 4 MiB starting at 3
  // MiB gives 4 to 6 MiB.
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the page-aligned address madvise needs
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace motorcal::detail
