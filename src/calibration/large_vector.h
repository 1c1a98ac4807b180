// Large record and index arrays: huge pages where the system offers them.
#pragma once

#include <cstddef>
#include <vector>

namespace motorcal::detail {

/// Asks the kernel to back [data, data + bytes) with huge pages where it can
/// (Linux transparent huge pages in "madvise" mode); a hint, never an error.
/// Correction visits records and index entries at random: with 4 KiB pages a
/// million-cell grid misses the TLB on almost every lookup.
void advise_huge_pages(void* data, std::size_t bytes);

/// Room for n elements in an empty vector, the memory given the huge page
/// hint before any element is written.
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

}  // namespace motorcal::detail
