// The vector members of the attention kernels, one row per instruction set.
//
// seq_gemm: C = A · B where every element of C is one running sum from 0.0 over k in ascending order, each step
// `acc = a · b + acc` with the product rounded and then the sum rounded (never fused). That is exactly the
// per-element loop the attention Parts fix for the output, dq, dk and dv, so every member gives the bits of the
// scalar loop; the members only keep tiles of C in registers and share each load of B between rows of A.
//   A(m, k) = a[m·a_rs + k·a_cs]   (any strides: a row-major matrix, or the transpose of one)
//   B row k = b + k·ldb            (n contiguous elements)
//   C row m = c + m·ldc            (n contiguous elements, overwritten)
//
// dots: out[j] = Float::dot_slice(a, B row j) for j < count, each with the very steps of the dot member of the
// set (its accumulators, fused steps, lane fold and tail), so the bits are dot_slice's; the member computes
// several rows at once and shares each load of `a` between them. score_block does the same for several rows of
// A against the rows of B, keeping tiles of rows of A by rows of B in registers.
#pragma once

#include <cstdint>

#include "simd/isa.hpp"

namespace orlix_ops::nn_detail {

struct SeqGemmArgs {
  std::uint64_t m = 0, n = 0, k = 0;
  const double* a = nullptr;
  std::uint64_t a_rs = 0, a_cs = 0;
  const double* b = nullptr;
  std::uint64_t ldb = 0;
  double* c = nullptr;
  std::uint64_t ldc = 0;
};

struct AttentionKernels {
  void (*seq_gemm)(const SeqGemmArgs& g);
  // out[j] = dot(a[0, n), b[j·ldb, j·ldb + n)) for j < count.
  void (*dots)(const double* a, const double* b, std::uint64_t ldb, std::uint64_t count, std::uint64_t n,
               double* out);
  // out[r·ldo + j] = dot(a[r·lda, r·lda + n), b[j·ldb, j·ldb + n)) for r < rows, j < count: `dots` for a block of
  // rows at once.
  void (*score_block)(const double* a, std::uint64_t lda, std::uint64_t rows, const double* b, std::uint64_t ldb,
                      std::uint64_t count, std::uint64_t n, double* out, std::uint64_t ldo);
};
extern const AttentionKernels kAttentionBaseline;  // attention_kernels.cpp
extern const AttentionKernels kAttentionAvx2;      // attention_kernels_avx2.cpp
extern const AttentionKernels kAttentionAvx512;    // attention_kernels_avx512.cpp
inline constexpr tavrel::IsaTable<AttentionKernels> kAttentionKernels{kAttentionBaseline, kAttentionAvx2,
                                                                      kAttentionAvx512};

}  // namespace orlix_ops::nn_detail
