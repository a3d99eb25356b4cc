// The 44 size classes of small blocks and the table that maps a byte count to its class.
//
//   classes  0- 7:   16 ..  128 bytes, step  16
//   classes  8-19:  160 ..  512 bytes, step  32
//   classes 20-31:  640 .. 2048 bytes, step 128
//   classes 32-43: 2560 .. 8192 bytes, step 512
//
// Every size is a multiple of 16 and pages are 64 KiB aligned, so every small block is 16-byte aligned; a
// class serves a larger alignment only when its size is a multiple of it. The class of a byte count is one
// table load: the table has an entry for every count from 0 to 8192.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace dwellmire {

inline constexpr std::size_t kClassCount = 44;
inline constexpr std::size_t kSmallLimit = 8192;

namespace detail {
constexpr std::array<std::uint32_t, kClassCount> make_class_sizes() {
  std::array<std::uint32_t, kClassCount> sizes{};
  std::size_t c = 0;
  for (std::uint32_t s = 16; s <= 128; s += 16) sizes[c++] = s;
  for (std::uint32_t s = 160; s <= 512; s += 32) sizes[c++] = s;
  for (std::uint32_t s = 640; s <= 2048; s += 128) sizes[c++] = s;
  for (std::uint32_t s = 2560; s <= 8192; s += 512) sizes[c++] = s;
  return sizes;
}
}  // namespace detail

inline constexpr std::array<std::uint32_t, kClassCount> CLASS_SIZES = detail::make_class_sizes();

inline constexpr std::array<std::uint32_t, kClassCount> BLOCKS_PER_PAGE = [] {
  std::array<std::uint32_t, kClassCount> n{};
  for (std::size_t c = 0; c < kClassCount; ++c) n[c] = 65536 / CLASS_SIZES[c];
  return n;
}();

inline constexpr std::array<std::uint8_t, kSmallLimit + 1> SIZE_CLASS_TABLE = [] {
  std::array<std::uint8_t, kSmallLimit + 1> t{};
  std::size_t c = 0;
  for (std::size_t s = 0; s <= kSmallLimit; ++s) {
    while (CLASS_SIZES[c] < s) ++c;
    t[s] = static_cast<std::uint8_t>(c);
  }
  return t;
}();

static_assert(CLASS_SIZES[kClassCount - 1] == kSmallLimit);

}  // namespace dwellmire
