// Environment lookup. The allocator reads its settings while it is itself being set up, so the lookup here
// copies into a caller's fixed buffer and allocates nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace orlix::platform {

// Looks up variable `name` and copies its value with a terminating zero into `buf` of `cap` bytes. Returns:
//   0                  when the variable is not set or its value is empty (buf untouched);
//   n, with n < cap    when the value of n bytes was copied (buf[n] == 0);
//   n + 1 >= cap       when the value of n bytes does not fit with its terminating zero: the size it would need
//                      is returned and buf is untouched.
// So with a 32-byte buffer, values of 1 to 31 bytes are copied and longer ones report their need.
std::size_t env_lookup(const char* name, char* buf, std::size_t cap) noexcept;

// The value of `name`, or none when it is not set.
std::optional<std::string> env_var(const char* name);

}  // namespace orlix::platform
