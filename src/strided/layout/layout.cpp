// Rank-generic layout routines: one routine for every rank, taking the axes as spans.
#include "strided/layout.hpp"

#include "base/failure.hpp"

namespace zuna {

Result<std::uint64_t> shape_product(ShapeSpan shape) {
  for (std::uint64_t d : shape)
    if (d == 0) return std::uint64_t{0};
  std::uint64_t n = 1;
  for (std::uint64_t d : shape)
    if (__builtin_mul_overflow(n, d, &n)) return ZunaError::overflow("layout shape product");
  return n;
}

std::uint64_t numel_or_fail(ShapeSpan shape) {
  auto n = shape_product(shape);
  if (!n) expect_failed("layout shape product must fit in usize", n.error());
  return *n;
}

Result<std::pair<std::int64_t, std::int64_t>> layout_offset_bounds(ShapeSpan shape, StrideSpan strides,
                                                                   std::uint64_t offset) {
  for (std::uint64_t d : shape)
    if (d == 0) return std::pair{static_cast<std::int64_t>(offset), static_cast<std::int64_t>(offset)};
  if (offset > kI64Max) return ZunaError::overflow("layout base offset conversion");
  std::int64_t lo = static_cast<std::int64_t>(offset);
  std::int64_t hi = lo;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    const std::uint64_t last = shape[k] - 1;
    if (last > kI64Max) return ZunaError::overflow("layout dimension bound conversion");
    std::int64_t span;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(last), strides[k], &span))
      return ZunaError::overflow("layout dimension bound multiplication");
    if (span < 0 && __builtin_add_overflow(lo, span, &lo))
      return ZunaError::overflow("layout minimum offset accumulation");
    if (span > 0 && __builtin_add_overflow(hi, span, &hi))
      return ZunaError::overflow("layout maximum offset accumulation");
  }
  if (lo < 0) return ZunaError::storage_error(format_reason("layout accesses negative physical offset {}", {lo}));
  return std::pair{lo, hi};
}

Result<void> check_storage_len(ShapeSpan shape, StrideSpan strides, std::uint64_t offset, std::uint64_t len) {
  for (std::uint64_t d : shape)
    if (d == 0) return {};  // an empty layout addresses nothing, whatever its offset and strides
  if (auto n = shape_product(shape); !n) return std::move(n).error();
  auto bounds = layout_offset_bounds(shape, strides, offset);
  if (!bounds) return std::move(bounds).error();
  const auto [lo, hi] = *bounds;  // lo >= 0 here, hi >= lo
  if (static_cast<std::uint64_t>(lo) < len && static_cast<std::uint64_t>(hi) < len) return {};
  return ZunaError::storage_error(format_reason_u("storage length {} does not cover layout physical offsets {}..={}",
                                                  {len, static_cast<std::uint64_t>(lo), static_cast<std::uint64_t>(hi)}));
}

ZunaError physical_offset_error(ShapeSpan shape, StrideSpan strides, std::uint64_t offset,
                                std::span<const std::uint64_t> index) {
  // Replays the checks in their fixed order to name the first one that fails.
  auto oob = [&] { return ZunaError::out_of_bounds(Sizes(index.begin(), index.end()), Sizes(shape.begin(), shape.end())); };
  if (index.size() != shape.size()) return oob();
  if (offset > kI64Max) return ZunaError::overflow("layout base offset conversion");
  std::int64_t acc = static_cast<std::int64_t>(offset);
  for (std::size_t k = 0; k < shape.size(); ++k) {
    if (index[k] >= shape[k]) return oob();
    if (index[k] > kI64Max) return ZunaError::overflow("layout index conversion");
    std::int64_t term;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(index[k]), strides[k], &term))
      return ZunaError::overflow("layout offset multiplication");
    if (__builtin_add_overflow(acc, term, &acc)) return ZunaError::overflow("layout offset accumulation");
  }
  if (acc < 0) return ZunaError::storage_error(format_reason("layout index accesses negative physical offset {}", {acc}));
  orlix::invariant_failure("physical_offset_error called for a valid index");
}

bool is_c_contiguous(ShapeSpan shape, StrideSpan strides) noexcept {
  std::int64_t expected = 1;
  for (std::size_t k = shape.size(); k-- > 0;) {
    if (shape[k] == 1) continue;
    if (shape[k] > kI64Max) return false;
    if (strides[k] != expected) return false;
    if (__builtin_mul_overflow(expected, static_cast<std::int64_t>(shape[k]), &expected)) return false;
  }
  return true;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> element_range(ShapeSpan shape, std::uint64_t offset) noexcept {
  std::uint64_t n = 0;
  bool empty = false;
  for (std::uint64_t d : shape) empty |= (d == 0);
  if (!empty) {
    n = 1;
    for (std::uint64_t d : shape)
      if (__builtin_mul_overflow(n, d, &n)) return std::nullopt;
  }
  std::uint64_t end;
  if (__builtin_add_overflow(offset, n, &end)) return std::nullopt;
  return std::pair{offset, end};
}

}  // namespace zuna
