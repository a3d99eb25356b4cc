// Named tensors: the name-to-tensor map that layers fill when they build their state dictionaries, and the
// error the state archive returns for a tensor too large to count in bytes.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "alloc/dwellmire.hpp"
#include "core/seeded_hash.hpp"
#include "tensor/tensor_data.hpp"

namespace orlix {

// Randomly seeded per map, so its iteration order is not defined. Owned and used by one thread.
using NamedTensorMap =
    std::unordered_map<std::string, TensorData, SeededStringHash, std::equal_to<>,
                       dwellmire::StdAllocator<std::pair<const std::string, TensorData>>>;

// Puts `tensor` under `name`; an existing entry keeps its key and has its value replaced (the old value is
// released).
void insert_named_tensor(NamedTensorMap& map, std::string_view name, TensorData tensor);

enum class IoErrorKind { NotFound, PermissionDenied, InvalidData, UnexpectedEof, Other };

// An I/O error of the native layers: a kind and a message.
struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
};

// Kind "invalid data", message "tensor '<name>' byte count overflows usize": a tensor whose element count is
// above 2^61 - 1, so that its byte count does not fit in 64 bits.
IoError tensor_byte_count_error(std::string_view name);

}  // namespace orlix
