// The fixed-length codelets, every function generated from the descriptor table codelets.def. Each takes the
// address of N contiguous Complex64 values (8-byte alignment suffices) and replaces them by their DFT in place:
// `_fwd` with exponent sign -1, `_inv` with +1 and no 1/N factor. They read every input before writing an output,
// touch nothing outside the N values, allocate nothing and cannot fail. `_b` names are the same functions
// under the names of the library's second instantiation.
#pragma once

#include <cstddef>
#include <span>

#include "fft/complex.hpp"
#include "fft/detail/codelet_kernels.hpp"

namespace ostrel {

#define OSTREL_DECLARE_PAIR(name_fwd, name_inv) \
  void name_fwd(Complex64* x);                  \
  void name_inv(Complex64* x);
#define OSTREL_SECOND_gt_codelet(fam, N) \
  inline void fam##_n##N##_fwd_b(Complex64* x) { fam##_n##N##_fwd(x); } \
  inline void fam##_n##N##_inv_b(Complex64* x) { fam##_n##N##_inv(x); }
#define OSTREL_SECOND_winograd_codelet(fam, N) OSTREL_SECOND_gt_codelet(fam, N)
#define OSTREL_SECOND_dft_leaf(fam, N)
#define OSTREL_SECOND_prime_codelet(fam, N)
#define OSTREL_SECOND_three_by_prime(fam, N)
#define OSTREL_SECOND_two_by_prime(fam, N)

#define CODELET(fam, N, kind, A, B, part) \
  OSTREL_DECLARE_PAIR(fam##_n##N##_fwd, fam##_n##N##_inv) OSTREL_SECOND_##fam(fam, N)
#define ALIAS(fam, N, of)                                                       \
  inline void fam##_n##N##_fwd(Complex64* x) { of##_n##N##_fwd(x); }          \
  inline void fam##_n##N##_inv(Complex64* x) { of##_n##N##_inv(x); }          \
  OSTREL_SECOND_##fam(fam, N)
#define CODELET_V2(fam, N, kind, A, B, part) OSTREL_DECLARE_PAIR(fam##_n##N##_fwd_v2, fam##_n##N##_inv_v2)
#define ALIAS_V2(fam, N, of)                                                    \
  inline void fam##_n##N##_fwd_v2(Complex64* x) { of##_n##N##_fwd(x); }        \
  inline void fam##_n##N##_inv_v2(Complex64* x) { of##_n##N##_inv(x); }
#include "fft/codelets.def"
#undef CODELET
#undef ALIAS
#undef CODELET_V2
#undef ALIAS_V2

// 64-point transforms: one radix-2 step over two 32-point leaves, with a 64-value work buffer from the calling
// thread's codelet_scratch_pool; the twiddles from a 16-entry table and one rotation for odd indices.
void dft_n64_split_fwd(Complex64* x);
void dft_n64_split_inv(Complex64* x);
// 128-point transforms: one radix-2 step over two 64-point split transforms, with the caller's 128-value scratch.
void dft_n128_split_fwd(Complex64* x, Complex64* scratch);
void dft_n128_split_inv(Complex64* x, Complex64* scratch);
// The 128-point leaf entries: the split transform with a 128-value scratch from codelet_scratch_pool.
void dft_leaf_n128_fwd(Complex64* x);
void dft_leaf_n128_inv(Complex64* x);
inline void dft_leaf_n128_fwd_b(Complex64* x) { dft_leaf_n128_fwd(x); }
inline void dft_leaf_n128_inv_b(Complex64* x) { dft_leaf_n128_inv(x); }
inline void dft_leaf_n34_fwd_b(Complex64* x) { dft_leaf_n34_fwd(x); }
inline void dft_leaf_n34_inv_b(Complex64* x) { dft_leaf_n34_inv(x); }
// The inverse of 8 and 16 points multiplied by (1/n, 0) with the full complex product.
void dft_n8_inv_scaled(Complex64* x);
void dft_n16_inv_scaled(Complex64* x);

// Every generated pair, for tests and tools: family name ("dft_leaf", "dft_leaf_v2", "gt_codelet", ...), N and
// the two functions.
struct CodeletEntry {
  const char* family;
  int n;
  CodeletFn fwd;
  CodeletFn inv;
};
std::span<const CodeletEntry> codelet_registry();

namespace codelet {
// The leaves that the stages of larger codelets call, by length.
#define CODELET(fam, N, kind, A, B, part) OSTREL_LEAF_OF_##fam(N)
#define ALIAS(fam, N, of)
#define CODELET_V2(fam, N, kind, A, B, part)
#define ALIAS_V2(fam, N, of)
#define OSTREL_LEAF_OF_dft_leaf(N)                                          \
  template <>                                                                \
  struct Leaf<N> {                                                           \
    static void fwd(Complex64* x) { ::ostrel::dft_leaf_n##N##_fwd(x); }      \
    static void inv(Complex64* x) { ::ostrel::dft_leaf_n##N##_inv(x); }      \
  };
#define OSTREL_LEAF_OF_gt_codelet(N)
#define OSTREL_LEAF_OF_winograd_codelet(N)
#define OSTREL_LEAF_OF_three_by_prime(N)
#define OSTREL_LEAF_OF_two_by_prime(N)
#include "fft/codelets.def"
#undef CODELET
#undef ALIAS
#undef CODELET_V2
#undef ALIAS_V2
// The 280-point codelet runs the 35-point composite codelet on its rows.
template <>
struct Leaf<35> {
  static void fwd(Complex64* x) { ::ostrel::gt_codelet_n35_fwd(x); }
  static void inv(Complex64* x) { ::ostrel::gt_codelet_n35_inv(x); }
};
}  // namespace codelet

}  // namespace ostrel
