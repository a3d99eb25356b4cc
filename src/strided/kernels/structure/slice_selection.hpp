// Slice selections: entry by entry, how to cut a fixed-rank layout (take an axis whole, a stepped range,
// one position dropping the axis, a new axis of extent 1, or an ellipsis standing for whole axes). Slicing only
// computes a new shape, strides and offset over the same storage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "strided/layout.hpp"

namespace zuna {

struct SliceAll {
  bool operator==(const SliceAll&) const = default;
};
struct SliceRange {
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;  // exclusive
  std::int64_t step = 1;
  bool operator==(const SliceRange&) const = default;
};
struct SliceIndex {
  std::int64_t position = 0;
  bool operator==(const SliceIndex&) const = default;
};
struct SliceNewAxis {
  bool operator==(const SliceNewAxis&) const = default;
};
struct SliceEllipsis {
  bool operator==(const SliceEllipsis&) const = default;
};

using SliceSpec = std::variant<SliceAll, SliceRange, SliceIndex, SliceNewAxis, SliceEllipsis>;

struct ResolvedRange {
  std::int64_t start = 0;  // -1 only for an empty range with a negative step
  std::uint64_t len = 0;
  std::int64_t step = 1;
  bool operator==(const ResolvedRange&) const = default;
};

// Text form: "[All, Range { start: Some(0), end: None, step: 1 }, Index(-1), NewAxis, Ellipsis]".
std::string slice_spec_text(const std::vector<SliceSpec>& spec);

Result<ResolvedRange> resolve_slice_range(std::optional<std::int64_t> start, std::optional<std::int64_t> end,
                                          std::int64_t step, std::uint64_t len);
Result<std::uint64_t> resolve_slice_index(std::int64_t index, std::uint64_t len);
Result<std::vector<SliceSpec>> expand_ellipsis(const std::vector<SliceSpec>& spec, std::size_t n);
ZunaError slice_rank_mismatch(std::size_t n, std::size_t m, const std::vector<SliceSpec>& spec);

// Rank-N layout to rank-M layout.
template <std::size_t N, std::size_t M>
Result<ZunaLayout<M>> slice_layout(const ZunaLayout<N>& layout, const std::vector<SliceSpec>& spec) {
  auto expanded = expand_ellipsis(spec, N);
  if (!expanded) return std::move(expanded).error();
  if (layout.offset > kI64Max) return ZunaError::overflow("slice base offset conversion");
  std::int64_t offset = static_cast<std::int64_t>(layout.offset);
  ZunaLayout<M> out;
  std::size_t i = 0, o = 0;
  for (const SliceSpec& e : *expanded) {
    if (std::holds_alternative<SliceAll>(e)) {
      if (i >= N || o >= M) return slice_rank_mismatch(N, M, spec);
      out.shape[o] = layout.shape[i];
      out.strides[o] = layout.strides[i];
      ++i;
      ++o;
    } else if (const auto* r = std::get_if<SliceRange>(&e)) {
      if (i >= N || o >= M) return slice_rank_mismatch(N, M, spec);
      auto rr = resolve_slice_range(r->start, r->end, r->step, layout.shape[i]);
      if (!rr) return std::move(rr).error();
      std::int64_t prod;
      if (__builtin_mul_overflow(rr->start, layout.strides[i], &prod)) return ZunaError::overflow("slice offset multiplication");
      if (__builtin_add_overflow(offset, prod, &offset)) return ZunaError::overflow("slice offset calculation");
      out.shape[o] = rr->len;
      if (rr->len == 1) {
        out.strides[o] = 0;
      } else if (__builtin_mul_overflow(rr->step, layout.strides[i], &out.strides[o])) {
        return ZunaError::overflow("slice stride multiplication");
      }
      ++i;
      ++o;
    } else if (const auto* x = std::get_if<SliceIndex>(&e)) {
      if (i >= N) return slice_rank_mismatch(N, M, spec);
      auto p = resolve_slice_index(x->position, layout.shape[i]);
      if (!p) return std::move(p).error();
      std::int64_t prod;
      if (__builtin_mul_overflow(static_cast<std::int64_t>(*p), layout.strides[i], &prod)) {
        return ZunaError::overflow("slice index offset multiplication");
      }
      if (__builtin_add_overflow(offset, prod, &offset)) return ZunaError::overflow("slice index offset calculation");
      ++i;
    } else if (std::holds_alternative<SliceNewAxis>(e)) {
      if (o >= M) return slice_rank_mismatch(N, M, spec);
      out.shape[o] = 1;
      out.strides[o] = 0;
      ++o;
    } else {
      return ZunaError::storage_error("ellipsis must be expanded before slicing");
    }
  }
  if (i != N || o != M) return slice_rank_mismatch(N, M, spec);
  if (offset < 0) return ZunaError::storage_error(format_reason("slice accesses negative physical offset {}", {offset}));
  out.offset = static_cast<std::uint64_t>(offset);
  return out;
}

}  // namespace zuna
