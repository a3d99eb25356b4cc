#include "platform/env.hpp"

#include <cstdlib>
#include <cstring>

namespace orlix::platform {

std::size_t env_lookup(const char* name, char* buf, std::size_t cap) noexcept {
  const char* value = std::getenv(name);
  if (value == nullptr) return 0;
  std::size_t n = std::strlen(value);
  if (n == 0) return 0;
  if (n + 1 > cap) return n + 1;
  std::memcpy(buf, value, n + 1);
  return n;
}

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace orlix::platform
