// Member choice for the matrix kernels: AVX-512F, else AVX2 with FMA, else the baseline member, read from the
// process-wide CPU features on every call (cheap, and stable for the life of the process).
#pragma once

#include <cstdint>
#include <span>

#include "platform/cpu.hpp"
#include "simd/gemm.hpp"
#include "simd/slice.hpp"

namespace zuna::detail {

enum class Member : std::uint8_t { Avx512, Avx2, Base };

inline Member current_member() noexcept {
  if (orlix::platform::has_avx512()) return Member::Avx512;
  if (orlix::platform::has_avx2_fma()) return Member::Avx2;
  return Member::Base;
}

inline int member_lanes(Member m) noexcept { return m == Member::Avx512 ? 8 : (m == Member::Avx2 ? 4 : 2); }

inline tavrel::SimdStatus axpy_member(Member m, double alpha, const double* x, double* y, std::uint64_t n) {
  const tavrel::ConstSlice xs(x, n);
  const tavrel::MutSlice ys(y, n);
  switch (m) {
    case Member::Avx512: return tavrel::tavrel_axpy_avx512(alpha, xs, ys);
    case Member::Avx2: return tavrel::tavrel_axpy_avx2(alpha, xs, ys);
    default: return tavrel::tavrel_axpy_sse2(alpha, xs, ys);
  }
}

// y[i] = x[i] * alpha + y[i] with two roundings: the replacement of an axpy member that refused.
inline void axpy_plain(double alpha, const double* x, double* y, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) {
    const double prod = x[i] * alpha;
    y[i] = prod + y[i];
  }
}

// axpy_slice: the chosen member, or the two-rounding loop when it refuses a non-empty input.
inline void axpy_slice(double alpha, const double* x, double* y, std::uint64_t n) {
  if (axpy_member(current_member(), alpha, x, y, n) != tavrel::SimdStatus::Ok && n > 0) axpy_plain(alpha, x, y, n);
}

// dot_slice: the chosen member, or s = s + a[i]*b[i] from +0.0 in index order when it refuses.
inline double dot_slice(const double* a, const double* b, std::uint64_t n) {
  const tavrel::ConstSlice as(a, n), bs(b, n);
  tavrel::DotResult r = tavrel::DotResult(0.0);
  switch (current_member()) {
    case Member::Avx512: r = tavrel::tavrel_dot_avx512(as, bs); break;
    case Member::Avx2: r = tavrel::tavrel_dot_avx2(as, bs); break;
    default: r = tavrel::tavrel_dot_sse2(as, bs); break;
  }
  if (r.has_value()) return r.value();
  double s = 0.0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const double prod = a[i] * b[i];
    s = s + prod;
  }
  return s;
}

inline void row_update(Member m, const tavrel::GemmRowUpdateArgs& g) {
  switch (m) {
    case Member::Avx512: tavrel::gemm_row_update_avx512(g); break;
    case Member::Avx2: tavrel::gemm_row_update_avx2(g); break;
    default: tavrel::gemm_row_update_sse2(g); break;
  }
}

// The split form of the blocked row-update product (AVX2 and AVX-512 members only; the baseline member has
// no blocked kernel to share a packed B with).
inline bool has_packed_row_update(Member m) noexcept { return m == Member::Avx512 || m == Member::Avx2; }

inline tavrel::GemmPackedGeometry packed_geometry(Member m, std::uint64_t n) {
  return m == Member::Avx512 ? tavrel::gemm_packed_geometry_avx512(n) : tavrel::gemm_packed_geometry_avx2(n);
}

inline void pack_b(Member m, const tavrel::GemmRowUpdateArgs& g, std::uint64_t k_begin, std::uint64_t k_end,
                   std::uint64_t panel_begin, std::uint64_t panel_end, double* packed) {
  if (m == Member::Avx512) {
    tavrel::gemm_pack_b_avx512(g, k_begin, k_end, panel_begin, panel_end, packed);
  } else {
    tavrel::gemm_pack_b_avx2(g, k_begin, k_end, panel_begin, panel_end, packed);
  }
}

inline void row_update_packed(Member m, const tavrel::GemmRowUpdateArgs& g, const double* packed,
                              std::uint64_t k_begin, std::uint64_t k_end, std::uint64_t row_begin,
                              std::uint64_t row_end, std::uint64_t panel_begin, std::uint64_t panel_end) {
  if (m == Member::Avx512) {
    tavrel::gemm_row_update_packed_avx512(g, packed, k_begin, k_end, row_begin, row_end, panel_begin, panel_end);
  } else {
    tavrel::gemm_row_update_packed_avx2(g, packed, k_begin, k_end, row_begin, row_end, panel_begin, panel_end);
  }
}

}  // namespace zuna::detail

namespace zuna::detail {

// sum_slice / max_slice / min_slice: the chosen member's order of addition and NaN rule.
inline double sum_slice(const double* x, std::uint64_t n) {
  const tavrel::ConstSlice s(x, n);
  switch (current_member()) {
    case Member::Avx512: return tavrel::tavrel_sum_avx512(s);
    case Member::Avx2: return tavrel::tavrel_sum_avx2(s);
    default: return tavrel::tavrel_sum_sse2(s);
  }
}
inline double max_slice(const double* x, std::uint64_t n) {
  const tavrel::ConstSlice s(x, n);
  switch (current_member()) {
    case Member::Avx512: return tavrel::tavrel_max_avx512(s);
    case Member::Avx2: return tavrel::tavrel_max_avx2(s);
    default: return tavrel::tavrel_max_sse2(s);
  }
}
inline double min_slice(const double* x, std::uint64_t n) {
  const tavrel::ConstSlice s(x, n);
  switch (current_member()) {
    case Member::Avx512: return tavrel::tavrel_min_avx512(s);
    case Member::Avx2: return tavrel::tavrel_min_avx2(s);
    default: return tavrel::tavrel_min_sse2(s);
  }
}

}  // namespace zuna::detail
