// Random bytes from the operating system, for hash seeds and other values that must differ between runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/expected.hpp"
#include "platform/os_error.hpp"

namespace orlix::platform {

// Fills `len` bytes at `buf` from the kernel's random source (blocking only until it is first initialised at
// boot). Errors: the errno of the failing call; the buffer contents are then unspecified.
Expected<void, OsError> os_random_bytes(void* buf, std::size_t len) noexcept;

}  // namespace orlix::platform
