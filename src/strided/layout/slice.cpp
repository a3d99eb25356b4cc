#include "strided/slice.hpp"

#include <string>

#include "base/failure.hpp"
#include "simd/slice.hpp"

namespace zuna {
namespace {

using tavrel::SimdStatus;
using tavrel::SlicePath;

void require_eq(std::size_t left, std::size_t right, const char* message) {
  if (left != right) orlix::equality_failure(message, std::to_string(left), std::to_string(right));
}

struct BinaryNames {
  const char* lens;    // "<op>_slice: a.len() != b.len()"
  const char* output;  // "<op>_slice: output length mismatch"
};

using BinaryMember = SimdStatus (*)(tavrel::ConstSlice, tavrel::ConstSlice, tavrel::MutSlice) noexcept;

template <class Op>
void binary(std::span<const double> a, std::span<const double> b, std::span<double> out, const BinaryNames& names,
            BinaryMember avx512, BinaryMember avx2, BinaryMember sse2, Op op) {
  require_eq(a.size(), b.size(), names.lens);
  require_eq(a.size(), out.size(), names.output);
  BinaryMember member = sse2;
  switch (tavrel::slice_path()) {
    case SlicePath::Avx512: member = avx512; break;
    case SlicePath::Avx2: member = avx2; break;
    case SlicePath::Sse2: break;
  }
  if (member(a, b, out) != SimdStatus::Ok)
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = op(a[i], b[i]);
}

}  // namespace

void axpy_slice(double alpha, std::span<const double> x, std::span<double> out) {
  require_eq(x.size(), out.size(), "axpy_slice: x.len() != out.len()");
  SimdStatus st;
  switch (tavrel::slice_path()) {
    case SlicePath::Avx512: st = tavrel::tavrel_axpy_avx512(alpha, x, out); break;
    case SlicePath::Avx2: st = tavrel::tavrel_axpy_avx2(alpha, x, out); break;
    default: st = tavrel::tavrel_axpy_sse2(alpha, x, out); break;
  }
  if (st != SimdStatus::Ok)
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = alpha * x[i] + out[i];
}

void add_slice(std::span<const double> a, std::span<const double> b, std::span<double> out) {
  binary(a, b, out, {"add_slice: a.len() != b.len()", "add_slice: output length mismatch"}, tavrel::tavrel_add_avx512,
         tavrel::tavrel_add_avx2, tavrel::tavrel_add_sse2, [](double x, double y) { return x + y; });
}
void sub_slice(std::span<const double> a, std::span<const double> b, std::span<double> out) {
  binary(a, b, out, {"sub_slice: a.len() != b.len()", "sub_slice: output length mismatch"}, tavrel::tavrel_sub_avx512,
         tavrel::tavrel_sub_avx2, tavrel::tavrel_sub_sse2, [](double x, double y) { return x - y; });
}
void mul_slice(std::span<const double> a, std::span<const double> b, std::span<double> out) {
  binary(a, b, out, {"mul_slice: a.len() != b.len()", "mul_slice: output length mismatch"}, tavrel::tavrel_mul_avx512,
         tavrel::tavrel_mul_avx2, tavrel::tavrel_mul_sse2, [](double x, double y) { return x * y; });
}
void div_slice(std::span<const double> a, std::span<const double> b, std::span<double> out) {
  binary(a, b, out, {"div_slice: a.len() != b.len()", "div_slice: output length mismatch"}, tavrel::tavrel_div_avx512,
         tavrel::tavrel_div_avx2, tavrel::tavrel_div_sse2, [](double x, double y) { return x / y; });
}

double dot_slice(std::span<const double> a, std::span<const double> b) {
  require_eq(a.size(), b.size(), "dot_slice: a.len() != b.len()");
  tavrel::DotResult r = [&] {
    switch (tavrel::slice_path()) {
      case SlicePath::Avx512: return tavrel::tavrel_dot_avx512(a, b);
      case SlicePath::Avx2: return tavrel::tavrel_dot_avx2(a, b);
      default: return tavrel::tavrel_dot_sse2(a, b);
    }
  }();
  if (r.has_value()) return *r;
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s = s + a[i] * b[i];
  return s;
}

double sum_slice(std::span<const double> x) noexcept {
  switch (tavrel::slice_path()) {
    case SlicePath::Avx512: return tavrel::tavrel_sum_avx512(x);
    case SlicePath::Avx2: return tavrel::tavrel_sum_avx2(x);
    default: return tavrel::tavrel_sum_sse2(x);
  }
}

double max_slice(std::span<const double> x) noexcept {
  switch (tavrel::slice_path()) {
    case SlicePath::Avx512: return tavrel::tavrel_max_avx512(x);
    case SlicePath::Avx2: return tavrel::tavrel_max_avx2(x);
    default: return tavrel::tavrel_max_sse2(x);
  }
}

double min_slice(std::span<const double> x) noexcept {
  switch (tavrel::slice_path()) {
    case SlicePath::Avx512: return tavrel::tavrel_min_avx512(x);
    case SlicePath::Avx2: return tavrel::tavrel_min_avx2(x);
    default: return tavrel::tavrel_min_sse2(x);
  }
}

std::size_t argmax_run(std::span<const double> x) noexcept {
  switch (tavrel::slice_path()) {
    case SlicePath::Avx512: return tavrel::tavrel_argmax_run_avx512(x);
    case SlicePath::Avx2: return tavrel::tavrel_argmax_run_avx2(x);
    default: return tavrel::tavrel_argmax_run_sse2(x);
  }
}

std::size_t argmin_run(std::span<const double> x) noexcept {
  switch (tavrel::slice_path()) {
    case SlicePath::Avx512: return tavrel::tavrel_argmin_run_avx512(x);
    case SlicePath::Avx2: return tavrel::tavrel_argmin_run_avx2(x);
    default: return tavrel::tavrel_argmin_run_sse2(x);
  }
}

}  // namespace zuna
