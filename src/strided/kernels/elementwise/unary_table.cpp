#include <array>

#include "strided/kernels/elementwise/unary_kernels.hpp"

namespace zuna {
namespace {

template <std::size_t D>
constexpr std::array<UnaryKernelFn<D>, kUnaryKernelOpCount> kTable = {
#define ZUNA_X(name, functor, form) &unary_par_kernel<UnaryKernelOp::name, D>,
    ZUNA_UNARY_KERNEL_OPS(ZUNA_X)
#undef ZUNA_X
};

}  // namespace

template <std::size_t D>
UnaryKernelFn<D> unary_kernel_for(UnaryKernelOp k) noexcept {
  return kTable<D>[static_cast<unsigned>(k)];
}

template UnaryKernelFn<1> unary_kernel_for<1>(UnaryKernelOp) noexcept;
template UnaryKernelFn<2> unary_kernel_for<2>(UnaryKernelOp) noexcept;
template UnaryKernelFn<3> unary_kernel_for<3>(UnaryKernelOp) noexcept;
template UnaryKernelFn<4> unary_kernel_for<4>(UnaryKernelOp) noexcept;
template UnaryKernelFn<5> unary_kernel_for<5>(UnaryKernelOp) noexcept;
template UnaryKernelFn<6> unary_kernel_for<6>(UnaryKernelOp) noexcept;

}  // namespace zuna
