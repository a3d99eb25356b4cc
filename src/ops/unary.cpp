#include "ops/unary.hpp"

#include <algorithm>
#include <vector>

#include "ops/detail/dense_direct.hpp"
#include "ops/detail/index_util.hpp"
#include "strided/kernels/elementwise/binary_kernels.hpp"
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

namespace {

// Elements of op(x) formed at once in a thread's scratch (a block stays in the first-level cache until the
// product reads it).
constexpr std::uint64_t kProductBlock = 2048;

thread_local std::vector<double> tls_factor;

}  // namespace

namespace {

// The element a tensor holds at every index when it repeats one element (stride 0 on every axis of extent above
// 1, as a gradient spread by a sum is), or null.
const double* repeated_element(const orlix::TensorData& t) noexcept {
  if (t.strides().size() != t.rank()) return nullptr;
  for (std::size_t a = 0; a < t.rank(); ++a)
    if (t.shape()[a] != 1 && t.strides()[a] != 0) return nullptr;
  if (t.offset() >= t.storage.len()) return nullptr;
  return t.storage.as_f64().data() + t.offset();
}

}  // namespace

std::optional<orlix::TensorData> product_with_unary(const orlix::TensorData& g, UnaryOp op, UnaryScalarParam param,
                                                    const orlix::TensorData& x) {
  const std::uint64_t n = detail::dense_count(x);
  if (n == 0 || !(g.shape() == x.shape())) return std::nullopt;
  // One element repeated: each block of the product is that element times the block of f(x), by the map the
  // strided product of the two takes for such an operand.
  const double* single = detail::dense_count(g) == n ? nullptr : repeated_element(g);
  if (single == nullptr && detail::dense_count(g) != n) return std::nullopt;
  orlix::TensorData out = orlix::TensorData::uninit(x.shape());
  const zuna::UnaryRoute& route = zuna::unary_route(op);
  const auto kernel = zuna::unary_kernel_for<1>(route.kernel);
  const UnaryScalarParam word = route.takes_param ? param : UnaryScalarParam{0};
  const std::span<const double> xs = x.storage.as_f64();
  const double* gs = single != nullptr ? nullptr : g.storage.as_f64().data() + g.offset();
  double* os = out.storage.make_mut().data();
  const std::uint64_t x0 = x.offset();
  const std::uint64_t blocks = (n + kProductBlock - 1) / kProductBlock;
  detail::for_row_ranges(blocks, kProductBlock, [&](std::uint64_t first, std::uint64_t end) {
    if (tls_factor.size() < kProductBlock) tls_factor.resize(kProductBlock);
    double* f = tls_factor.data();
    for (std::uint64_t b = first; b < end; ++b) {
      const std::uint64_t s = b * kProductBlock, len = std::min(kProductBlock, n - s);
      const zuna::ZunaView<1> in{xs.data(), xs.size(), {{len}, {1}, x0 + s}};
      const zuna::ZunaViewMut<1> dst{f, len, {{len}, {1}, 0}};
      kernel(in, dst, word).expect("orlix-zuna elementwise_unary failed");
      if (single != nullptr) {
        const zuna::ZunaView<1> lhs{single, 1, {{1}, {0}, 0}};
        const zuna::ZunaView<1> rhs{f, len, {{len}, {1}, 0}};
        const zuna::ZunaViewMut<1> o{os + s, len, {{len}, {1}, 0}};
        zuna::binary_map<zuna::BinaryArith::mul, 1>(lhs, rhs, o).expect("orlix-zuna elementwise_binary failed");
        continue;
      }
      zuna::par_binary_slice_driver<zuna::BinaryArith::mul>(len, gs + s, f, os + s);
    }
  });
  return out;
}

}  // namespace orlix_ops
