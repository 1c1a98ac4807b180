#define MOTORCAL_DENSE_PRODUCT dense_product_portable
#include "grid_fit/dense_product_impl.h"

#include <algorithm>

namespace motorcal::detail {

#if defined(MOTORCAL_DENSE_PRODUCT_AVX2)
// The smallest dimension handed to the wide build.
constexpr std::ptrdiff_t kWideSize = 64;

void dense_product_avx2(const DenseBlock& c, const DenseBlock& a, bool transpose_a,
                        const DenseBlock& b, bool transpose_b);
#endif

void dense_product(const DenseBlock& c, const DenseBlock& a, bool transpose_a, const DenseBlock& b,
                   bool transpose_b) {
#if defined(MOTORCAL_DENSE_PRODUCT_AVX2)
  // Only products large enough for the blocked kernel in every dimension:
  // it packs its operands into aligned buffers, so its sums do not depend
  // on where the data lie. Smaller products reduce vectors whose first
  // elements are summed apart until an address is aligned to the wider
  // packets, which 16-byte-aligned storage would make vary from call to
  // call.
  static const bool wide = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  const std::ptrdiff_t inner = transpose_a ? a.rows : a.cols;
  if (wide && std::min({c.rows, c.cols, inner}) >= kWideSize)
    return dense_product_avx2(c, a, transpose_a, b, transpose_b);
#endif
  dense_product_portable(c, a, transpose_a, b, transpose_b);
}

}  // namespace motorcal::detail
