// The property the archive fuzz target checks on every input: decoding never fails other than with an archive
// error, whatever decodes encodes again and decodes to the same names, shapes and element bits, and the file
// reader (metadata through a window, payloads read straight into their tensors) gives what decoding the same
// bytes in memory gives: the same tensors or the same error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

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

// The input as a file: one memory-backed file per process, rewritten for every input.
inline std::string as_file(const std::uint8_t* data, std::size_t size) {
  static const int fd = memfd_create("archive-fuzz", 0);
  if (fd < 0 || ftruncate(fd, 0) != 0) property_failed();
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) property_failed();
    done += static_cast<std::size_t>(n);
  }
  return "/proc/self/fd/" + std::to_string(fd);
}

inline void check_archive_input(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> image(reinterpret_cast<const std::byte*>(data), size);
  auto decoded = orlix_archive::decode_state_archive(image);
  auto loaded = orlix_archive::load_state_archive(as_file(data, size));
  if (decoded.has_value() != loaded.has_value()) property_failed();
  if (!decoded) {
    if (decoded.error().kind != "InvalidData" || decoded.error().message.empty()) property_failed();
    if (loaded.error().kind != decoded.error().kind || loaded.error().message != decoded.error().message)
      property_failed();
    return;
  }
  if (!same_tensors(*decoded, *loaded)) property_failed();
  auto encoded = orlix_archive::encode_state_archive(*decoded);
  if (!encoded) property_failed();
  auto again = orlix_archive::decode_state_archive(*encoded);
  if (!again || !same_tensors(*decoded, *again)) property_failed();
}

}  // namespace orlix_fuzz
