// Explicit instantiation of one arithmetic operation's binary kernels at ranks 1 to 6.
#pragma once

#include "strided/kernels/elementwise/binary_kernel.hpp"

#define ZUNA_INSTANTIATE_BINARY_RANK(A, D)                                                                       \
  template ::zuna::Result<void> zuna::ew::binary_map<::zuna::BinaryArith::A, D>(                                \
      const ::zuna::ZunaView<D>&, const ::zuna::ZunaView<D>&, const ::zuna::ZunaViewMut<D>&);                  \
  template void zuna::ew::binary_map_par<::zuna::BinaryArith::A, D>(const ::zuna::BinaryMapRequest<D>&);
#define ZUNA_INSTANTIATE_BINARY(A)                                                                               \
  ZUNA_INSTANTIATE_BINARY_RANK(A, 1)                                                                             \
  ZUNA_INSTANTIATE_BINARY_RANK(A, 2)                                                                             \
  ZUNA_INSTANTIATE_BINARY_RANK(A, 3)                                                                             \
  ZUNA_INSTANTIATE_BINARY_RANK(A, 4)                                                                             \
  ZUNA_INSTANTIATE_BINARY_RANK(A, 5)                                                                             \
  ZUNA_INSTANTIATE_BINARY_RANK(A, 6)                                                                             \
  template void zuna::ew::par_binary_slice_driver<::zuna::BinaryArith::A>(std::uint64_t, const double*,          \
                                                                           const double*, double*);
