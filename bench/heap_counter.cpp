// Heap accounting for the benchmarks: the whole malloc family replaced by
// counting wrappers around the C library's own functions (glibc), so that
// allocations Eigen makes with malloc rather than operator new count too
// (operator new reaches malloc as well). The counts are the usable sizes of
// the live blocks.
#include "heap_counter.h"

#include <malloc.h>

#include <atomic>
#include <cstddef>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);
void __libc_free(void* p);
}

namespace {

// Signed: a block freed here that was allocated before the counting began
// only moves the level, and only differences of it are reported.
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

void* counted(void* p) {
  if (p == nullptr) return p;
  const auto size = static_cast<long long>(malloc_usable_size(p));
  const long long live = g_live.fetch_add(size, std::memory_order_relaxed) + size;
  long long peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return p;
}

void uncounted(void* p) {
  if (p != nullptr)
    g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
}

}  // namespace

extern "C" {
void* malloc(std::size_t size) noexcept { return counted(__libc_malloc(size)); }
void* calloc(std::size_t count, std::size_t size) noexcept {
  return counted(__libc_calloc(count, size));
}
void* realloc(void* p, std::size_t size) noexcept {
  const long long before = p != nullptr ? static_cast<long long>(malloc_usable_size(p)) : 0;
  void* q = __libc_realloc(p, size);
  if (q == nullptr) return q;  // p, if any, is still live and counted
  g_live.fetch_sub(before, std::memory_order_relaxed);
  return counted(q);
}
void* memalign(std::size_t alignment, std::size_t size) noexcept {
  return counted(__libc_memalign(alignment, size));
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  return counted(__libc_memalign(alignment, size));
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return 22;  // EINVAL
  void* p = counted(__libc_memalign(alignment, size));
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
void* valloc(std::size_t size) noexcept { return counted(__libc_valloc(size)); }
void* pvalloc(std::size_t size) noexcept { return counted(__libc_pvalloc(size)); }
void free(void* p) noexcept {
  uncounted(p);
  __libc_free(p);
}
}

namespace motorcal::bench {

long long heap_start() {
  const long long live = g_live.load();
  g_peak = live;
  return live;
}

long long heap_peak_since(long long start) { return g_peak.load() - start; }

}  // namespace motorcal::bench
