#include "fft/codelets.hpp"

namespace ostrel {
namespace {

#define CODELET(fam, N, kind, A, B, part) {#fam, N, &fam##_n##N##_fwd, &fam##_n##N##_inv},
#define ALIAS(fam, N, of) {#fam, N, &fam##_n##N##_fwd, &fam##_n##N##_inv},
#define CODELET_V2(fam, N, kind, A, B, part) {#fam "_v2", N, &fam##_n##N##_fwd_v2, &fam##_n##N##_inv_v2},
#define ALIAS_V2(fam, N, of) {#fam "_v2", N, &fam##_n##N##_fwd_v2, &fam##_n##N##_inv_v2},
const CodeletEntry kRegistry[] = {
#include "fft/codelets.def"
    {"dft_leaf", 128, &dft_leaf_n128_fwd, &dft_leaf_n128_inv},
    {"dft_n64_split", 64, &dft_n64_split_fwd, &dft_n64_split_inv},
};
#undef CODELET
#undef ALIAS
#undef CODELET_V2
#undef ALIAS_V2

}  // namespace

std::span<const CodeletEntry> codelet_registry() { return kRegistry; }

}  // namespace ostrel
