// The property the archive fuzz target checks on every input: decoding never fails other than with an archive
// error, and whatever decodes encodes again and decodes to the same names, shapes and element bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "archive/state_archive.hpp"

namespace orlix_fuzz {

[[noreturn]] inline void property_failed() {
  std::fputs("archive fuzz: property failed\n", stderr);
  std::abort();
}

inline bool same_tensors(const orlix::NamedTensorMap& a, const orlix::NamedTensorMap& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [name, t] : a) {
    auto it = b.find(name);
    if (it == b.end() || !(it->second.shape() == t.shape()) || it->second.numel() != t.numel()) return false;
    const auto x = t.storage_elements(), y = it->second.storage_elements();
    if (t.numel() != 0 && std::memcmp(x.data() + t.offset(), y.data() + it->second.offset(), 8 * t.numel()) != 0)
      return false;
  }
  return true;
}

inline void check_archive_input(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> image(reinterpret_cast<const std::byte*>(data), size);
  auto decoded = orlix_archive::decode_state_archive(image);
  if (!decoded) {
    if (decoded.error().kind != "InvalidData" || decoded.error().message.empty()) property_failed();
    return;
  }
  auto encoded = orlix_archive::encode_state_archive(*decoded);
  if (!encoded) property_failed();
  auto again = orlix_archive::decode_state_archive(*encoded);
  if (!again || !same_tensors(*decoded, *again)) property_failed();
}

}  // namespace orlix_fuzz
