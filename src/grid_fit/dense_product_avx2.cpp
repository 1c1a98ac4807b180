// dense_product's build for processors with AVX2 and FMA. Its Eigen is
// renamed, so that none of its instantiations (compiled for these
// processors alone) is merged with the portable build's at link time.
#define Eigen motorcal_avx2_eigen
#define MOTORCAL_DENSE_PRODUCT dense_product_avx2
#include "grid_fit/dense_product_impl.h"
