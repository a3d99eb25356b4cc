#include "tensor/named_tensors.hpp"

namespace orlix {

void insert_named_tensor(NamedTensorMap& map, std::string_view name, TensorData tensor) {
  auto it = map.find(name);
  if (it != map.end()) {
    it->second = std::move(tensor);
    return;
  }
  map.emplace(std::string(name), std::move(tensor));
}

IoError tensor_byte_count_error(std::string_view name) {
  std::string message = "tensor '";
  message.append(name).append("' byte count overflows usize");
  return IoError{IoErrorKind::InvalidData, std::move(message)};
}

}  // namespace orlix
