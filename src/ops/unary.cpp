#include "ops/unary.hpp"

#include "ops/detail/dense_direct.hpp"
#include "strided/kernels/elementwise/dispatch.hpp"
#include "strided/kernels/elementwise/unary_kernels.hpp"

namespace orlix_ops {

orlix::TensorData elementwise_unary(UnaryOp op, UnaryScalarParam param, const orlix::TensorData& input) {
  if (const std::uint64_t n = detail::dense_count(input); n != 0 && n <= detail::kDirectMaxElements) {
    // One dense run in, one dense run out: the element operation's kernel over both as runs of n elements, the
    // loop the general route reaches after converting and validating the layouts at the input's rank.
    orlix::TensorData out = orlix::TensorData::uninit(input.shape());
    const zuna::UnaryRoute& route = zuna::unary_route(op);
    const zuna::ZunaView<1> in{input.storage.as_f64().data(), input.storage.len(), {{n}, {1}, input.offset()}};
    const zuna::ZunaViewMut<1> dst{out.storage.make_mut().data(), n, {{n}, {1}, 0}};
    zuna::unary_kernel_for<1>(route.kernel)(in, dst, route.takes_param ? param : UnaryScalarParam{0})
        .expect("orlix-zuna elementwise_unary failed");
    return out;
  }
  orlix::TensorData out = orlix::TensorData::uninit(input.shape());
  // The new buffer is unshared, so taking it for writing copies nothing.
  std::span<double> elements = out.storage.make_mut();
  zuna::elementwise_unary(op, param, input.layout, input.storage.as_f64(), out.layout, elements)
      .expect("orlix-zuna elementwise_unary failed");
  return out;
}

void elementwise_unary_inplace(UnaryOp op, UnaryScalarParam param, orlix::TensorData& target) {
  // Every element is read once and then written at its own position, so the kernels run with the output
  // over their input.
  std::span<double> mine = target.storage.make_mut();
  zuna::elementwise_unary(op, param, target.layout, std::span<const double>(mine.data(), mine.size()),
                          target.layout, mine)
      .expect("orlix-zuna elementwise_unary failed");
}

}  // namespace orlix_ops
