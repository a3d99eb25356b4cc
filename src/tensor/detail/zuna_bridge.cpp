// Stand-in for the conversion layer of the strided library (layout conversion, reshape, broadcast and
// materialisation), written to its rules; it goes away when the library provides these operations.
#include "tensor/detail/zuna_bridge.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "core/dtype.hpp"

namespace orlix::detail {

namespace {

constexpr std::uint64_t kMaxRank = zuna::kMaxRank;

zuna::ZunaError rank_error(std::uint64_t rank) {
  return zuna::ZunaError::storage_error("orlix-zuna dispatch supports rank 1..=" + std::to_string(kMaxRank) +
                                        ", got " + std::to_string(rank));
}

zuna::ZunaError broadcast_rank_error(std::uint64_t rank) {
  return zuna::ZunaError::storage_error("orlix-zuna broadcast dispatch supports rank 0..=" +
                                        std::to_string(kMaxRank) + ", got " + std::to_string(rank));
}

using Converted = FixedLayout;

zuna::Result<Converted> convert(const Layout& l) { return to_fixed_rank(l, l.rank()); }

zuna::Sizes sizes(zuna::ShapeSpan s) { return zuna::Sizes(s.begin(), s.end()); }

}  // namespace

zuna::Result<FixedLayout> to_fixed_rank(const Layout& l, std::size_t rank) {
  const std::size_t r = l.rank();
  if (r > rank)
    return zuna::ZunaError::storage_error("orlix rank " + std::to_string(r) + " exceeds zuna const rank " +
                                          std::to_string(rank));
  FixedLayout c;
  c.rank = rank;
  c.offset = l.offset;
  for (std::size_t j = 0; j < rank; ++j) c.shape[j] = 1;
  for (std::size_t i = 0; i < r; ++i) {
    const std::size_t j = rank - r + i;
    c.shape[j] = l.shape[i];
    if (l.shape[i] == 1) continue;
    if (l.strides[i] > zuna::kI64Max) return zuna::ZunaError::overflow("orlix stride exceeds isize range");
    c.strides[j] = static_cast<std::int64_t>(l.strides[i]);
  }
  return c;
}

zuna::Result<Layout> reshape_layout(const Layout& source, zuna::ShapeSpan shape) {
  const std::size_t s = source.rank();
  const std::size_t t = shape.size();
  if (s == 0 || s > kMaxRank) return rank_error(s);
  if (t == 0 || t > kMaxRank) return rank_error(t);
  auto conv = convert(source);
  if (!conv) return std::move(conv).error();
  // Row-major target strides, checked from the last axis (the full product included).
  ShapeVec target_strides(t, 0);
  std::int64_t run = 1;
  for (std::size_t k = t; k-- > 0;) {
    target_strides[k] = static_cast<std::uint64_t>(run);
    if (shape[k] > zuna::kI64Max) return zuna::ZunaError::overflow("C-contiguous dimension conversion");
    if (__builtin_mul_overflow(run, static_cast<std::int64_t>(shape[k]), &run))
      return zuna::ZunaError::overflow("C-contiguous stride multiplication");
  }
  auto source_count = zuna::shape_product(conv->shape_span());
  if (!source_count) return std::move(source_count).error();
  auto target_count = zuna::shape_product(shape);
  if (!target_count) return std::move(target_count).error();
  if (*source_count != *target_count)
    return zuna::ZunaError::shape_mismatch(sizes(conv->shape_span()), sizes(shape));
  if (!zuna::is_c_contiguous(conv->shape_span(), conv->stride_span()))
    return zuna::ZunaError::storage_error("reshape requires a dense row-major layout");
  return Layout(ShapeVec(shape), std::move(target_strides), source.offset);
}

zuna::Result<Layout> broadcast_layout(const Layout& source, zuna::ShapeSpan shape) {
  const std::size_t s = source.rank();
  const std::size_t t = shape.size();
  if (s > kMaxRank) return broadcast_rank_error(s);
  if (t > kMaxRank) return broadcast_rank_error(t);
  if (s == 0) return Layout(ShapeVec(shape), ShapeVec(t, 0), source.offset);
  auto conv = convert(source);
  if (!conv) return std::move(conv).error();
  if (t < s) return zuna::ZunaError::incompatible_broadcast(sizes(conv->shape_span()), sizes(shape));
  ShapeVec strides(t, 0);
  for (std::size_t i = 0; i < s; ++i) {
    const std::size_t j = t - s + i;
    if (conv->shape[i] == shape[j]) {
      strides[j] = static_cast<std::uint64_t>(conv->strides[i]);
    } else if (conv->shape[i] != 1) {
      return zuna::ZunaError::incompatible_broadcast(sizes(conv->shape_span()), sizes(shape));
    }
  }
  return Layout(ShapeVec(shape), std::move(strides), source.offset);
}

zuna::Result<zuna::Sizes> broadcast_shapes(zuna::ShapeSpan lhs, zuna::ShapeSpan rhs) {
  const std::size_t r = std::max(lhs.size(), rhs.size());
  if (r > kMaxRank) return broadcast_rank_error(r);
  zuna::Sizes out(r, 0);
  for (std::size_t k = 0; k < r; ++k) {
    const std::uint64_t a = k < lhs.size() ? lhs[lhs.size() - 1 - k] : 1;
    const std::uint64_t b = k < rhs.size() ? rhs[rhs.size() - 1 - k] : 1;
    if (a == b || b == 1) {
      out[r - 1 - k] = a;
    } else if (a == 1) {
      out[r - 1 - k] = b;
    } else {
      return zuna::ZunaError::incompatible_broadcast(sizes(lhs), sizes(rhs));
    }
  }
  return out;
}

template <class T>
zuna::Result<std::vector<T>> materialize_contiguous(const Layout& layout, const T* data, std::uint64_t len) {
  const std::size_t r = layout.rank();
  if (r == 0 || r > kMaxRank) return rank_error(r);
  auto conv = convert(layout);
  if (!conv) return std::move(conv).error();
  if (auto ok = zuna::check_storage_len(conv->shape_span(), conv->stride_span(), layout.offset, len); !ok)
    return std::move(ok).error();
  const std::uint64_t count = zuna::numel_or_fail(conv->shape_span());
  std::vector<T> out;
  if (count == 0) return out;
  out.reserve(count);
  // Odometer over the logical indices, last axis fastest; positions stay inside the validated bounds.
  std::array<std::uint64_t, kMaxRank> index{};
  std::int64_t pos = static_cast<std::int64_t>(layout.offset);
  for (std::uint64_t produced = 0; produced < count; ++produced) {
    out.push_back(data[pos]);
    for (std::size_t k = r; k-- > 0;) {
      if (++index[k] < conv->shape[k]) {
        pos += conv->strides[k];
        break;
      }
      index[k] = 0;
      pos -= static_cast<std::int64_t>(conv->shape[k] - 1) * conv->strides[k];
    }
  }
  return out;
}

template zuna::Result<std::vector<double>> materialize_contiguous(const Layout&, const double*, std::uint64_t);
template zuna::Result<std::vector<Complex64>> materialize_contiguous(const Layout&, const Complex64*, std::uint64_t);

}  // namespace orlix::detail
