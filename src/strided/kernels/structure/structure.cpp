#include "strided/kernels/structure/structure.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "base/failure.hpp"
#include "strided/convert.hpp"
#include "strided/iter.hpp"
#include "strided/kernels/structure/slice_selection.hpp"

namespace zuna {

namespace {

using u64 = std::uint64_t;
using i64 = std::int64_t;

template <std::size_t N>
Result<ZunaView<N>> input_view(const orlix::Layout& layout, std::span<const double> storage) {
  if constexpr (N == 1) {
    return to_zuna_view_r1(layout, storage);
  } else {
    auto l = to_zuna_layout<N>(layout);
    if (!l) return std::move(l).error();
    if (auto r = l->check_storage_len(storage.size()); !r) return std::move(r).error();
    return ZunaView<N>{storage.data(), storage.size(), *l};
  }
}

[[noreturn]] void exhausted() { orlix::invariant_failure("iterator exhausted early"); }

// Buffer of exactly n elements, every one written by the caller.
Buffer<double> output_buffer(u64 n) {
  Buffer<double> b = buffer_with_capacity<double>(n);
  b.resize(static_cast<std::size_t>(n));
  return b;
}

// --- pad ------------------------------------------------------------------------------------------------------------

template <std::size_t N>
Result<Buffer<double>> pad_rank(const orlix::Layout& layout, std::span<const double> storage,
                                std::span<const PadPair> pads, double value) {
  auto v = input_view<N>(layout, storage);
  if (!v) return std::move(v).error();
  if (pads.size() != N) return ZunaError::shape_mismatch({N}, {u64(pads.size())});
  std::array<u64, N> out_shape{};
  for (std::size_t d = 0; d < N; ++d) {
    // A sum past 2^64 - 1 is no size at all: refuse it as the oversized dimension it stands for.
    u64 s;
    if (__builtin_add_overflow(v->layout.shape[d], pads[d].first, &s) || __builtin_add_overflow(s, pads[d].second, &s)) {
      return ZunaError::overflow("C-contiguous dimension conversion");
    }
    out_shape[d] = s;
  }
  auto ol = c_contiguous_layout<N>(out_shape);
  if (!ol) return std::move(ol).error();
  u64 n = 1;
  for (u64 e : out_shape) n *= e;  // fits: the layout's checks bound the product by 2^63 - 1
  Buffer<double> out = buffer_with_capacity<double>(n);
  out.assign(static_cast<std::size_t>(n), value);
  if (n == 0) return out;
  ElementIter<N> it(*v);
  if (it.total() == 0) return out;
  std::array<u64, N> idx{};
  i64 pos = 0;
  for (std::size_t d = 0; d < N; ++d) pos += static_cast<i64>(pads[d].first) * ol->strides[d];
  for (u64 e = 0; e < it.total(); ++e) {
    const double* x = it.next();
    if (x == nullptr) exhausted();
    out[static_cast<std::size_t>(pos)] = *x;
    for (std::size_t d = N; d-- > 0;) {
      if (++idx[d] < v->layout.shape[d]) {
        pos += ol->strides[d];
        break;
      }
      idx[d] = 0;
      pos -= static_cast<i64>(v->layout.shape[d] - 1) * ol->strides[d];
    }
  }
  return out;
}

// --- split -----------------------------------------------------------------------------------------------------------

template <std::size_t N>
Result<std::vector<Buffer<double>>> split_rank(const orlix::Layout& layout, std::span<const double> storage, u64 axis,
                                               std::span<const u64> sizes) {
  auto v = input_view<N>(layout, storage);
  if (!v) return std::move(v).error();
  if (axis >= N) return ZunaError::storage_error(format_reason_u("split axis {} is out of bounds for rank {}", {axis, N}));
  u64 total = 0;
  for (u64 s : sizes) total += s;
  const u64 extent = v->layout.shape[axis];
  if (total != extent) {
    return ZunaError::storage_error(format_reason_u("split sizes sum to {} but axis {} has length {}", {total, axis, extent}));
  }
  std::vector<ZunaView<N>> views;
  views.reserve(sizes.size());
  u64 offset = 0;
  for (u64 s : sizes) {
    std::vector<SliceSpec> spec(N, SliceAll{});
    spec[axis] = SliceRange{static_cast<i64>(offset), static_cast<i64>(offset + s), 1};
    offset += s;
    auto sl = slice_layout<N, N>(v->layout, spec);
    if (!sl) return std::move(sl).error();
    views.push_back(ZunaView<N>{v->data, v->len, *sl});
  }
  std::vector<Buffer<double>> out;
  out.reserve(views.size());
  for (const ZunaView<N>& piece : views) out.push_back(materialize_view<N>(piece).take_data());
  return out;
}

// --- stack and concatenate --------------------------------------------------------------------------------------------

template <std::size_t R>
Result<Buffer<double>> stack_rank(std::span<const orlix::Layout* const> layouts,
                                  std::span<const std::span<const double>> inputs, u64 axis) {
  const u64 count = layouts.size();
  std::array<u64, R + 1> out_shape{};
  std::vector<ElementIter<(R == 0 ? 1 : R)>> iters;
  std::array<u64, (R == 0 ? 1 : R)> first_shape{};
  std::vector<ZunaView<(R == 0 ? 1 : R)>> views;
  views.reserve(count);
  for (u64 k = 0; k < count; ++k) {
    if constexpr (R == 0) {
      const orlix::Layout& l = *layouts[k];
      if (l.rank() != 0) {
        return ZunaError::storage_error(format_reason_u("orlix rank {} exceeds zuna const rank {}", {u64(l.rank()), 0}));
      }
      if (l.offset >= inputs[k].size()) {
        return ZunaError::storage_error(format_reason_u("storage length {} does not cover layout physical offsets {}..={}",
                                                        {u64(inputs[k].size()), l.offset, l.offset}));
      }
      views.push_back(ZunaView<1>{inputs[k].data(), inputs[k].size(), ZunaLayout<1>{{1}, {0}, l.offset}});
    } else {
      auto v = input_view<R>(*layouts[k], inputs[k]);
      if (!v) return std::move(v).error();
      views.push_back(*v);
    }
  }
  if constexpr (R > 0) {
    first_shape = views[0].layout.shape;
    for (u64 k = 1; k < count; ++k) {
      if (views[k].layout.shape != first_shape) {
        return ZunaError::shape_mismatch(views[0].layout.shape_vec(), views[k].layout.shape_vec());
      }
    }
  }
  if (axis > R) {
    return ZunaError::storage_error("Insert axis " + std::to_string(axis) + " out of bounds for rank " + std::to_string(R));
  }
  u64 outer = 1, inner = 1;
  for (std::size_t d = 0, o = 0; d <= R; ++d) {
    if (d == axis) {
      out_shape[d] = count;
      continue;
    }
    out_shape[d] = first_shape[o];
    if (d < axis) outer *= first_shape[o];
    else inner *= first_shape[o];
    ++o;
  }
  auto ol = c_contiguous_layout<R + 1>(out_shape);
  if (!ol) return std::move(ol).error();
  u64 n = 1;
  for (u64 e : out_shape) n *= e;
  Buffer<double> out = output_buffer(n);
  iters.reserve(count);
  for (const auto& v : views) iters.emplace_back(v);
  if (outer == 0 || inner == 0 || n == 0) return out;
  double* dst = out.data();
  for (u64 o = 0; o < outer; ++o) {
    for (u64 k = 0; k < count; ++k) {
      for (u64 e = 0; e < inner; ++e) {
        const double* x = iters[k].next();
        if (x == nullptr) exhausted();
        *dst++ = *x;
      }
    }
  }
  return out;
}

template <std::size_t N>
Result<Buffer<double>> concat_rank(std::span<const orlix::Layout* const> layouts,
                                   std::span<const std::span<const double>> inputs, u64 axis) {
  const u64 count = layouts.size();
  std::vector<ZunaView<N>> views;
  views.reserve(count);
  for (u64 k = 0; k < count; ++k) {
    auto v = input_view<N>(*layouts[k], inputs[k]);
    if (!v) return std::move(v).error();
    views.push_back(*v);
  }
  if (axis >= N) return ZunaError::storage_error(format_reason_u("concat axis {} is out of bounds for rank {}", {axis, N}));
  const auto& first = views[0].layout.shape;
  for (u64 k = 1; k < count; ++k) {
    for (std::size_t d = 0; d < N; ++d) {
      if (d != axis && views[k].layout.shape[d] != first[d]) {
        return ZunaError::shape_mismatch(views[0].layout.shape_vec(), views[k].layout.shape_vec());
      }
    }
  }
  u64 total = 0;
  std::vector<u64> chunk(count), start(count);
  for (u64 k = 0; k < count; ++k) {
    start[k] = total;
    total += views[k].layout.shape[axis];
  }
  std::array<u64, N> out_shape = first;
  out_shape[axis] = total;
  auto ol = c_contiguous_layout<N>(out_shape);
  if (!ol) return std::move(ol).error();
  u64 n = 1;
  for (u64 e : out_shape) n *= e;
  Buffer<double> out = output_buffer(n);
  u64 outer = 1, inner = 1;
  for (std::size_t d = 0; d < axis; ++d) outer *= out_shape[d];
  for (std::size_t d = axis + 1; d < N; ++d) inner *= out_shape[d];
  for (u64 k = 0; k < count; ++k) chunk[k] = inner * views[k].layout.shape[axis];
  std::vector<ElementIter<N>> iters;
  iters.reserve(count);
  for (const auto& v : views) iters.emplace_back(v);
  if (n == 0) return out;
  for (u64 o = 0; o < outer; ++o) {
    for (u64 k = 0; k < count; ++k) {
      double* dst = out.data() + (o * total + start[k]) * inner;
      for (u64 e = 0; e < chunk[k]; ++e) {
        const double* x = iters[k].next();
        if (x == nullptr) exhausted();
        dst[e] = *x;
      }
    }
  }
  return out;
}

}  // namespace

Result<Buffer<double>> pad(const orlix::Layout& layout, std::span<const double> storage, std::span<const PadPair> pads,
                           double value) {
  const std::size_t r = layout.rank();
  if (r < 1 || r > kMaxRank) return unsupported_rank(r);
  return with_rank(r, [&](auto n) { return pad_rank<decltype(n)::value>(layout, storage, pads, value); });
}

Result<std::vector<Buffer<double>>> split(const orlix::Layout& layout, std::span<const double> storage, u64 axis,
                                          std::span<const u64> sizes) {
  const std::size_t r = layout.rank();
  if (r < 1 || r > kMaxRank) return unsupported_rank(r);
  return with_rank(r, [&](auto n) { return split_rank<decltype(n)::value>(layout, storage, axis, sizes); });
}

Result<Buffer<double>> stack(std::span<const orlix::Layout* const> layouts, std::span<const std::span<const double>> inputs,
                             u64 axis) {
  if (layouts.empty()) return ZunaError::storage_error("stack requires at least one input");
  const std::size_t r = layouts[0]->rank();
  if (r > 5) return ZunaError::storage_error(format_reason_u("orlix-zuna stack dispatch supports input rank 0..{}, got {}", {5, r}));
  if (layouts.size() != inputs.size()) {
    return ZunaError::storage_error(
        format_reason_u("stack received {} layouts for {} inputs", {u64(layouts.size()), u64(inputs.size())}));
  }
  switch (r) {
    case 0: return stack_rank<0>(layouts, inputs, axis);
    case 1: return stack_rank<1>(layouts, inputs, axis);
    case 2: return stack_rank<2>(layouts, inputs, axis);
    case 3: return stack_rank<3>(layouts, inputs, axis);
    case 4: return stack_rank<4>(layouts, inputs, axis);
    default: return stack_rank<5>(layouts, inputs, axis);
  }
}

Result<Buffer<double>> concat(std::span<const orlix::Layout* const> layouts, std::span<const std::span<const double>> inputs,
                              u64 axis) {
  if (layouts.empty()) return ZunaError::storage_error("concat requires at least one input");
  const std::size_t r = layouts[0]->rank();
  if (r < 1 || r > kMaxRank) return unsupported_rank(r);
  if (layouts.size() != inputs.size()) {
    return ZunaError::storage_error(
        format_reason_u("concat received {} layouts for {} inputs", {u64(layouts.size()), u64(inputs.size())}));
  }
  return with_rank(r, [&](auto n) { return concat_rank<decltype(n)::value>(layouts, inputs, axis); });
}

}  // namespace zuna
