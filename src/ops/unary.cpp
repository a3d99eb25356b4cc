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
thread_local std::vector<double> tls_product;

// The element a tensor holds at every index when it repeats one element (stride 0 on every axis of extent above
// 1, as a gradient spread by a sum is), or null.
const double* repeated_element(const orlix::TensorData& t) noexcept {
  if (t.strides().size() != t.rank()) return nullptr;
  for (std::size_t a = 0; a < t.rank(); ++a)
    if (t.shape()[a] != 1 && t.strides()[a] != 0) return nullptr;
  if (t.offset() >= t.storage.len()) return nullptr;
  return t.storage.as_f64().data() + t.offset();
}

// The thread's two scratch blocks: a factor and a product.
std::pair<double*, double*> scratch_blocks() {
  if (tls_factor.size() < kProductBlock) tls_factor.resize(kProductBlock);
  if (tls_product.size() < kProductBlock) tls_product.resize(kProductBlock);
  return {tls_factor.data(), tls_product.data()};
}

// How a gradient g meets a factor of n dense elements: its one repeated element, or its dense run (null when
// neither: nothing is made).
struct GradientOperand {
  const double* single = nullptr;
  const double* run = nullptr;
};

std::optional<GradientOperand> gradient_operand(const orlix::TensorData& g, const orlix::TensorData& factor,
                                                std::uint64_t n) {
  if (n == 0 || !(g.shape() == factor.shape())) return std::nullopt;
  if (detail::dense_count(g) == n) return GradientOperand{nullptr, g.storage.as_f64().data() + g.offset()};
  if (const double* single = repeated_element(g)) return GradientOperand{single, nullptr};
  return std::nullopt;
}

// out[0, len) = g[s, s + len) · f[0, len), g first: its run there, or its one element by the map the strided
// product of the two takes for such an operand.
void times_gradient(const GradientOperand& g, std::uint64_t s, const double* f, std::uint64_t len, double* out) {
  if (g.single != nullptr) {
    const zuna::ZunaView<1> lhs{g.single, 1, {{1}, {0}, 0}};
    const zuna::ZunaView<1> rhs{f, len, {{len}, {1}, 0}};
    const zuna::ZunaViewMut<1> o{out, len, {{len}, {1}, 0}};
    zuna::binary_map<zuna::BinaryArith::mul, 1>(lhs, rhs, o).expect("orlix-zuna elementwise_binary failed");
    return;
  }
  zuna::par_binary_slice_driver<zuna::BinaryArith::mul>(len, g.run + s, f, out);
}

// target[0, len) = 0.0 + p (first) or target + p (add), element by element: the additions of an add into a
// zero buffer or into the value.
void store_block(double* target, const double* p, std::uint64_t len, GradStore how) {
  if (how == GradStore::add) {
    zuna::par_binary_slice_driver<zuna::BinaryArith::add>(len, target, p, target);
    return;
  }
  static constexpr double kZero[1] = {0.0};
  const zuna::ZunaView<1> lhs{kZero, 1, {{1}, {0}, 0}};
  const zuna::ZunaView<1> rhs{p, len, {{len}, {1}, 0}};
  const zuna::ZunaViewMut<1> o{target, len, {{len}, {1}, 0}};
  zuna::binary_map<zuna::BinaryArith::add, 1>(lhs, rhs, o).expect("orlix-zuna elementwise_binary failed");
}

// Runs each(s, len, f, p) over the blocks [s, s + len) of x's n elements, f holding op(x) of the block and p a
// scratch block of the thread's own, split over the workers as large passes are.
template <class Each>
void for_unary_blocks(UnaryOp op, UnaryScalarParam param, const orlix::TensorData& x, std::uint64_t n,
                      const Each& each) {
  const zuna::UnaryRoute& route = zuna::unary_route(op);
  const auto kernel = zuna::unary_kernel_for<1>(route.kernel);
  const UnaryScalarParam word = route.takes_param ? param : UnaryScalarParam{0};
  const std::span<const double> xs = x.storage.as_f64();
  const std::uint64_t x0 = x.offset();
  const std::uint64_t blocks = (n + kProductBlock - 1) / kProductBlock;
  detail::for_row_ranges(blocks, kProductBlock, [&](std::uint64_t first, std::uint64_t end) {
    const auto [f, p] = scratch_blocks();
    for (std::uint64_t b = first; b < end; ++b) {
      const std::uint64_t s = b * kProductBlock, len = std::min(kProductBlock, n - s);
      const zuna::ZunaView<1> in{xs.data(), xs.size(), {{len}, {1}, x0 + s}};
      const zuna::ZunaViewMut<1> dst{f, len, {{len}, {1}, 0}};
      kernel(in, dst, word).expect("orlix-zuna elementwise_unary failed");
      each(s, len, f, p);
    }
  });
}

}  // namespace

bool product_with_unary_into(const orlix::TensorData& g, UnaryOp op, UnaryScalarParam param,
                             const orlix::TensorData& x, std::span<double> target, GradStore how) {
  const std::uint64_t n = detail::dense_count(x);
  const std::optional<GradientOperand> go = gradient_operand(g, x, n);
  if (!go || target.size() != n) return false;
  double* t = target.data();
  for_unary_blocks(op, param, x, n, [&](std::uint64_t s, std::uint64_t len, const double* f, double* p) {
    times_gradient(*go, s, f, len, p);
    store_block(t + s, p, len, how);
  });
  return true;
}

bool product_into(const orlix::TensorData& g, const orlix::TensorData& b, std::span<double> target, GradStore how) {
  const std::uint64_t n = detail::dense_count(b);
  const std::optional<GradientOperand> go = gradient_operand(g, b, n);
  if (!go || target.size() != n) return false;
  const double* bs = b.storage.as_f64().data() + b.offset();
  double* t = target.data();
  double* p = scratch_blocks().second;
  for (std::uint64_t s = 0; s < n; s += kProductBlock) {
    const std::uint64_t len = std::min(kProductBlock, n - s);
    times_gradient(*go, s, bs + s, len, p);
    store_block(t + s, p, len, how);
  }
  return true;
}

std::optional<orlix::TensorData> product_with_unary(const orlix::TensorData& g, UnaryOp op, UnaryScalarParam param,
                                                    const orlix::TensorData& x) {
  const std::uint64_t n = detail::dense_count(x);
  const std::optional<GradientOperand> go = gradient_operand(g, x, n);
  if (!go) return std::nullopt;
  orlix::TensorData out = orlix::TensorData::uninit(x.shape());
  double* os = out.storage.make_mut().data();
  for_unary_blocks(op, param, x, n, [&](std::uint64_t s, std::uint64_t len, const double* f, double*) {
    times_gradient(*go, s, f, len, os + s);
  });
  return out;
}

}  // namespace orlix_ops
