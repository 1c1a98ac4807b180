// Large record and index arrays: huge pages where the system offers them.
#pragma once

#include <cstddef>
#include <vector>

namespace motorcal::detail {

/// Asks the kernel to back [data, data + bytes) with huge pages where it can
/// (Linux transparent huge pages in "madvise" mode); a hint, never an error.
/// Correction visits records and index entries at random: with 4 KiB pages a
/// million-cell grid misses the TLB on almost every lookup. Given before the
/// memory is first touched, each first touch takes a whole huge page, which
/// the kernel may first have to clear from memory it does not hold at hand
/// (free blocks of that size are the ones a virtual machine's host takes
/// back, or ones compaction must make): worth it for the index arrays, a
/// quarter of the records' size, which every forward lookup reads.
void advise_huge_pages(void* data, std::size_t bytes);

/// Touches [data, data + bytes) in one call, in pages from the memory at
/// hand, and then gives the huge page hint, so that the kernel may collapse
/// them in the background for later lookups. For the record arrays: with the
/// hint first, their first touch after a memory-heavy job stalled the first
/// calculation 2-4x. Without the call to touch them (Linux before 5.14),
/// no hint is given.
void populate_then_advise(void* data, std::size_t bytes);

/// Room for n elements in an empty vector, the memory given the huge page
/// hint before any element is written (index arrays).
template <class T>
void reserve_large(std::vector<T>& v, std::size_t n) {
  if (v.empty() && v.capacity() < n) {
    std::vector<T>().swap(v);
    v.reserve(n);
    advise_huge_pages(v.data(), n * sizeof(T));
  }
}

/// Sizes an empty vector to n default elements, as reserve_large.
template <class T>
void resize_large(std::vector<T>& v, std::size_t n) {
  reserve_large(v, n);
  v.resize(n);
}

/// Room for n records in an empty vector, touched first and advised after
/// (populate_then_advise).
template <class T>
void reserve_records(std::vector<T>& v, std::size_t n) {
  if (v.empty() && v.capacity() < n) {
    std::vector<T>().swap(v);
    v.reserve(n);
    populate_then_advise(v.data(), n * sizeof(T));
  }
}

/// Sizes an empty vector to n default records, as reserve_records.
template <class T>
void resize_records(std::vector<T>& v, std::size_t n) {
  reserve_records(v, n);
  v.resize(n);
}

}  // namespace motorcal::detail
