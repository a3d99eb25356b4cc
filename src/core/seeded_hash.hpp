// Seeded hashing for the hash maps and sets of the native layers.
//
// Each hasher draws its own 128-bit key from the operating system when it is constructed, so the iteration
// order of a map is not defined and keys chosen from outside cannot be made to collide on purpose. The hash
// function is SipHash-1-3.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orlix {

struct HashKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
  // A fresh key from the operating system's random source (a fixed mix of the clock and an address when the
  // source fails, which only weakens collision resistance).
  static HashKey random() noexcept;
};

std::uint64_t siphash13(HashKey key, const void* data, std::size_t len) noexcept;

// Hasher of texts, for std::unordered_map<std::string, ...>.
class SeededStringHash {
 public:
  using is_transparent = void;
  SeededStringHash() noexcept : key_(HashKey::random()) {}
  std::size_t operator()(std::string_view s) const noexcept { return siphash13(key_, s.data(), s.size()); }
  std::size_t operator()(const std::string& s) const noexcept { return (*this)(std::string_view(s)); }

 private:
  HashKey key_;
};

// Hasher of object identities (addresses).
class SeededPointerHash {
 public:
  SeededPointerHash() noexcept : key_(HashKey::random()) {}
  std::size_t operator()(const void* p) const noexcept {
    const auto bits = reinterpret_cast<std::uintptr_t>(p);
    return siphash13(key_, &bits, sizeof(bits));
  }

 private:
  HashKey key_;
};

}  // namespace orlix
