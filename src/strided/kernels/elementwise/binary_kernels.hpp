// Instances of the binary map and comparison kernels at ranks 1 to 6, and the routing of a `BinaryOp` over
// validated views. Template definitions: binary_kernel.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "strided/kernels/elementwise/binary_ops.hpp"
#include "strided/layout.hpp"

namespace zuna {

template <std::size_t D>
struct BinaryMapRequest;

namespace ew {
template <BinaryArith A, std::size_t D>
Result<void> binary_map(const ZunaView<D>& lhs, const ZunaView<D>& rhs, const ZunaViewMut<D>& out);
template <BinaryArith A, std::size_t D>
void binary_map_par(const BinaryMapRequest<D>& req);
template <ComparePred P, std::size_t D>
Result<void> zip_compare_kernel(const ZunaViewMut<D>& out, const ZunaView<D>& lhs, const ZunaView<D>& rhs);
template <BinaryArith A>
void par_binary_slice_driver(std::uint64_t n, const double* lhs, const double* rhs, double* out);
}  // namespace ew

using ew::binary_map;
using ew::binary_map_par;
using ew::par_binary_slice_driver;
using ew::zip_compare_kernel;

#define ZUNA_BINARY_EXTERN_RANK(A, D)                                                                          \
  extern template Result<void> ew::binary_map<BinaryArith::A, D>(const ZunaView<D>&, const ZunaView<D>&,     \
                                                                  const ZunaViewMut<D>&);                     \
  extern template void ew::binary_map_par<BinaryArith::A, D>(const BinaryMapRequest<D>&);
#define ZUNA_COMPARE_EXTERN_RANK(P, D) \
  extern template Result<void> ew::zip_compare_kernel<ComparePred::P, D>(const ZunaViewMut<D>&, const ZunaView<D>&, const ZunaView<D>&);
#define ZUNA_FOR_RANKS(M, X) M(X, 1) M(X, 2) M(X, 3) M(X, 4) M(X, 5) M(X, 6)
ZUNA_FOR_RANKS(ZUNA_BINARY_EXTERN_RANK, add)
ZUNA_FOR_RANKS(ZUNA_BINARY_EXTERN_RANK, sub)
ZUNA_FOR_RANKS(ZUNA_BINARY_EXTERN_RANK, mul)
ZUNA_FOR_RANKS(ZUNA_BINARY_EXTERN_RANK, div)
ZUNA_FOR_RANKS(ZUNA_COMPARE_EXTERN_RANK, eq)
ZUNA_FOR_RANKS(ZUNA_COMPARE_EXTERN_RANK, ne)
ZUNA_FOR_RANKS(ZUNA_COMPARE_EXTERN_RANK, lt)
ZUNA_FOR_RANKS(ZUNA_COMPARE_EXTERN_RANK, gt)
ZUNA_FOR_RANKS(ZUNA_COMPARE_EXTERN_RANK, le)
ZUNA_FOR_RANKS(ZUNA_COMPARE_EXTERN_RANK, ge)
extern template void ew::par_binary_slice_driver<BinaryArith::add>(std::uint64_t, const double*, const double*, double*);
extern template void ew::par_binary_slice_driver<BinaryArith::sub>(std::uint64_t, const double*, const double*, double*);
extern template void ew::par_binary_slice_driver<BinaryArith::mul>(std::uint64_t, const double*, const double*, double*);
extern template void ew::par_binary_slice_driver<BinaryArith::div>(std::uint64_t, const double*, const double*, double*);

// Routes a code over three views of rank D: codes 0-3 to binary_map (broadcasting), 4-9 to the comparison
// kernel (equal shapes). A code outside 0..9 is an invariant failure.
template <std::size_t D>
Result<void> elementwise_binary_views(BinaryOp op, const ZunaView<D>& lhs, const ZunaView<D>& rhs, const ZunaViewMut<D>& out);

}  // namespace zuna
