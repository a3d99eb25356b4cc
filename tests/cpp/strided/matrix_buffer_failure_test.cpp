// Buffers sized by the caller's input that the allocator refuses fail the call with "memory allocation of <bytes>
// bytes failed" (an invariant failure that unwinds) instead of ending the process, and leave their owners in a
// state that can be used again. A request of 2^62 bytes is refused at once (no address space that large).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "alloc/dwellmire.hpp"
#include "base/failure.hpp"
#include "simd/vec.hpp"
#include "strided/array.hpp"
#include "strided/kernels/matrix/detail/owned_matrix.hpp"
#include "strided/kernels/matrix/detail/scratch.hpp"

namespace {

constexpr std::uint64_t kHugeDoubles = std::uint64_t{1} << 59;  // 2^62 bytes
const std::string kHugeText = "memory allocation of 4611686018427387904 bytes failed";

std::string failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const orlix::InvariantFailure& f) {
    return f.message();
  }
  return "no failure";
}

TEST(BufferAllocationFailure, EveryBufferSizedByItsCallerFailsTheCall) {
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"AlignedScratch", [] { zuna::detail::AlignedScratch s(kHugeDoubles); }},
      {"SimdVec", [] { tavrel::SimdVec v = tavrel::SimdVec::with_capacity(kHugeDoubles); v.release(); }},
      {"BufferStdAllocator", [] { (void)dwellmire::BufferStdAllocator<double>().allocate(kHugeDoubles); }},
      {"zuna Buffer", [] { (void)zuna::buffer_with_capacity<double>(kHugeDoubles); }},
      {"OwnedMatrix", [] {
         zuna::detail::OwnedMatrix m;
         m.allocate_zeroed(std::uint64_t{1} << 30, std::uint64_t{1} << 29);
       }},
  };
  for (const auto& [name, call] : cases) EXPECT_EQ(failure_of(call), kHugeText) << name;
}

TEST(BufferAllocationFailure, TheOwnersStayUsable) {
  // A failed matrix copy leaves the matrix empty; the same object takes a later allocation.
  zuna::detail::OwnedMatrix m;
  EXPECT_EQ(failure_of([&] { m.allocate_zeroed(std::uint64_t{1} << 30, std::uint64_t{1} << 29); }), kHugeText);
  EXPECT_EQ(m.data, nullptr);
  EXPECT_EQ(m.count, 0u);
  zuna::detail::OwnedMatrix small;
  small.allocate_zeroed(3, 4);
  ASSERT_NE(small.data, nullptr);
  EXPECT_EQ(small.data[11], 0.0);

  // The thread's kept scratch buffers: a refill that fails leaves its slot idle and empty (never pointing at the
  // buffer it gave back), and the cache then hands out working buffers for every slot again.
  zuna::detail::ScratchCache cache;
  const std::size_t least = zuna::detail::ScratchCache::kLeast;
  for (std::size_t i = 0; i < 3; ++i) ASSERT_NE(cache.take(least + 8 * i), nullptr);
  for (auto& s : cache.slots) s.busy = false;
  EXPECT_EQ(failure_of([&] { cache.take(std::size_t{1} << 62); }), kHugeText);
  int empty = 0;
  for (const auto& s : cache.slots) {
    EXPECT_FALSE(s.busy);
    if (s.p == nullptr && s.bytes == 0) ++empty;
  }
  EXPECT_EQ(empty, 1);
  for (std::size_t i = 0; i < 3; ++i) {
    zuna::detail::ScratchCache::Slot* s = cache.take(least + 8 * i);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->p, nullptr);
    EXPECT_EQ(s->bytes, least + 8 * i);
    s->p[(least + 8 * i) / sizeof(double) - 1] = 1.0;
  }
}

}  // namespace
