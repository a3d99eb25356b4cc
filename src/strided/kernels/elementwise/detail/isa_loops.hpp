// Unit-stride element loops compiled once per instruction set (AVX2, AVX-512) and chosen at run time by the
// one instruction-set choice of simd/isa.hpp (whose test override forces each member).
//
// Only pure arithmetic and comparison element functions have members here: each vector lane does the same
// IEEE operation or exact select that the scalar formula does, so every member gives the scalar bits,
// NaN payloads and signed zeros included. Functions with a library call have no member (nullptr) and keep
// their one-call-per-element loop. The in-house error function (erf, gelu, gelu's derivative) has AVX-512
// members written by hand with the scalar steps per lane (the derivative's exponential is still one library
// call per element).
//
// A loop is valid when each input run is either the output run itself or does not overlap it; a partial
// overlap must keep the ascending one-at-a-time order, which the callers run themselves.
#pragma once

#include <cstdint>

#include "simd/isa.hpp"
#include "strided/kernels/elementwise/binary_ops.hpp"
#include "strided/kernels/elementwise/unary_ops.hpp"

namespace zuna::ew {

using UnaryRunFn = void (*)(const double* in, double* out, std::uint64_t n, UnaryParams p) noexcept;
using BinaryRunFn = void (*)(const double* a, const double* b, double* out, std::uint64_t n) noexcept;
// A broadcast operand against a unit-stride run: out[j] = a op b[j] (scalar left) or a[j] op b (scalar
// right). The scalar is read once, so the caller must make sure the output run does not hold it. The
// streaming members (asked for with `stream`) write with cache-bypassing stores and end with a store fence.
using BinaryScalarLhsFn = void (*)(double a, const double* b, double* out, std::uint64_t n) noexcept;
using BinaryScalarRhsFn = void (*)(const double* a, double b, double* out, std::uint64_t n) noexcept;

// One row per instruction set (simd/isa.hpp). A null entry means "no member": the caller runs its own
// one-element-at-a-time loop. The baseline row is all null.
struct EwLoopKernels {
  UnaryRunFn unary[kUnaryKernelOpCount];
  BinaryRunFn arith[kBinaryArithCount];
  BinaryScalarLhsFn arith_scalar_lhs[2][kBinaryArithCount];  // [stream]
  BinaryScalarRhsFn arith_scalar_rhs[2][kBinaryArithCount];  // [stream]
  BinaryRunFn compare[kComparePredCount];

  // The entries by code; a code outside its table has no member.
  UnaryRunFn unary_run(UnaryKernelOp k) const noexcept {
    const auto i = static_cast<unsigned>(k);
    return i < kUnaryKernelOpCount ? unary[i] : nullptr;
  }
  BinaryRunFn arith_run(BinaryArith a) const noexcept {
    const auto i = static_cast<unsigned>(a);
    return i < kBinaryArithCount ? arith[i] : nullptr;
  }
  BinaryScalarLhsFn arith_scalar_lhs_run(BinaryArith a, bool stream) const noexcept {
    const auto i = static_cast<unsigned>(a);
    return i < kBinaryArithCount ? arith_scalar_lhs[stream ? 1 : 0][i] : nullptr;
  }
  BinaryScalarRhsFn arith_scalar_rhs_run(BinaryArith a, bool stream) const noexcept {
    const auto i = static_cast<unsigned>(a);
    return i < kBinaryArithCount ? arith_scalar_rhs[stream ? 1 : 0][i] : nullptr;
  }
  BinaryRunFn compare_run(ComparePred p) const noexcept {
    const auto i = static_cast<unsigned>(p);
    return i < kComparePredCount ? compare[i] : nullptr;
  }
};
extern const EwLoopKernels kEwLoopsBaseline;  // isa_loops.cpp
extern const EwLoopKernels kEwLoopsAvx2;      // isa_loops_avx2.cpp
extern const EwLoopKernels kEwLoopsAvx512;    // isa_loops_avx512.cpp
inline constexpr tavrel::IsaTable<EwLoopKernels> kEwLoops{kEwLoopsBaseline, kEwLoopsAvx2, kEwLoopsAvx512};

// The member for the running processor, or nullptr when the caller's own loop is to run.
inline UnaryRunFn unary_isa_run(UnaryKernelOp k) noexcept { return kEwLoops.current().unary_run(k); }
inline BinaryRunFn binary_isa_run(BinaryArith a) noexcept { return kEwLoops.current().arith_run(a); }
inline BinaryScalarLhsFn binary_isa_scalar_lhs_run(BinaryArith a, bool stream = false) noexcept {
  return kEwLoops.current().arith_scalar_lhs_run(a, stream);
}
inline BinaryScalarRhsFn binary_isa_scalar_rhs_run(BinaryArith a, bool stream = false) noexcept {
  return kEwLoops.current().arith_scalar_rhs_run(a, stream);
}
inline BinaryRunFn binary_isa_run(ComparePred p) noexcept { return kEwLoops.current().compare_run(p); }

}  // namespace zuna::ew
