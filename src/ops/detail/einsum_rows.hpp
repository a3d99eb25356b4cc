// The row update of the batched einsum product, compiled once per instruction set.
//
// row[q] = (((row[q] + a[0] * b[0][q]) + a[1] * b[1][q]) + ...) for q < k, in ascending t, each product rounded
// before it is added: exactly the single-accumulator sum of one result element. Elements q are independent, so
// any vector width gives the same bits; the body is included by one file per instruction set, each giving it
// internal linkage so that no copy can stand in for another.
#pragma once

#include <cstdint>

#include "simd/isa.hpp"

namespace orlix_ops::detail {

using EinsumRowsFn = void (*)(double* row, const double* a, const double* b, std::uint64_t j, std::uint64_t k);

// One row per instruction set, each the same body compiled for its set.
struct EinsumRowsKernels {
  EinsumRowsFn rows;
};
extern const EinsumRowsKernels kEinsumRowsBaseline;  // einsum_rows.cpp
extern const EinsumRowsKernels kEinsumRowsAvx2;      // einsum_rows_avx2.cpp
extern const EinsumRowsKernels kEinsumRowsAvx512;    // einsum_rows_avx512.cpp
inline constexpr tavrel::IsaTable<EinsumRowsKernels> kEinsumRows{kEinsumRowsBaseline, kEinsumRowsAvx2,
                                                                kEinsumRowsAvx512};

// The member of the process's instruction set.
inline EinsumRowsFn einsum_rows() noexcept { return kEinsumRows.current().rows; }

}  // namespace orlix_ops::detail

// Body shared by the members: defines `static void einsum_rows_body(...)` in the including file.
#define ORLIX_EINSUM_ROWS_BODY                                                                                  \
  static void einsum_rows_body(double* __restrict row, const double* __restrict a, const double* __restrict b, \
                               std::uint64_t j, std::uint64_t k) {                                             \
    std::uint64_t t = 0;                                                                                        \
    /* Four steps of t per pass keep row[q] in a register; the additions stay in ascending t. */                \
    for (; t + 4 <= j; t += 4) {                                                                                \
      const double a0 = a[t], a1 = a[t + 1], a2 = a[t + 2], a3 = a[t + 3];                                      \
      const double* __restrict b0 = b + t * k;                                                                  \
      const double* __restrict b1 = b0 + k;                                                                     \
      const double* __restrict b2 = b1 + k;                                                                     \
      const double* __restrict b3 = b2 + k;                                                                     \
      for (std::uint64_t q = 0; q < k; ++q) {                                                                   \
        double r = row[q];                                                                                      \
        const double p0 = a0 * b0[q];                                                                           \
        r = r + p0;                                                                                             \
        const double p1 = a1 * b1[q];                                                                           \
        r = r + p1;                                                                                             \
        const double p2 = a2 * b2[q];                                                                           \
        r = r + p2;                                                                                             \
        const double p3 = a3 * b3[q];                                                                           \
        r = r + p3;                                                                                             \
        row[q] = r;                                                                                             \
      }                                                                                                         \
    }                                                                                                           \
    for (; t < j; ++t) {                                                                                        \
      const double at = a[t];                                                                                   \
      const double* __restrict bt = b + t * k;                                                                  \
      for (std::uint64_t q = 0; q < k; ++q) {                                                                   \
        const double p = at * bt[q];                                                                            \
        row[q] = row[q] + p;                                                                                    \
      }                                                                                                         \
    }                                                                                                           \
  }
