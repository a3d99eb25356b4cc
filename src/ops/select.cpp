#include <cstring>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "ops/detail/index_take.hpp"
#include "ops/detail/index_util.hpp"
#include "ops/shape_ops.hpp"

namespace orlix_ops {

using detail::u64;
using orlix::TensorData;

namespace {

std::string dims_text(u64 dim, std::size_t rank) {
  return "dim " + std::to_string(dim) + " out of range for " + std::to_string(rank) + "-D tensor";
}

void check_rank_eq(u64 left, u64 right, const std::string& text) {
  if (left != right) orlix::equality_failure(text, std::to_string(left), std::to_string(right));
}

// "<op>: <what> must be 1-D, got <rank>-D", formatted only when the rank is not 1.
void check_one_dim(const TensorData& t, const char* op, const char* what) {
  const u64 rank = t.rank();
  if (rank == 1) return;
  check_rank_eq(rank, 1, std::string(op) + ": " + what + " must be 1-D, got " + std::to_string(rank) + "-D");
}

// Product of the extents before `dim` and after it.
std::pair<u64, u64> outer_inner(std::span<const u64> shape, std::size_t dim) {
  u64 outer = 1, inner = 1;
  for (std::size_t j = 0; j < dim; ++j) outer *= shape[j];
  for (std::size_t j = dim + 1; j < shape.size(); ++j) inner *= shape[j];
  return {outer, inner};
}

// Extents up to this take the index fast path (a plain signed conversion); it covers every extent that can
// have elements in memory.
constexpr u64 kFastIndexLimit = u64{1} << 62;

[[noreturn]] void out_of_bounds(const char* what, u64 v, u64 dim, u64 extent) {
  orlix::invariant_failure(std::string(what) + " " + std::to_string(v) + " out of bounds for dim " +
                           std::to_string(dim) + " size " + std::to_string(extent));
}

// Output elements from which the fast pass of a selection is split over the task runtime's workers, and the
// output elements of one work item.
constexpr u64 kParallelElements = u64{1} << 15;
constexpr u64 kChunkElements = u64{1} << 14;

// Runs the fast pass of a selection over the output positions [0, total): `pass(start, end)` writes the outputs
// of its range in order, stops at the first position whose index value it does not take and returns that
// position (`end` when it took them all). Small outputs run on the calling thread; larger ones in chunks over
// the workers, each chunk writing only its own outputs. The result is the first position of the whole range
// that a pass stopped at (`total` when none did), so the caller's checked path, resumed there, meets the first
// bad index value exactly where an element-by-element loop would.
template <class Pass>
u64 fast_pass(u64 total, const Pass& pass) {
  if (total < kParallelElements) return pass(u64{0}, total);
  const palvar::ChunkedRange range{kChunkElements, total};
  std::vector<u64> stops(range.chunk_count());
  detail::for_each_claimed_chunk(range.chunk_count(),
                                 [&](u64 i) { stops[i] = pass(range.chunk_start(i), range.chunk_end(i)); });
  for (u64 i = 0; i < stops.size(); ++i)
    if (stops[i] != range.chunk_end(i)) return stops[i];
  return total;
}

// out[c] = src[idx[c]] over [0, n) while the index values lie in [0, limit), truncated toward zero; returns
// how many it wrote. Lines up to the vector kernels' extent take their instruction-set member.
u64 take_line(double* out, const double* src, const double* idx, u64 n, u64 extent, double limit) {
  if (extent <= detail::kIndexTakeMaxExtent) return detail::index_take()(out, src, idx, n, limit);
  u64 c = 0;
  for (; c < n; ++c) {
    const double v = idx[c];
    if (!(v >= 0.0 && v < limit)) break;
    out[c] = src[static_cast<u64>(static_cast<std::int64_t>(v))];
  }
  return c;
}

}  // namespace

TensorData index_select(const TensorData& input, u64 dim, const TensorData& index) {
  if (dim >= input.rank()) orlix::invariant_failure("index_select: " + dims_text(dim, input.rank()));
  check_one_dim(index, "index_select", "index");
  const u64 n = index.shape()[0];
  const u64 extent = input.shape()[dim];
  orlix::ShapeVec out_shape = input.shape();
  out_shape[dim] = n;

  detail::Flat src(input);
  detail::Flat idx(index);
  if (n == extent) {
    bool identity = true;
    for (u64 c = 0; c < n && identity; ++c) {
      const double v = idx.values[c];
      identity = v >= 0.0 && v < 18446744073709549568.0 && static_cast<u64>(v) == c;
    }
    if (identity) return src.dense;
  }

  TensorData out = TensorData::uninit(out_shape);
  std::span<double> o = out.storage.make_mut();
  if (o.empty()) return out;  // no element, so no index value is looked at
  const auto [outer, inner] = outer_inner(input.shape().span(), dim);
  const double* in = src.values.data();
  double* w = o.data();
  if (outer == 1 && inner == 1) {
    // One element per index value: convert and read in one pass, checked as the loop below would.
    // Values below this convert through the signed 64-bit range; anything else takes the checked path.
    const double limit = static_cast<double>(extent < kFastIndexLimit ? extent : kFastIndexLimit);
    const double* iv = idx.values.data();
    // Runs of in-range values through the fast pass; from the first value it stops at, the checked loop.
    u64 c = fast_pass(n, [&](u64 start, u64 end) { return start + take_line(w + start, in, iv + start, end - start, extent, limit); });
    for (; c < n; ++c) {
      const double v = iv[c];
      u64 s;
      if (v >= 0.0 && v < limit) {
        s = static_cast<u64>(static_cast<std::int64_t>(v));  // below the extent, so within the signed range
      } else {
        s = detail::index_from_f64(v, "index_select: index value");
        if (s >= extent) out_of_bounds("index_select: index value", s, dim, extent);
      }
      w[c] = in[s];
    }
    return out;
  }
  // The output has elements, so its first positions run through index values 0, 1, ... in order: converting
  // and checking them all up front meets the first bad value exactly where the element loop would.
  std::vector<u64> pos(n);
  for (u64 c = 0; c < n; ++c) {
    const u64 s = detail::index_from_f64(idx.values[c], "index_select: index value");
    if (s >= extent) out_of_bounds("index_select: index value", s, dim, extent);
    pos[c] = s;
  }
  if (inner == 1) {
    for (u64 x = 0; x < outer; ++x, w += n) {
      const double* row = in + x * extent;
      for (u64 c = 0; c < n; ++c) w[c] = row[pos[c]];
    }
    return out;
  }
  for (u64 x = 0; x < outer; ++x) {
    for (u64 c = 0; c < n; ++c, w += inner) std::memcpy(w, in + (x * extent + pos[c]) * inner, inner * sizeof(double));
  }
  return out;
}

TensorData gather(const TensorData& input, u64 dim, const TensorData& index) {
  const std::size_t rank = input.rank();
  check_rank_eq(rank, index.rank(), "gather: input and index must have the same ndim");
  if (dim >= rank) orlix::invariant_failure("gather: " + dims_text(dim, rank));
  for (std::size_t i = 0; i < rank; ++i) {
    if (i == dim) continue;
    const u64 a = input.shape()[i], b = index.shape()[i];
    if (a != b)
      orlix::equality_failure("gather: shape mismatch at dim " + std::to_string(i) + ": input=" + std::to_string(a) +
                                  " index=" + std::to_string(b),
                              std::to_string(a), std::to_string(b));
  }
  const u64 extent = input.shape()[dim];
  const auto [outer, inner] = outer_inner(index.shape().span(), dim);
  const u64 n_idx = index.shape()[dim];

  detail::Flat idx(index);
  if (input.shape() == index.shape()) {
    // The index is the coordinate grid along `dim` exactly when element l holds (l / inner) mod extent.
    bool identity = true;
    const u64 total = idx.values.size();
    for (u64 l = 0; l < total && identity; ++l) {
      const double v = idx.values[l];
      identity = v >= 0.0 && v < 18446744073709549568.0 &&
                 static_cast<u64>(v) == detail::checked_rem(l / inner, extent);
    }
    if (identity) return input.contiguous();
  }

  detail::Flat src(input);
  TensorData out = TensorData::uninit(index.shape());
  std::span<double> o = out.storage.make_mut();
  const double* in = src.values.data();
  const double* iv = idx.values.data();
  const double fast_limit = static_cast<double>(extent < kFastIndexLimit ? extent : kFastIndexLimit);
  double* w = o.data();
  const u64 total = o.size();
  if (total == 0) return out;
  // Output position p lies in line x = p / line of the input's block x (extent * inner elements), at
  // coordinate i = p % inner after `dim`: it reads that block's element v * inner + i.
  const u64 line = n_idx * inner;
  u64 p = fast_pass(total, [&](u64 start, u64 end) {
    u64 q = start;
    if (inner == 1) {
      // Gathering along the last axis: each line takes its index values as one run.
      while (q < end) {
        const u64 x = q / line, stop = (x + 1) * line < end ? (x + 1) * line : end;
        const u64 taken = take_line(w + q, in + x * extent, iv + q, stop - q, extent, fast_limit);
        q += taken;
        if (q < stop) return q;
      }
      return q;
    }
    u64 x = q / line, i = q % inner, at = q % line;
    const double* base = in + x * extent * inner;
    for (; q < end; ++q) {
      const double v = iv[q];
      if (!(v >= 0.0 && v < fast_limit)) return q;
      w[q] = base[static_cast<u64>(static_cast<std::int64_t>(v)) * inner + i];
      if (++i == inner) i = 0;
      if (++at == line) {
        at = 0;
        base += extent * inner;
      }
    }
    return q;
  });
  // The checked loop from the first value the fast pass did not take: the failure of the first bad value.
  for (; p < total; ++p) {
    const u64 v = detail::index_from_f64(iv[p], "gather: index");
    if (v >= extent) out_of_bounds("gather: index", v, dim, extent);
    w[p] = in[(p / line) * extent * inner + v * inner + p % inner];
  }
  return out;
}

TensorData scatter_add(const TensorData& input, u64 dim, const TensorData& index, const TensorData& src) {
  const std::size_t rank = input.rank();
  check_rank_eq(rank, index.rank(), "scatter_add: input/index ndim mismatch");
  check_rank_eq(rank, src.rank(), "scatter_add: input/src ndim mismatch");
  if (!(index.shape() == src.shape()))
    orlix::equality_failure("scatter_add: index and src shapes must match", orlix::format_list(index.shape()),
                            orlix::format_list(src.shape()));
  if (dim >= rank) orlix::invariant_failure("scatter_add: " + dims_text(dim, rank));
  // On the axes other than `dim` the index addresses the input's own coordinates: a larger extent would
  // spill into the neighbouring rows.
  for (std::size_t i = 0; i < rank; ++i) {
    if (i == dim || index.shape()[i] <= input.shape()[i]) continue;
    orlix::invariant_failure("scatter_add: index size " + std::to_string(index.shape()[i]) + " exceeds input size " +
                             std::to_string(input.shape()[i]) + " at dim " + std::to_string(i));
  }

  detail::Flat in(input);
  detail::Flat idx(index);
  detail::Flat s(src);
  bool all_zero = true;
  for (double v : s.values) {
    if (!(v == 0.0)) {
      all_zero = false;
      break;
    }
  }
  if (all_zero) return in.dense;

  TensorData out = TensorData::uninit(input.shape());
  std::span<double> o = out.storage.make_mut();
  if (!o.empty()) std::memcpy(o.data(), in.values.data(), o.size() * sizeof(double));
  const std::span<const u64> ishape = index.shape().span();
  const std::vector<u64> in_strides = detail::row_major_strides(input.shape().span());
  const u64 extent = input.shape()[dim];
  const u64 count = idx.values.size();
  std::vector<u64> coord(rank, 0);
  u64 base = 0;  // offset of the current coordinates without the `dim` axis
  for (u64 k = 0; k < count; ++k) {
    const u64 v = detail::index_from_f64(idx.values[k], "scatter_add: index");
    if (v >= extent) out_of_bounds("scatter_add: index", v, dim, extent);
    const u64 at = base + v * in_strides[dim];
    if (at >= o.size()) detail::index_out_of_bounds(o.size(), at);
    o[at] += s.values[k];
    // Next coordinates in row-major order of the index shape, keeping `base` in step.
    for (std::size_t j = rank; j-- > 0;) {
      const u64 step = j == dim ? 0 : in_strides[j];
      if (++coord[j] < ishape[j]) {
        base += step;
        break;
      }
      base -= (coord[j] - 1) * step;
      coord[j] = 0;
    }
  }
  return out;
}

TensorData index_put(const TensorData& input, const TensorData& indices, const TensorData& values, bool accumulate) {
  check_one_dim(indices, "index_put", "indices");
  const u64 n = indices.shape()[0];
  if (input.rank() < 1) orlix::invariant_failure("index_put: input must be at least 1-D");
  u64 row = 1;
  for (std::size_t j = 1; j < input.rank(); ++j) row *= input.shape()[j];
  if (row == 0) row = 1;
  const u64 have = detail::shape_numel_checked(values.shape().span());
  if (have != n * row) {
    const std::string l = std::to_string(have);
    orlix::equality_failure("index_put: values.numel()=" + l + " must equal len(indices)*row_size=" +
                                std::to_string(n) + "*" + std::to_string(row),
                            l, std::to_string(n * row));
  }
  detail::Flat in(input);
  TensorData out = TensorData::uninit(input.shape());
  std::span<double> o = out.storage.make_mut();
  if (!o.empty()) std::memcpy(o.data(), in.values.data(), o.size() * sizeof(double));
  detail::Flat idx(indices);
  detail::Flat vals(values);
  const u64 rows = input.shape()[0];
  for (u64 k = 0; k < n; ++k) {
    const u64 r = detail::index_from_f64(idx.values[k], "index_put: index");
    if (r >= rows)
      orlix::invariant_failure("index_put: index " + std::to_string(r) + " out of range for dim 0 size " +
                               std::to_string(rows));
    for (u64 j = 0; j < row; ++j) {
      const u64 at = r * row + j;
      if (at >= o.size()) detail::index_out_of_bounds(o.size(), at);
      const double v = vals.values[k * row + j];
      o[at] = accumulate ? o[at] + v : v;
    }
  }
  return out;
}

}  // namespace orlix_ops
