// The vocabulary of element-wise unary operations: the operation codes, the scalar parameter word that travels
// with a code, the distinct element operations ("kernel operations") that serve them, and which kernel
// operation serves which code.
//
// Everything is generated from two X-macro tables below so that the codes, names, parameter forms and the
// element functions cannot drift apart: a new operation is one row in each.
#pragma once

#include <cstdint>
#include <string_view>

namespace zuna {

// The scalar parameters that travel with a code: up to two binary64 values, each kept at full precision.
// One-parameter operations read `first` only; the two-parameter ones (the bounds of hardtanh, the threshold and
// value of threshold) read both. A single value converts to the record of a one-parameter operation, and the
// operations without parameters get 0 (or {}), both values zero.
struct UnaryScalarParam {
  double first = 0.0;
  double second = 0.0;

  constexpr UnaryScalarParam() noexcept = default;
  constexpr UnaryScalarParam(double first_value, double second_value = 0.0) noexcept  // NOLINT: implicit on purpose
      : first(first_value), second(second_value) {}
};

// How an operation reads its parameters.
enum class UnaryParamForm : std::uint8_t {
  None,          // no parameter; the record is not passed to the kernel
  F64,           // one binary64 value, `first`
  PairF64,       // two binary64 values, `first` and `second`
  PairFirstF64,  // the record of a two-parameter operation, of which only `first` is read
};

// X(kernel_op, Functor, form). Order: first appearance in the code table.
#define ZUNA_UNARY_KERNEL_OPS(X)                   \
  X(relu, Relu, None)                              \
  X(step, Step, None)                              \
  X(sigmoid, Sigmoid, None)                        \
  X(sigmoid_backward, SigmoidBackward, None)       \
  X(tanh, Tanh, None)                              \
  X(tanh_backward, TanhBackward, None)             \
  X(gelu, Gelu, None)                              \
  X(gelu_backward, GeluBackward, None)             \
  X(sin, Sin, None)                                \
  X(cos, Cos, None)                                \
  X(exp, Exp, None)                                \
  X(log, Log, None)                                \
  X(erf, Erf, None)                                \
  X(erfc, Erfc, None)                              \
  X(lgamma, Lgamma, None)                          \
  X(tan, Tan, None)                                \
  X(asin, Asin, None)                              \
  X(acos, Acos, None)                              \
  X(atan, Atan, None)                              \
  X(sinh, Sinh, None)                              \
  X(cosh, Cosh, None)                              \
  X(log2, Log2, None)                              \
  X(log10, Log10, None)                            \
  X(exp2, Exp2, None)                              \
  X(atanh, Atanh, None)                            \
  X(asinh, Asinh, None)                            \
  X(acosh, Acosh, None)                            \
  X(expm1, Expm1, None)                            \
  X(log1p, Log1p, None)                            \
  X(neg, Neg, None)                                \
  X(abs, Abs, None)                                \
  X(sqrt, Sqrt, None)                              \
  X(silu, Silu, None)                              \
  X(silu_backward, SiluBackward, None)             \
  X(mish, Mish, None)                              \
  X(mish_backward, MishBackward, None)             \
  X(elu, Elu, None)                                \
  X(elu_backward, EluBackward, None)               \
  X(softplus, Softplus, None)                      \
  X(gelu_tanh, GeluTanh, None)                     \
  X(gelu_tanh_backward, GeluTanhBackward, None)    \
  X(leaky_relu, LeakyRelu, F64)                    \
  X(leaky_relu_backward, LeakyReluBackward, F64)   \
  X(hardtanh, Hardtanh, PairF64)                   \
  X(hardtanh_backward, HardtanhBackward, PairF64)  \
  X(hardsigmoid, Hardsigmoid, None)                \
  X(hardsigmoid_backward, HardsigmoidBackward, None) \
  X(hardswish, Hardswish, None)                    \
  X(hardswish_backward, HardswishBackward, None)   \
  X(hardshrink, Hardshrink, F64)                   \
  X(shrink_backward, ShrinkBackward, F64)          \
  X(softshrink, Softshrink, F64)                   \
  X(softsign, Softsign, None)                      \
  X(softsign_backward, SoftsignBackward, None)     \
  X(threshold, Threshold, PairF64)                 \
  X(threshold_backward, ThresholdBackward, PairFirstF64) \
  X(celu, Celu, F64)                               \
  X(celu_backward, CeluBackward, F64)              \
  X(recip, Recip, None)                            \
  X(sign, Sign, None)                              \
  X(floor, Floor, None)                            \
  X(ceil, Ceil, None)                              \
  X(round, Round, None)                            \
  X(trunc, Trunc, None)

// X(code, Variant, kernel_op). Every code names the kernel operation that serves it; two pairs share one:
// 39 (SoftplusBackward) runs sigmoid on the saved input, and 51/53 share the shrink derivative.
#define ZUNA_UNARY_CODES(X)                                  \
  X(0, Relu, relu)                                           \
  X(1, Step, step)                                           \
  X(2, Sigmoid, sigmoid)                                     \
  X(3, SigmoidBackward, sigmoid_backward)                    \
  X(4, Tanh, tanh)                                           \
  X(5, TanhBackward, tanh_backward)                          \
  X(6, Gelu, gelu)                                           \
  X(7, GeluBackward, gelu_backward)                          \
  X(8, Sin, sin)                                             \
  X(9, Cos, cos)                                             \
  X(10, Exp, exp)                                            \
  X(11, Log, log)                                            \
  X(12, Erf, erf)                                            \
  X(13, Erfc, erfc)                                          \
  X(14, Lgamma, lgamma)                                      \
  X(15, Tan, tan)                                            \
  X(16, Asin, asin)                                          \
  X(17, Acos, acos)                                          \
  X(18, Atan, atan)                                          \
  X(19, Sinh, sinh)                                          \
  X(20, Cosh, cosh)                                          \
  X(21, Log2, log2)                                          \
  X(22, Log10, log10)                                        \
  X(23, Exp2, exp2)                                          \
  X(24, Atanh, atanh)                                        \
  X(25, Asinh, asinh)                                        \
  X(26, Acosh, acosh)                                        \
  X(27, Expm1, expm1)                                        \
  X(28, Log1p, log1p)                                        \
  X(29, Neg, neg)                                            \
  X(30, Abs, abs)                                            \
  X(31, Sqrt, sqrt)                                          \
  X(32, Silu, silu)                                          \
  X(33, SiluBackward, silu_backward)                         \
  X(34, Mish, mish)                                          \
  X(35, MishBackward, mish_backward)                         \
  X(36, Elu, elu)                                            \
  X(37, EluBackward, elu_backward)                           \
  X(38, Softplus, softplus)                                  \
  X(39, SoftplusBackward, sigmoid)                           \
  X(40, GeluTanh, gelu_tanh)                                 \
  X(41, GeluTanhBackward, gelu_tanh_backward)                \
  X(42, LeakyRelu, leaky_relu)                               \
  X(43, LeakyReluBackward, leaky_relu_backward)              \
  X(44, Hardtanh, hardtanh)                                  \
  X(45, HardtanhBackward, hardtanh_backward)                 \
  X(46, Hardsigmoid, hardsigmoid)                            \
  X(47, HardsigmoidBackward, hardsigmoid_backward)           \
  X(48, Hardswish, hardswish)                                \
  X(49, HardswishBackward, hardswish_backward)               \
  X(50, Hardshrink, hardshrink)                              \
  X(51, HardshrinkBackward, shrink_backward)                 \
  X(52, Softshrink, softshrink)                              \
  X(53, SoftshrinkBackward, shrink_backward)                 \
  X(54, Softsign, softsign)                                  \
  X(55, SoftsignBackward, softsign_backward)                 \
  X(56, Threshold, threshold)                                \
  X(57, ThresholdBackward, threshold_backward)               \
  X(58, Celu, celu)                                          \
  X(59, CeluBackward, celu_backward)                         \
  X(60, Recip, recip)                                        \
  X(61, Sign, sign)                                          \
  X(62, Floor, floor)                                        \
  X(63, Ceil, ceil)                                          \
  X(64, Round, round)                                        \
  X(65, Trunc, trunc)

// Operation codes, one byte each.
enum class UnaryOp : std::uint8_t {
#define ZUNA_X(code, variant, kop) variant = code,
  ZUNA_UNARY_CODES(ZUNA_X)
#undef ZUNA_X
};

// The distinct element operations.
enum class UnaryKernelOp : std::uint8_t {
#define ZUNA_X(name, functor, form) name,
  ZUNA_UNARY_KERNEL_OPS(ZUNA_X)
#undef ZUNA_X
};

// The counts are those of the rows.
#define ZUNA_X(...) +1u
inline constexpr unsigned kUnaryOpCount = 0 ZUNA_UNARY_CODES(ZUNA_X);
inline constexpr unsigned kUnaryKernelOpCount = 0 ZUNA_UNARY_KERNEL_OPS(ZUNA_X);
#undef ZUNA_X

// What the dispatch needs to know about a code.
struct UnaryRoute {
  UnaryKernelOp kernel;      // the element operation and so the kernel family instance
  UnaryParamForm form;       // how the kernel reads the parameters
  bool takes_param;          // whether the parameters are passed on at all (form != None)
  std::string_view variant;  // e.g. "SigmoidBackward"
  std::string_view kernel_name;  // e.g. "sigmoid_backward": the kernels are unary_par_kernel_<name>_r<D>
};

// Route of a code. A value from kUnaryOpCount on cannot be produced by any caller; receiving one is an invariant
// failure ("unary operation code out of range: <n>") rather than a silent default.
const UnaryRoute& unary_route(UnaryOp op);
bool is_valid_unary_op(std::uint8_t code) noexcept;

std::string_view unary_kernel_op_name(UnaryKernelOp k) noexcept;
UnaryParamForm unary_kernel_op_param_form(UnaryKernelOp k) noexcept;

// The parameters as the element function reads them, taken once per call before any element loop: what the
// form does not read is 0.
struct UnaryParams {
  double a = 0.0;  // `first`
  double b = 0.0;  // `second` (PairF64 only)
};
UnaryParams decode_unary_param(UnaryParamForm form, UnaryScalarParam word) noexcept;

// Packing helpers for producers of the parameters (and tests); the values are kept as given.
UnaryScalarParam pack_unary_param_f64(double v) noexcept;
UnaryScalarParam pack_unary_param_pair(double first, double second) noexcept;

// The scalar element function of a kernel operation, through one switch: the reference that the kernels'
// inline loops are tested against, and a convenience for callers that need a handful of values.
double unary_scalar(UnaryKernelOp k, double x, UnaryScalarParam word);

}  // namespace zuna
