// The one generic body of every slice kernel, instantiated once per instruction set with that set's vector
// traits `V` (lane count V::W). Include it only from the per-ISA translation units (slice_*.cpp), each of which
// is compiled with exactly its instruction set enabled.
//
// The order of every rounding step is fixed by the lane tree / lane scheme described in simd/slice.hpp; the
// main loops must not be reassociated or unrolled in a way that changes which lane and accumulator a term goes
// to (the build compiles with -ffp-contract=off and without fast-math, so the compiler keeps this order).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "simd/slice.hpp"

namespace tavrel::detail {

template <class V>
double hsum(typename V::reg t) noexcept {
  // Fold in halves: lane i + lane i + w/2, until one lane is left.
  alignas(64) double l[V::W];
  V::store(l, t);
  for (std::size_t w = V::W; w > 1; w /= 2)
    for (std::size_t i = 0; i < w / 2; ++i) l[i] = l[i] + l[i + w / 2];
  return l[0];
}

template <class V>
double sum(ConstSlice xs) noexcept {
  constexpr std::size_t W = V::W;
  const double* x = xs.data();
  const std::size_t n = xs.size();
  std::size_t i = 0;
  typename V::reg t;
  if (n >= 4 * W) {
    auto a0 = V::load(x), a1 = V::load(x + W), a2 = V::load(x + 2 * W), a3 = V::load(x + 3 * W);
    for (i = 4 * W; i + 4 * W <= n; i += 4 * W) {
      a0 = V::add(a0, V::load(x + i));
      a1 = V::add(a1, V::load(x + i + W));
      a2 = V::add(a2, V::load(x + i + 2 * W));
      a3 = V::add(a3, V::load(x + i + 3 * W));
    }
    t = V::add(V::add(V::add(a0, a1), a2), a3);
  } else {
    t = V::zero();
  }
  for (; i + W <= n; i += W) t = V::add(t, V::load(x + i));
  double s = hsum<V>(t);
  for (; i < n; ++i) s = s + x[i];
  return s;
}

template <class V>
DotResult dot(ConstSlice as, ConstSlice bs) noexcept {
  if (check_len_eq(as.size(), bs.size()) != SimdStatus::Ok) return orlix::Unexpected(SimdStatus::LengthMismatch);
  constexpr std::size_t W = V::W;
  const double* a = as.data();
  const double* b = bs.data();
  const std::size_t n = as.size();
  std::size_t i = 0;
  double s = 0.0;
  if (n >= W) {
    typename V::reg t;
    if (n >= 4 * W) {
      auto a0 = V::mul(V::load(a), V::load(b));
      auto a1 = V::mul(V::load(a + W), V::load(b + W));
      auto a2 = V::mul(V::load(a + 2 * W), V::load(b + 2 * W));
      auto a3 = V::mul(V::load(a + 3 * W), V::load(b + 3 * W));
      for (i = 4 * W; i + 4 * W <= n; i += 4 * W) {
        a0 = V::fmadd(V::load(a + i), V::load(b + i), a0);
        a1 = V::fmadd(V::load(a + i + W), V::load(b + i + W), a1);
        a2 = V::fmadd(V::load(a + i + 2 * W), V::load(b + i + 2 * W), a2);
        a3 = V::fmadd(V::load(a + i + 3 * W), V::load(b + i + 3 * W), a3);
      }
      t = V::add(V::add(V::add(a0, a1), a2), a3);
    } else {
      t = V::mul(V::load(a), V::load(b));
      i = W;
    }
    for (; i + W <= n; i += W) t = V::fmadd(V::load(a + i), V::load(b + i), t);
    s = hsum<V>(t);
  }
  for (; i < n; ++i) s = s + a[i] * b[i];
  return s;
}

// Max (Greater = true) or min: step(v, x) = v if v beats x strictly, else x.
template <class V, bool Greater>
double extreme(ConstSlice xs) noexcept {
  constexpr std::size_t W = V::W;
  constexpr double kStart = Greater ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  auto step = [](typename V::reg v, typename V::reg x) {
    if constexpr (Greater)
      return V::keep_greater(v, x);
    else
      return V::keep_less(v, x);
  };
  const double* x = xs.data();
  const std::size_t n = xs.size();
  std::size_t i = 0;
  typename V::reg t;
  if (n >= 4 * W) {
    auto a0 = V::load(x), a1 = V::load(x + W), a2 = V::load(x + 2 * W), a3 = V::load(x + 3 * W);
    for (i = 4 * W; i + 4 * W <= n; i += 4 * W) {
      a0 = step(a0, V::load(x + i));
      a1 = step(a1, V::load(x + i + W));
      a2 = step(a2, V::load(x + i + 2 * W));
      a3 = step(a3, V::load(x + i + 3 * W));
    }
    t = step(step(a0, a1), step(a2, a3));
  } else {
    t = V::set1(kStart);
  }
  for (; i + W <= n; i += W) t = step(t, V::load(x + i));
  alignas(64) double l[W];
  V::store(l, t);
  double m = kStart;
  auto visit = [&m](double v) {
    if (Greater ? v > m : v < m) m = v;  // a NaN never replaces m
  };
  for (std::size_t k = 0; k < W; ++k) visit(l[k]);
  for (; i < n; ++i) visit(x[i]);
  return m;
}

template <class V>
SimdStatus axpy(double alpha, ConstSlice xs, MutSlice ys) noexcept {
  if (check_len_eq(xs.size(), ys.size()) != SimdStatus::Ok) return SimdStatus::LengthMismatch;
  constexpr std::size_t W = V::W;
  const double* x = xs.data();
  double* y = ys.data();
  const std::size_t n = xs.size();
  const auto va = V::set1(alpha);
  std::size_t i = 0;
  for (; i + 4 * W <= n; i += 4 * W) {
    V::store(y + i, V::fmadd(V::load(x + i), va, V::load(y + i)));
    V::store(y + i + W, V::fmadd(V::load(x + i + W), va, V::load(y + i + W)));
    V::store(y + i + 2 * W, V::fmadd(V::load(x + i + 2 * W), va, V::load(y + i + 2 * W)));
    V::store(y + i + 3 * W, V::fmadd(V::load(x + i + 3 * W), va, V::load(y + i + 3 * W)));
  }
  for (; i + W <= n; i += W) V::store(y + i, V::fmadd(V::load(x + i), va, V::load(y + i)));
  for (; i < n; ++i) y[i] = x[i] * alpha + y[i];  // the remainder rounds the product, then the sum
  return SimdStatus::Ok;
}

template <class V>
void scale(MutSlice xs, double alpha) noexcept {
  constexpr std::size_t W = V::W;
  double* x = xs.data();
  const std::size_t n = xs.size();
  const auto va = V::set1(alpha);
  std::size_t i = 0;
  for (; i + W <= n; i += W) V::store(x + i, V::mul(V::load(x + i), va));
  for (; i < n; ++i) x[i] = x[i] * alpha;
}

struct OpAdd {
  template <class V>
  static typename V::reg vec(typename V::reg a, typename V::reg b) noexcept { return V::add(a, b); }
  static double one(double a, double b) noexcept { return a + b; }
};
struct OpSub {
  template <class V>
  static typename V::reg vec(typename V::reg a, typename V::reg b) noexcept { return V::sub(a, b); }
  static double one(double a, double b) noexcept { return a - b; }
};
struct OpMul {
  template <class V>
  static typename V::reg vec(typename V::reg a, typename V::reg b) noexcept { return V::mul(a, b); }
  static double one(double a, double b) noexcept { return a * b; }
};
struct OpDiv {
  template <class V>
  static typename V::reg vec(typename V::reg a, typename V::reg b) noexcept { return V::div(a, b); }
  static double one(double a, double b) noexcept { return a / b; }
};

// out[i] = a[i] op b[i]. Large outputs bypass the caches with non-temporal stores: a scalar prologue aligns
// out to a whole vector, aligned blocks are streamed, a fence orders them before later loads, and the rest is
// scalar. Every element is one IEEE operation, so the path never changes the result.
template <class V, class Op>
SimdStatus binary(ConstSlice as, ConstSlice bs, MutSlice outs) noexcept {
  if (auto st = check_len_eq(as.size(), bs.size()); st != SimdStatus::Ok) return st;
  if (auto st = check_len_at_least(as.size(), outs.size()); st != SimdStatus::Ok) return st;
  constexpr std::size_t W = V::W;
  const double* a = as.data();
  const double* b = bs.data();
  double* out = outs.data();
  const std::size_t n = as.size();
  std::size_t i = 0;
  if (V::kStreams && n >= kStreamThreshold) {
    const auto addr = reinterpret_cast<std::uintptr_t>(out);
    const std::size_t p = ((0 - addr) / sizeof(double)) % W;
    for (; i < p; ++i) out[i] = Op::one(a[i], b[i]);
    for (; i + W <= n; i += W) V::stream(out + i, Op::template vec<V>(V::load(a + i), V::load(b + i)));
    V::fence();
  } else {
    for (; i + W <= n; i += W) V::store(out + i, Op::template vec<V>(V::load(a + i), V::load(b + i)));
  }
  for (; i < n; ++i) out[i] = Op::one(a[i], b[i]);
  return SimdStatus::Ok;
}

// Whether 0.0 + x[i] differs from x[i] in some bit for some i: a negative zero (which becomes +0.0) or a signalling
// NaN (which becomes quiet); every other value gives itself. The sums are formed and compared bit for bit, four
// vectors a step, and the scan stops at the first block that holds one.
template <class V>
bool changed_by_adding_zero(ConstSlice xs) noexcept {
  constexpr std::size_t W = V::W;
  const double* x = xs.data();
  const std::size_t n = xs.size();
  const auto zero = V::zero();
  std::size_t i = 0;
  // Blocks of 64 vectors between tests, so that a long run without such values costs one test per block.
  constexpr std::size_t kBlock = 64 * W;
  while (i + 4 * W <= n) {
    auto d0 = V::zero(), d1 = V::zero(), d2 = V::zero(), d3 = V::zero();
    const std::size_t end = n - i >= kBlock ? i + kBlock : i + (n - i) / (4 * W) * (4 * W);
    for (; i < end; i += 4 * W) {
      const auto a0 = V::load(x + i), a1 = V::load(x + i + W), a2 = V::load(x + i + 2 * W),
                 a3 = V::load(x + i + 3 * W);
      d0 = V::or_differences(d0, V::add(zero, a0), a0);
      d1 = V::or_differences(d1, V::add(zero, a1), a1);
      d2 = V::or_differences(d2, V::add(zero, a2), a2);
      d3 = V::or_differences(d3, V::add(zero, a3), a3);
    }
    if (V::any_bit(V::or_differences(V::or_differences(d0, d1, zero), V::or_differences(d2, d3, zero), zero)))
      return true;
  }
  std::uint64_t diff = 0;
  for (; i < n; ++i) diff |= std::bit_cast<std::uint64_t>(0.0 + x[i]) ^ std::bit_cast<std::uint64_t>(x[i]);
  return diff != 0;
}

// Position where the sequential strict-comparison scan from x[0] ends (see simd/slice.hpp). The extreme is
// found with lane-wise max/min that pass over NaN (the running lanes start at x[0], never NaN), then the first
// element equal to it is the answer: the scan replaces its best only on strictly better values, so it stops
// moving at the first occurrence of the final extreme.
template <class V, bool Greater>
std::size_t arg_run(ConstSlice xs) noexcept {
  constexpr std::size_t W = V::W;
  const double* x = xs.data();
  const std::size_t n = xs.size();
  if (x[0] != x[0]) return 0;
  auto step = [](typename V::reg e, typename V::reg m) {
    if constexpr (Greater)
      return V::keep_greater(e, m);  // e if e > m, else m: a NaN element leaves m
    else
      return V::keep_less(e, m);
  };
  const auto start = V::set1(x[0]);
  auto m0 = start, m1 = start, m2 = start, m3 = start;
  std::size_t i = 0;
  for (; i + 4 * W <= n; i += 4 * W) {
    m0 = step(V::load(x + i), m0);
    m1 = step(V::load(x + i + W), m1);
    m2 = step(V::load(x + i + 2 * W), m2);
    m3 = step(V::load(x + i + 3 * W), m3);
  }
  for (; i + W <= n; i += W) m0 = step(V::load(x + i), m0);
  m0 = step(step(m1, m0), step(m3, m2));
  alignas(64) double l[W];
  V::store(l, m0);
  double best = x[0];
  auto visit = [&best](double v) {
    if (Greater ? v > best : v < best) best = v;
  };
  for (std::size_t k = 0; k < W; ++k) visit(l[k]);
  for (; i < n; ++i) visit(x[i]);
  const auto target = V::set1(best);
  std::size_t k = 0;
  for (; k + W <= n; k += W)
    if (unsigned mask = V::eq_mask(V::load(x + k), target)) return k + static_cast<std::size_t>(__builtin_ctz(mask));
  for (; k < n; ++k)
    if (x[k] == best) return k;
  return 0;  // not reached: best is one of the elements
}

}  // namespace tavrel::detail

// Defines the named members of one instruction set from the generic bodies, and its row `row` of the table. Each member is flattened: every
// inline helper it calls (length checks, the Expected wrapper, ...) is inlined into it, so no out-of-line copy
// compiled for a wider instruction set can be picked by the linker for another translation unit.
#define TAVREL_MEMBER [[gnu::flatten]]
#define TAVREL_DEFINE_SLICE_MEMBERS(isa, row, V)                                                                     \
  namespace tavrel {                                                                                              \
  TAVREL_MEMBER DotResult tavrel_dot_##isa(ConstSlice a, ConstSlice b) noexcept { return detail::dot<V>(a, b); }               \
  TAVREL_MEMBER double tavrel_sum_##isa(ConstSlice x) noexcept { return detail::sum<V>(x); }                                    \
  TAVREL_MEMBER double tavrel_max_##isa(ConstSlice x) noexcept { return detail::extreme<V, true>(x); }                          \
  TAVREL_MEMBER double tavrel_min_##isa(ConstSlice x) noexcept { return detail::extreme<V, false>(x); }                         \
  TAVREL_MEMBER SimdStatus tavrel_axpy_##isa(double alpha, ConstSlice x, MutSlice y) noexcept {                                 \
    return detail::axpy<V>(alpha, x, y);                                                                          \
  }                                                                                                               \
  TAVREL_MEMBER void tavrel_scale_##isa(MutSlice x, double alpha) noexcept { detail::scale<V>(x, alpha); }                      \
  TAVREL_MEMBER SimdStatus tavrel_add_##isa(ConstSlice a, ConstSlice b, MutSlice o) noexcept {                                  \
    return detail::binary<V, detail::OpAdd>(a, b, o);                                                             \
  }                                                                                                               \
  TAVREL_MEMBER SimdStatus tavrel_sub_##isa(ConstSlice a, ConstSlice b, MutSlice o) noexcept {                                  \
    return detail::binary<V, detail::OpSub>(a, b, o);                                                             \
  }                                                                                                               \
  TAVREL_MEMBER SimdStatus tavrel_mul_##isa(ConstSlice a, ConstSlice b, MutSlice o) noexcept {                                  \
    return detail::binary<V, detail::OpMul>(a, b, o);                                                             \
  }                                                                                                               \
  TAVREL_MEMBER SimdStatus tavrel_div_##isa(ConstSlice a, ConstSlice b, MutSlice o) noexcept {                                  \
    return detail::binary<V, detail::OpDiv>(a, b, o);                                                             \
  }                                                                                                               \
  TAVREL_MEMBER std::size_t tavrel_argmax_run_##isa(ConstSlice x) noexcept { return detail::arg_run<V, true>(x); } \
  TAVREL_MEMBER std::size_t tavrel_argmin_run_##isa(ConstSlice x) noexcept { return detail::arg_run<V, false>(x); }\
  TAVREL_MEMBER bool tavrel_changed_by_adding_zero_##isa(ConstSlice x) noexcept {                                 \
    return detail::changed_by_adding_zero<V>(x);                                                                  \
  }                                                                                                               \
  const SliceKernels row = {&tavrel_dot_##isa,  &tavrel_sum_##isa,        &tavrel_max_##isa,        &tavrel_min_##isa, \
                            &tavrel_axpy_##isa, &tavrel_scale_##isa,      &tavrel_add_##isa,        &tavrel_sub_##isa, \
                            &tavrel_mul_##isa,  &tavrel_div_##isa,        &tavrel_argmax_run_##isa, &tavrel_argmin_run_##isa, \
                            &tavrel_changed_by_adding_zero_##isa, static_cast<unsigned>(V::W)};                                                         \
  }
