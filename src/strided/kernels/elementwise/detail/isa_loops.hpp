// Unit-stride element loops compiled once per instruction set (AVX2, AVX-512) and chosen at run time from
// the processor features of src/platform (whose test override forces each member).
//
// Only pure arithmetic and comparison element functions have members here: each vector lane does the same
// IEEE operation or exact select that the scalar formula does, so every member gives the scalar bits,
// NaN payloads and signed zeros included. Functions with a library call have no member (nullptr) and keep
// their one-call-per-element loop.
//
// A loop is valid when each input run is either the output run itself or does not overlap it; a partial
// overlap must keep the ascending one-at-a-time order, which the callers run themselves.
#pragma once

#include <cstdint>

#include "strided/kernels/elementwise/binary_ops.hpp"
#include "strided/kernels/elementwise/unary_ops.hpp"

namespace zuna::ew {

enum class LoopIsa : std::uint8_t { baseline, avx2, avx512 };

// AVX-512 (F and DQ), else AVX2 with FMA, else the baseline; follows the platform's test override.
LoopIsa loop_isa() noexcept;

using UnaryRunFn = void (*)(const double* in, double* out, std::uint64_t n, UnaryParams p) noexcept;
using BinaryRunFn = void (*)(const double* a, const double* b, double* out, std::uint64_t n) noexcept;
// A broadcast operand against a unit-stride run: out[j] = a op b[j] (scalar left) or a[j] op b (scalar
// right). The scalar is read once, so the caller must make sure the output run does not hold it. The
// streaming members (asked for with `stream`) write with cache-bypassing stores and end with a store fence.
using BinaryScalarLhsFn = void (*)(double a, const double* b, double* out, std::uint64_t n) noexcept;
using BinaryScalarRhsFn = void (*)(const double* a, double b, double* out, std::uint64_t n) noexcept;

#define ZUNA_EW_ISA_MEMBERS(isa)                              \
  namespace isa {                                             \
  UnaryRunFn unary_run(UnaryKernelOp k) noexcept;             \
  BinaryRunFn arith_run(BinaryArith a) noexcept;              \
  BinaryScalarLhsFn arith_scalar_lhs_run(BinaryArith a, bool stream) noexcept; \
  BinaryScalarRhsFn arith_scalar_rhs_run(BinaryArith a, bool stream) noexcept; \
  BinaryRunFn compare_run(ComparePred p) noexcept;            \
  }
ZUNA_EW_ISA_MEMBERS(avx2)
ZUNA_EW_ISA_MEMBERS(avx512)
#undef ZUNA_EW_ISA_MEMBERS

// The member for the running processor, or nullptr when the baseline loop is to run.
inline UnaryRunFn unary_isa_run(UnaryKernelOp k) noexcept {
  switch (loop_isa()) {
    case LoopIsa::avx512:
      return avx512::unary_run(k);
    case LoopIsa::avx2:
      return avx2::unary_run(k);
    case LoopIsa::baseline:
      break;
  }
  return nullptr;
}

inline BinaryRunFn binary_isa_run(BinaryArith a) noexcept {
  switch (loop_isa()) {
    case LoopIsa::avx512:
      return avx512::arith_run(a);
    case LoopIsa::avx2:
      return avx2::arith_run(a);
    case LoopIsa::baseline:
      break;
  }
  return nullptr;
}

inline BinaryScalarLhsFn binary_isa_scalar_lhs_run(BinaryArith a, bool stream = false) noexcept {
  switch (loop_isa()) {
    case LoopIsa::avx512:
      return avx512::arith_scalar_lhs_run(a, stream);
    case LoopIsa::avx2:
      return avx2::arith_scalar_lhs_run(a, stream);
    case LoopIsa::baseline:
      break;
  }
  return nullptr;
}

inline BinaryScalarRhsFn binary_isa_scalar_rhs_run(BinaryArith a, bool stream = false) noexcept {
  switch (loop_isa()) {
    case LoopIsa::avx512:
      return avx512::arith_scalar_rhs_run(a, stream);
    case LoopIsa::avx2:
      return avx2::arith_scalar_rhs_run(a, stream);
    case LoopIsa::baseline:
      break;
  }
  return nullptr;
}

inline BinaryRunFn binary_isa_run(ComparePred p) noexcept {
  switch (loop_isa()) {
    case LoopIsa::avx512:
      return avx512::compare_run(p);
    case LoopIsa::avx2:
      return avx2::compare_run(p);
    case LoopIsa::baseline:
      break;
  }
  return nullptr;
}

}  // namespace zuna::ew
