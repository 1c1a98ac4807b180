// The body of dense_product, built once for any x86-64 and once with AVX2
// and FMA (dense_product_avx2.cpp, whose copy of Eigen lives in a namespace
// of its own so that no template of one build stands in for the other's).
#include <Eigen/Core>

#include "grid_fit/dense_product.h"

namespace motorcal::detail {

namespace {
using Stride = Eigen::OuterStride<>;
using View = Eigen::Map<Eigen::MatrixXd, 0, Stride>;
using ConstView = Eigen::Map<const Eigen::MatrixXd, 0, Stride>;

ConstView view(const DenseBlock& m) { return {m.data, m.rows, m.cols, Stride(m.stride)}; }
}  // namespace

void MOTORCAL_DENSE_PRODUCT(const DenseBlock& c, const DenseBlock& a, bool transpose_a,
                            const DenseBlock& b, bool transpose_b) {
  View out(c.data, c.rows, c.cols, Stride(c.stride));
  const ConstView x = view(a), y = view(b);
  if (transpose_a && transpose_b) {
    out.noalias() = x.transpose() * y.transpose();
  } else if (transpose_a) {
    out.noalias() = x.transpose() * y;
  } else if (transpose_b) {
    out.noalias() = x * y.transpose();
  } else {
    out.noalias() = x * y;
  }
}

}  // namespace motorcal::detail
