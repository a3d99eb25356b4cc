// zuna: fixed-rank strided layouts.
//
// Data model
// ----------
// A `ZunaLayout<N>` says where the elements of an N-dimensional array (N = 1..6 in the system; rank 0 only
// appears as the result layout of a rank-1 arg-reduction) lie in a flat buffer:
//   shape    N unsigned extents, axis 0 outermost;
//   strides  N signed element strides (0 repeats an element, negative values walk backwards);
//   offset   element position of the multi-index (0, ..., 0).
// Element i lies at offset + sum(i[k] * strides[k]). A layout carries no invariant of its own: anything can be
// stored, and it becomes usable only after `check_storage_len` against the buffer it describes succeeded.
// After that every multi-index inside the shape maps into the buffer, which is what lets the kernels walk
// positions with unchecked arithmetic.
//
// `ZunaView` / `ZunaViewMut` pair a validated layout with the buffer (pointer to element 0, length in elements);
// they borrow the buffer and own nothing. Build them with `checked` (or as sub-views of a checked view).
//
// Every failure is a `ZunaError` value returned in a `Result`; arithmetic on extents, strides and offsets is
// checked throughout, each overflow naming the step that overflowed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zuna {

inline constexpr std::size_t kMaxRank = 6;
inline constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(INT64_MAX);

using Sizes = std::vector<std::uint64_t>;

// ---------------------------------------------------------------------------------------------------------
// ZunaError
// ---------------------------------------------------------------------------------------------------------

// The library's error. The variant index is the error code (0..6); a result travelling as one tagged value
// uses tag 7 for success (see `Result::tag`).
class ZunaError {
 public:
  struct OutOfBounds {
    Sizes index;
    Sizes shape;
    bool operator==(const OutOfBounds&) const = default;
  };
  struct IncompatibleSlice {
    std::uint64_t start;
    std::uint64_t end;
    Sizes shape;
    bool operator==(const IncompatibleSlice&) const = default;
  };
  struct ShapeMismatch {
    Sizes lhs;
    Sizes rhs;
    bool operator==(const ShapeMismatch&) const = default;
  };
  struct IncompatibleBroadcast {
    Sizes from;
    Sizes to;
    bool operator==(const IncompatibleBroadcast&) const = default;
  };
  struct Overflow {
    const char* reason;  // a constant text: an overflow needs no allocation to be reported
    bool operator==(const Overflow& o) const { return std::string_view(reason) == o.reason; }
  };
  struct StorageError {
    std::string reason;
    bool operator==(const StorageError&) const = default;
  };
  struct ConvergenceError {
    std::uint64_t max_iters;
    double residual;
    double tol;
    bool operator==(const ConvergenceError&) const = default;
  };
  using Variant = std::variant<OutOfBounds, IncompatibleSlice, ShapeMismatch, IncompatibleBroadcast, Overflow,
                               StorageError, ConvergenceError>;

  enum class Code : std::uint8_t {
    OutOfBounds = 0,
    IncompatibleSlice = 1,
    ShapeMismatch = 2,
    IncompatibleBroadcast = 3,
    Overflow = 4,
    StorageError = 5,
    ConvergenceError = 6,
  };

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  ZunaError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: implicit on purpose, `return Overflow{...};`

  static ZunaError out_of_bounds(Sizes index, Sizes shape) {
    return OutOfBounds{std::move(index), std::move(shape)};
  }
  static ZunaError incompatible_slice(std::uint64_t start, std::uint64_t end, Sizes shape) {
    return IncompatibleSlice{start, end, std::move(shape)};
  }
  static ZunaError shape_mismatch(Sizes lhs, Sizes rhs) { return ShapeMismatch{std::move(lhs), std::move(rhs)}; }
  static ZunaError incompatible_broadcast(Sizes from, Sizes to) {
    return IncompatibleBroadcast{std::move(from), std::move(to)};
  }
  static ZunaError overflow(const char* reason) { return Overflow{reason}; }
  static ZunaError storage_error(std::string reason) { return StorageError{std::move(reason)}; }
  static ZunaError convergence_error(std::uint64_t max_iters, double residual, double tol) {
    return ConvergenceError{max_iters, residual, tol};
  }

  Code code() const noexcept { return static_cast<Code>(v_.index()); }
  const Variant& variant() const noexcept { return v_; }
  template <class V>
  const V* get() const noexcept {
    return std::get_if<V>(&v_);
  }
  // The reason text of an `Overflow` or `StorageError`, else empty.
  std::string_view reason() const noexcept;

  // The diagnostic form: `Variant { field: value, ... }`, e.g.
  //   OutOfBounds { index: [2, 0], shape: [2, 3] }
  //   Overflow { reason: "layout shape product" }
  //   IncompatibleSlice { range: (3, 7), shape: [5] }
  std::string diagnostic() const;

  bool operator==(const ZunaError&) const = default;

 private:
  Variant v_;
};

}  // namespace zuna

namespace orlix {
class DiagFormatter;
}

namespace zuna {

// Takes part in the system-wide diagnostic printer (base/diag.hpp).
void write_diag(orlix::DiagFormatter& f, const ZunaError& e);

// Formats a `StorageError` reason with integer placeholders; `fmt` uses "{}" for each value in order.
std::string format_reason(std::string_view fmt, std::initializer_list<std::int64_t> signed_values);
std::string format_reason_u(std::string_view fmt, std::initializer_list<std::uint64_t> values);

// Stops the call with the expectation failure "<message>: <diagnostic form of err>".
[[noreturn]] void expect_failed(std::string_view message, const ZunaError& err);

// ---------------------------------------------------------------------------------------------------------
// Result
// ---------------------------------------------------------------------------------------------------------

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}       // NOLINT
  Result(ZunaError err) : v_(std::in_place_index<1>, std::move(err)) {}   // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  bool has_value() const noexcept { return ok(); }
  explicit operator bool() const noexcept { return ok(); }
  // 7 on success, else the error code, as when the result travels as one tagged value.
  std::uint8_t tag() const noexcept { return ok() ? 7 : static_cast<std::uint8_t>(error().code()); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const ZunaError& error() const& { return std::get<1>(v_); }
  ZunaError&& error() && { return std::get<1>(std::move(v_)); }

  // The value, or the expectation failure "<message>: <diagnostic form>".
  T expect(std::string_view message) && {
    if (!ok()) expect_failed(message, error());
    return std::get<0>(std::move(v_));
  }

 private:
  std::variant<T, ZunaError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(ZunaError err) : err_(std::move(err)) {}  // NOLINT

  bool ok() const noexcept { return !err_.has_value(); }
  bool has_value() const noexcept { return ok(); }
  explicit operator bool() const noexcept { return ok(); }
  std::uint8_t tag() const noexcept { return ok() ? 7 : static_cast<std::uint8_t>(err_->code()); }
  const ZunaError& error() const& { return *err_; }
  ZunaError&& error() && { return std::move(*err_); }
  void expect(std::string_view message) && {
    if (!ok()) expect_failed(message, *err_);
  }

 private:
  std::optional<ZunaError> err_;
};

// ---------------------------------------------------------------------------------------------------------
// Rank-generic routines: one routine serves every rank, taking the axes as spans.
// ---------------------------------------------------------------------------------------------------------

using ShapeSpan = std::span<const std::uint64_t>;
using StrideSpan = std::span<const std::int64_t>;

// Element count: 0 at once when any extent is 0; else the checked product (Overflow "layout shape product").
Result<std::uint64_t> shape_product(ShapeSpan shape);

// Smallest and largest reachable physical offsets.
Result<std::pair<std::int64_t, std::int64_t>> layout_offset_bounds(ShapeSpan shape, StrideSpan strides,
                                                                   std::uint64_t offset);

// Validation against a storage of `len` elements.
Result<void> check_storage_len(ShapeSpan shape, StrideSpan strides, std::uint64_t offset, std::uint64_t len);

// Cold error path of the physical offset; `index` may have any length.
ZunaError physical_offset_error(ShapeSpan shape, StrideSpan strides, std::uint64_t offset,
                                std::span<const std::uint64_t> index);

// True when the axes form one row-major run (extent-1 axes skipped whatever their stride; offset ignored).
bool is_c_contiguous(ShapeSpan shape, StrideSpan strides) noexcept;

// [offset, offset + element count), or nothing when the count or the end overflows. Does not test contiguity.
std::optional<std::pair<std::uint64_t, std::uint64_t>> element_range(ShapeSpan shape, std::uint64_t offset) noexcept;

// The element count, or the invariant failure "layout shape product must fit in usize: <diagnostic>".
std::uint64_t numel_or_fail(ShapeSpan shape);

// ---------------------------------------------------------------------------------------------------------
// ZunaLayout
// ---------------------------------------------------------------------------------------------------------

template <std::size_t N>
struct ZunaLayout {
  static constexpr std::size_t rank = N;
  using Shape = std::array<std::uint64_t, N>;
  using Strides = std::array<std::int64_t, N>;

  Shape shape{};
  Strides strides{};
  std::uint64_t offset = 0;

  ShapeSpan shape_span() const noexcept { return ShapeSpan(shape.data(), N); }
  StrideSpan stride_span() const noexcept { return StrideSpan(strides.data(), N); }
  Sizes shape_vec() const { return Sizes(shape.begin(), shape.end()); }

  bool is_empty() const noexcept {
    for (std::size_t k = 0; k < N; ++k)
      if (shape[k] == 0) return true;
    return false;
  }

  // Element count; an overflow is the invariant failure "layout shape product must fit in usize".
  std::uint64_t numel() const { return numel_or_fail(shape_span()); }

  // offset + sum(index[k] * strides[k]) as a non-negative value. Runs inside kernel loops: the success path
  // only does the per-axis checks; error values are built out of line.
  Result<std::int64_t> physical_offset(std::span<const std::uint64_t> index) const {
    if (index.size() != N || offset > kI64Max) return physical_offset_error(shape_span(), stride_span(), offset, index);
    std::int64_t acc = static_cast<std::int64_t>(offset);
    for (std::size_t k = 0; k < N; ++k) {
      std::int64_t term;
      if (index[k] >= shape[k] || index[k] > kI64Max ||
          __builtin_mul_overflow(static_cast<std::int64_t>(index[k]), strides[k], &term) ||
          __builtin_add_overflow(acc, term, &acc))
        return physical_offset_error(shape_span(), stride_span(), offset, index);
    }
    if (acc < 0) return physical_offset_error(shape_span(), stride_span(), offset, index);
    return acc;
  }
  Result<std::int64_t> physical_offset(const Shape& index) const {
    return physical_offset(std::span<const std::uint64_t>(index.data(), N));
  }

  Result<void> check_storage_len(std::uint64_t len) const {
    return zuna::check_storage_len(shape_span(), stride_span(), offset, len);
  }

  // Widens extent-1 axes to `target` with stride 0; other axes must already match.
  Result<ZunaLayout> broadcast_to(const Shape& target) const {
    ZunaLayout out = *this;
    for (std::size_t k = 0; k < N; ++k) {
      if (target[k] == shape[k]) continue;
      if (shape[k] == 1) {
        out.strides[k] = 0;
        continue;
      }
      return ZunaError::incompatible_broadcast(shape_vec(), Sizes(target.begin(), target.end()));
    }
    out.shape = target;
    return out;
  }

  bool operator==(const ZunaLayout&) const = default;
};

template <std::size_t N>
Result<std::pair<std::int64_t, std::int64_t>> layout_offset_bounds(const ZunaLayout<N>& l) {
  return layout_offset_bounds(l.shape_span(), l.stride_span(), l.offset);
}

template <std::size_t N>
Result<std::uint64_t> shape_product(const std::array<std::uint64_t, N>& shape) {
  return shape_product(ShapeSpan(shape.data(), N));
}

// True when the layout is not empty and an axis of extent other than 1 has stride 0, so that distinct
// multi-indices share an element. Output layouts with such an alias are refused by their writers.
template <std::size_t N>
bool has_zero_stride_alias(const ZunaLayout<N>& l) {
  if (l.is_empty()) return false;
  if (l.numel() == 0) return false;
  for (std::size_t k = 0; k < N; ++k)
    if (l.shape[k] != 1 && l.strides[k] == 0) return true;
  return false;
}

// The C-contiguous layout of `shape` with offset 0. Axes are examined from the last to the first; the final
// product (by the extent of axis 0) is checked too, so the element count always fits a signed 64-bit value.
template <std::size_t N>
Result<ZunaLayout<N>> c_contiguous_layout(const std::array<std::uint64_t, N>& shape) {
  ZunaLayout<N> out;
  out.shape = shape;
  std::int64_t s = 1;
  for (std::size_t k = N; k-- > 0;) {
    out.strides[k] = s;
    if (shape[k] > kI64Max) return ZunaError::overflow("C-contiguous dimension conversion");
    if (__builtin_mul_overflow(s, static_cast<std::int64_t>(shape[k]), &s))
      return ZunaError::overflow("C-contiguous stride multiplication");
  }
  return out;
}

template <std::size_t N>
bool is_c_contiguous(const ZunaLayout<N>& l) noexcept {
  return is_c_contiguous(l.shape_span(), l.stride_span());
}

template <std::size_t N>
std::optional<std::pair<std::uint64_t, std::uint64_t>> element_range(const ZunaLayout<N>& l) noexcept {
  return element_range(l.shape_span(), l.offset);
}

// ---------------------------------------------------------------------------------------------------------
// Views
// ---------------------------------------------------------------------------------------------------------

// Read-only view: a validated layout over a borrowed buffer. `T` is the element type (64-bit float, or the
// complex pair used by materialisation).
template <std::size_t N, class T = double>
struct ZunaView {
  const T* data = nullptr;  // element 0 of the buffer
  std::uint64_t len = 0;    // buffer length in elements
  ZunaLayout<N> layout;

  // The only way to make a view of outside storage: validates the layout first.
  static Result<ZunaView> checked(const T* data, std::uint64_t len, const ZunaLayout<N>& layout) {
    if (auto r = layout.check_storage_len(len); !r) return std::move(r).error();
    return ZunaView{data, len, layout};
  }
  std::span<const T> storage() const noexcept { return std::span<const T>(data, len); }
};

template <std::size_t N, class T = double>
struct ZunaViewMut {
  T* data = nullptr;
  std::uint64_t len = 0;
  ZunaLayout<N> layout;

  static Result<ZunaViewMut> checked(T* data, std::uint64_t len, const ZunaLayout<N>& layout) {
    if (auto r = layout.check_storage_len(len); !r) return std::move(r).error();
    return ZunaViewMut{data, len, layout};
  }
  std::span<T> storage() const noexcept { return std::span<T>(data, len); }
  ZunaView<N, T> as_view() const noexcept { return ZunaView<N, T>{data, len, layout}; }
};

// The run of a contiguous view as a flat slice, or nothing (not contiguous, count or end beyond 64 bits, run
// beyond the storage); the caller then takes its strided path.
template <std::size_t N, class T>
std::optional<std::span<const T>> contiguous_slice(const ZunaView<N, T>& v) noexcept {
  if (!is_c_contiguous(v.layout)) return std::nullopt;
  auto range = element_range(v.layout);
  if (!range || range->second > v.len) return std::nullopt;
  return std::span<const T>(v.data + range->first, range->second - range->first);
}

template <std::size_t N, class T>
std::optional<std::span<T>> contiguous_slice_mut(const ZunaViewMut<N, T>& v) noexcept {
  if (!is_c_contiguous(v.layout)) return std::nullopt;
  auto range = element_range(v.layout);
  if (!range || range->second > v.len) return std::nullopt;
  return std::span<T>(v.data + range->first, range->second - range->first);
}

}  // namespace zuna
