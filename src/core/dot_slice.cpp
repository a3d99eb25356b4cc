#include <cmath>
#include <cstddef>
#include <string>

#include "base/failure.hpp"
#include "core/dtype.hpp"
#include "simd/slice.hpp"

namespace orlix {

double Float::dot_eight_partial_sums(std::span<const double> a, std::span<const double> b) noexcept {
  const std::size_t n = a.size();
  const std::size_t m = n - n % 8;
  double even = 0.0;
  double odd = 0.0;
  std::size_t i;
  if (m > 0) {
    // Eight independent partial sums keep several multiply-adds in flight.
    double acc[8];
    for (std::size_t k = 0; k < 8; ++k) acc[k] = a[k] * b[k];
    for (std::size_t j = 8; j < m; j += 8)
      for (std::size_t k = 0; k < 8; ++k) acc[k] = std::fma(a[j + k], b[j + k], acc[k]);
    even = ((acc[0] + acc[2]) + acc[4]) + acc[6];
    odd = ((acc[1] + acc[3]) + acc[5]) + acc[7];
    i = m;
  } else if (n >= 2) {
    even = a[0] * b[0];
    odd = a[1] * b[1];
    i = 2;
  } else {
    // No pairs: the sum starts at 0.
    return n == 1 ? 0.0 + a[0] * b[0] : 0.0;
  }
  for (; i + 1 < n; i += 2) {
    even = std::fma(a[i], b[i], even);
    odd = std::fma(a[i + 1], b[i + 1], odd);
  }
  double sum = even + odd;
  if (n % 2 == 1) sum = sum + a[n - 1] * b[n - 1];
  return sum;
}

double Float::dot_slice(std::span<const double> a, std::span<const double> b) {
  if (a.size() != b.size())
    equality_failure("dot_slice: length mismatch", std::to_string(a.size()), std::to_string(b.size()));
  // The lengths are equal, so the vector kernels cannot report a mismatch. The baseline keeps its own eight
  // partial sums rather than the two-lane member.
  switch (tavrel::isa()) {
    case tavrel::Isa::Avx512:
      return tavrel::tavrel_dot_avx512(a, b).value();
    case tavrel::Isa::Avx2:
      return tavrel::tavrel_dot_avx2(a, b).value();
    case tavrel::Isa::Baseline:
      break;
  }
  return dot_eight_partial_sums(a, b);
}

}  // namespace orlix
