// The unary kernel instances, one per element operation and rank (64 x 6), and the table through which the
// dispatch reaches them. The template definitions live in unary_kernel.hpp; the instances are compiled in the
// unary_family_*.cpp files, one per family of operations.
#pragma once

#include <cstddef>

#include "strided/kernels/elementwise/unary_ops.hpp"
#include "strided/layout.hpp"

namespace zuna {

template <UnaryKernelOp K, std::size_t D>
Result<void> unary_par_kernel(const ZunaView<D>& in, const ZunaViewMut<D>& out, UnaryScalarParam param);

#define ZUNA_UNARY_EXTERN_RANK(name, D) \
  extern template Result<void> unary_par_kernel<UnaryKernelOp::name, D>(const ZunaView<D>&, const ZunaViewMut<D>&, UnaryScalarParam);
#define ZUNA_UNARY_EXTERN(name, functor, form) \
  ZUNA_UNARY_EXTERN_RANK(name, 1)              \
  ZUNA_UNARY_EXTERN_RANK(name, 2)              \
  ZUNA_UNARY_EXTERN_RANK(name, 3)              \
  ZUNA_UNARY_EXTERN_RANK(name, 4)              \
  ZUNA_UNARY_EXTERN_RANK(name, 5)              \
  ZUNA_UNARY_EXTERN_RANK(name, 6)
ZUNA_UNARY_KERNEL_OPS(ZUNA_UNARY_EXTERN)
#undef ZUNA_UNARY_EXTERN
#undef ZUNA_UNARY_EXTERN_RANK

template <std::size_t D>
using UnaryKernelFn = Result<void> (*)(const ZunaView<D>&, const ZunaViewMut<D>&, UnaryScalarParam);

// The instance serving element operation k at rank D (1..6).
template <std::size_t D>
UnaryKernelFn<D> unary_kernel_for(UnaryKernelOp k) noexcept;

}  // namespace zuna
