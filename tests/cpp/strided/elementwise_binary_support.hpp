// Helpers of the binary element-wise kernel tests: the scalar reference of each arithmetic operation and the
// map of an operation chosen at run time.
#pragma once

#include <cstddef>

#include "strided/kernels/elementwise/binary_kernels.hpp"

namespace zuna::ew_test {

inline double arith(BinaryArith a, double l, double r) {
  switch (a) {
    case BinaryArith::add: return l + r;
    case BinaryArith::sub: return l - r;
    case BinaryArith::mul: return l * r;
    case BinaryArith::div: return l / r;
  }
  return 0.0;
}

// The map of arithmetic operation `a` at rank D.
template <std::size_t D>
Result<void> map(BinaryArith a, const ZunaView<D>& l, const ZunaView<D>& r, const ZunaViewMut<D>& o) {
  switch (a) {
    case BinaryArith::add: return binary_map<BinaryArith::add, D>(l, r, o);
    case BinaryArith::sub: return binary_map<BinaryArith::sub, D>(l, r, o);
    case BinaryArith::mul: return binary_map<BinaryArith::mul, D>(l, r, o);
    case BinaryArith::div: return binary_map<BinaryArith::div, D>(l, r, o);
  }
  return {};
}

}  // namespace zuna::ew_test
