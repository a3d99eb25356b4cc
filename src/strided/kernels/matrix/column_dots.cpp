// Two-lane column dots (the x86-64 baseline, SSE2), with the steps of the two-lane slice dot member.
#include "simd/detail/slice_vec_sse2.hpp"
#include "strided/kernels/matrix/detail/column_dots_impl.hpp"

namespace zuna::detail {
namespace {

struct PartSse2 {
  static __m128d load_first(const double* p, std::uint64_t) noexcept { return _mm_load_sd(p); }  // one double
};

[[gnu::flatten]] void run(const ColumnDotsArgs& args, std::uint64_t begin, std::uint64_t end) {
  column_dots<tavrel::detail::VecSse2, PartSse2>(args, begin, end);
}

[[gnu::flatten]] void rows(const ColumnDotsArgs& args, std::uint64_t begin, std::uint64_t count, double* sums,
                           std::uint64_t ld, std::uint64_t p_begin, std::uint64_t p_end) {
  column_dots_rows<tavrel::detail::VecSse2, PartSse2>(args, begin, count, sums, ld, p_begin, p_end);
}

}  // namespace

const ColumnDotsKernels kColumnDotsBaseline = {&run, &rows};

}  // namespace zuna::detail
