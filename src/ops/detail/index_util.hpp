// Small helpers of the shape and selection operations: equality checks without a text, checked integer
// division, index conversion, row-major strides and element reads through a layout with a bounds check.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/layout.hpp"
#include "core/shape_vec.hpp"
#include "runtime/palvar/global.hpp"
#include "runtime/palvar/parallel_for.hpp"
#include "tensor/tensor_data.hpp"

namespace orlix_ops::detail {

using u64 = std::uint64_t;
using i64 = std::int64_t;

// Equality check that has no text of its own: "assertion `left == right` failed", then the two values.
[[noreturn]] void equality_failure_plain(std::string_view left, std::string_view right);

// Checked forms of unsigned division and remainder: a zero divisor is a failure of the call, never a trap.
[[noreturn]] void divide_by_zero();
[[noreturn]] void remainder_by_zero();
inline u64 checked_div(u64 a, u64 b) {
  if (b == 0) divide_by_zero();
  return a / b;
}
inline u64 checked_rem(u64 a, u64 b) {
  if (b == 0) remainder_by_zero();
  return a % b;
}

// "index out of bounds: the len is {len} but the index is {index}".
[[noreturn]] void index_out_of_bounds(u64 len, u64 index);

// An index value (a 64-bit float) as a position: truncated toward zero, values above the largest double
// below 2^64 saturating to 2^64 - 1. A negative value or NaN names no position: the call fails with
// "<what> <value> is negative or NaN" (for example "gather: index -1.0 is negative or NaN"). -0.0 is 0.
u64 index_from_f64(double value, std::string_view what);

// Row-major strides of `shape` (last axis 1, each earlier axis the product of the extents after it).
std::vector<u64> row_major_strides(std::span<const u64> shape);

// Number of elements of a shape (1 for no axes), or the failure "capacity overflow" when it does not fit.
u64 shape_numel_checked(std::span<const u64> shape);

// The element of `t` at `index` (one coordinate per axis), read at offset + sum(index * stride) with
// unsigned arithmetic; a position at or past the storage length is an index-out-of-bounds failure.
inline double value_at(const orlix::TensorData& t, std::span<const double> storage, std::span<const u64> index) {
  u64 pos = t.layout.offset;
  for (std::size_t j = 0; j < index.size(); ++j) pos += index[j] * t.layout.strides[j];
  if (pos >= storage.size()) index_out_of_bounds(storage.size(), pos);
  return storage[pos];
}

// Multi-index of a flat row-major position over `shape`, from the last axis to the first.
inline void unravel_index(u64 p, std::span<const u64> shape, std::span<u64> index) {
  for (std::size_t j = shape.size(); j-- > 0;) {
    index[j] = checked_rem(p, shape[j]);
    p = checked_div(p, shape[j]);
  }
}

// Advances a multi-index over `shape` by one position in row-major order (last axis fastest).
inline void next_index(std::span<const u64> shape, std::span<u64> index) {
  for (std::size_t j = shape.size(); j-- > 0;) {
    if (++index[j] < shape[j]) return;
    index[j] = 0;
  }
}

// Dense row-major copies of a tensor's elements, viewed flat: the tensor itself when it already is dense
// row-major with offset 0, else a copy (`TensorData::contiguous`).
struct Flat {
  orlix::TensorData dense;
  std::span<const double> values;
  explicit Flat(const orlix::TensorData& t) : dense(t.contiguous()), values(dense.as_slice()) {}
};

// A new dense tensor of `shape` whose elements the caller writes in full.
orlix::TensorData new_output(std::span<const u64> shape);

// Output elements from which a copying pass splits its rows over the task runtime's workers, and about how
// many elements one work item copies.
inline constexpr u64 kParallelCopyElements = u64{1} << 16;
inline constexpr u64 kCopyChunkElements = u64{1} << 15;

// Runs chunk(i) once for every i in [0, chunks) on the calling thread and the workers that join it in time,
// each thread taking the next chunk from a shared counter: a worker that starts late or shares its core takes
// fewer chunks, and one that has not started when the chunks run out is not waited for. `chunk` must be safe to
// call concurrently and write only the outputs of its own chunk.
template <class Chunk>
void for_each_claimed_chunk(u64 chunks, const Chunk& chunk) {
  if (chunks == 0) return;
  const u64 helpers = palvar::part_count(palvar::global_executor_core().worker_count(), chunks) - 1;
  std::atomic<u64> next{0};
  palvar::run_helped(helpers, [&] {
    for (u64 i = next.fetch_add(1, std::memory_order_relaxed); i < chunks;
         i = next.fetch_add(1, std::memory_order_relaxed))
      chunk(i);
  });
}

// Runs write(first, end) over the rows [0, rows) of an output of `row_len` elements per row: on the calling
// thread for a small output, otherwise in ranges of whole rows over the workers (the fresh pages of a new
// output are then first touched by the threads that fill them). `write` must be safe to call concurrently and
// write only the rows it is given.
template <class Write>
void for_row_ranges(u64 rows, u64 row_len, const Write& write) {
  if (rows < 2 || rows * row_len < kParallelCopyElements) {
    write(u64{0}, rows);
    return;
  }
  const palvar::ChunkedRange range{row_len >= kCopyChunkElements ? 1 : kCopyChunkElements / row_len, rows};
  for_each_claimed_chunk(range.chunk_count(), [&](u64 i) { write(range.chunk_start(i), range.chunk_end(i)); });
}

}  // namespace orlix_ops::detail
