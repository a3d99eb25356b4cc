#include "autograd/ops/sort/sort.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <type_traits>
#include <limits>
#include <string>
#include <vector>

#include "alloc/dwellmire.hpp"
#include "autograd/ops/reduction/detail/lanes.hpp"
#include "base/failure.hpp"
#include "ops/shape_ops.hpp"
#include "runtime/palvar/global.hpp"
#include "runtime/palvar/parallel_for.hpp"

namespace orlix_autograd {

namespace {

using detail::Lanes;
using u64 = std::uint64_t;

// A row entry: the value's sort key and its position along the axis.
struct Entry {
  u64 key;
  u64 pos;
};
using Entries = detail::Scratch<Entry>;

constexpr u64 kNanKey = std::numeric_limits<u64>::max();

// An unsigned key whose order is the sort order: negative values reversed below positive ones, -0.0 taken as
// +0.0 so that the two zeros are equal, descending order the complement, every NaN the largest key.
inline u64 key_of(double v, bool descending) noexcept {
  if (std::isnan(v)) return kNanKey;
  if (v == 0.0) v = 0.0;
  const u64 b = std::bit_cast<u64>(v);
  const u64 ascending = (b >> 63) != 0 ? ~b : b | (u64{1} << 63);
  return descending ? ~ascending : ascending;
}

// The value of a key: the inverse of `key_of` except for the zeros (whose sign it dropped) and NaN (whose payload
// it dropped), which are read back from the row.
inline double value_of(const Entry& e, bool descending, const double* row, u64 stride) noexcept {
  const u64 ascending = descending ? ~e.key : e.key;
  const u64 bits = (ascending >> 63) != 0 ? ascending & ~(u64{1} << 63) : ~ascending;
  const double v = std::bit_cast<double>(bits);
  return e.key == kNanKey || v == 0.0 ? row[e.pos * stride] : v;
}

inline bool before(const Entry& a, const Entry& b) noexcept { return a.key < b.key || (a.key == b.key && a.pos < b.pos); }

inline unsigned digit(u64 key, unsigned d) noexcept { return static_cast<unsigned>(key >> (8 * d)) & 0xff; }

// Digit counts of a row of fewer than 2^32 entries.
using Histograms = std::array<std::array<std::uint32_t, 256>, 8>;

// Stable sort of a[0..n) by key: insertion for short rows, else least-significant-digit radix sort with 8-bit
// digits, skipping the digits every key shares. `tmp` holds n entries. Returns the buffer holding the result.
Entry* sort_entries(Entry* a, Entry* tmp, u64 n) {
  if (n < 48) {
    for (u64 i = 1; i < n; ++i) {
      const Entry e = a[i];
      u64 j = i;
      for (; j > 0 && a[j - 1].key > e.key; --j) a[j] = a[j - 1];
      a[j] = e;
    }
    return a;
  }
  Histograms hist{};
  for (u64 i = 0; i < n; ++i)
    for (unsigned d = 0; d < 8; ++d) ++hist[d][digit(a[i].key, d)];
  Entry* src = a;
  Entry* dst = tmp;
  for (unsigned d = 0; d < 8; ++d) {
    if (hist[d][digit(src[0].key, d)] == n) continue;
    std::array<std::uint32_t, 256> offset;
    std::uint32_t sum = 0;
    for (unsigned v = 0; v < 256; ++v) {
      offset[v] = sum;
      sum += hist[d][v];
    }
    for (u64 i = 0; i < n; ++i) dst[offset[digit(src[i].key, d)]++] = src[i];
    std::swap(src, dst);
  }
  return src;
}

// Long rows: most-significant-digit distribution, then the radix sort above on runs that fit the cache. A run is
// distributed by the top 11 bits of its keys (the sign and exponent of the values), or by the next 8 bits below
// those it shares, into buckets that keep the run's order; every bucket is then sorted on its own. Large runs are
// distributed by all workers, block-wise: the blocks (a function of the run's length alone) count their keys,
// then move them to the offsets of their buckets after those of the blocks before them. The result is the serial
// one whatever the number of workers.
// Sized by the row: a refusal fails the call instead of ending the process.
using Counts = std::vector<u64, dwellmire::BufferStdAllocator<u64>>;

constexpr u64 kCacheRun = 1 << 14;      // runs up to this length are radix-sorted directly
constexpr u64 kParallelRun = 1 << 18;   // runs above this length are distributed by all workers

struct Blocks {
  u64 n, count, len;
  Blocks(u64 n_, bool parallel) : n(n_) {
    constexpr u64 kBlockLen = 32'768;
    count = parallel ? std::min<u64>(64, (n + kBlockLen - 1) / kBlockLen) : 1;
    len = (n + count - 1) / count;
  }
  u64 first(u64 b) const { return b * len; }
  u64 end(u64 b) const { return std::min(n, (b + 1) * len); }
};

// Stable distribution of src[0..n) into dst by `bucket(key)` (one of `buckets`). Returns the start of every
// bucket (buckets + 1 values).
template <class Bucket>
Counts distribute(const Entry* src, Entry* dst, u64 n, u64 buckets, bool parallel, const Bucket& bucket) {
  const Blocks blocks(n, parallel);
  Counts counts(blocks.count * buckets, 0);
  auto count_block = [&](u64 b) {
    u64* h = counts.data() + b * buckets;
    for (u64 i = blocks.first(b); i < blocks.end(b); ++i) ++h[bucket(src[i].key)];
  };
  auto move_block = [&](u64 b) {
    u64* off = counts.data() + b * buckets;
    for (u64 i = blocks.first(b); i < blocks.end(b); ++i) dst[off[bucket(src[i].key)]++] = src[i];
  };
  if (blocks.count > 1) palvar::for_each_index_with(blocks.count, count_block);
  else count_block(0);
  Counts starts(buckets + 1);
  u64 sum = 0;
  for (u64 v = 0; v < buckets; ++v) {
    starts[v] = sum;
    for (u64 b = 0; b < blocks.count; ++b) {
      const u64 c = counts[b * buckets + v];
      counts[b * buckets + v] = sum;  // now the block's first offset in the bucket
      sum += c;
    }
  }
  starts[buckets] = sum;
  if (blocks.count > 1) palvar::for_each_index_with(blocks.count, move_block);
  else move_block(0);
  return starts;
}

// Sorts a[0..n), whose keys share every bit from `bits` up, leaving the result in `a`; b holds n entries.
void sort_run(Entry* a, Entry* b, u64 n, unsigned bits, bool parallel) {
  if (n <= kCacheRun || bits == 0) {
    const Entry* r = sort_entries(a, b, n);
    if (r != a) std::copy(r, r + n, a);
    return;
  }
  const unsigned width = bits == 64 ? 11 : std::min(8u, bits);
  const unsigned shift = bits - width;
  const u64 buckets = u64{1} << width;
  const Counts starts = distribute(a, b, n, buckets, parallel && n > kParallelRun,
                                   [shift, buckets](u64 key) { return (key >> shift) & (buckets - 1); });
  // Every bucket is sorted in `b` with its range of `a` as scratch, then copied back while it is in the cache.
  auto sort_bucket = [&](u64 v, bool in_parallel) {
    const u64 first = starts[v], count = starts[v + 1] - first;
    if (count == 0) return;
    sort_run(b + first, a + first, count, shift, in_parallel);
    std::copy(b + first, b + first + count, a + first);
  };
  auto large = [&](u64 v) { return parallel && starts[v + 1] - starts[v] > kParallelRun; };
  if (parallel) {
    // The other buckets go out in groups of consecutive buckets holding about equal numbers of entries (the
    // sizes follow the values' distribution, and the workers' parts are runs of groups).
    const u64 groups = 4 * palvar::part_count(palvar::global_executor_core().worker_count(), buckets);
    Counts bounds(groups + 1, buckets);
    bounds[0] = 0;
    u64 g = 1;
    for (u64 v = 0; v < buckets && g < groups; ++v)
      while (g < groups && starts[v + 1] >= n / groups * g) bounds[g++] = v + 1;
    palvar::for_each_index_with(groups, [&](u64 group) {
      for (u64 v = bounds[group]; v < bounds[group + 1]; ++v)
        if (!large(v)) sort_bucket(v, false);
    });
    for (u64 v = 0; v < buckets; ++v)
      if (large(v)) sort_bucket(v, true);
  } else {
    for (u64 v = 0; v < buckets; ++v) sort_bucket(v, false);
  }
}

constexpr u64 kParallelRow = 1 << 16;

// A row of any length, sorted stably; returns the buffer holding the result.
Entry* sort_row(Entry* a, Entry* tmp, u64 n) {
  if (n < kParallelRow) return sort_entries(a, tmp, n);
  sort_run(a, tmp, n, 64, true);
  return a;
}

// Row (o, j) of `lanes` read from the dense values into entries.
void fill_row(Entry* e, const double* x, const Lanes& lanes, u64 row, bool descending) {
  const double* p = x + lanes.first(row / lanes.inner, row % lanes.inner);
  for (u64 k = 0; k < lanes.extent; ++k) e[k] = Entry{key_of(p[k * lanes.inner], descending), k};
}

// Writes `count` entries along a row of an output whose axis has extent `count`; the values come back from the
// keys, so the row is not read again at scattered positions.
void write_row(const Entry* e, u64 count, const double* x, const Lanes& in, double* values, double* positions,
               u64 row, bool descending) {
  const u64 o = row / in.inner, j = row % in.inner;
  const double* src = x + in.first(o, j);
  const u64 start = (o * count) * in.inner + j;
  for (u64 k = 0; k < count; ++k) {
    values[start + k * in.inner] = value_of(e[k], descending, src, in.inner);
    positions[start + k * in.inner] = static_cast<double>(e[k].pos);
  }
}

// The k first entries of the row p[0], p[stride], ... (L of them) in the sort order, into a[0..k), unordered:
// a heap of the k best so far with the worst on top. A later element enters only with a strictly smaller key,
// since its position is larger than every one in the heap; most are refused by a test in value space against
// the worst value kept, a group of eight at a time (equal values never enter: they come later). A NaN on top
// takes every number, so keys decide then.
template <class Stride>
void select_best(Entry* a, u64 k, const double* p, u64 L, Stride stride, bool largest) {
  for (u64 i = 0; i < k; ++i) a[i] = Entry{key_of(p[i * stride], largest), i};
  std::make_heap(a, a + k, before);
  double worst = value_of(a[0], largest, p, stride);
  bool worst_is_nan = a[0].key == kNanKey;
  auto offer = [&](u64 i) {
    const double v = p[i * stride];
    if (!worst_is_nan && !(largest ? v > worst : v < worst)) return;
    const u64 key = key_of(v, largest);
    if (key < a[0].key) {
      std::pop_heap(a, a + k, before);
      a[k - 1] = Entry{key, i};
      std::push_heap(a, a + k, before);
      worst = value_of(a[0], largest, p, stride);
      worst_is_nan = a[0].key == kNanKey;
    }
  };
  u64 i = k;
  for (; i + 8 <= L; i += 8) {
    if (!worst_is_nan) {
      bool any = false;
      for (u64 j = 0; j < 8; ++j) {
        const double v = p[(i + j) * stride];
        any |= largest ? v > worst : v < worst;
      }
      if (!any) continue;
    }
    for (u64 j = 0; j < 8; ++j) offer(i + j);
  }
  for (; i < L; ++i) offer(i);
}

}  // namespace

void SortPayload::backward(const TensorData& grad, const orlix::BackwardContext& ctx) const {
  ctx.add(0, orlix_ops::scatter_add(TensorData::zeros(index.shape()), dim, index, grad));
}

std::pair<Var, TensorData> sort(const Var& input, std::size_t dim, bool descending) {
  const TensorData& x = input.data;
  if (dim >= x.rank()) {
    orlix::invariant_failure("sort: axis " + std::to_string(dim) + " out of range for " + std::to_string(x.rank()) +
                             "-D tensor");
  }
  TensorData values = TensorData::uninit(x.shape());
  TensorData positions = TensorData::uninit(x.shape());
  if (x.numel() != 0) {
    const detail::Dense dense(x);
    const double* xv = dense.values().data();
    double* vv = values.mut_elements().data();
    double* pv = positions.mut_elements().data();
    const Lanes lanes = Lanes::of(x.shape(), dim);
    const u64 L = lanes.extent;
    if (L >= kParallelRow) {
      Entries a(L), tmp(L);
      for (u64 row = 0; row < lanes.count(); ++row) {
        fill_row(a.data(), xv, lanes, row, descending);
        write_row(sort_row(a.data(), tmp.data(), L), L, xv, lanes, vv, pv, row, descending);
      }
    } else {
      detail::for_item_ranges(lanes.count(), x.numel() * 8, [&](u64 r0, u64 r1) {
        Entries a(L), tmp(L);
        for (u64 row = r0; row < r1; ++row) {
          fill_row(a.data(), xv, lanes, row, descending);
          write_row(sort_entries(a.data(), tmp.data(), L), L, xv, lanes, vv, pv, row, descending);
        }
      });
    }
  }
  Var v = orlix::record_node<SortPayload>("sort", std::move(values), {&input}, [&](const TensorData&) {
    return SortPayload{positions, dim};
  });
  return {std::move(v), std::move(positions)};
}

std::pair<Var, TensorData> topk(const Var& input, std::uint64_t k, std::size_t dim, bool largest) {
  const TensorData& x = input.data;
  if (dim >= x.rank()) {
    orlix::invariant_failure("index out of bounds: the len is " + std::to_string(x.rank()) + " but the index is " +
                             std::to_string(dim));
  }
  const u64 L = x.shape()[dim];
  if (k < 1 || k > L) {
    orlix::invariant_failure("topk: k=" + std::to_string(k) + " invalid for dim_size=" + std::to_string(L));
  }
  ShapeVec shape = x.shape();
  shape[dim] = k;
  TensorData values = TensorData::uninit(shape);
  TensorData positions = TensorData::uninit(shape);
  if (values.numel() != 0) {
    const detail::Dense dense(x);
    const double* xv = dense.values().data();
    double* vv = values.mut_elements().data();
    double* pv = positions.mut_elements().data();
    const Lanes lanes = Lanes::of(x.shape(), dim);
    const bool whole_sort = k * 8 >= L || k > 256;
    detail::for_item_ranges(lanes.count(), x.numel() * 2, [&](u64 r0, u64 r1) {
      Entries a(whole_sort ? L : k), tmp(whole_sort ? L : 0);
      for (u64 row = r0; row < r1; ++row) {
        Entry* best = a.data();
        if (whole_sort) {
          fill_row(a.data(), xv, lanes, row, largest);
          best = sort_row(a.data(), tmp.data(), L);
        } else {
          const double* p = xv + lanes.first(row / lanes.inner, row % lanes.inner);
          if (lanes.inner == 1) {
            select_best(a.data(), k, p, L, std::integral_constant<u64, 1>(), largest);
          } else {
            select_best(a.data(), k, p, L, lanes.inner, largest);
          }
          std::sort(a.data(), a.data() + k, before);
        }
        write_row(best, k, xv, lanes, vv, pv, row, largest);
      }
    });
  }
  Var v = orlix::record_node<GatherPayload>("topk", std::move(values), {&input}, [&](const TensorData&) {
    return GatherPayload{positions, x.shape(), dim};
  });
  return {std::move(v), std::move(positions)};
}

}  // namespace orlix_autograd
