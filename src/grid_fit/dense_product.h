// The lattice smoother's large dense products, C = op(A) op(B) on
// column-major blocks, with a second build (AVX2 and FMA code generation)
// picked at run time where the processor has both: the products are most
// of the smoother's cubic work, and the wider kernels run them 2-3x faster.
// The two builds round differently only as products with and without fused
// multiply-adds do.
#pragma once

#include <cstddef>

namespace motorcal::detail {

/// A column-major block: element (i, j) at data[i + j * stride].
struct DenseBlock {
  double* data = nullptr;
  std::ptrdiff_t rows = 0;
  std::ptrdiff_t cols = 0;
  std::ptrdiff_t stride = 0;
};

/// c = op(a) op(b), op the transpose where asked; c must not overlap a or b.
void dense_product(const DenseBlock& c, const DenseBlock& a, bool transpose_a, const DenseBlock& b,
                   bool transpose_b);

/// The portable build alone, whatever the processor.
void dense_product_portable(const DenseBlock& c, const DenseBlock& a, bool transpose_a,
                            const DenseBlock& b, bool transpose_b);

}  // namespace motorcal::detail
