// Row-update products split over the executor on packed panels of B, and the tile sizes of every split route.
//
// `run_packed_split` runs a list of products (one for a lone product, one per item for a stack) in one
// parallel call. Each product is cut into tiles (rows x runs of panels); the parts take the tiles of all the
// products from one counter, in product order, so a part that finishes the last tile it could take of one
// product goes on with the next product instead of waiting for the others. B is packed in units (a depth
// block of a run of panels), each by the first tile that needs it; a tile that needs a unit another part is
// still packing packs its own copy instead of waiting, so a part whose core is taken away holds up at most the
// tile it is running. Every element gets the same ascending sequence of steps as in the serial kernel, so the
// bits do not depend on the parts, the tiles or who packed what.
#pragma once

#include <algorithm>
#include <cstdint>

#include <optional>

#include "runtime/palvar/parallel_for.hpp"
#include "simd/gemm.hpp"
#include "strided/kernels/matrix/matmul.hpp"

namespace zuna::detail {

// A split product is cut into about this many tiles per part, so that parts that start late or run on a busy
// core take fewer tiles instead of holding up the call.
inline constexpr std::uint64_t kTilesPerPart = 4;
// ... and into tiles of about this many multiply-adds at most (a millisecond or two), so that the last tiles
// of a large product, which some parts run while others have none left, stay short.
inline constexpr std::uint64_t kTileWork = std::uint64_t{1} << 26;
// Small products that still split take fewer tiles, each of at least this many multiply-adds (a few
// microseconds): a part costs about as much to start and join as such a tile.
inline constexpr std::uint64_t kMinTileWork = std::uint64_t{1} << 17;

// m * k * n, saturating.
inline std::uint64_t product_work(std::uint64_t m, std::uint64_t k, std::uint64_t n) {
  std::uint64_t work = 0;
  if (__builtin_mul_overflow(m, n, &work) || __builtin_mul_overflow(work, k, &work)) work = ~std::uint64_t{0};
  return work;
}

// Tiles wanted for a split product: a few per part, more for large products, fewer for small ones.
inline std::uint64_t wanted_tiles(std::uint64_t workers, std::uint64_t work) {
  const std::uint64_t per_parts = kTilesPerPart * palvar::part_count(workers, ~std::uint64_t{0} - 1);
  return std::max<std::uint64_t>(1, std::min(std::max(per_parts, work / kTileWork), work / kMinTileWork));
}

// True when `run_packed_split` takes products of this depth in a list of `count` (a list of several runs in one
// go only when each product's depth fits one packed slab), on the member the process runs now.
bool packed_split_takes(std::uint64_t count, std::uint64_t k, std::uint64_t n);

// Runs the row-update products `jobs` (same m, k and n; a job with c_zero replaces its C, else adds to it)
// over the executor, in one parallel call per slab of depths. False (nothing written) when
// `packed_split_takes` refuses them.
bool run_packed_split(const tavrel::GemmRowUpdateArgs* jobs, std::uint64_t count);

// What `matmul_into(a, b, c)` runs when it takes an axpy route for a row-major C: the row-update product that
// replaces C, and whether the size rule splits it; nothing when it takes another route (or a split matrix x
// vector product); or the validation error that the call returns.
struct AxpyJobOf {
  std::optional<tavrel::GemmRowUpdateArgs> job;  // c_zero set
  bool split = false;
  std::optional<ZunaError> error;
};
AxpyJobOf axpy_job_of(const MatView& a, const MatView& b, const MatViewMut& c);

// The product of `job` on the calling thread, as the axpy routes run it unsplit: the unpacked kernels for small
// and thin products, else the blocked one (C cleared first when the job replaces it).
void run_axpy_job(const tavrel::GemmRowUpdateArgs& job);

// True when a split of the product runs bands of rows on the unpacked kernels instead of packed tiles: its B
// fits the second-level cache and it has few enough rows (or it is one row or one column), so packing does not
// pay.
bool splits_unpacked(const tavrel::GemmRowUpdateArgs& job);

// The products `jobs` (same m, k and n) split over the executor in bands of rows taken from one counter, product
// after product, each band on the unpacked kernels; nested calls run them one after another on this thread.
void run_unpacked_split(const tavrel::GemmRowUpdateArgs* jobs, std::uint64_t count);

// Runs the matrix x vector product `g` (n = 1, A column-major, the transposed-A route) on the calling thread and
// `threads - 1` helpers (`work` multiply-adds), its rows in blocks of `block`, each block's depths taken in turns
// and handed between threads as column_dots_split hands its blocks (detail/column_dots.hpp): C holds the running
// sums, and every element takes its depths one at a time in ascending order whoever takes which turn.
void run_handed_matvec(const tavrel::GemmRowUpdateArgs& g, std::uint64_t block, std::uint64_t threads,
                       std::uint64_t work);

}  // namespace zuna::detail
