// Defines the rows of the descriptor table of one part (one per codelets_part<k>.cpp, so that the
// instantiations spread over several files).
#include "fft/codelets.hpp"

// The including file defines OSTREL_ROW_<its part>(row) as `row`; the other parts expand to nothing.
#ifndef OSTREL_ROW_1
#define OSTREL_ROW_1(row)
#endif
#ifndef OSTREL_ROW_2
#define OSTREL_ROW_2(row)
#endif
#ifndef OSTREL_ROW_3
#define OSTREL_ROW_3(row)
#endif
#ifndef OSTREL_ROW_4
#define OSTREL_ROW_4(row)
#endif
#ifndef OSTREL_ROW_5
#define OSTREL_ROW_5(row)
#endif
#ifndef OSTREL_ROW_6
#define OSTREL_ROW_6(row)
#endif
#ifndef OSTREL_ROW_7
#define OSTREL_ROW_7(row)
#endif
#define OSTREL_DEFINE_ROW(name_fwd, name_inv, kind, N, A, B)                                   \
  void name_fwd(Complex64* x) { codelet::run<codelet::Kind::kind, N, A, B, -1>(x); }          \
  void name_inv(Complex64* x) { codelet::run<codelet::Kind::kind, N, A, B, 1>(x); }

namespace ostrel {

#define CODELET(fam, N, kind, A, B, part) \
  OSTREL_ROW_##part(OSTREL_DEFINE_ROW(fam##_n##N##_fwd, fam##_n##N##_inv, kind, N, A, B))
#define CODELET_V2(fam, N, kind, A, B, part) \
  OSTREL_ROW_##part(OSTREL_DEFINE_ROW(fam##_n##N##_fwd_v2, fam##_n##N##_inv_v2, kind, N, A, B))
#define ALIAS(fam, N, of)
#define ALIAS_V2(fam, N, of)
#include "fft/codelets.def"
#undef CODELET
#undef ALIAS
#undef CODELET_V2
#undef ALIAS_V2

}  // namespace ostrel
