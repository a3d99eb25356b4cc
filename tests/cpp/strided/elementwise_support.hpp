// Helpers of the element-wise kernel tests: special input values, layouts with chosen strides over
// fresh storage, and bitwise comparison.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "strided/layout.hpp"

namespace zuna::ew_test {

inline std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }
inline double from_bits(std::uint64_t b) { return std::bit_cast<double>(b); }

// A value that no kernel produces from the inputs below: marks storage that must stay untouched.
inline const double kSentinel = from_bits(0x7FF4DEADBEEF0001ULL);

// Inputs that exercise NaN, signed zeros, infinities, subnormals, huge and tiny values and the branch points
// of the piecewise formulas.
inline const std::vector<double>& special_values() {
  static const std::vector<double> v = {
      std::numeric_limits<double>::quiet_NaN(),
      -std::numeric_limits<double>::quiet_NaN(),
      from_bits(0x7FF8000000012345ULL),  // NaN with a payload
      0.0,
      -0.0,
      std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::denorm_min(),
      -std::numeric_limits<double>::denorm_min(),
      from_bits(0x000FFFFFFFFFFFFFULL),  // largest subnormal
      std::numeric_limits<double>::min(),
      -std::numeric_limits<double>::min(),
      std::numeric_limits<double>::max(),
      -std::numeric_limits<double>::max(),
      1e-300, -1e-300, 3.7e-9, -3.7e-9, 1e-20,
      1.0, -1.0, 0.5, -0.5, 0.25, 0.75, -0.75, 0.6, -0.6, 0.7, -0.7,
      0.84375, -0.84375, 1.1, 1.25, -1.25, 2.0, -2.0, 2.5, -2.5, 3.5, 2.857142857142857,
      3.0, -3.0, 2.999, -2.999, 6.0, -6.0, 5.99, 7.0, -10.0,
      0.1, 0.1000000005, 0.10000000149011612, 0.5000001, 0.50001,
      8.48528137423857, -8.48528137423857, 28.0, -28.0, 36.74, -36.74, 100.0,
      709.78, 709.79, -709.79, 710.0, 1000.0, -1000.0, -745.2, 1024.0,
      1e154, 3.7e154, -3.7e154, 1e300, 4503599627370495.5, -4503599627370495.5, 4503599627370497.0,
      1.0000000000000002, 0.9999999999999999, -1.0000000000000002,
  };
  return v;
}

// Strides of `shape` for a chosen axis order: order[0] is the innermost (unit step) axis. Every step is
// multiplied by `gap`; `negate[k]` walks axis k backwards. Extent-1 axes get stride 0.
template <std::size_t D>
struct StridedSpec {
  std::array<std::uint64_t, D> shape;
  std::array<std::size_t, D> order;  // innermost first
  std::int64_t gap = 1;
  std::array<bool, D> negate{};
};

template <std::size_t D>
std::array<std::size_t, D> row_major_order() {
  std::array<std::size_t, D> o;
  for (std::size_t i = 0; i < D; ++i) o[i] = D - 1 - i;
  return o;
}

template <std::size_t D>
std::array<std::size_t, D> col_major_order() {
  std::array<std::size_t, D> o;
  for (std::size_t i = 0; i < D; ++i) o[i] = i;
  return o;
}

// A layout following `spec` with its offset placed so that the lowest reachable element is `lead`, and the
// storage length covering everything reachable plus `tail` spare elements.
template <std::size_t D>
struct Placed {
  ZunaLayout<D> layout;
  std::uint64_t len;
};

template <std::size_t D>
Placed<D> place(const StridedSpec<D>& spec, std::uint64_t lead = 3, std::uint64_t tail = 2) {
  ZunaLayout<D> l;
  l.shape = spec.shape;
  std::int64_t step = spec.gap;
  for (std::size_t i = 0; i < D; ++i) {
    const std::size_t k = spec.order[i];
    l.strides[k] = spec.shape[k] == 1 ? 0 : (spec.negate[k] ? -step : step);
    step *= static_cast<std::int64_t>(spec.shape[k] == 0 ? 1 : spec.shape[k]);
  }
  std::int64_t lo = 0, hi = 0;
  bool empty = false;
  for (std::size_t k = 0; k < D; ++k) {
    if (spec.shape[k] == 0) empty = true;
    const std::int64_t span = static_cast<std::int64_t>(spec.shape[k] == 0 ? 0 : spec.shape[k] - 1) * l.strides[k];
    if (span < 0) lo += span; else hi += span;
  }
  l.offset = static_cast<std::uint64_t>(static_cast<std::int64_t>(lead) - lo);
  const std::uint64_t len = empty ? lead + tail : static_cast<std::uint64_t>(static_cast<std::int64_t>(l.offset) + hi) + 1 + tail;
  return {l, len};
}

template <std::size_t D>
std::uint64_t numel(const std::array<std::uint64_t, D>& shape) {
  std::uint64_t n = 1;
  for (auto e : shape) n *= e;
  return n;
}

// Visits every multi-index in row-major order with its linear number.
template <std::size_t D>
void for_each_index(const std::array<std::uint64_t, D>& shape,
                    const std::function<void(std::uint64_t, const std::array<std::uint64_t, D>&)>& f) {
  const std::uint64_t n = numel(shape);
  std::array<std::uint64_t, D> idx{};
  for (std::uint64_t l = 0; l < n; ++l) {
    f(l, idx);
    for (std::size_t k = D; k-- > 0;) {
      if (++idx[k] < shape[k]) break;
      idx[k] = 0;
    }
  }
}

template <std::size_t D>
std::int64_t offset_of(const ZunaLayout<D>& l, const std::array<std::uint64_t, D>& idx) {
  std::int64_t o = static_cast<std::int64_t>(l.offset);
  for (std::size_t k = 0; k < D; ++k) o += static_cast<std::int64_t>(idx[k]) * l.strides[k];
  return o;
}

// The message of the invariant failure that `f` raises, or "" when it returns normally.
inline std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const orlix::InvariantFailure& e) {
    return e.message();
  }
  return "";
}

}  // namespace zuna::ew_test
