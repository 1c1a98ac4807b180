// The smoother's dense products against sums in long double, in both
// builds, on blocks of larger matrices, and the same bits wherever the
// operands lie in memory.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "grid_fit/dense_product.h"

namespace {

using motorcal::detail::DenseBlock;

struct Shape {
  const char* name;
  int m, n, k;  // op(a) is m x k, op(b) k x n
  bool ta, tb;
};

const Shape kShapes[] = {
    {"small", 5, 7, 3, false, false},
    {"small_transposed", 6, 4, 9, true, true},
    {"wide_plain", 130, 97, 150, false, false},
    {"wide_a_transposed", 128, 140, 75, true, false},
    {"wide_b_transposed", 90, 200, 66, false, true},
    {"uneven", 64, 65, 63, true, false},
};

// A matrix of r x c inside storage whose columns are `pad` longer, from
// `offset` doubles in (so that the data lie at different alignments); the
// values depend on the shape and the generator alone.
struct Stored {
  std::vector<double> storage;
  DenseBlock block;
};

Stored stored(int r, int c, int pad, int offset, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Stored s;
  const int stride = r + pad;
  // Padding NaN: a product that read it would show it.
  s.storage.assign(static_cast<std::size_t>(offset + stride * c), std::nan(""));
  for (int j = 0; j < c; ++j)
    for (int i = 0; i < r; ++i)
      s.storage[static_cast<std::size_t>(offset + i + j * stride)] = u(rng);
  s.block = {s.storage.data() + offset, r, c, stride};
  return s;
}

double at(const DenseBlock& m, std::ptrdiff_t i, std::ptrdiff_t j) {
  return m.data[i + j * m.stride];
}

class DenseProduct : public ::testing::TestWithParam<Shape> {};

TEST_P(DenseProduct, MatchesLongDoubleSumsInBothBuilds) {
  const Shape& s = GetParam();
  std::mt19937_64 rng(17);
  const Stored a = s.ta ? stored(s.k, s.m, 3, 1, rng) : stored(s.m, s.k, 3, 1, rng);
  const Stored b = s.tb ? stored(s.n, s.k, 2, 0, rng) : stored(s.k, s.n, 2, 0, rng);
  using Product = void (*)(const DenseBlock&, const DenseBlock&, bool, const DenseBlock&, bool);
  for (const Product product : {Product{motorcal::detail::dense_product},
                                Product{motorcal::detail::dense_product_portable}}) {
    // Written into a block of a larger matrix: what lies beside it stays.
    std::vector<double> out(static_cast<std::size_t>((s.m + 4) * s.n), 7.0);
    const DenseBlock c{out.data(), s.m, s.n, s.m + 4};
    product(c, a.block, s.ta, b.block, s.tb);
    for (int i = 0; i < s.m; ++i)
      for (int j = 0; j < s.n; ++j) {
        long double sum = 0.0L, size = 0.0L;
        for (int q = 0; q < s.k; ++q) {
          const long double t =
              static_cast<long double>(s.ta ? at(a.block, q, i) : at(a.block, i, q)) *
              (s.tb ? at(b.block, j, q) : at(b.block, q, j));
          sum += t;
          size += std::fabs(t);
        }
        ASSERT_NEAR(at(c, i, j), static_cast<double>(sum),
                    1e-15 * static_cast<double>(size) + 1e-300)
            << i << " " << j;
      }
    for (int j = 0; j < s.n; ++j)
      for (int i = s.m; i < s.m + 4; ++i) ASSERT_EQ(at(c, i, j), 7.0);
  }
}

TEST_P(DenseProduct, SameBitsWhereverTheOperandsLie) {
  const Shape& s = GetParam();
  const auto product_at = [&](int offset) {
    std::mt19937_64 rng(29);  // the same values at each offset
    const Stored a = s.ta ? stored(s.k, s.m, 0, offset, rng) : stored(s.m, s.k, 0, offset, rng);
    const Stored b = s.tb ? stored(s.n, s.k, 0, offset, rng) : stored(s.k, s.n, 0, offset, rng);
    std::vector<double> out(static_cast<std::size_t>(offset + s.m * s.n));
    motorcal::detail::dense_product({out.data() + offset, s.m, s.n, s.m}, a.block, s.ta, b.block,
                                    s.tb);
    return std::vector<double>(out.begin() + offset, out.end());
  };
  const std::vector<double> first = product_at(0);
  for (const int offset : {1, 2, 3}) EXPECT_EQ(product_at(offset), first) << offset;
}

INSTANTIATE_TEST_SUITE_P(Shapes, DenseProduct, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
