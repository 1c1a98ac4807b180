// Large record and index arrays: huge pages where the system offers them.
#pragma once

#include <cstddef>
#include <vector>

namespace motorcal::detail {

/// Touches [data, data + bytes) ahead of its first use, in huge pages where
/// the kernel supplies them at the speed of memory (Linux transparent huge
/// pages in "madvise" mode); never an error. Correction visits records and
/// index entries at random: with 4 KiB pages a million-cell grid misses the
/// TLB on almost every lookup, and its batches take 1.4x as long. After a
/// memory-heavy job, though, the kernel's free huge blocks are often memory
/// it no longer holds at hand: with the hint given before the first touch,
/// a fresh process's first calculation and correction stalled to 4-8x a
/// recompute. So the range is touched in chunks, and once a chunk comes
/// slowly the rest is touched in small pages and given the hint afterwards,
/// so that the kernel may collapse it in the background. Without the call
/// to touch pages ahead (Linux before 5.14) the hint alone is given.
void populate_large(void* data, std::size_t bytes);

/// Room for n elements in an empty vector, touched ahead by populate_large
/// before any element is written.
template <class T>
void reserve_large(std::vector<T>& v, std::size_t n) {
  if (v.empty() && v.capacity() < n) {
    std::vector<T>().swap(v);
    v.reserve(n);
    populate_large(v.data(), n * sizeof(T));
  }
}

/// Sizes an empty vector to n default elements, as reserve_large.
template <class T>
void resize_large(std::vector<T>& v, std::size_t n) {
  reserve_large(v, n);
  v.resize(n);
}

}  // namespace motorcal::detail
