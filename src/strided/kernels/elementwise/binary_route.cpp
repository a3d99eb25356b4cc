#include <string>
#include <type_traits>

#include "base/failure.hpp"
#include "strided/kernels/elementwise/binary_kernels.hpp"

namespace zuna {

namespace {

template <std::size_t D, BinaryArith A>
Result<void> run(std::integral_constant<BinaryArith, A>, const ZunaView<D>& lhs, const ZunaView<D>& rhs,
                 const ZunaViewMut<D>& out) {
  return binary_map<A, D>(lhs, rhs, out);
}

template <std::size_t D, ComparePred P>
Result<void> run(std::integral_constant<ComparePred, P>, const ZunaView<D>& lhs, const ZunaView<D>& rhs,
                 const ZunaViewMut<D>& out) {
  return zip_compare_kernel<P, D>(out, lhs, rhs);
}

}  // namespace

template <std::size_t D>
Result<void> elementwise_binary_views(BinaryOp op, const ZunaView<D>& lhs, const ZunaView<D>& rhs, const ZunaViewMut<D>& out) {
  switch (op) {
#define ZUNA_X(code, variant, family, member) \
  case BinaryOp::variant:                     \
    return run<D>(std::integral_constant<family, family::member>{}, lhs, rhs, out);
    ZUNA_BINARY_OPS(ZUNA_X)
#undef ZUNA_X
  }
  orlix::invariant_failure("binary operation code out of range: " + std::to_string(static_cast<unsigned>(op)));
}

template Result<void> elementwise_binary_views<1>(BinaryOp, const ZunaView<1>&, const ZunaView<1>&, const ZunaViewMut<1>&);
template Result<void> elementwise_binary_views<2>(BinaryOp, const ZunaView<2>&, const ZunaView<2>&, const ZunaViewMut<2>&);
template Result<void> elementwise_binary_views<3>(BinaryOp, const ZunaView<3>&, const ZunaView<3>&, const ZunaViewMut<3>&);
template Result<void> elementwise_binary_views<4>(BinaryOp, const ZunaView<4>&, const ZunaView<4>&, const ZunaViewMut<4>&);
template Result<void> elementwise_binary_views<5>(BinaryOp, const ZunaView<5>&, const ZunaView<5>&, const ZunaViewMut<5>&);
template Result<void> elementwise_binary_views<6>(BinaryOp, const ZunaView<6>&, const ZunaView<6>&, const ZunaViewMut<6>&);

}  // namespace zuna
