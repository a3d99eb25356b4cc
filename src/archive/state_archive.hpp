// The state archive: one file holding named tensors (shape and f64 elements), the checkpoint format of every
// model.
//
// Layout, little-endian, positions counted from the first byte of the file. Every variable-length piece lies
// before the record that refers to it and is reached through a signed 32-bit offset relative to the referring
// field; the 28-byte root record is the last thing in the file.
//
//   per tensor, in byte-wise ascending name order:
//     name bytes (only for names of more than 8 bytes) | zero bytes to a multiple of 8 | rank x u64 extents |
//     f64 elements, row-major
//   entry array, 24 bytes per tensor:  name (ArchiveStr) | shape (ArchiveSlice of u64) | payload (ArchiveSlice)
//   root, 28 bytes:  magic "ORLI" | version u32 = 1 | dtype ArchiveStr "f64" | byte order u8 = 1 | 3 zero bytes |
//                    entries (ArchiveSlice, offset from root + 20)
//
//   ArchiveStr (8 bytes): a string of up to 8 bytes inline, padded with 0xFF; a longer one as the tag
//     0x80 | (len & 0x3F) | ((len >> 6) << 8) and an i32 offset from the field to the bytes.
//   ArchiveSlice (8 bytes): i32 offset from the field to the array, u32 count (elements; bytes for a payload).
//
// The reader takes any file that follows these rules: pieces may have gaps between them and entries need not be
// sorted, but every piece lies inside the file, before what refers to it, in the writer's order and without
// overlap. All position arithmetic is done in signed 64 bits and every position is range-checked before it is
// used; fields and payloads are copied out with memcpy (nothing in the file is assumed aligned).
//
// Saving never destroys an existing file: every check runs first, then the archive goes to a new temporary file in
// the target's folder, is flushed to the storage device and renamed over the target, and the folder is flushed.
// A target reached through symbolic links is the file at the end of the links (the links stay). Loading and saving
// refuse a path that names anything but a regular file, without opening it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/expected.hpp"
#include "tensor/named_tensors.hpp"

namespace orlix_archive {

inline constexpr std::uint32_t STATE_ARCHIVE_MAGIC = 0x494C524F;  // "ORLI"
inline constexpr std::uint32_t STATE_ARCHIVE_VERSION = 1;
inline constexpr std::size_t kRootBytes = 28;
inline constexpr std::size_t kEntryBytes = 24;

// Inclusive limits, shared by writer and reader.
struct StateArchiveLimits {
  std::uint64_t archive_bytes = 1ull << 30;
  std::uint64_t tensor_count = 1'000'000;
  std::uint64_t tensor_name_bytes = 65'536;
  std::uint64_t tensor_rank = 64;
  std::uint64_t tensor_payload_bytes = 1ull << 30;
  std::uint64_t aggregate_tensor_bytes = 1ull << 30;
};

// An error of the archive: its kind ("InvalidData" for a problem of the content, otherwise the kind name of the
// system error, as platform::OsError::kind_name gives it) and its text. A failure that concerns one path (the
// file to load or to save, or the folder where a save could not create its temporary file) also carries the
// error number and that path; its text then says only what is wrong (the system's text for the number, or that
// the path names no regular file).
struct ArchiveError {
  ArchiveError(std::string_view kind, std::string message) : kind(kind), message(std::move(message)) {}
  ArchiveError(std::string_view kind, std::string message, int os_code, std::string path)
      : kind(kind), message(std::move(message)), os_code(os_code), path(std::move(path)) {}

  std::string_view kind;
  std::string message;
  int os_code = 0;  // 0 when no path is named
  std::string path;
};

template <class T>
using ArchiveResult = orlix::Expected<T, ArchiveError>;

// The archive bytes of `tensors` (every writer check included).
ArchiveResult<std::vector<std::byte>> encode_state_archive(const orlix::NamedTensorMap& tensors);
// The tensors of an archive image (every reader check included).
ArchiveResult<orlix::NamedTensorMap> decode_state_archive(std::span<const std::byte> image);

// Writes `tensors` to the file at `path`, replacing it atomically.
ArchiveResult<void> save_state_archive(const orlix::NamedTensorMap& tensors, const std::string& path);
// Reads the archive file at `path`.
ArchiveResult<orlix::NamedTensorMap> load_state_archive(const std::string& path);

// ---- the checks, for the reader's and writer's own use and for tests ---------------------------------------

// "{what} exceed limit: limit {limit}, actual {actual}" when actual > limit.
ArchiveResult<void> check_archive_limit(std::string_view what, std::uint64_t limit, std::uint64_t actual);
// "tensor name is empty", then the "tensor name bytes" limit.
ArchiveResult<void> check_tensor_name(std::string_view name, const StateArchiveLimits& limits);
// The "tensor rank" and "tensor payload bytes" limits, then the element count: the product of the extents, where
// the non-zero extents must multiply within 64 bits ("tensor '{}' shape product overflows usize").
ArchiveResult<std::uint64_t> check_tensor_entry_limits(std::string_view name, std::span<const std::uint64_t> shape,
                                                       std::uint64_t payload_bytes, const StateArchiveLimits& limits);

// Test hook: called after the temporary file of a save has been written and flushed and before it is renamed
// over the target; returning false abandons the save there (the temporary file is removed). Null by default.
using SaveInterruptHook = bool (*)(const std::string& temporary_path);
void set_save_interrupt_hook(SaveInterruptHook hook) noexcept;

}  // namespace orlix_archive
