#include <string>

#include "base/failure.hpp"
#include "ops/detail/index_util.hpp"
#include "ops/shape_ops.hpp"
#include "strided/kernels/structure/structure.hpp"

namespace orlix_ops {

using detail::u64;
using orlix::TensorData;

std::vector<TensorData> split(const TensorData& input, u64 chunk_size, u64 dim) {
  if (dim >= input.rank())
    orlix::invariant_failure("split: dim " + std::to_string(dim) + " out of range for " +
                             std::to_string(input.rank()) + "D tensor");
  const u64 extent = input.shape()[dim];
  const u64 count = detail::checked_div(extent, chunk_size) + (extent % chunk_size != 0 ? 1 : 0);
  std::vector<u64> sizes(count);
  for (u64 i = 0; i < count; ++i) {
    const u64 rest = extent - i * chunk_size;
    sizes[i] = rest < chunk_size ? rest : chunk_size;
  }
  auto pieces = zuna::split(input.layout, input.storage.as_f64(), dim, sizes).expect("orlix-zuna split failed");
  const std::size_t n = count < pieces.size() ? count : pieces.size();
  std::vector<TensorData> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    orlix::ShapeVec shape = input.shape();
    shape[dim] = sizes[i];
    out.push_back(TensorData::from_vec_shapevec(std::move(shape),
                                                std::span<const double>(pieces[i].data(), pieces[i].size())));
  }
  return out;
}

TensorData masked_fill(const TensorData& input, const TensorData& mask, double value) {
  if (!(input.shape() == mask.shape())) {
    const std::string l = orlix::format_list(input.shape()), r = orlix::format_list(mask.shape());
    orlix::equality_failure("masked_fill: input and mask shape mismatch: " + l + " vs " + r, l, r);
  }
  const std::span<const u64> shape = input.shape().span();
  const u64 numel = detail::shape_numel_checked(shape);
  TensorData out = detail::new_output(shape);
  std::span<double> o = out.storage.make_mut();
  const std::span<const double> in = input.storage.as_f64();
  const std::span<const double> mk = mask.storage.as_f64();
  std::vector<u64> index(shape.size(), 0);
  // Both operands are read through their own layouts at the same multi-index, which advances in row-major order.
  for (u64 i = 0; i < numel; ++i) {
    const double m = detail::value_at(mask, mk, index);
    o[i] = m != 0.0 ? value : detail::value_at(input, in, index);
    detail::next_index(shape, index);
  }
  return out;
}

}  // namespace orlix_ops
