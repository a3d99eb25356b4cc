// The writer's plan of an archive: the checked tensors in file order with the positions of their pieces, the
// bytes of everything but the payloads, and the file as a list of pieces (metadata runs and payloads, the
// payloads pointing into the tensors' dense storage).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/state_archive.hpp"

namespace orlix_archive {

struct PlannedTensor {
  const std::string* name;
  orlix::TensorData value;  // dense row-major once planned (kept alive for the payload piece)
  std::vector<std::uint64_t> shape;
  std::uint64_t payload_bytes;
  std::uint64_t name_pos, shape_pos, payload_pos;
};

struct ArchivePiece {
  const void* data;
  std::uint64_t size;
};

struct ArchivePlan {
  std::vector<PlannedTensor> tensors;
  std::vector<std::byte> meta;
  std::vector<ArchivePiece> pieces;  // in file order; their sizes add up to `size`
  std::uint64_t size = 0;
};

// Runs every writer check (in sorted name order, the first failure wins) and plans the file.
ArchiveResult<ArchivePlan> plan_state_archive(const orlix::NamedTensorMap& tensors);

}  // namespace orlix_archive
