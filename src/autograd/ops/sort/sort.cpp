#include "autograd/ops/sort/sort.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "alloc/dwellmire.hpp"
#include "autograd/ops/reduction/detail/lanes.hpp"
#include "base/failure.hpp"
#include "ops/shape_ops.hpp"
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
using Entries = std::vector<Entry, dwellmire::StdAllocator<Entry>>;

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

inline bool before(const Entry& a, const Entry& b) noexcept { return a.key < b.key || (a.key == b.key && a.pos < b.pos); }

inline unsigned digit(u64 key, unsigned d) noexcept { return static_cast<unsigned>(key >> (8 * d)) & 0xff; }

using Histograms = std::array<std::array<u64, 256>, 8>;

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
    std::array<u64, 256> offset;
    u64 sum = 0;
    for (unsigned v = 0; v < 256; ++v) {
      offset[v] = sum;
      sum += hist[d][v];
    }
    for (u64 i = 0; i < n; ++i) dst[offset[digit(src[i].key, d)]++] = src[i];
    std::swap(src, dst);
  }
  return src;
}

// The same for one long row, on all workers: the row is cut into a fixed number of blocks (a function of n
// alone), each pass counts the digits of every block, then every block moves its entries to the offsets of its
// digits after those of the blocks before it, so the order is the serial one.
Entry* sort_entries_parallel(Entry* a, Entry* tmp, u64 n) {
  constexpr u64 kBlockLen = 32'768;
  const u64 blocks = std::min<u64>(64, (n + kBlockLen - 1) / kBlockLen);
  const u64 len = (n + blocks - 1) / blocks;
  auto range = [&](u64 b) { return std::pair<u64, u64>{b * len, std::min(n, (b + 1) * len)}; };
  std::vector<Histograms> block_hist(blocks);
  palvar::for_each_index_with(blocks, [&](u64 b) {
    Histograms& h = block_hist[b];
    h = Histograms{};
    const auto [first, end] = range(b);
    for (u64 i = first; i < end; ++i)
      for (unsigned d = 0; d < 8; ++d) ++h[d][digit(a[i].key, d)];
  });
  Histograms total{};
  for (const Histograms& h : block_hist)
    for (unsigned d = 0; d < 8; ++d)
      for (unsigned v = 0; v < 256; ++v) total[d][v] += h[d][v];
  std::vector<std::array<u64, 256>> offsets(blocks);
  Entry* src = a;
  Entry* dst = tmp;
  for (unsigned d = 0; d < 8; ++d) {
    if (total[d][digit(src[0].key, d)] == n) continue;
    if (d > 0) {
      // The entries moved since the blocks were counted: count this digit again.
      palvar::for_each_index_with(blocks, [&](u64 b) {
        std::array<u64, 256>& h = block_hist[b][d];
        h.fill(0);
        const auto [first, end] = range(b);
        for (u64 i = first; i < end; ++i) ++h[digit(src[i].key, d)];
      });
    }
    u64 sum = 0;
    for (unsigned v = 0; v < 256; ++v)
      for (u64 b = 0; b < blocks; ++b) {
        offsets[b][v] = sum;
        sum += block_hist[b][d][v];
      }
    palvar::for_each_index_with(blocks, [&](u64 b) {
      std::array<u64, 256>& off = offsets[b];
      const auto [first, end] = range(b);
      for (u64 i = first; i < end; ++i) dst[off[digit(src[i].key, d)]++] = src[i];
    });
    std::swap(src, dst);
  }
  return src;
}

constexpr u64 kParallelRow = 1 << 16;

// Row (o, j) of `lanes` read from the dense values into entries.
void fill_row(Entry* e, const double* x, const Lanes& lanes, u64 row, bool descending) {
  const double* p = x + lanes.first(row / lanes.inner, row % lanes.inner);
  for (u64 k = 0; k < lanes.extent; ++k) e[k] = Entry{key_of(p[k * lanes.inner], descending), k};
}

// Writes `count` entries along a row of an output whose axis has extent `count`.
void write_row(const Entry* e, u64 count, const double* x, const Lanes& in, double* values, double* positions,
               u64 row) {
  const u64 o = row / in.inner, j = row % in.inner;
  const double* src = x + in.first(o, j);
  const u64 start = (o * count) * in.inner + j;
  for (u64 k = 0; k < count; ++k) {
    values[start + k * in.inner] = src[e[k].pos * in.inner];
    positions[start + k * in.inner] = static_cast<double>(e[k].pos);
  }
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
        write_row(sort_entries_parallel(a.data(), tmp.data(), L), L, xv, lanes, vv, pv, row);
      }
    } else {
      detail::for_item_ranges(lanes.count(), x.numel() * 8, [&](u64 r0, u64 r1) {
        Entries a(L), tmp(L);
        for (u64 row = r0; row < r1; ++row) {
          fill_row(a.data(), xv, lanes, row, descending);
          write_row(sort_entries(a.data(), tmp.data(), L), L, xv, lanes, vv, pv, row);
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
      Entries a(L), tmp(whole_sort ? L : 0);
      for (u64 row = r0; row < r1; ++row) {
        fill_row(a.data(), xv, lanes, row, largest);
        Entry* best = a.data();
        if (whole_sort) {
          best = sort_entries(a.data(), tmp.data(), L);
        } else {
          // A heap of the k best so far, the worst on top; a later entry enters only with a strictly smaller key,
          // since its position is larger than every one in the heap.
          std::make_heap(a.data(), a.data() + k, before);
          for (u64 i = k; i < L; ++i) {
            if (a[i].key < a[0].key) {
              std::pop_heap(a.data(), a.data() + k, before);
              a[k - 1] = a[i];
              std::push_heap(a.data(), a.data() + k, before);
            }
          }
          std::sort(a.data(), a.data() + k, before);
        }
        write_row(best, k, xv, lanes, vv, pv, row);
      }
    });
  }
  Var v = orlix::record_node<GatherPayload>("topk", std::move(values), {&input}, [&](const TensorData&) {
    return GatherPayload{positions, x.shape(), dim};
  });
  return {std::move(v), std::move(positions)};
}

}  // namespace orlix_autograd
