#include "core/seeded_hash.hpp"

#include <cstring>

#include "platform/clock.hpp"
#include "platform/random.hpp"

namespace orlix {

HashKey HashKey::random() noexcept {
  HashKey key;
  std::uint64_t words[2] = {0, 0};
  if (platform::os_random_bytes(words, sizeof(words)).has_value()) {
    key.k0 = words[0];
    key.k1 = words[1];
  } else {
    const auto now = static_cast<std::uint64_t>(platform::monotonic_ns());
    key.k0 = now * 0x9E3779B97F4A7C15ULL;
    key.k1 = reinterpret_cast<std::uintptr_t>(&key) ^ (now >> 7);
  }
  return key;
}

namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() noexcept {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

}  // namespace

std::uint64_t siphash13(HashKey key, const void* data, std::size_t len) noexcept {
  SipState s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
             key.k1 ^ 0x7465646279746573ULL};
  const auto* bytes = static_cast<const unsigned char*>(data);
  const std::size_t whole = len - len % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m;
    std::memcpy(&m, bytes + i, 8);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(len) << 56;
  for (std::size_t i = whole; i < len; ++i) last |= static_cast<std::uint64_t>(bytes[i]) << (8 * (i - whole));
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace orlix
