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

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>

#if defined(__AVX512F__)
#include "simd/detail/gemm_lanes_avx512.hpp"
#else
#include "simd/detail/gemm_lanes_avx2.hpp"
#endif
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

// ---- vectors of the row and tile loops ------------------------------------------------------------------------

#if defined(__AVX512F__)
using TileLanes = tavrel::detail::Avx512Lanes;
#else
using TileLanes = tavrel::detail::Avx2Lanes;
#endif
using TileVec = TileLanes::V;
constexpr unsigned kTileLanes = TileLanes::W;

inline TileVec tile_load(const double* p, std::uint64_t n) noexcept {
  return n == kTileLanes ? TileLanes::load(p) : TileLanes::load_partial(p, static_cast<int>(n));
}
inline void tile_store(double* p, TileVec v, std::uint64_t n) noexcept {
  if (n == kTileLanes) return TileLanes::store(p, v);
  TileLanes::store_partial(p, v, static_cast<int>(n));
}
inline TileVec tile_splat(double x) noexcept { return TileLanes::set1(x); }
inline TileVec tile_zero() noexcept { return TileLanes::zero(); }

// v[c] (lane r) becomes v[r] (lane c): a square of vectors turned over in registers (the gemm lanes' transpose
// reads its rows from memory; these squares are formed in registers).
#if defined(__AVX512F__)
inline void tile_turn(TileVec v[8]) noexcept {
  TileVec t[8];
  for (int k = 0; k < 4; ++k) {
    t[2 * k] = _mm512_unpacklo_pd(v[2 * k], v[2 * k + 1]);
    t[2 * k + 1] = _mm512_unpackhi_pd(v[2 * k], v[2 * k + 1]);
  }
  // Pairs of 128-bit lanes, then the columns: (0, 4), (2, 6), (1, 5), (3, 7) of the rows 0-3 and 4-7.
  TileVec u[8];
  for (int k = 0; k < 2; ++k) {
    u[4 * k] = _mm512_shuffle_f64x2(t[4 * k], t[4 * k + 2], 0x88);
    u[4 * k + 1] = _mm512_shuffle_f64x2(t[4 * k], t[4 * k + 2], 0xDD);
    u[4 * k + 2] = _mm512_shuffle_f64x2(t[4 * k + 1], t[4 * k + 3], 0x88);
    u[4 * k + 3] = _mm512_shuffle_f64x2(t[4 * k + 1], t[4 * k + 3], 0xDD);
  }
  constexpr int kFrom[4] = {0, 2, 1, 3};  // u of rows 0-3 holding columns (0, 4), (1, 5), (2, 6), (3, 7)
  for (int c = 0; c < 4; ++c) {
    v[c] = _mm512_shuffle_f64x2(u[kFrom[c]], u[4 + kFrom[c]], 0x88);
    v[c + 4] = _mm512_shuffle_f64x2(u[kFrom[c]], u[4 + kFrom[c]], 0xDD);
  }
}
#else
inline void tile_turn(TileVec v[4]) noexcept {
  const TileVec t0 = _mm256_unpacklo_pd(v[0], v[1]);
  const TileVec t1 = _mm256_unpackhi_pd(v[0], v[1]);
  const TileVec t2 = _mm256_unpacklo_pd(v[2], v[3]);
  const TileVec t3 = _mm256_unpackhi_pd(v[2], v[3]);
  v[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
  v[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
  v[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
  v[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}
#endif

// The predicates of binary_fn::holds: ordered, except Ne; Gt and Ge are Lt and Le with the operands swapped.
// A constant, not a function: the compare instructions take it as an immediate, which an unoptimised build
// does not fold out of a call.
template <ComparePred P>
inline constexpr int kComparePredicate = P == ComparePred::eq   ? _CMP_EQ_OQ
                                         : P == ComparePred::ne ? _CMP_NEQ_UQ
                                         : P == ComparePred::lt ? _CMP_LT_OQ
                                         : P == ComparePred::gt ? _CMP_GT_OQ
                                         : P == ComparePred::le ? _CMP_LE_OQ
                                                                : _CMP_GE_OQ;
// 1.0 where the comparison holds, +0.0 elsewhere.
template <ComparePred P>
inline TileVec tile_compare(TileVec l, TileVec r) noexcept {
#if defined(__AVX512F__)
  return _mm512_maskz_mov_pd(_mm512_cmp_pd_mask(l, r, kComparePredicate<P>), TileLanes::set1(1.0));
#else
  return _mm256_and_pd(_mm256_cmp_pd(l, r, kComparePredicate<P>), TileLanes::set1(1.0));
#endif
}

// Of two NaN operands an IEEE operation of this processor returns the first source's (quieted), so the order of
// an addition's or a product's operands shows in a result whose operands are both NaN. The element loops of the
// contiguous paths and the element-by-element strided walks take the right operand first, the vector loops of a
// repeated element against a run take the repeated element first (their compiled forms add into that operand's
// register); the row and tile loops follow them with the order pinned, as the compiler is free to swap the
// operands of a commutative operation.
enum class NanFirst : std::uint8_t { left, right };

// x + y or x * y with the operand named by kFirst as the instruction's first source (AT&T order: the first
// source is written second).
template <BinaryArith A, NanFirst kFirst>
inline TileVec ordered_op(TileVec x, TileVec y) noexcept {
  static_assert(A == BinaryArith::add || A == BinaryArith::mul);
  const TileVec first = kFirst == NanFirst::right ? y : x;
  const TileVec other = kFirst == NanFirst::right ? x : y;
  TileVec r;
  if constexpr (A == BinaryArith::add) {
    __asm__("vaddpd %[o], %[f], %[r]" : [r] "=v"(r) : [f] "v"(first), [o] "v"(other));
  } else {
    __asm__("vmulpd %[o], %[f], %[r]" : [r] "=v"(r) : [f] "v"(first), [o] "v"(other));
  }
  return r;
}

// x op y, lane by lane: the element function of F.
template <class F, NanFirst kFirst>
inline TileVec tile_op(TileVec x, TileVec y) noexcept {
  if constexpr (std::is_same_v<std::remove_cv_t<decltype(F::kCode)>, BinaryArith>) {
    if constexpr (F::kCode == BinaryArith::add) return ordered_op<BinaryArith::add, kFirst>(x, y);
    if constexpr (F::kCode == BinaryArith::sub) return x - y;
    if constexpr (F::kCode == BinaryArith::mul) return ordered_op<BinaryArith::mul, kFirst>(x, y);
    if constexpr (F::kCode == BinaryArith::div) return x / y;
  } else {
    return tile_compare<F::kCode>(x, y);
  }
}

// The rows of a binary map: one vector at a time, the last one partial.
template <class F, RowKinds K>
__attribute__((flatten, noinline)) void binary_rows_loop(const double* a, std::int64_t a_rs, const double* b,
                                                         std::int64_t b_rs, double* out, std::int64_t out_rs,
                                                         std::uint64_t rows, std::uint64_t cols) noexcept {
  for (std::uint64_t r = 0; r < rows; ++r) {
    const auto ri = static_cast<std::int64_t>(r);
    const double* ar = a + ri * a_rs;
    const double* br = b + ri * b_rs;
    double* o = out + ri * out_rs;
    if constexpr (K == RowKinds::runs) {
      for (std::uint64_t j = 0; j < cols; j += kTileLanes) {
        const std::uint64_t n = std::min<std::uint64_t>(kTileLanes, cols - j);
        tile_store(o + j, tile_op<F, NanFirst::right>(tile_load(ar + j, n), tile_load(br + j, n)), n);
      }
    } else if constexpr (K == RowKinds::scalar_lhs) {
      const TileVec x = tile_splat(*ar);
      for (std::uint64_t j = 0; j < cols; j += kTileLanes) {
        const std::uint64_t n = std::min<std::uint64_t>(kTileLanes, cols - j);
        tile_store(o + j, tile_op<F, NanFirst::left>(x, tile_load(br + j, n)), n);
      }
    } else {
      const TileVec y = tile_splat(*br);
      for (std::uint64_t j = 0; j < cols; j += kTileLanes) {
        const std::uint64_t n = std::min<std::uint64_t>(kTileLanes, cols - j);
        tile_store(o + j, tile_op<F, NanFirst::right>(tile_load(ar + j, n), y), n);
      }
    }
  }
}



// ---- blocks of rows (the merged strided walks) ------------------------------------------------------------

// Each row is the output's own run or lies apart from every output row (the walk's plan makes sure), so the
// iterations of a row are independent.
template <class F>
__attribute__((flatten, noinline)) void unary_rows_loop(const double* in, std::int64_t in_rs, double* out,
                                                        std::int64_t out_rs, std::uint64_t rows, std::uint64_t cols,
                                                        const UnaryParams p) noexcept {
  for (std::uint64_t r = 0; r < rows; ++r) {
    const double* i = in + static_cast<std::int64_t>(r) * in_rs;
    double* o = out + static_cast<std::int64_t>(r) * out_rs;
#pragma GCC ivdep
    for (std::uint64_t j = 0; j < cols; ++j) o[j] = F::apply(i[j], p);
  }
}

template <UnaryRunFn Run>
void unary_rows_of_run(const double* in, std::int64_t in_rs, double* out, std::int64_t out_rs, std::uint64_t rows,
                       std::uint64_t cols, const UnaryParams p) noexcept {
  for (std::uint64_t r = 0; r < rows; ++r)
    Run(in + static_cast<std::int64_t>(r) * in_rs, out + static_cast<std::int64_t>(r) * out_rs, cols, p);
}

// The row form of the operation's run member: its own loop for the pure arithmetic functions, the run member
// row by row for the ones written by hand, none for the rest.
template <class F>
constexpr UnaryRowsFn unary_rows_member() noexcept {
  constexpr UnaryRunFn run = unary_member<F>();
  if constexpr (F::kVectorizable) {
    return &unary_rows_loop<F>;
  } else if constexpr (run != nullptr) {
    return &unary_rows_of_run<run>;
  } else {
    return nullptr;
  }
}

// The selection of `where`: a condition is true when it is neither zero nor NaN. Both candidates are read, so
// the choice is a blend.
__attribute__((flatten, noinline)) void where_rows_loop(const double* c, std::int64_t c_rs, const double* t,
                                                        std::int64_t t_rs, const double* f, std::int64_t f_rs,
                                                        double* out, std::int64_t out_rs, std::uint64_t rows,
                                                        std::uint64_t cols) noexcept {
  for (std::uint64_t r = 0; r < rows; ++r) {
    const auto ri = static_cast<std::int64_t>(r);
    const double* cr = c + ri * c_rs;
    const double* tr = t + ri * t_rs;
    const double* fr = f + ri * f_rs;
    double* o = out + ri * out_rs;
#pragma GCC ivdep
    for (std::uint64_t j = 0; j < cols; ++j) {
      const double x = cr[j];
      const double yes = tr[j];
      const double no = fr[j];
      const bool nonzero = (x > 0.0) | (x < 0.0);
      o[j] = nonzero ? yes : no;
    }
  }
}

// A block of a strided operand copied row-major; blocks whose rows are adjacent in the source are turned over
// in registers, a square of vectors at a time (pure moves: the elements keep their bits).
__attribute__((noinline)) void gather_block(const double* src, std::int64_t s_row, std::int64_t s_col,
                                            std::uint64_t rows, std::uint64_t cols, double* dst,
                                            std::uint64_t dst_rs) noexcept {
  std::uint64_t r0 = 0;
  if (s_row == 1) {
    for (; r0 + kTileLanes <= rows; r0 += kTileLanes) {
      std::uint64_t c0 = 0;
      for (; c0 + kTileLanes <= cols; c0 += kTileLanes) {
        const double* square = src + static_cast<std::int64_t>(r0) + static_cast<std::int64_t>(c0) * s_col;
        TileVec v[kTileLanes];
        for (std::uint64_t c = 0; c < kTileLanes; ++c) v[c] = TileLanes::load(square + static_cast<std::int64_t>(c) * s_col);
        tile_turn(v);
        for (std::uint64_t r = 0; r < kTileLanes; ++r) TileLanes::store(dst + (r0 + r) * dst_rs + c0, v[r]);
      }
      for (; c0 < cols; ++c0)
        for (std::uint64_t r = r0; r < r0 + kTileLanes; ++r)
          dst[r * dst_rs + c0] = src[static_cast<std::int64_t>(r) + static_cast<std::int64_t>(c0) * s_col];
    }
  }
  for (; r0 < rows; ++r0) {
    const double* s = src + static_cast<std::int64_t>(r0) * s_row;
    double* d = dst + r0 * dst_rs;
    for (std::uint64_t c = 0; c < cols; ++c) d[c] = s[static_cast<std::int64_t>(c) * s_col];
  }
}

// ---- tiles of binary maps over permuted views ----------------------------------------------------------------

// Rows [0, nr) x columns [0, nc) of one square of an operand whose element (r, c) is p[r * rs + c * cs], as
// one vector per row (lanes beyond nc unspecified).
inline void tile_square(const double* p, std::int64_t rs, std::int64_t cs, std::uint64_t nr, std::uint64_t nc,
                        TileVec v[kTileLanes]) noexcept {
  if (cs == 1) {
    for (std::uint64_t r = 0; r < nr; ++r) v[r] = tile_load(p + static_cast<std::int64_t>(r) * rs, nc);
  } else if (cs == 0) {
    for (std::uint64_t r = 0; r < nr; ++r) v[r] = tile_splat(p[static_cast<std::int64_t>(r) * rs]);
  } else if (rs == 1) {
    for (std::uint64_t c = 0; c < kTileLanes; ++c)
      v[c] = c < nc ? tile_load(p + static_cast<std::int64_t>(c) * cs, nr) : tile_zero();
    tile_turn(v);
  } else {
    alignas(64) double e[kTileLanes * kTileLanes];
    for (std::uint64_t r = 0; r < nr; ++r)
      for (std::uint64_t c = 0; c < nc; ++c)
        e[r * kTileLanes + c] = p[static_cast<std::int64_t>(r) * rs + static_cast<std::int64_t>(c) * cs];
    for (std::uint64_t r = 0; r < nr; ++r) v[r] = tile_load(e + r * kTileLanes, nc);
  }
}

// Whether an operand reads as whole columns of a square: its rows are adjacent (a permuted view) or it is one
// element throughout.
inline bool column_ready(std::int64_t rs, std::int64_t cs) noexcept { return (rs == 1 && cs != 0) || (rs == 0 && cs == 0); }

// A square's column c of such an operand.
inline TileVec tile_column(const double* p, std::int64_t rs, std::int64_t cs, std::uint64_t c, std::uint64_t nr) noexcept {
  return rs == 0 ? tile_splat(*p) : tile_load(p + static_cast<std::int64_t>(c) * cs, nr);
}

// Calls square(a, b, out, nr, nc) for every square of the block's planes: a, b and out the first elements of
// the square in the two inputs and the output, nr x nc its extent (partial at the ends).
template <class Square>
__attribute__((always_inline)) inline void for_each_square(const TileArgs& t, Square&& square) {
  for (std::uint64_t q = 0; q < t.planes; ++q) {
    const auto qi = static_cast<std::int64_t>(q);
    const double* a = t.in[0] + qi * t.in_ps[0];
    const double* b = t.in[1] + qi * t.in_ps[1];
    double* o = t.out + qi * t.out_ps;
    for (std::uint64_t r0 = 0; r0 < t.rows; r0 += kTileLanes) {
      const std::uint64_t nr = std::min<std::uint64_t>(kTileLanes, t.rows - r0);
      const auto ri = static_cast<std::int64_t>(r0);
      for (std::uint64_t c0 = 0; c0 < t.cols; c0 += kTileLanes) {
        const auto ci = static_cast<std::int64_t>(c0);
        square(a + ri * t.in_rs[0] + ci * t.in_cs[0], b + ri * t.in_rs[1] + ci * t.in_cs[1], o + ri * t.out_rs + ci, nr,
               std::min<std::uint64_t>(kTileLanes, t.cols - c0));
      }
    }
  }
}

template <class F>
__attribute__((flatten, noinline)) void binary_tiles(const TileArgs& args) noexcept {
  const TileArgs t = args;  // a copy: the stores into the output cannot then be taken to change the arguments
  const auto store_rows = [&t](double* od, const TileVec* v, std::uint64_t nr, std::uint64_t nc) {
    for (std::uint64_t r = 0; r < nr; ++r) tile_store(od + static_cast<std::int64_t>(r) * t.out_rs, v[r], nc);
  };
  if (t.in_rs[0] == 1 && t.in_cs[0] != 0 && t.in[0] == t.in[1] && t.in_rs[1] == 1 && t.in_cs[0] == t.in_cs[1] &&
      t.in_ps[0] == t.in_ps[1]) {
    // Both inputs the same view (x * x): each column read once, the operation on the turned rows.
    return for_each_square(t, [&](const double* as, const double*, double* od, std::uint64_t nr, std::uint64_t nc) {
      TileVec v[kTileLanes];
      for (std::uint64_t c = 0; c < kTileLanes; ++c)
        v[c] = c < nc ? tile_load(as + static_cast<std::int64_t>(c) * t.in_cs[0], nr) : tile_zero();
      tile_turn(v);
      for (std::uint64_t r = 0; r < nr; ++r) v[r] = tile_op<F, NanFirst::right>(v[r], v[r]);
      store_rows(od, v, nr, nc);
    });
  }
  if (column_ready(t.in_rs[0], t.in_cs[0]) && column_ready(t.in_rs[1], t.in_cs[1])) {
    // Both inputs read by columns: the operation runs on the columns and only the results are turned over.
    return for_each_square(t, [&](const double* as, const double* bs, double* od, std::uint64_t nr, std::uint64_t nc) {
      TileVec v[kTileLanes];
      for (std::uint64_t c = 0; c < kTileLanes; ++c)
        v[c] = c < nc ? tile_op<F, NanFirst::right>(tile_column(as, t.in_rs[0], t.in_cs[0], c, nr),
                                                    tile_column(bs, t.in_rs[1], t.in_cs[1], c, nr))
                      : tile_zero();
      tile_turn(v);
      store_rows(od, v, nr, nc);
    });
  }
  for_each_square(t, [&](const double* as, const double* bs, double* od, std::uint64_t nr, std::uint64_t nc) {
    TileVec va[kTileLanes];
    TileVec vb[kTileLanes];
    tile_square(as, t.in_rs[0], t.in_cs[0], nr, nc, va);
    tile_square(bs, t.in_rs[1], t.in_cs[1], nr, nc, vb);
    // The right operand first, as in the element-by-element walks of such layouts.
    for (std::uint64_t r = 0; r < nr; ++r) va[r] = tile_op<F, NanFirst::right>(va[r], vb[r]);
    store_rows(od, va, nr, nc);
  });
}

// A unary operation's tiles: each square read as rows (turned over when its rows are adjacent), the element
// function run over the square in a block the compiler vectorises, and the rows written.
template <class F>
__attribute__((flatten, noinline)) void unary_tiles_loop(const TileArgs& args, const UnaryParams p) noexcept {
  const TileArgs t = args;  // a copy: the stores into the output cannot then be taken to change the arguments
  // Rows of a partial square beyond its last keep what an earlier square left: computed, never written out.
  alignas(64) double e[kTileLanes * kTileLanes] = {};
  for_each_square(t, [&](const double* as, const double*, double* od, std::uint64_t nr, std::uint64_t nc) {
    TileVec v[kTileLanes];
    tile_square(as, t.in_rs[0], t.in_cs[0], nr, nc, v);
    for (std::uint64_t r = 0; r < nr; ++r) tile_store(e + r * kTileLanes, v[r], kTileLanes);
    for (std::uint64_t j = 0; j < kTileLanes * kTileLanes; ++j) e[j] = F::apply(e[j], p);
    for (std::uint64_t r = 0; r < nr; ++r)
      tile_store(od + static_cast<std::int64_t>(r) * t.out_rs, tile_load(e + r * kTileLanes, kTileLanes), nc);
  });
}

template <class F>
constexpr UnaryTilesFn unary_tiles_member() noexcept {
  if constexpr (F::kVectorizable) {
    return &unary_tiles_loop<F>;
  } else {
    return nullptr;
  }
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
      {{&binary_rows_loop<Arith<static_cast<BinaryArith>(A)>, RowKinds::runs>...},
       {&binary_rows_loop<Arith<static_cast<BinaryArith>(A)>, RowKinds::scalar_lhs>...},
       {&binary_rows_loop<Arith<static_cast<BinaryArith>(A)>, RowKinds::scalar_rhs>...}},
      {{&binary_rows_loop<Compare<static_cast<ComparePred>(C)>, RowKinds::runs>...},
       {&binary_rows_loop<Compare<static_cast<ComparePred>(C)>, RowKinds::scalar_lhs>...},
       {&binary_rows_loop<Compare<static_cast<ComparePred>(C)>, RowKinds::scalar_rhs>...}},
      {
#define ZUNA_X(name, functor, form) unary_rows_member<unary_fn::functor>(),
          ZUNA_UNARY_KERNEL_OPS(ZUNA_X)
#undef ZUNA_X
      },
      &where_rows_loop,
      &gather_block,
      {&binary_tiles<Arith<static_cast<BinaryArith>(A)>>...},
      {&binary_tiles<Compare<static_cast<ComparePred>(C)>>...},
      {
#define ZUNA_X(name, functor, form) unary_tiles_member<unary_fn::functor>(),
          ZUNA_UNARY_KERNEL_OPS(ZUNA_X)
#undef ZUNA_X
      },
  };
}

constexpr EwLoopKernels kRow =
    make_row(std::make_index_sequence<kBinaryArithCount>{}, std::make_index_sequence<kComparePredCount>{});

}  // namespace
}  // namespace zuna::ew::ZUNA_EW_ISA

namespace zuna::ew {
const EwLoopKernels ZUNA_EW_ISA_ROW = ZUNA_EW_ISA::kRow;
}  // namespace zuna::ew
