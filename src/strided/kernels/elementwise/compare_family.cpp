// Comparison kernels, six comparisons at ranks 1 to 6.
#include "strided/kernels/elementwise/binary_kernel.hpp"

#define ZUNA_INSTANTIATE_COMPARE_RANK(P, D)                                                              \
  template ::zuna::Result<void> zuna::ew::zip_compare_kernel<::zuna::ComparePred::P, D>(                \
      const ::zuna::ZunaViewMut<D>&, const ::zuna::ZunaView<D>&, const ::zuna::ZunaView<D>&);
#define ZUNA_INSTANTIATE_COMPARE(P) \
  ZUNA_INSTANTIATE_COMPARE_RANK(P, 1) ZUNA_INSTANTIATE_COMPARE_RANK(P, 2) ZUNA_INSTANTIATE_COMPARE_RANK(P, 3) \
  ZUNA_INSTANTIATE_COMPARE_RANK(P, 4) ZUNA_INSTANTIATE_COMPARE_RANK(P, 5) ZUNA_INSTANTIATE_COMPARE_RANK(P, 6)

ZUNA_INSTANTIATE_COMPARE(eq)
ZUNA_INSTANTIATE_COMPARE(ne)
ZUNA_INSTANTIATE_COMPARE(lt)
ZUNA_INSTANTIATE_COMPARE(gt)
ZUNA_INSTANTIATE_COMPARE(le)
ZUNA_INSTANTIATE_COMPARE(ge)
