// Element-wise binary operations: the codes of `BinaryOp`, and the element functions of the arithmetic
// operations and comparisons, all generated from the row tables below. The left operand is always the lhs
// element.
#pragma once

#include <cstdint>
#include <type_traits>

namespace zuna {

// The kernel families, one row per member: X(member).
#define ZUNA_BINARY_ARITH(X) X(add) X(sub) X(mul) X(div)
#define ZUNA_COMPARE_PREDS(X) X(eq) X(ne) X(lt) X(gt) X(le) X(ge)

// X(code, Variant, Family, member): every operation code, in code order, with the kernel family member that
// serves it (Family is BinaryArith or ComparePred).
#define ZUNA_BINARY_OPS(X)        \
  X(0, Add, BinaryArith, add)     \
  X(1, Sub, BinaryArith, sub)     \
  X(2, Mul, BinaryArith, mul)     \
  X(3, Div, BinaryArith, div)     \
  X(4, Eq, ComparePred, eq)       \
  X(5, Ne, ComparePred, ne)       \
  X(6, Lt, ComparePred, lt)       \
  X(7, Gt, ComparePred, gt)       \
  X(8, Le, ComparePred, le)       \
  X(9, Ge, ComparePred, ge)

enum class BinaryOp : std::uint8_t {
#define ZUNA_X(code, variant, family, member) variant = code,
  ZUNA_BINARY_OPS(ZUNA_X)
#undef ZUNA_X
};

// The arithmetic operations as kernel families (one IEEE operation, no special cases).
enum class BinaryArith : std::uint8_t {
#define ZUNA_X(member) member,
  ZUNA_BINARY_ARITH(ZUNA_X)
#undef ZUNA_X
};

// The comparisons: 1.0 where the comparison holds, +0.0 where it does not.
enum class ComparePred : std::uint8_t {
#define ZUNA_X(member) member,
  ZUNA_COMPARE_PREDS(ZUNA_X)
#undef ZUNA_X
};

#define ZUNA_X(...) +1u
inline constexpr unsigned kBinaryOpCount = 0 ZUNA_BINARY_OPS(ZUNA_X);
inline constexpr unsigned kBinaryArithCount = 0 ZUNA_BINARY_ARITH(ZUNA_X);
inline constexpr unsigned kComparePredCount = 0 ZUNA_COMPARE_PREDS(ZUNA_X);
#undef ZUNA_X

namespace detail {
// The code table lists the codes in order, and each family member serves exactly one code.
constexpr bool binary_codes_in_order() {
  unsigned i = 0, arith = 0, compare = 0;
  bool ok = true;
#define ZUNA_X(code, variant, family, member)                                                     \
  ok = ok && code == i++;                                                                         \
  if constexpr (std::is_same_v<family, BinaryArith>) ok = ok && static_cast<unsigned>(family::member) == arith++; \
  else ok = ok && static_cast<unsigned>(family::member) == compare++;
  ZUNA_BINARY_OPS(ZUNA_X)
#undef ZUNA_X
  return ok && arith == kBinaryArithCount && compare == kComparePredCount;
}
static_assert(binary_codes_in_order());
}  // namespace detail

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

// True for the comparison codes, false for the arithmetic ones.
constexpr bool is_comparison(BinaryOp op) noexcept {
  switch (op) {
#define ZUNA_X(code, variant, family, member) \
  case BinaryOp::variant:                     \
    return std::is_same_v<family, ComparePred>;
    ZUNA_BINARY_OPS(ZUNA_X)
#undef ZUNA_X
  }
  return false;
}

}  // namespace zuna
