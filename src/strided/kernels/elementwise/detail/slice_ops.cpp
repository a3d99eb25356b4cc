#include "strided/kernels/elementwise/detail/slice_ops.hpp"

#include <span>
#include <string>

#include "base/failure.hpp"
#include "simd/slice.hpp"

namespace zuna::ew {
namespace {

constexpr const char* kNames[] = {"add_slice", "sub_slice", "mul_slice", "div_slice"};

template <tavrel::SimdStatus (*Avx512)(tavrel::ConstSlice, tavrel::ConstSlice, tavrel::MutSlice) noexcept,
          tavrel::SimdStatus (*Avx2)(tavrel::ConstSlice, tavrel::ConstSlice, tavrel::MutSlice) noexcept,
          tavrel::SimdStatus (*Sse2)(tavrel::ConstSlice, tavrel::ConstSlice, tavrel::MutSlice) noexcept>
void run(tavrel::ConstSlice a, tavrel::ConstSlice b, tavrel::MutSlice out) {
  switch (tavrel::slice_path()) {
    case tavrel::SlicePath::Avx512:
      Avx512(a, b, out);
      return;
    case tavrel::SlicePath::Avx2:
      Avx2(a, b, out);
      return;
    case tavrel::SlicePath::Sse2:
      Sse2(a, b, out);
      return;
  }
}

}  // namespace

void binary_slice(BinaryArith op, const double* a, std::uint64_t a_len, const double* b, std::uint64_t b_len,
                  double* out, std::uint64_t out_len) {
  const char* name = kNames[static_cast<unsigned>(op)];
  if (a_len != b_len)
    orlix::equality_failure(std::string(name) + ": a.len() != b.len()", std::to_string(a_len), std::to_string(b_len));
  if (a_len != out_len)
    orlix::equality_failure(std::string(name) + ": output length mismatch", std::to_string(a_len), std::to_string(out_len));
  const tavrel::ConstSlice sa(a, a_len);
  const tavrel::ConstSlice sb(b, b_len);
  const tavrel::MutSlice so(out, out_len);
  switch (op) {
    case BinaryArith::add:
      return run<tavrel::tavrel_add_avx512, tavrel::tavrel_add_avx2, tavrel::tavrel_add_sse2>(sa, sb, so);
    case BinaryArith::sub:
      return run<tavrel::tavrel_sub_avx512, tavrel::tavrel_sub_avx2, tavrel::tavrel_sub_sse2>(sa, sb, so);
    case BinaryArith::mul:
      return run<tavrel::tavrel_mul_avx512, tavrel::tavrel_mul_avx2, tavrel::tavrel_mul_sse2>(sa, sb, so);
    case BinaryArith::div:
      return run<tavrel::tavrel_div_avx512, tavrel::tavrel_div_avx2, tavrel::tavrel_div_sse2>(sa, sb, so);
  }
}

}  // namespace zuna::ew
