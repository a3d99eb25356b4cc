#include "autograd/ops/reduction/scan.hpp"

#include <mutex>
#include <optional>
#include <string>

#include "autograd/ops/reduction/detail/lanes.hpp"
#include "base/failure.hpp"
#include "strided/convert.hpp"
#include "strided/kernels/scan/scan_sum.hpp"

namespace orlix_autograd {

namespace {

using detail::Lanes;
using orlix::ShapeVec;

constexpr std::uint8_t kPrefix = 0;
constexpr std::uint8_t kSuffix = 1;

// The scan of `in` along `axis` into a new dense tensor. Large inputs are cut along the longest other axis into
// blocks of whole lanes, scanned at once on the workers: each lane still runs in its own order.
TensorData scan(const TensorData& in, std::size_t axis, std::uint8_t direction, const char* failure) {
  TensorData out = TensorData::uninit(in.shape());
  const std::span<const double> src = in.storage.as_f64();
  const std::span<double> dst = out.storage.make_mut();
  const std::size_t rank = in.rank();
  std::size_t split = rank;
  for (std::size_t d = 0; d < rank; ++d)
    if (d != axis && (split == rank || in.shape()[d] > in.shape()[split])) split = d;
  const std::uint64_t n = in.numel();
  if (rank < 2 || rank > zuna::kMaxRank || split == rank || n < detail::kParallelWork) {
    auto r = zuna::scan_sum_any(in.layout, src, axis, direction, out.layout, dst);
    if (!r) zuna::expect_failed(failure, r.error());
    return out;
  }
  std::mutex lock;
  std::optional<zuna::ZunaError> error;
  const std::uint64_t extent = in.shape()[split];
  // Blocks of the last axis stay wide enough for whole cache lines of every row they walk.
  const std::uint64_t min_block = split == rank - 1 ? 256 : 1;
  detail::for_item_ranges(extent, n, [&](std::uint64_t first, std::uint64_t end) {
    orlix::Layout il = in.layout, ol = out.layout;
    il.shape[split] = ol.shape[split] = end - first;
    il.offset += first * in.strides()[split];
    ol.offset += first * out.strides()[split];
    auto r = zuna::scan_sum_any(il, src, axis, direction, ol, dst);
    if (!r) {
      std::lock_guard<std::mutex> guard(lock);
      if (!error) error = r.error();
    }
  }, min_block);
  if (error) zuna::expect_failed(failure, *error);
  return out;
}

}  // namespace

void CumsumPayload::backward(const TensorData& grad, const orlix::BackwardContext& ctx) const {
  if (dim >= grad.rank()) {
    orlix::invariant_failure("suffix_sum: dim " + std::to_string(dim) + " out of range for " +
                             std::to_string(grad.rank()) + "D tensor");
  }
  ctx.add(0, scan(grad, dim, kSuffix, "orlix-zuna suffix_sum failed"));
}

Var cumsum(const Var& input, std::size_t dim) {
  const TensorData& x = input.data;
  if (dim >= x.rank()) {
    orlix::invariant_failure("cumsum: dim " + std::to_string(dim) + " out of range for " + std::to_string(x.rank()) +
                             "D tensor");
  }
  return orlix::record_node<CumsumPayload>("cumsum", scan(x, dim, kPrefix, "orlix-zuna cumsum failed"), {&input},
                                           [&](const TensorData&) { return CumsumPayload{dim}; });
}

Var cumprod(const Var& input, std::size_t dim) {
  const TensorData& x = input.data;
  if (dim >= x.rank()) {
    orlix::invariant_failure("cumprod: dim " + std::to_string(dim) + " out of range for " +
                             std::to_string(x.rank()) + "-D tensor");
  }
  TensorData out = TensorData::uninit(x.shape());
  if (x.numel() != 0) {
    const detail::Dense dense(x);
    const std::span<const double> xv = dense.values();
    const std::span<double> yv = out.mut_elements();
    const Lanes lanes = Lanes::of(x.shape(), dim);
    detail::for_item_ranges(lanes.outer, xv.size(), [&](std::uint64_t o0, std::uint64_t o1) {
      for (std::uint64_t o = o0; o < o1; ++o) {
        // The lanes of one outer block advance together along the contiguous inner index.
        const std::uint64_t base = lanes.first(o, 0);
        for (std::uint64_t j = 0; j < lanes.inner; ++j) yv[base + j] = 1.0 * xv[base + j];
        for (std::uint64_t k = 1; k < lanes.extent; ++k) {
          const std::uint64_t row = base + k * lanes.inner;
          for (std::uint64_t j = 0; j < lanes.inner; ++j) yv[row + j] = yv[row - lanes.inner + j] * xv[row + j];
        }
      }
    });
  }
  return orlix::record_node<CumprodPayload>("cumprod", std::move(out), {&input}, [&](const TensorData& result) {
    return CumprodPayload{x, result, dim};
  });
}

void CumprodPayload::backward(const TensorData& grad, const orlix::BackwardContext& ctx) const {
  const ShapeVec& shape = grad.shape();
  const detail::Dense gd(grad);
  const detail::Dense xd(saved_input);
  const detail::Dense yd(saved_output);
  const std::span<const double> g = gd.values(), x = xd.values(), y = yd.values();
  TensorData result = TensorData::zeros(shape);
  if (x.empty()) return;
  const std::span<double> out = result.mut_elements();
  const Lanes lanes = Lanes::of(shape, dim);
  const std::uint64_t L = lanes.extent, inner = lanes.inner;
  detail::for_item_ranges(lanes.count(), x.size(), [&](std::uint64_t l0, std::uint64_t l1) {
    for (std::uint64_t lane = l0; lane < l1; ++lane) {
      const std::uint64_t n = lanes.first(lane / inner, lane % inner);
      auto at = [&](std::uint64_t k) { return n + k * inner; };
      // V: the first zero (L when none); Z: the second (L when none); W: the product before V.
      std::uint64_t V = L, Z = L;
      double W = 1.0;
      for (std::uint64_t k = 0; k < L; ++k) {
        if (x[at(k)] == 0.0) {
          if (V == L) {
            V = k;
          } else {
            Z = k;
            break;
          }
        }
      }
      for (std::uint64_t k = 0; k < V; ++k) W = W * x[at(k)];
      double sum = 0.0;
      for (std::uint64_t k = V; k-- > 0;) {
        sum = sum + g[at(k)] * y[at(k)];
        out[at(k)] = sum / x[at(k)];
      }
      if (V < L) {
        double total = 0.0;
        for (std::uint64_t m = V; m < Z; ++m) {
          if (m > V) W = W * x[at(m)];
          total = total + g[at(m)] * W;
        }
        out[at(V)] = total;
      }
    }
  });
  ctx.add(0, result);
}

}  // namespace orlix_autograd
