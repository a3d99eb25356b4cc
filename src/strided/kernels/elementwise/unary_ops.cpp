#include "strided/kernels/elementwise/unary_ops.hpp"

#include <array>
#include <string>

#include "base/failure.hpp"
#include "strided/kernels/elementwise/detail/unary_formulas.hpp"

namespace zuna {
namespace {

constexpr UnaryParamForm kForms[kUnaryKernelOpCount] = {
#define ZUNA_X(name, functor, form) UnaryParamForm::form,
    ZUNA_UNARY_KERNEL_OPS(ZUNA_X)
#undef ZUNA_X
};

constexpr std::string_view kKernelNames[kUnaryKernelOpCount] = {
#define ZUNA_X(name, functor, form) #name,
    ZUNA_UNARY_KERNEL_OPS(ZUNA_X)
#undef ZUNA_X
};

constexpr std::array<UnaryRoute, kUnaryOpCount> kRoutes = {{
#define ZUNA_X(code, variant, kop)                                                                     \
  UnaryRoute{UnaryKernelOp::kop, kForms[static_cast<unsigned>(UnaryKernelOp::kop)],                     \
             kForms[static_cast<unsigned>(UnaryKernelOp::kop)] != UnaryParamForm::None, #variant, #kop},
    ZUNA_UNARY_CODES(ZUNA_X)
#undef ZUNA_X
}};

// The code table must list the codes in order, so that the array index is the code.
constexpr bool codes_in_order() {
  unsigned i = 0;
  bool ok = true;
#define ZUNA_X(code, variant, kop) ok = ok && (code == i++);
  ZUNA_UNARY_CODES(ZUNA_X)
#undef ZUNA_X
  return ok && i == kUnaryOpCount;
}
static_assert(codes_in_order());

}  // namespace

bool is_valid_unary_op(std::uint8_t code) noexcept { return code < kUnaryOpCount; }

const UnaryRoute& unary_route(UnaryOp op) {
  const auto code = static_cast<std::uint8_t>(op);
  if (code >= kUnaryOpCount) orlix::invariant_failure("unary operation code out of range: " + std::to_string(code));
  return kRoutes[code];
}

std::string_view unary_kernel_op_name(UnaryKernelOp k) noexcept { return kKernelNames[static_cast<unsigned>(k)]; }

UnaryParamForm unary_kernel_op_param_form(UnaryKernelOp k) noexcept { return kForms[static_cast<unsigned>(k)]; }

UnaryParams decode_unary_param(UnaryParamForm form, UnaryScalarParam word) noexcept {
  UnaryParams p;
  switch (form) {
    case UnaryParamForm::None:
      break;
    case UnaryParamForm::F64:
    case UnaryParamForm::PairFirstF64:
      p.a = word.first;
      break;
    case UnaryParamForm::PairF64:
      p.a = word.first;
      p.b = word.second;
      break;
  }
  return p;
}

UnaryScalarParam pack_unary_param_f64(double v) noexcept { return UnaryScalarParam{v, 0.0}; }

UnaryScalarParam pack_unary_param_pair(double first, double second) noexcept { return UnaryScalarParam{first, second}; }

double unary_scalar(UnaryKernelOp k, double x, UnaryScalarParam word) {
  const UnaryParams p = decode_unary_param(unary_kernel_op_param_form(k), word);
  switch (k) {
#define ZUNA_X(name, functor, form) \
  case UnaryKernelOp::name:         \
    return unary_fn::functor::apply(x, p);
    ZUNA_UNARY_KERNEL_OPS(ZUNA_X)
#undef ZUNA_X
  }
  orlix::invariant_failure("unary kernel operation out of range: " + std::to_string(static_cast<unsigned>(k)));
}

}  // namespace zuna
