#include "strided/slice.hpp"

#include <string>

#include "base/failure.hpp"
#include "simd/slice.hpp"

namespace zuna {
namespace {

using tavrel::SimdStatus;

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
            BinaryMember tavrel::SliceKernels::*member, Op op) {
  require_eq(a.size(), b.size(), names.lens);
  require_eq(a.size(), out.size(), names.output);
  if ((tavrel::slice_kernels().*member)(a, b, out) != SimdStatus::Ok)
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = op(a[i], b[i]);
}

}  // namespace

void axpy_slice(double alpha, std::span<const double> x, std::span<double> out) {
  require_eq(x.size(), out.size(), "axpy_slice: x.len() != out.len()");
  if (tavrel::slice_kernels().axpy(alpha, x, out) != SimdStatus::Ok)
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = alpha * x[i] + out[i];
}

void add_slice(std::span<const double> a, std::span<const double> b, std::span<double> out) {
  binary(a, b, out, {"add_slice: a.len() != b.len()", "add_slice: output length mismatch"},
         &tavrel::SliceKernels::add, [](double x, double y) { return x + y; });
}
void sub_slice(std::span<const double> a, std::span<const double> b, std::span<double> out) {
  binary(a, b, out, {"sub_slice: a.len() != b.len()", "sub_slice: output length mismatch"},
         &tavrel::SliceKernels::sub, [](double x, double y) { return x - y; });
}
void mul_slice(std::span<const double> a, std::span<const double> b, std::span<double> out) {
  binary(a, b, out, {"mul_slice: a.len() != b.len()", "mul_slice: output length mismatch"},
         &tavrel::SliceKernels::mul, [](double x, double y) { return x * y; });
}
void div_slice(std::span<const double> a, std::span<const double> b, std::span<double> out) {
  binary(a, b, out, {"div_slice: a.len() != b.len()", "div_slice: output length mismatch"},
         &tavrel::SliceKernels::div, [](double x, double y) { return x / y; });
}

double dot_slice(std::span<const double> a, std::span<const double> b) {
  require_eq(a.size(), b.size(), "dot_slice: a.len() != b.len()");
  const tavrel::DotResult r = tavrel::slice_kernels().dot(a, b);
  if (r.has_value()) return *r;
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s = s + a[i] * b[i];
  return s;
}

double sum_slice(std::span<const double> x) noexcept { return tavrel::slice_kernels().sum(x); }
double max_slice(std::span<const double> x) noexcept { return tavrel::slice_kernels().max(x); }
double min_slice(std::span<const double> x) noexcept { return tavrel::slice_kernels().min(x); }
std::size_t argmax_run(std::span<const double> x) noexcept { return tavrel::slice_kernels().argmax_run(x); }
std::size_t argmin_run(std::span<const double> x) noexcept { return tavrel::slice_kernels().argmin_run(x); }

}  // namespace zuna
