#include <string>

#include "base/failure.hpp"
#include "strided/kernels/elementwise/binary_kernels.hpp"

namespace zuna {

template <std::size_t D>
Result<void> elementwise_binary_views(BinaryOp op, const ZunaView<D>& lhs, const ZunaView<D>& rhs, const ZunaViewMut<D>& out) {
  switch (op) {
    case BinaryOp::Add:
      return binary_map<BinaryArith::add, D>(lhs, rhs, out);
    case BinaryOp::Sub:
      return binary_map<BinaryArith::sub, D>(lhs, rhs, out);
    case BinaryOp::Mul:
      return binary_map<BinaryArith::mul, D>(lhs, rhs, out);
    case BinaryOp::Div:
      return binary_map<BinaryArith::div, D>(lhs, rhs, out);
    case BinaryOp::Eq:
      return zip_compare_kernel<ComparePred::eq, D>(out, lhs, rhs);
    case BinaryOp::Ne:
      return zip_compare_kernel<ComparePred::ne, D>(out, lhs, rhs);
    case BinaryOp::Lt:
      return zip_compare_kernel<ComparePred::lt, D>(out, lhs, rhs);
    case BinaryOp::Gt:
      return zip_compare_kernel<ComparePred::gt, D>(out, lhs, rhs);
    case BinaryOp::Le:
      return zip_compare_kernel<ComparePred::le, D>(out, lhs, rhs);
    case BinaryOp::Ge:
      return zip_compare_kernel<ComparePred::ge, D>(out, lhs, rhs);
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
