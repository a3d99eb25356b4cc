#include "fft/radix_composite.hpp"

#include <cmath>
#include <cstring>
#include <span>
#include <vector>

#include "alloc/aligned_vec.hpp"
#include "base/failure.hpp"
#include "alloc/dwellmire.hpp"
#include "fft/kernels.hpp"
#include "fft/scratch.hpp"
#include "fft/thread_holder.hpp"
#include "fft/tiered_cache.hpp"
#include "runtime/palvar/parallel_for.hpp"

namespace ostrel {
namespace {

constexpr std::uint64_t kStageLoopLimit = 65536;
constexpr std::size_t kMaxGroupStages = 16;

using RadixVec = std::vector<std::uint64_t, dwellmire::BufferStdAllocator<std::uint64_t>>;

// The twiddles of a radix order, keyed by the direction followed by the radices. They were a per-thread list that
// only grew (one entry per radix order a thread ever used, a table as long as the transform each); they are now
// an entry of the tiered cache, shared between threads and given back under the FFT table budget like every
// other table.
struct RadixKeyHash {
  std::size_t operator()(const RadixVec& k) const noexcept { return cache_hash_words(k.data(), k.size()); }
};
struct RadixTwiddlePolicy {
  using Key = RadixVec;
  using Value = RadixTables;
  using Hash = RadixKeyHash;
  static constexpr std::size_t kDirectSlots = 0;
  static constexpr std::size_t kMapReserve = 0;
  static std::size_t slot(const Key&) noexcept { return 0; }
  static std::size_t bytes(const RadixTables& t) noexcept {
    return cached_bytes(t.twiddles) + cached_bytes(t.offsets);
  }
};

// The look-up key is assembled in a per-thread buffer, so that a look-up allocates nothing.
struct RadixKeyBuffer {
  RadixVec key;
};

RadixTables radix_tables(std::span<const std::uint64_t> radices, Direction dir) {
  RadixVec& key = thread_holder<RadixKeyBuffer>().key;
  key.clear();
  key.push_back(static_cast<std::uint64_t>(dir));
  key.insert(key.end(), radices.begin(), radices.end());
  return TieredCache<RadixTwiddlePolicy>::get(key, [&] { return build_radix_twiddles(radices, dir); });
}

struct Stage {
  std::uint64_t radix;
  std::uint64_t span;
  const Complex64* tw;
};

// Blocks [b0, b1) of one stage from src into dst (count blocks of r s values in all).
void run_blocks(const Stage& st, Direction dir, const Complex64* src, Complex64* dst, std::uint64_t count,
                std::uint64_t b0, std::uint64_t b1, const Complex64* post) {
  const std::uint64_t r = st.radix;
  const std::uint64_t e = st.span * r;
  const FftIsaKernels& k = kFftKernels.current();
  const bool vector_radix = r == 2 ? count * e >= 64 : (r != 8 && r != 16);
  if (k.radix_stage != nullptr && vector_radix &&
      k.radix_stage(static_cast<int>(r), dir == Direction::Forward ? -1 : 1, src, dst, st.span, count, b0, b1, st.tw,
                    post)) {
    return;
  }
  const RadixStageKernel kernel = radix_stage_kernel(r, dir);
  for (std::uint64_t b = b0; b < b1; ++b) kernel(src, dst + b * e, st.span, b, count, st.tw, post);
}

void run_stage(const Stage& st, Direction dir, const Complex64* src, Complex64* dst, std::uint64_t n,
               const Complex64* post) {
  if (st.radix == 0) orlix::invariant_failure("attempt to divide by zero");
  const std::uint64_t count = n / (st.span * st.radix);
  run_blocks(st, dir, src, dst, count, 0, count, post);
}

// ---- the grouped path --------------------------------------------------------------------------------------
//
// Above 65,536 values the stages run in groups whose blocks hold at most 65,536 values. Block i of a group (D values,
// d the span before the group) depends only on the D/d input blocks i + t B of d values (B = n/D): they are gathered
// into the calling thread's arena and the group's stages run over them as a transform of D values, the last stage
// writing the block in place. A block's intermediate values never leave the arena, which stays in cache.

struct BlockArena {
  dwellmire::AlignedVec<Complex64> buffer;
};

struct Group {
  const Stage* stages;
  std::size_t count;
  std::uint64_t d;      // span before the group
  std::uint64_t block;  // D = d * product of the group's radices
};

void group_block(Direction dir, const Complex64* src, Complex64* out, const Group& grp, std::uint64_t i,
                 std::uint64_t blocks, const Complex64* post) {
  const std::uint64_t D = grp.block, d = grp.d;
  if (grp.count == 1) {
    // One stage: block i of it, written straight into the pass's output (out is that block).
    run_blocks(grp.stages[0], dir, src, out - i * D, blocks, i, i + 1, post);
    return;
  }
  BlockArena& arena = thread_holder<BlockArena>();
  arena.buffer.resize_zeroed(2 * D);
  Complex64* a = arena.buffer.data();
  Complex64* b = a + D;
  if (d == 1) {
    for (std::uint64_t t = 0; t < D; ++t) a[t] = src[i + t * blocks];
  } else {
    for (std::uint64_t t = 0; t < D / d; ++t) {
      std::memcpy(static_cast<void*>(a + t * d), src + (i + t * blocks) * d, d * sizeof(Complex64));
    }
  }
  for (std::size_t k = 0; k < grp.count; ++k) {
    const bool last = k + 1 == grp.count;
    run_stage(grp.stages[k], dir, a, last ? out : b, D, last ? post : nullptr);
    std::swap(a, b);
  }
}

void group_pass(Direction dir, const Complex64* src, Complex64* dst, std::uint64_t n, const Group& grp,
                const Complex64* post) {
  const std::uint64_t D = grp.block;
  if (D == 0) orlix::invariant_failure("attempt to divide by zero");
  const std::uint64_t B = n / D;
  auto block = [&](std::uint64_t i, Complex64* out) {
    group_block(dir, src, out, grp, i, B, post != nullptr ? post + i * D : nullptr);
  };
  if (n > 32767 && D >= 512 && B > 1) {
    palvar::for_each_chunk_mut_enumerated_with(std::span<Complex64>(dst, n), D,
                                               [&](std::uint64_t i, std::span<Complex64> chunk) { block(i, chunk.data()); });
    return;
  }
  for (std::uint64_t i = 0; i < B; ++i) block(i, dst + i * D);
}

void grouped(Direction dir, Complex64* data, Complex64* scratch, std::uint64_t n, const Stage* stages, std::size_t K,
             const Complex64* post) {
  Complex64* src = data;
  Complex64* dst = scratch;
  std::size_t passes = 0;
  std::uint64_t d = 1;
  for (std::size_t c = 0; c < K;) {
    std::size_t kg = 1;
    std::uint64_t m = stages[c].radix;
    while (c + kg < K && kg < kMaxGroupStages && d * m * stages[c + kg].radix <= kStageLoopLimit) {
      m *= stages[c + kg].radix;
      ++kg;
    }
    const Group grp{stages + c, kg, d, d * m};
    group_pass(dir, src, dst, n, grp, c + kg == K ? post : nullptr);
    std::swap(src, dst);
    ++passes;
    c += kg;
    d *= m;
  }
  if (passes % 2 == 1) std::memcpy(static_cast<void*>(data), scratch, n * sizeof(Complex64));
}

void radix_composite(Direction dir, Complex64* data, std::uint64_t n, std::span<const std::uint64_t> radices,
                     std::span<const Complex64> post) {
  if (radices.empty() || n < 2) return;
  const RadixTables t = radix_tables(radices, dir);
  std::vector<Stage, dwellmire::BufferStdAllocator<Stage>> stages(radices.size());
  std::uint64_t span = 1;
  for (std::size_t k = 0; k < radices.size(); ++k) {
    stages[k] = {radices[k], span, t.twiddles.data() + t.offsets[k]};
    span *= radices[k];
  }
  if (!post.empty() && post.size() < n) {
    orlix::invariant_failure("range end index " + std::to_string(n) + " out of range for slice of length " +
                             std::to_string(post.size()));
  }
  const Complex64* post_ptr = post.empty() ? nullptr : post.data();
  radix_scratch_pool().borrow(n, [&](Complex64* scratch, std::size_t) {
    if (n > kStageLoopLimit) {
      grouped(dir, data, scratch, n, stages.data(), stages.size(), post_ptr);
      return;
    }
    Complex64* src = data;
    Complex64* dst = scratch;
    for (std::size_t k = 0; k < stages.size(); ++k) {
      run_stage(stages[k], dir, src, dst, n, k + 1 == stages.size() ? post_ptr : nullptr);
      std::swap(src, dst);
    }
    if (stages.size() % 2 == 1) std::memcpy(static_cast<void*>(data), scratch, n * sizeof(Complex64));
  });
}

}  // namespace

RadixTables build_radix_twiddles(std::span<const std::uint64_t> radices, Direction dir) {
  const double sign = dir == Direction::Forward ? -1.0 : 1.0;
  std::uint64_t total = 0, span = 1;
  for (std::uint64_t r : radices) {
    total += span * (r - 1);
    span *= r;
  }
  RadixTables t;
  t.offsets = SharedArray<std::uint64_t>::build(radices.size(), [&](std::uint64_t* off) {
    std::uint64_t o = 0, s = 1;
    for (std::size_t k = 0; k < radices.size(); ++k) {
      off[k] = o;
      o += s * (radices[k] - 1);
      s *= radices[k];
    }
  });
  // Row q, column t of stage k: w^(q t) with w = e^(sign 2 pi i/(s r)), from the cosine and sine of the reduced
  // exponent (a rotation recurrence along the rows would accumulate an error growing with the span).
  t.twiddles = SharedArray<Complex64>::build(total, [&](Complex64* w) {
    std::uint64_t o = 0, s = 1;
    for (std::uint64_t r : radices) {
      const std::uint64_t base = s * r;
      for (std::uint64_t q = 1; q < r; ++q) {
        for (std::uint64_t j = 0; j < s; ++j) {
          const std::uint64_t e = q * j % base;
          const double angle = sign * 6.283185307179586 * static_cast<double>(e) / static_cast<double>(base);
          w[o + (q - 1) * s + j] = e == 0 ? Complex64{1.0, 0.0} : Complex64{std::cos(angle), std::sin(angle)};
        }
      }
      o += s * (r - 1);
      s *= r;
    }
  });
  return t;
}

void radix_composite_fwd(Complex64* data, std::uint64_t n, std::span<const std::uint64_t> radices,
                         std::span<const Complex64> post) {
  radix_composite(Direction::Forward, data, n, radices, post);
}

void radix_composite_inv(Complex64* data, std::uint64_t n, std::span<const std::uint64_t> radices) {
  radix_composite(Direction::Inverse, data, n, radices, {});
}

}  // namespace ostrel
