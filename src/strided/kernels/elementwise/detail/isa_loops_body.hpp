// The generic loops behind detail/isa_loops.hpp. Included only by the per-instruction-set files, each with
// ZUNA_EW_ISA set to its namespace (avx2, avx512), so that the compiler vectorises the same loop for each set.
//
// Everything here has internal linkage and the loops are flattened: no out-of-line copy of an element
// function compiled for a wider instruction set can be picked by the linker for baseline code.
#ifndef ZUNA_EW_ISA
#error "define ZUNA_EW_ISA before including isa_loops_body.hpp"
#endif

#include <cstdint>

#include "strided/kernels/elementwise/binary_ops.hpp"
#include "strided/kernels/elementwise/detail/isa_loops.hpp"
#include "strided/kernels/elementwise/detail/unary_formulas.hpp"

namespace zuna::ew::ZUNA_EW_ISA {
namespace {

template <class F>
__attribute__((flatten, noinline)) void unary_disjoint(const double* __restrict in, double* __restrict out,
                                                       std::uint64_t n, const UnaryParams p) noexcept {
  for (std::uint64_t j = 0; j < n; ++j) out[j] = F::apply(in[j], p);
}

template <class F>
__attribute__((flatten, noinline)) void unary_in_place(double* __restrict io, std::uint64_t n, const UnaryParams p) noexcept {
  for (std::uint64_t j = 0; j < n; ++j) io[j] = F::apply(io[j], p);
}

template <class F>
void unary_loop(const double* in, double* out, std::uint64_t n, UnaryParams p) noexcept {
  if (in == out) return unary_in_place<F>(out, n, p);
  unary_disjoint<F>(in, out, n, p);
}

template <class F>
constexpr UnaryRunFn unary_member() noexcept {
  if constexpr (F::kVectorizable) {
    return &unary_loop<F>;
  } else {
    return nullptr;
  }
}

// Each operand is the output run itself or lies apart from it, so no element is written before a later
// element reads it: the iterations are independent.
template <class F>
__attribute__((flatten, noinline)) void binary_loop(const double* a, const double* b, double* out, std::uint64_t n) noexcept {
#pragma GCC ivdep
  for (std::uint64_t j = 0; j < n; ++j) out[j] = F::apply(a[j], b[j]);
}

// A broadcast scalar against a run that is the output run itself or lies apart from it; the scalar does not
// sit in the output run, so reading it once gives what every element would read.
template <class F>
__attribute__((flatten, noinline)) void binary_loop_scalar_lhs(double a, const double* b, double* out, std::uint64_t n) noexcept {
#pragma GCC ivdep
  for (std::uint64_t j = 0; j < n; ++j) out[j] = F::apply(a, b[j]);
}

template <class F>
__attribute__((flatten, noinline)) void binary_loop_scalar_rhs(const double* a, double b, double* out, std::uint64_t n) noexcept {
#pragma GCC ivdep
  for (std::uint64_t j = 0; j < n; ++j) out[j] = F::apply(a[j], b);
}

constexpr UnaryRunFn kUnary[kUnaryKernelOpCount] = {
#define ZUNA_X(name, functor, form) unary_member<unary_fn::functor>(),
    ZUNA_UNARY_KERNEL_OPS(ZUNA_X)
#undef ZUNA_X
};

constexpr BinaryRunFn kArith[4] = {
    &binary_loop<binary_fn::Arith<BinaryArith::add>>,
    &binary_loop<binary_fn::Arith<BinaryArith::sub>>,
    &binary_loop<binary_fn::Arith<BinaryArith::mul>>,
    &binary_loop<binary_fn::Arith<BinaryArith::div>>,
};

constexpr BinaryScalarLhsFn kArithScalarLhs[4] = {
    &binary_loop_scalar_lhs<binary_fn::Arith<BinaryArith::add>>,
    &binary_loop_scalar_lhs<binary_fn::Arith<BinaryArith::sub>>,
    &binary_loop_scalar_lhs<binary_fn::Arith<BinaryArith::mul>>,
    &binary_loop_scalar_lhs<binary_fn::Arith<BinaryArith::div>>,
};

constexpr BinaryScalarRhsFn kArithScalarRhs[4] = {
    &binary_loop_scalar_rhs<binary_fn::Arith<BinaryArith::add>>,
    &binary_loop_scalar_rhs<binary_fn::Arith<BinaryArith::sub>>,
    &binary_loop_scalar_rhs<binary_fn::Arith<BinaryArith::mul>>,
    &binary_loop_scalar_rhs<binary_fn::Arith<BinaryArith::div>>,
};

constexpr BinaryRunFn kCompare[6] = {
    &binary_loop<binary_fn::Compare<ComparePred::eq>>, &binary_loop<binary_fn::Compare<ComparePred::ne>>,
    &binary_loop<binary_fn::Compare<ComparePred::lt>>, &binary_loop<binary_fn::Compare<ComparePred::gt>>,
    &binary_loop<binary_fn::Compare<ComparePred::le>>, &binary_loop<binary_fn::Compare<ComparePred::ge>>,
};

}  // namespace

UnaryRunFn unary_run(UnaryKernelOp k) noexcept {
  const auto i = static_cast<unsigned>(k);
  return i < kUnaryKernelOpCount ? kUnary[i] : nullptr;
}

BinaryRunFn arith_run(BinaryArith a) noexcept {
  const auto i = static_cast<unsigned>(a);
  return i < 4 ? kArith[i] : nullptr;
}

BinaryScalarLhsFn arith_scalar_lhs_run(BinaryArith a) noexcept {
  const auto i = static_cast<unsigned>(a);
  return i < 4 ? kArithScalarLhs[i] : nullptr;
}

BinaryScalarRhsFn arith_scalar_rhs_run(BinaryArith a) noexcept {
  const auto i = static_cast<unsigned>(a);
  return i < 4 ? kArithScalarRhs[i] : nullptr;
}

BinaryRunFn compare_run(ComparePred p) noexcept {
  const auto i = static_cast<unsigned>(p);
  return i < 6 ? kCompare[i] : nullptr;
}

}  // namespace zuna::ew::ZUNA_EW_ISA
