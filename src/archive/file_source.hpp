// The bytes of an archive file read on demand: metadata through a window of the file kept in memory, payloads
// straight into their destination. The reader uses it for regular files, so a load copies each payload once, from
// the file into its tensor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "archive/state_archive.hpp"
#include "platform/file.hpp"

namespace orlix_archive {

class ArchiveFileSource {
 public:
  // `size`: the file's length, as the system reported it.
  ArchiveFileSource(orlix::platform::File& file, std::int64_t size) : file_(file), size_(size) {}

  std::int64_t size() const { return size_; }
  // len bytes at pos (inside the file), valid until the next call; null on a read failure (see error()).
  const std::byte* view(std::int64_t pos, std::int64_t len);
  // Copies len bytes at pos into dst; false on a read failure.
  bool copy(std::int64_t pos, std::int64_t len, void* dst);
  const std::optional<ArchiveError>& error() const { return error_; }

 private:
  bool read_at(std::int64_t pos, std::int64_t len, std::byte* dst);

  orlix::platform::File& file_;
  std::int64_t size_;
  std::unique_ptr<std::byte[]> window_;
  std::int64_t window_pos_ = 0, window_len_ = 0, window_cap_ = 0;
  std::optional<ArchiveError> error_;
};

// The tensors of the archive behind `source` (every reader check included).
ArchiveResult<orlix::NamedTensorMap> decode_state_archive_file(ArchiveFileSource& source);

}  // namespace orlix_archive
