// Four-lane column dots; compiled with the AVX2 and FMA flags and only run when the processor has them.
#include "simd/detail/slice_vec_avx2.hpp"
#include "strided/kernels/matrix/detail/column_dots_impl.hpp"

namespace zuna::detail {
namespace {

struct PartAvx2 {
  static __m256d load_first(const double* p, std::uint64_t count) noexcept {
    const __m256i lanes = _mm256_setr_epi64x(0, 1, 2, 3);
    const __m256i mask = _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(count)), lanes);
    return _mm256_maskload_pd(p, mask);  // masked lanes read nothing
  }
};

[[gnu::flatten]] void run(const ColumnDotsArgs& args, std::uint64_t begin, std::uint64_t end) {
  column_dots<tavrel::detail::VecAvx2, PartAvx2>(args, begin, end);
}

[[gnu::flatten]] void rows(const ColumnDotsArgs& args, std::uint64_t begin, std::uint64_t count, double* sums,
                           std::uint64_t ld, std::uint64_t p_begin, std::uint64_t p_end) {
  column_dots_rows<tavrel::detail::VecAvx2, PartAvx2>(args, begin, count, sums, ld, p_begin, p_end);
}

}  // namespace

const ColumnDotsKernels kColumnDotsAvx2 = {&run, &rows};

}  // namespace zuna::detail
