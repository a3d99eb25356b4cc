// Eight-lane column dots; compiled with the AVX-512 flags and only run when the processor has them.
#include "simd/detail/slice_vec_avx512.hpp"
#include "strided/kernels/matrix/detail/column_dots_impl.hpp"

namespace zuna::detail {
namespace {

struct PartAvx512 {
  static __m512d load_first(const double* p, std::uint64_t count) noexcept {
    return _mm512_maskz_loadu_pd(static_cast<__mmask8>((1u << count) - 1), p);  // masked lanes read nothing
  }
};

[[gnu::flatten]] void run(const ColumnDotsArgs& args, std::uint64_t begin, std::uint64_t end) {
  column_dots<tavrel::detail::VecAvx512, PartAvx512>(args, begin, end);
}

[[gnu::flatten]] void rows(const ColumnDotsArgs& args, std::uint64_t begin, std::uint64_t count, double* sums,
                           std::uint64_t ld, std::uint64_t p_begin, std::uint64_t p_end) {
  column_dots_rows<tavrel::detail::VecAvx512, PartAvx512>(args, begin, count, sums, ld, p_begin, p_end);
}

}  // namespace

const ColumnDotsKernels kColumnDotsAvx512 = {&run, &rows};

}  // namespace zuna::detail
