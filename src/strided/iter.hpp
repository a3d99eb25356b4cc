// zuna: element iteration, view materialisation and sub-views along an axis.
//
// `ElementIter` hands out the elements of a view in logical row-major order (last axis fastest), whatever the
// strides. A contiguous view is walked as one run with a plain cursor; any other view with an odometer that
// keeps the physical position up to date with one addition per element and one subtraction per wrapped axis.
// The walk ends by count, never by the index (which wraps back to zeros after the last element).
//
// `materialize_view` copies a view into a fresh C-contiguous `ZunaArray`: one block copy for a contiguous view,
// an element-by-element row-major walk for every other one.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/failure.hpp"
#include "strided/array.hpp"
#include "strided/layout.hpp"

namespace zuna {

namespace detail {
[[noreturn]] void index_out_of_bounds(std::uint64_t len, std::uint64_t index);
[[noreturn]] void slice_range_out_of_bounds(std::uint64_t end, std::uint64_t len);
[[noreturn]] void slice_range_overflow();

// Advances the row-major odometer over the first `axes` axes of `l` by one step and moves the physical position
// `pos` with it: one addition, plus one subtraction per axis that wraps back to zero.
template <std::size_t N>
inline void odometer_step(const ZunaLayout<N>& l, std::size_t axes, std::array<std::uint64_t, N>& index,
                          std::int64_t& pos) {
  for (std::size_t k = axes; k-- > 0;) {
    if (++index[k] < l.shape[k]) {
      pos += l.strides[k];
      return;
    }
    index[k] = 0;
    pos -= static_cast<std::int64_t>(l.shape[k] - 1) * l.strides[k];
  }
}
}  // namespace detail

template <std::size_t N, class T = double>
class ElementIter {
 public:
  explicit ElementIter(const ZunaView<N, T>& view) : data_(view.data), len_(view.len), layout_(view.layout) {
    total_ = layout_.numel();  // "layout shape product must fit in usize" on overflow
    if (is_c_contiguous(layout_)) {
      run_ = true;
      if (total_ == 0) {
        // An empty run reads nothing, so it needs no storage at all, wherever its offset points.
        cursor_ = end_ = 0;
      } else {
        std::uint64_t end;
        if (__builtin_add_overflow(layout_.offset, total_, &end)) detail::slice_range_overflow();
        if (end > len_) detail::slice_range_out_of_bounds(end, len_);
        cursor_ = layout_.offset;
        end_ = end;
      }
    }
    if (total_ > 0) {
      std::array<std::uint64_t, N> last{};
      for (std::size_t k = 0; k < N; ++k) last[k] = layout_.shape[k] - 1;
      auto p = layout_.physical_offset(last);
      if (!p) expect_failed("invariant: last index is valid", p.error());
      last_position_ = *p;
    } else {
      last_position_ = static_cast<std::int64_t>(layout_.offset);
    }
    position_ = static_cast<std::int64_t>(layout_.offset);
  }

  // The next element, or null after the last one (and for ever after).
  const T* next() {
    if (run_) {
      if (cursor_ == end_) return nullptr;
      return data_ + cursor_++;
    }
    if (count_ >= total_) return nullptr;
    const std::int64_t c = position_;
    if (static_cast<std::uint64_t>(c) >= len_) detail::index_out_of_bounds(len_, static_cast<std::uint64_t>(c));
    detail::odometer_step(layout_, N, index_, position_);
    ++count_;
    return data_ + c;
  }

  // Elements still to come; plus the ones already handed out this is always the element count.
  std::uint64_t remaining() const noexcept { return run_ ? end_ - cursor_ : total_ - count_; }
  bool is_run() const noexcept { return run_; }
  std::uint64_t total() const noexcept { return total_; }
  std::int64_t last_position() const noexcept { return last_position_; }

 private:
  const T* data_;
  std::uint64_t len_;
  bool run_ = false;
  std::uint64_t cursor_ = 0;
  std::uint64_t end_ = 0;
  ZunaLayout<N> layout_;
  std::uint64_t count_ = 0;
  std::uint64_t total_ = 0;
  std::array<std::uint64_t, N> index_{};
  std::int64_t position_ = 0;
  std::int64_t last_position_ = 0;
};

template <std::size_t N, class T>
ElementIter<N, T> element_iter(const ZunaView<N, T>& view) {
  return ElementIter<N, T>(view);
}

// Planes (the last two axes) at least this large are copied in tiles when their last axis is not unit-stride.
inline constexpr std::uint64_t kTileMin = 16;

namespace detail {

// The row-major copy of a view whose last axis is strided (a transposed matrix, typically): the plane of the
// last two axes is copied tile by tile, so that the cache lines a tile reads along its columns are reused by
// its neighbouring rows instead of being evicted before the walk comes back to them. Every element lands where
// the element-by-element walk puts it; only the order of the reads changes.
template <std::size_t N, class T>
T* write_planes_tiled(const ZunaView<N, T>& view, std::uint64_t total, T* dst) {
  constexpr std::uint64_t kTile = 32;
  const auto& l = view.layout;
  const std::uint64_t na = l.shape[N - 2], nb = l.shape[N - 1];
  const std::int64_t sa = l.strides[N - 2], sb = l.strides[N - 1];
  const std::uint64_t planes = total / (na * nb);
  std::array<std::uint64_t, N> index{};
  std::int64_t pos = static_cast<std::int64_t>(l.offset);
  for (std::uint64_t p = 0; p < planes; ++p) {
    const T* base = view.data + pos;
    for (std::uint64_t i0 = 0; i0 < na; i0 += kTile) {
      const std::uint64_t ie = std::min(na, i0 + kTile);
      for (std::uint64_t j0 = 0; j0 < nb; j0 += kTile) {
        const std::uint64_t je = std::min(nb, j0 + kTile);
        for (std::uint64_t i = i0; i < ie; ++i) {
          const T* src = base + static_cast<std::int64_t>(i) * sa + static_cast<std::int64_t>(j0) * sb;
          T* d = dst + i * nb + j0;
          for (std::uint64_t j = j0; j < je; ++j, src += sb) *d++ = *src;
        }
      }
    }
    dst += na * nb;
    odometer_step(l, N - 2, index, pos);
  }
  return dst;
}

}  // namespace detail

// Whether every axis of extent above 1 has stride 0.
template <std::size_t N>
bool repeats_one_element(const ZunaLayout<N>& l) noexcept {
  for (std::size_t a = 0; a < N; ++a)
    if (l.shape[a] > 1 && l.strides[a] != 0) return false;
  return true;
}

// Writes the elements of a validated view to `dst` in row-major order and returns the end of what it wrote:
// one block copy when the view is a run inside its storage, otherwise the odometer walk of `ElementIter` with
// its innermost axis as a tight loop (same positions, same order; the storage check of the view keeps every
// position inside the buffer).
template <std::size_t N, class T>
T* write_row_major(const ZunaView<N, T>& view, T* dst) {
  if (auto run = contiguous_slice(view)) {
    if (!run->empty()) std::memcpy(static_cast<void*>(dst), run->data(), run->size() * sizeof(T));
    return dst + run->size();
  }
  ElementIter<N, T> it(view);  // construction performs the run-range and last-index checks
  if (it.total() == 0) return dst;
  if constexpr (N == 0) {
    *dst++ = *it.next();
  } else if (repeats_one_element(view.layout)) {
    // Every index reads the element at the offset (a value spread by a sum or a mean): that element, filled.
    dst = std::fill_n(dst, it.total(), *it.next());
  } else if (N >= 2 && view.layout.strides[N - 1] != 1 && view.layout.shape[N - 1] >= kTileMin &&
             view.layout.shape[N - 2] >= kTileMin) {
    dst = detail::write_planes_tiled(view, it.total(), dst);
  } else {
    const auto& l = view.layout;
    const std::uint64_t inner = l.shape[N - 1];
    const std::int64_t inner_stride = l.strides[N - 1];
    const std::uint64_t rows = it.total() / inner;
    std::array<std::uint64_t, N> index{};
    std::int64_t pos = static_cast<std::int64_t>(l.offset);
    const T* data = view.data;
    for (std::uint64_t r = 0; r < rows; ++r) {
      const T* src = data + pos;
      if (inner_stride == 1) {
        std::memcpy(static_cast<void*>(dst), src, inner * sizeof(T));
        dst += inner;
      } else {
        for (std::uint64_t j = 0; j < inner; ++j, src += inner_stride) *dst++ = *src;
      }
      detail::odometer_step(l, N - 1, index, pos);
    }
  }
  return dst;
}

// Appends the view's elements to `out` (whose capacity the caller reserved).
template <std::size_t N, class T>
void append_row_major(const ZunaView<N, T>& view, Buffer<T>& out) {
  const std::size_t base = out.size();
  const std::uint64_t n = view.layout.numel();
  out.resize(base + static_cast<std::size_t>(n));
  T* end = write_row_major(view, out.data() + base);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

// The view copied into a fresh C-contiguous array with offset 0.
template <std::size_t N>
ZunaArray<N> materialize_view(const ZunaView<N>& view) {
  Buffer<double> data = buffer_with_capacity<double>(view.layout.numel());
  append_row_major(view, data);
  auto arr = ZunaArray<N>::from_shape_vec(view.layout.shape, std::move(data));
  if (!arr) expect_failed("logical row-major materialization has matching shape and storage", arr.error());
  return std::move(arr).value();
}

// The sub-views of a view along one axis, taken in order of position 0 .. extent - 1. Each is the view without
// that axis, over the same storage, at offset + position * axis stride.
template <std::size_t N, class T = double>
class AxisSubviews {
 public:
  // Validates the view first; the caller passes an axis below the rank.
  static Result<AxisSubviews> make(const ZunaView<N, T>& view, std::size_t axis) {
    if (auto r = view.layout.check_storage_len(view.len); !r) return std::move(r).error();
    return AxisSubviews(view, axis);
  }

  std::uint64_t extent() const noexcept { return extent_; }
  std::int64_t axis_stride() const noexcept { return axis_stride_; }
  const ZunaLayout<N - 1>& sub_layout() const noexcept { return sub_; }

  // The sub-view at `position` (below the extent).
  ZunaView<N - 1, T> at(std::uint64_t position) const noexcept {
    ZunaLayout<N - 1> l = sub_;
    l.offset = static_cast<std::uint64_t>(static_cast<std::int64_t>(sub_.offset) +
                                          static_cast<std::int64_t>(position) * axis_stride_);
    return ZunaView<N - 1, T>{data_, len_, l};
  }
  std::optional<ZunaView<N - 1, T>> next() noexcept {
    if (position_ >= extent_) return std::nullopt;
    return at(position_++);
  }

 private:
  AxisSubviews(const ZunaView<N, T>& view, std::size_t axis)
      : data_(view.data), len_(view.len), axis_stride_(view.layout.strides[axis]), extent_(view.layout.shape[axis]) {
    std::size_t j = 0;
    for (std::size_t k = 0; k < N; ++k) {
      if (k == axis) continue;
      sub_.shape[j] = view.layout.shape[k];
      sub_.strides[j] = view.layout.strides[k];
      ++j;
    }
    sub_.offset = view.layout.offset;
  }

  const T* data_;
  std::uint64_t len_;
  ZunaLayout<N - 1> sub_;
  std::int64_t axis_stride_;
  std::uint64_t extent_;
  std::uint64_t position_ = 0;
};

template <std::size_t N, class T>
Result<AxisSubviews<N, T>> axis_subviews(const ZunaView<N, T>& view, std::size_t axis) {
  return AxisSubviews<N, T>::make(view, axis);
}

}  // namespace zuna
