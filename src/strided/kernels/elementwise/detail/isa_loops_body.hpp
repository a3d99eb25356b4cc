// The generic loops behind detail/isa_loops.hpp. Included only by the per-instruction-set files, each with
// ZUNA_EW_ISA set to its namespace (avx2, avx512) and ZUNA_EW_ISA_ROW to the name of its table row, so that the
// compiler vectorises the same loop for each set.
//
// Everything here has internal linkage and the loops are flattened: no out-of-line copy of an element
// function compiled for a wider instruction set can be picked by the linker for baseline code.
#if !defined(ZUNA_EW_ISA) || !defined(ZUNA_EW_ISA_ROW)
#error "define ZUNA_EW_ISA and ZUNA_EW_ISA_ROW before including isa_loops_body.hpp"
#endif

#include <immintrin.h>

#include <cstdint>
#include <type_traits>
#include <utility>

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

#if defined(ZUNA_EW_ERF_LANES)
// The in-house error function is pure arithmetic too, but with bands and bit operations the compiler does not
// vectorise: its members (erf, gelu and the gelu derivative, whose exponential stays the C library's call per
// element) are written by hand for this set.
void erf_member(const double* in, double* out, std::uint64_t n, UnaryParams) noexcept {
  detail::erf_run_avx512(in, out, n);
}
void gelu_member(const double* in, double* out, std::uint64_t n, UnaryParams) noexcept {
  detail::gelu_run_avx512(in, out, n);
}
void gelu_backward_member(const double* in, double* out, std::uint64_t n, UnaryParams) noexcept {
  detail::gelu_backward_run_avx512(in, out, n);
}
#endif

template <class F>
constexpr UnaryRunFn unary_member() noexcept {
  if constexpr (F::kVectorizable) {
    return &unary_loop<F>;
#if defined(ZUNA_EW_ERF_LANES)
  } else if constexpr (std::is_same_v<F, unary_fn::Erf>) {
    return &erf_member;
  } else if constexpr (std::is_same_v<F, unary_fn::Gelu>) {
    return &gelu_member;
  } else if constexpr (std::is_same_v<F, unary_fn::GeluBackward>) {
    return &gelu_backward_member;
#endif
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

// The same broadcast loops with cache-bypassing stores, for outputs far larger than the caches: the output
// lines are then written without being read first. Scalar steps up to the first vector-aligned element, whole
// aligned vectors streamed, scalar tail, and a store fence so the streamed elements are ordered before
// whatever the caller does next. Each lane is the same IEEE operation as the scalar step.
#if defined(__AVX512F__)
using StreamVec = __m512d;
inline StreamVec stream_load(const double* p) noexcept { return _mm512_loadu_pd(p); }
inline StreamVec stream_splat(double x) noexcept { return _mm512_set1_pd(x); }
inline void stream_store(double* p, StreamVec v) noexcept { _mm512_stream_pd(p, v); }
#else
using StreamVec = __m256d;
inline StreamVec stream_load(const double* p) noexcept { return _mm256_loadu_pd(p); }
inline StreamVec stream_splat(double x) noexcept { return _mm256_set1_pd(x); }
inline void stream_store(double* p, StreamVec v) noexcept { _mm256_stream_pd(p, v); }
#endif
constexpr std::uint64_t kStreamLanes = sizeof(StreamVec) / sizeof(double);

template <BinaryArith A>
inline StreamVec stream_op(StreamVec x, StreamVec y) noexcept {
  if constexpr (A == BinaryArith::add) return x + y;
  if constexpr (A == BinaryArith::sub) return x - y;
  if constexpr (A == BinaryArith::mul) return x * y;
  if constexpr (A == BinaryArith::div) return x / y;
}

template <class F, bool kScalarLhs>
__attribute__((flatten, noinline)) void binary_loop_scalar_stream(double s, const double* v, double* out,
                                                                  std::uint64_t n) noexcept {
  auto one = [s](double x) { return kScalarLhs ? F::apply(s, x) : F::apply(x, s); };
  std::uint64_t j = 0;
  while (j < n && reinterpret_cast<std::uintptr_t>(out + j) % sizeof(StreamVec) != 0) {
    out[j] = one(v[j]);
    ++j;
  }
  const StreamVec vs = stream_splat(s);
  for (; j + kStreamLanes <= n; j += kStreamLanes) {
    const StreamVec x = stream_load(v + j);
    stream_store(out + j, kScalarLhs ? stream_op<F::kCode>(vs, x) : stream_op<F::kCode>(x, vs));
  }
  for (; j < n; ++j) out[j] = one(v[j]);
  _mm_sfence();
}

template <class F>
void binary_loop_scalar_lhs_stream(double a, const double* b, double* out, std::uint64_t n) noexcept {
  binary_loop_scalar_stream<F, true>(a, b, out, n);
}

template <class F>
void binary_loop_scalar_rhs_stream(const double* a, double b, double* out, std::uint64_t n) noexcept {
  binary_loop_scalar_stream<F, false>(b, a, out, n);
}

template <std::size_t... A, std::size_t... C>
constexpr EwLoopKernels make_row(std::index_sequence<A...>, std::index_sequence<C...>) noexcept {
  using binary_fn::Arith;
  using binary_fn::Compare;
  return EwLoopKernels{
      {
#define ZUNA_X(name, functor, form) unary_member<unary_fn::functor>(),
          ZUNA_UNARY_KERNEL_OPS(ZUNA_X)
#undef ZUNA_X
      },
      {&binary_loop<Arith<static_cast<BinaryArith>(A)>>...},
      {{&binary_loop_scalar_lhs<Arith<static_cast<BinaryArith>(A)>>...},
       {&binary_loop_scalar_lhs_stream<Arith<static_cast<BinaryArith>(A)>>...}},
      {{&binary_loop_scalar_rhs<Arith<static_cast<BinaryArith>(A)>>...},
       {&binary_loop_scalar_rhs_stream<Arith<static_cast<BinaryArith>(A)>>...}},
      {&binary_loop<Compare<static_cast<ComparePred>(C)>>...},
  };
}

constexpr EwLoopKernels kRow =
    make_row(std::make_index_sequence<kBinaryArithCount>{}, std::make_index_sequence<kComparePredCount>{});

}  // namespace
}  // namespace zuna::ew::ZUNA_EW_ISA

namespace zuna::ew {
const EwLoopKernels ZUNA_EW_ISA_ROW = ZUNA_EW_ISA::kRow;
}  // namespace zuna::ew
