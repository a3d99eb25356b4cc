// Element-wise binary operations: the ten codes of `BinaryOp`, and the element functions of the four
// arithmetic operations and six comparisons. The left operand is always the lhs element.
#pragma once

#include <cstdint>

namespace zuna {

enum class BinaryOp : std::uint8_t { Add = 0, Sub = 1, Mul = 2, Div = 3, Eq = 4, Ne = 5, Lt = 6, Gt = 7, Le = 8, Ge = 9 };

inline constexpr unsigned kBinaryOpCount = 10;

// The arithmetic operations as kernel families (one IEEE operation, no special cases).
enum class BinaryArith : std::uint8_t { add = 0, sub = 1, mul = 2, div = 3 };
inline constexpr unsigned kBinaryArithCount = 4;

// The comparisons: 1.0 where the comparison holds, +0.0 where it does not.
enum class ComparePred : std::uint8_t { eq = 0, ne = 1, lt = 2, gt = 3, le = 4, ge = 5 };
inline constexpr unsigned kComparePredCount = 6;

namespace binary_fn {

template <BinaryArith A>
struct Arith;
template <>
struct Arith<BinaryArith::add> {
  static constexpr BinaryArith kCode = BinaryArith::add;
  static double apply(double a, double b) noexcept { return a + b; }
};
template <>
struct Arith<BinaryArith::sub> {
  static constexpr BinaryArith kCode = BinaryArith::sub;
  static double apply(double a, double b) noexcept { return a - b; }
};
template <>
struct Arith<BinaryArith::mul> {
  static constexpr BinaryArith kCode = BinaryArith::mul;
  static double apply(double a, double b) noexcept { return a * b; }
};
template <>
struct Arith<BinaryArith::div> {
  static constexpr BinaryArith kCode = BinaryArith::div;
  static double apply(double a, double b) noexcept { return a / b; }
};

// Ordered comparisons are false with a NaN operand; Ne is the unordered one. Gt and Ge are Lt and Le with
// the operands swapped.
template <ComparePred P>
inline bool holds(double l, double r) noexcept {
  if constexpr (P == ComparePred::eq) return r == l;
  if constexpr (P == ComparePred::ne) return r != l;
  if constexpr (P == ComparePred::lt) return l < r;
  if constexpr (P == ComparePred::gt) return r < l;
  if constexpr (P == ComparePred::le) return l <= r;
  if constexpr (P == ComparePred::ge) return r <= l;
}

template <ComparePred P>
struct Compare {
  static constexpr ComparePred kCode = P;
  static double apply(double l, double r) noexcept { return holds<P>(l, r) ? 1.0 : 0.0; }
};

}  // namespace binary_fn

// Code of a comparison, or false for the arithmetic codes.
inline bool is_comparison(BinaryOp op) noexcept { return static_cast<std::uint8_t>(op) >= 4; }

}  // namespace zuna
