#include <cstring>
#include <string>

#include "base/failure.hpp"
#include "ops/detail/index_util.hpp"
#include "ops/shape_ops.hpp"

namespace orlix_ops {

using detail::i64;
using detail::u64;
using orlix::TensorData;

namespace {

u64 magnitude(i64 k) { return k < 0 ? u64{0} - static_cast<u64>(k) : static_cast<u64>(k); }

void check_rank(std::size_t rank, std::size_t want, const char* name, const char* what) {
  if (rank == want) return;
  const std::string r = std::to_string(rank);
  orlix::equality_failure(std::string(name) + ": input must be " + what + ", got " + r + "-D", r,
                          std::to_string(want));
}

// A rearrangement of whole rows (the last axis): output row (c0, ..., c(r-2)) takes the input row at
// (axes[0][c0], ..., axes[r-2][c(r-2)]) of the input's dense row-major form, written by copy_row(src, dst, n).
// Every map starts as the identity.
struct RowMap {
  std::span<const u64> shape;
  std::vector<std::vector<u64>> axes;

  explicit RowMap(std::span<const u64> s) : shape(s) {
    for (std::size_t d = 0; d + 1 < s.size(); ++d) {
      axes.emplace_back(s[d]);
      for (u64 c = 0; c < s[d]; ++c) axes.back()[c] = c;
    }
  }

  template <class CopyRow>
  TensorData copy(const TensorData& input, CopyRow&& copy_row) const {
    const u64 numel = detail::shape_numel_checked(shape);
    TensorData out = detail::new_output(shape);
    if (numel == 0) return out;
    double* o = out.storage.make_mut().data();
    if (shape.empty()) {
      // One element without axes, at the input's offset.
      const std::span<const double> all = input.storage.as_f64();
      if (input.offset() >= all.size()) detail::index_out_of_bounds(all.size(), input.offset());
      o[0] = all[input.offset()];
      return out;
    }
    const detail::Flat src(input);
    const double* in = src.values.data();
    const std::size_t r = shape.size();
    const u64 n = shape[r - 1];
    const std::vector<u64> strides = detail::row_major_strides(shape);
    std::vector<u64> index(r - 1, 0);
    for (u64 row = 0; row < numel / n; ++row, o += n) {
      u64 at = 0;
      for (std::size_t d = 0; d + 1 < r; ++d) at += axes[d][index[d]] * strides[d];
      copy_row(in + at, o, n);
      detail::next_index(shape.first(r - 1), index);
    }
    return out;
  }
};

template <bool Lower>
TensorData triangle(const TensorData& input, i64 k, const char* name) {
  if (input.rank() < 2)
    orlix::invariant_failure(std::string(name) + ": requires at least a 2-D input, got " +
                             std::to_string(input.rank()) + "-D");
  const std::size_t r = input.rank();
  const u64 rows = input.shape()[r - 2], cols = input.shape()[r - 1];
  const u64 numel = detail::shape_numel_checked(input.shape().span());
  TensorData out = detail::new_output(input.shape().span());
  if (numel == 0) return out;
  // Read in row-major order (a dense copy only when the input is not dense already), then each matrix row is a
  // kept run and a zero run: tril keeps the columns c <= row + k, triu the columns c >= row + k. The comparison
  // is exact for every k: row + k is formed wide enough that it cannot wrap.
  const detail::Flat src(input);
  const double* in = src.values.data();
  double* o = out.storage.make_mut().data();
  // Rows [first, end) of all matrices together; row g is row g % rows of its matrix. Large outputs split their
  // rows over the workers, each writing only its own rows (and touching their fresh pages first).
  auto write_rows = [&](u64 first, u64 end) noexcept {
    for (u64 g = first; g < end; ++g) {
      const double* from = in + g * cols;
      double* to = o + g * cols;
      const __int128 edge = static_cast<__int128>(g % rows) + k;
      if constexpr (Lower) {
        const u64 keep = edge < 0 ? 0 : edge >= static_cast<__int128>(cols) ? cols : static_cast<u64>(edge) + 1;
        std::memcpy(to, from, keep * sizeof(double));
        std::memset(to + keep, 0, (cols - keep) * sizeof(double));
      } else {
        const u64 start = edge <= 0 ? 0 : edge >= static_cast<__int128>(cols) ? cols : static_cast<u64>(edge);
        std::memset(to, 0, start * sizeof(double));
        std::memcpy(to + start, from + start, (cols - start) * sizeof(double));
      }
    }
  };
  detail::for_row_ranges(numel / cols, cols, write_rows);
  return out;
}

}  // namespace

TensorData diag(const TensorData& v, i64 k) {
  check_rank(v.rank(), 1, "diag", "1-D");
  const u64 n = v.shape()[0];
  const u64 mk = magnitude(k);
  u64 size = 0, total = 0;
  if (__builtin_add_overflow(n, mk, &size) || __builtin_mul_overflow(size, size, &total) ||
      total > UINT64_MAX / sizeof(double))
    orlix::invariant_failure("capacity overflow");
  detail::Flat src(v);
  TensorData out = TensorData::zeros(orlix::ShapeVec{size, size});
  std::span<double> o = out.storage.make_mut();
  const u64 start = k >= 0 ? mk : mk * size;
  for (u64 i = 0; i < n; ++i) o[start + i * (size + 1)] = src.values[i];
  return out;
}

TensorData diagonal(const TensorData& m, i64 k) {
  check_rank(m.rank(), 2, "diagonal", "2-D");
  const u64 rows = m.shape()[0], cols = m.shape()[1];
  const u64 mk = magnitude(k);
  u64 len = 0;
  if (k >= 0) {
    if (mk < cols) len = cols - mk < rows ? cols - mk : rows;
  } else if (mk < rows) {
    len = rows - mk < cols ? rows - mk : cols;
  }
  detail::Flat src(m);
  TensorData out = detail::new_output(std::vector<u64>{len});
  std::span<double> o = out.storage.make_mut();
  const u64 start = k >= 0 ? mk : mk * cols;
  for (u64 i = 0; i < len; ++i) o[i] = src.values[start + i * (cols + 1)];
  return out;
}

TensorData flip(const TensorData& input, u64 axis) {
  if (axis >= input.rank())
    orlix::invariant_failure("flip: axis " + std::to_string(axis) + " out of range for " +
                             std::to_string(input.rank()) + "-D tensor");
  const std::size_t r = input.rank();
  const u64 extent = input.shape()[axis];
  RowMap map(input.shape().span());
  if (axis + 1 < r) {
    for (u64 c = 0; c < extent; ++c) map.axes[axis][c] = extent - 1 - c;
    return map.copy(input, [](const double* src, double* dst, u64 n) { std::memcpy(dst, src, n * sizeof(double)); });
  }
  return map.copy(input, [](const double* src, double* dst, u64 n) {
    for (u64 j = 0; j < n; ++j) dst[j] = src[n - 1 - j];
  });
}

TensorData roll(const TensorData& input, std::span<const i64> shifts, std::span<const u64> dims) {
  if (shifts.size() != dims.size())
    orlix::equality_failure("roll: shifts and dims must have equal length", std::to_string(shifts.size()),
                            std::to_string(dims.size()));
  const std::size_t rank = input.rank();
  const u64 numel = detail::shape_numel_checked(input.shape().span());
  // Per axis, how far an output coordinate moves back to its input coordinate: pairs on one axis add up. The
  // axis checks belong to the first element: an input without elements is copied without them.
  std::vector<u64> back(rank, 0);
  if (numel > 0) {
    for (std::size_t i = 0; i < dims.size(); ++i) {
      if (dims[i] >= rank)
        orlix::invariant_failure("roll: dim " + std::to_string(dims[i]) + " out of range for " + std::to_string(rank) +
                                 "-D tensor");
      const u64 h = input.shape()[dims[i]];
      const __int128 rem = static_cast<__int128>(shifts[i]) % static_cast<__int128>(h);
      const u64 l = static_cast<u64>((static_cast<__int128>(h) + rem) % static_cast<__int128>(h));
      back[dims[i]] = (back[dims[i]] + (h - l)) % h;
    }
  }
  RowMap map(input.shape().span());
  for (std::size_t d = 0; d + 1 < rank; ++d) {
    const u64 h = input.shape()[d];
    for (u64 c = 0; c < h; ++c) map.axes[d][c] = c + back[d] < h ? c + back[d] : c + back[d] - h;
  }
  const u64 b = rank > 0 ? back[rank - 1] : 0;
  // Output element j of a row is input element (j + b) mod n: two block copies.
  return map.copy(input, [b](const double* src, double* dst, u64 n) {
    std::memcpy(dst, src + b, (n - b) * sizeof(double));
    std::memcpy(dst + (n - b), src, b * sizeof(double));
  });
}

TensorData tril(const TensorData& input, i64 k) { return triangle<true>(input, k, "tril"); }
TensorData triu(const TensorData& input, i64 k) { return triangle<false>(input, k, "triu"); }

}  // namespace orlix_ops
