// Explicit instantiation of one element operation's kernel at ranks 1 to 6.
#pragma once

#include "strided/kernels/elementwise/unary_kernel.hpp"

#define ZUNA_INSTANTIATE_UNARY_RANK(name, D)                                                          \
  template ::zuna::Result<void> zuna::unary_par_kernel<::zuna::UnaryKernelOp::name, D>(               \
      const ::zuna::ZunaView<D>&, const ::zuna::ZunaViewMut<D>&, ::zuna::UnaryScalarParam);
#define ZUNA_INSTANTIATE_UNARY(name)      \
  ZUNA_INSTANTIATE_UNARY_RANK(name, 1)    \
  ZUNA_INSTANTIATE_UNARY_RANK(name, 2)    \
  ZUNA_INSTANTIATE_UNARY_RANK(name, 3)    \
  ZUNA_INSTANTIATE_UNARY_RANK(name, 4)    \
  ZUNA_INSTANTIATE_UNARY_RANK(name, 5)    \
  ZUNA_INSTANTIATE_UNARY_RANK(name, 6)
