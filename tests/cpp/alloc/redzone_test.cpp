// Under AddressSanitizer the bytes after a live block's request are unaddressable, so an overrun of a buffer
// served by the allocator is reported instead of silently writing into the neighbouring block. Outside a
// sanitizer build these tests are skipped.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "alloc/detail/redzone.hpp"
#include "alloc/dwellmire.hpp"
#include "test_support.hpp"

namespace dwellmire {
namespace {

#if defined(DWELLMIRE_REDZONES)
bool addressable(const void* p, std::size_t n) {
  return __asan_region_is_poisoned(const_cast<void*>(p), n) == nullptr;
}
bool poisoned_at(const void* p, std::size_t offset) {
  return __asan_address_is_poisoned(static_cast<const char*>(p) + offset) != 0;
}
#else
bool addressable(const void*, std::size_t) { return true; }
bool poisoned_at(const void*, std::size_t) { return false; }
#endif

struct Case {
  std::size_t size, align;
  std::size_t marked_from;  // first unaddressable byte after the block; 0 when the request fills its block
};

// Small with slack, small filling its class block, over-aligned small, large, large over-aligned (a large
// block owns max(size, align) bytes, so its mark starts there).
const Case kCases[] = {{20, 8, 20},       {16, 16, 0},           {100, 64, 100},   {7000, 8, 7000},
                       {9000, 8, 9000},   {8192, 8, 0},          {40000, 4096, 40000}, {1, 1, 1},
                       {1, 2097152, 2097152}};

TEST(Redzones, BytesPastTheRequestAreMarkedWhileTheBlockLives) {
  if (!redzone::kActive) GTEST_SKIP() << "only marked under AddressSanitizer";
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size << " align " << c.align);
    auto* p = static_cast<unsigned char*>(LocalAllocator::alloc(c.size, c.align));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(addressable(p, c.size));
    std::memset(p, 0x5a, c.size);
    if (c.marked_from != 0) {
      EXPECT_TRUE(addressable(p, c.marked_from));
      EXPECT_TRUE(poisoned_at(p, c.marked_from));
    } else {
      EXPECT_FALSE(poisoned_at(p, c.size - 1));
    }
    LocalAllocator::dealloc(p, c.size, c.align);
    // Once freed the whole block is the allocator's again: its links and headers must be writable.
    EXPECT_TRUE(addressable(p, c.marked_from + 1));
  }
}

TEST(Redzones, ZeroedAllocationAndReallocationMoveTheMark) {
  if (!redzone::kActive) GTEST_SKIP() << "only marked under AddressSanitizer";
  auto* z = static_cast<unsigned char*>(LocalAllocator::alloc_zeroed(20, 8));
  ASSERT_NE(z, nullptr);
  EXPECT_TRUE(addressable(z, 20));
  EXPECT_TRUE(poisoned_at(z, 20));
  // 20 -> 28 bytes stays in its 32-byte block: the grown bytes become usable, the rest stays marked.
  auto* g = static_cast<unsigned char*>(LocalAllocator::realloc(z, 20, 8, 28));
  ASSERT_EQ(g, z);
  EXPECT_TRUE(addressable(g, 28));
  EXPECT_TRUE(poisoned_at(g, 28));
  // Shrinking in place marks the released tail.
  auto* s = static_cast<unsigned char*>(LocalAllocator::realloc(g, 28, 8, 17));
  ASSERT_EQ(s, g);
  EXPECT_TRUE(poisoned_at(s, 17));
  // Growing into another block moves the mark with the data.
  std::memset(s, 7, 17);
  auto* m = static_cast<unsigned char*>(LocalAllocator::realloc(s, 17, 8, 5000));
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(addressable(m, 5000));
  EXPECT_TRUE(poisoned_at(m, 5000));
  EXPECT_EQ(m[16], 7);
  LocalAllocator::dealloc(m, 5000, 8);
}

TEST(RedzonesDeathTest, OverrunOfAnAllocatedBufferIsReported) {
  if (!redzone::kActive) GTEST_SKIP() << "only marked under AddressSanitizer";
  for (const std::size_t size : {std::size_t{24}, std::size_t{20000}}) {
    EXPECT_DEATH(
        {
          auto* p = static_cast<volatile double*>(LocalAllocator::alloc(size, 8));
          p[size / sizeof(double)] = 1.0;
        },
        "AddressSanitizer");
  }
}

}  // namespace
}  // namespace dwellmire
