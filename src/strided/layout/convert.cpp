// The bridge between tensor layouts and fixed-rank layouts, and the layout operations that go through it.
//
// Permute, reshape and broadcast work on fixed arrays of at most six axes with the rank as a runtime value: the
// checks and their order are the same for every pair of ranks, so one loop serves all of them.
#include "strided/convert.hpp"

#include <cstring>

#include "base/failure.hpp"
#include "runtime/palvar/parallel_for.hpp"

namespace zuna {

namespace detail {

void missing_stride(std::size_t len, std::size_t index) {
  orlix::invariant_failure(format_reason_u("index out of bounds: the len is {} but the index is {}", {len, index}));
}

ZunaError rank_exceeds(std::size_t rank, std::size_t n) {
  return ZunaError::storage_error(format_reason_u("orlix rank {} exceeds zuna const rank {}", {rank, n}));
}

}  // namespace detail

namespace {

// A fixed-rank layout whose rank is only known at run time (at most six axes).
struct AnyRank {
  std::size_t rank = 0;
  std::array<std::uint64_t, kMaxRank> shape{};
  std::array<std::int64_t, kMaxRank> strides{};
  std::uint64_t offset = 0;

  ShapeSpan shape_span() const { return ShapeSpan(shape.data(), rank); }
  StrideSpan stride_span() const { return StrideSpan(strides.data(), rank); }
  Sizes shape_vec() const { return Sizes(shape.begin(), shape.begin() + rank); }
};

// `to_zuna_layout` at rank N = the source rank (1..6).
Result<AnyRank> convert_same_rank(const orlix::Layout& src) {
  return with_rank(src.rank(), [&](auto n) -> Result<AnyRank> {
    constexpr std::size_t N = decltype(n)::value;
    auto l = to_zuna_layout<N>(src);
    if (!l) return std::move(l).error();
    AnyRank out;
    out.rank = N;
    std::copy(l->shape.begin(), l->shape.end(), out.shape.begin());
    std::copy(l->strides.begin(), l->strides.end(), out.strides.begin());
    out.offset = l->offset;
    return out;
  });
}

// `from_zuna_layout` at the layout's rank.
Result<orlix::Layout> convert_back(const AnyRank& l) {
  for (std::size_t i = 0; i < l.rank; ++i)
    if (l.strides[i] < 0)
      return ZunaError::storage_error(format_reason("orlix layout cannot represent negative stride {}", {l.strides[i]}));
  orlix::ShapeVec shape(l.shape_span());
  orlix::ShapeVec strides(l.rank, 0);
  for (std::size_t i = 0; i < l.rank; ++i) strides[i] = static_cast<std::uint64_t>(l.strides[i]);
  return orlix::Layout(std::move(shape), std::move(strides), l.offset);
}

ZunaError broadcast_rank_unsupported(std::size_t rank) {
  return ZunaError::storage_error(
      format_reason_u("orlix-zuna broadcast dispatch supports rank 0..={}, got {}", {kMaxRank, rank}));
}

template <class T>
Result<Buffer<T>> materialize_any(const orlix::Layout& layout, std::span<const T> storage) {
  const std::size_t rank = layout.rank();
  if (rank < 1 || rank > kMaxRank) return unsupported_rank(rank);
  return with_rank(rank, [&](auto n) -> Result<Buffer<T>> {
    constexpr std::size_t N = decltype(n)::value;
    auto zl = to_zuna_layout<N>(layout);
    if (!zl) return std::move(zl).error();
    auto view = ZunaView<N, T>::checked(storage.data(), storage.size(), *zl);
    if (!view) return std::move(view).error();

    Buffer<T> out;
    if (auto run = contiguous_slice(*view)) {
      // A dense row-major view inside its storage: one block copy.
      out = buffer_with_capacity<T>(run->size());
      out.resize(run->size());
      if (!run->empty()) std::memcpy(static_cast<void*>(out.data()), run->data(), run->size() * sizeof(T));
    } else {
      const std::uint64_t count = zl->numel();
      out = buffer_with_capacity<T>(count);  // "capacity overflow" beyond 2^63 - 8 bytes
      append_row_major(*view, out);
    }

    // The copy must be exactly the row-major array of the shape.
    auto check = [&]() -> Result<void> {
      auto rm = c_contiguous_layout<N>(zl->shape);
      if (!rm) return std::move(rm).error();
      const std::uint64_t count = rm->numel();
      if (out.size() != count)
        return ZunaError::storage_error(
            format_reason_u("Vector length {} does not match layout size {}", {std::uint64_t(out.size()), count}));
      return rm->check_storage_len(out.size());
    }();
    if (!check) expect_failed("logical row-major materialization has matching shape and storage", check.error());
    return out;
  });
}

// Copies of at least this many elements that are not one run are split over the workers, in parts of about
// kCopyPartElements.
constexpr std::uint64_t kSplitCopyElements = std::uint64_t{1} << 16;
constexpr std::uint64_t kCopyPartElements = std::uint64_t{1} << 16;

// write_row_major of a validated view of `count` elements, split for a large strided view into ranges of the
// first axis with more than one index: each part is the same view narrowed to its range (its elements lie in
// the whole view's, so it needs no new check) and writes its own run of the output, first touching its pages.
// A view that repeats one element is a fill, left to the calling thread like a run.
template <std::size_t N, class T>
void write_row_major_split(const ZunaView<N, T>& view, std::uint64_t count, T* dst) {
  std::size_t axis = 0;
  while (axis < N && view.layout.shape[axis] == 1) ++axis;
  if (count < kSplitCopyElements || axis == N || contiguous_slice(view) || repeats_one_element(view.layout)) {
    write_row_major(view, dst);
    return;
  }
  const std::uint64_t extent = view.layout.shape[axis];
  const std::uint64_t per_index = count / extent;
  const std::uint64_t per_part = per_index >= kCopyPartElements ? 1 : kCopyPartElements / per_index;
  palvar::for_each_index_with(palvar::ChunkedRange{per_part, extent}, [&](std::uint64_t first, std::uint64_t end) {
    ZunaView<N, T> part = view;
    part.layout.shape[axis] = end - first;
    part.layout.offset = static_cast<std::uint64_t>(static_cast<std::int64_t>(view.layout.offset) +
                                                    static_cast<std::int64_t>(first) * view.layout.strides[axis]);
    write_row_major(part, dst + first * per_index);
  });
}

template <class T>
Result<void> materialize_into_any(const orlix::Layout& layout, std::span<const T> storage, std::span<T> out) {
  const std::size_t rank = layout.rank();
  if (rank < 1 || rank > kMaxRank) return unsupported_rank(rank);
  return with_rank(rank, [&](auto n) -> Result<void> {
    constexpr std::size_t N = decltype(n)::value;
    auto zl = to_zuna_layout<N>(layout);
    if (!zl) return std::move(zl).error();
    auto view = ZunaView<N, T>::checked(storage.data(), storage.size(), *zl);
    if (!view) return std::move(view).error();
    const std::uint64_t count = zl->numel();
    if (out.size() != count)
      return ZunaError::storage_error(
          format_reason_u("Vector length {} does not match layout size {}", {std::uint64_t(out.size()), count}));
    write_row_major_split(*view, count, out.data());
    return {};
  });
}

}  // namespace

ZunaError unsupported_rank(std::size_t rank) {
  return ZunaError::storage_error(format_reason_u("orlix-zuna dispatch supports rank 1..={}, got {}", {kMaxRank, rank}));
}

Result<ZunaView<1>> to_zuna_view_r1(const orlix::Layout& layout, std::span<const double> storage) {
  auto l = to_zuna_layout<1>(layout);
  if (!l) return std::move(l).error();
  return ZunaView<1>::checked(storage.data(), storage.size(), *l);
}

Result<ZunaViewMut<1>> to_zuna_view_mut_r1(const orlix::Layout& layout, std::span<double> storage) {
  auto l = to_zuna_layout<1>(layout);
  if (!l) return std::move(l).error();
  return ZunaViewMut<1>::checked(storage.data(), storage.size(), *l);
}

Result<orlix::Layout> permute_layout(const orlix::Layout& src, std::span<const std::uint64_t> perm) {
  const std::size_t S = src.rank();
  if (S < 1 || S > kMaxRank) return unsupported_rank(S);
  auto l = convert_same_rank(src);
  if (!l) return std::move(l).error();
  if (perm.size() != S) return ZunaError::shape_mismatch({S}, {perm.size()});
  std::array<bool, kMaxRank> seen{};
  for (std::uint64_t a : perm) {
    if (a >= S) return ZunaError::storage_error(format_reason_u("Axis {} out of range for transposition", {a}));
    if (seen[a]) return ZunaError::storage_error(format_reason_u("Duplicate axis {} in transposition", {a}));
    seen[a] = true;
  }
  AnyRank out;
  out.rank = S;
  for (std::size_t i = 0; i < S; ++i) {
    out.shape[i] = l->shape[perm[i]];
    out.strides[i] = l->strides[perm[i]];
  }
  out.offset = l->offset;
  return convert_back(out);
}

Result<orlix::Layout> reshape_layout(const orlix::Layout& src, std::span<const std::uint64_t> target) {
  const std::size_t S = src.rank();
  const std::size_t T = target.size();
  if (S < 1 || S > kMaxRank) return unsupported_rank(S);
  if (T < 1 || T > kMaxRank) return unsupported_rank(T);
  auto l = convert_same_rank(src);
  if (!l) return std::move(l).error();

  // Row-major layout of the target, examined from the last axis to the first.
  AnyRank out;
  out.rank = T;
  std::int64_t s = 1;
  for (std::size_t k = T; k-- > 0;) {
    out.shape[k] = target[k];
    out.strides[k] = s;
    if (target[k] > kI64Max) return ZunaError::overflow("C-contiguous dimension conversion");
    if (__builtin_mul_overflow(s, static_cast<std::int64_t>(target[k]), &s))
      return ZunaError::overflow("C-contiguous stride multiplication");
  }
  auto src_count = shape_product(l->shape_span());
  if (!src_count) return std::move(src_count).error();
  auto dst_count = shape_product(target);
  if (!dst_count) return std::move(dst_count).error();
  if (*src_count != *dst_count) return ZunaError::shape_mismatch(l->shape_vec(), Sizes(target.begin(), target.end()));
  if (!is_c_contiguous(l->shape_span(), l->stride_span()))
    return ZunaError::storage_error("reshape requires a dense row-major layout");
  out.offset = l->offset;
  return convert_back(out);
}

Result<orlix::Layout> broadcast_layout(const orlix::Layout& src, std::span<const std::uint64_t> target) {
  const std::size_t S = src.rank();
  const std::size_t T = target.size();
  if (S > kMaxRank) return broadcast_rank_unsupported(S);
  if (T > kMaxRank) return broadcast_rank_unsupported(T);
  if (S == 0) return orlix::Layout(orlix::ShapeVec(target), orlix::ShapeVec(T, 0), src.offset);
  auto l = convert_same_rank(src);
  if (!l) return std::move(l).error();
  auto incompatible = [&] { return ZunaError::incompatible_broadcast(l->shape_vec(), Sizes(target.begin(), target.end())); };
  if (T < S) return incompatible();
  AnyRank out;
  out.rank = T;
  for (std::size_t i = 0; i < S; ++i) {
    const std::size_t j = T - S + i;
    if (l->shape[i] == target[j])
      out.strides[j] = l->strides[i];
    else if (l->shape[i] == 1)
      out.strides[j] = 0;
    else
      return incompatible();
  }
  for (std::size_t j = 0; j < T; ++j) out.shape[j] = target[j];  // leading axes keep stride 0
  out.offset = l->offset;
  return convert_back(out);
}

Result<orlix::ShapeVec> broadcast_shapes(std::span<const std::uint64_t> lhs, std::span<const std::uint64_t> rhs) {
  const std::size_t R = std::max(lhs.size(), rhs.size());
  if (R > kMaxRank) return broadcast_rank_unsupported(R);
  orlix::ShapeVec out(R, 0);
  for (std::size_t k = 0; k < R; ++k) {
    const std::uint64_t a = k < lhs.size() ? lhs[lhs.size() - 1 - k] : 1;
    const std::uint64_t b = k < rhs.size() ? rhs[rhs.size() - 1 - k] : 1;
    std::uint64_t r;
    if (a == b || b == 1)
      r = a;
    else if (a == 1)
      r = b;
    else
      return ZunaError::incompatible_broadcast(Sizes(lhs.begin(), lhs.end()), Sizes(rhs.begin(), rhs.end()));
    out[R - 1 - k] = r;
  }
  return out;
}

Result<Buffer<double>> materialize_contiguous_b(const orlix::Layout& layout, std::span<const double> storage) {
  return materialize_any<double>(layout, storage);
}

Result<Buffer<orlix::Complex64>> materialize_contiguous(const orlix::Layout& layout,
                                                        std::span<const orlix::Complex64> storage) {
  return materialize_any<orlix::Complex64>(layout, storage);
}

Result<void> materialize_into(const orlix::Layout& layout, std::span<const double> storage, std::span<double> out) {
  return materialize_into_any<double>(layout, storage, out);
}

Result<void> materialize_into(const orlix::Layout& layout, std::span<const orlix::Complex64> storage,
                              std::span<orlix::Complex64> out) {
  return materialize_into_any<orlix::Complex64>(layout, storage, out);
}

}  // namespace zuna
