#include "runtime/sorbane/partition.hpp"

#include "platform/topology.hpp"

namespace sorbane {

std::uint64_t hardware_threads() {
  static const std::uint64_t count = [] {
    std::uint64_t n = orlix::platform::processor_count();
    return n == 0 ? std::uint64_t{1} : n;
  }();
  return count;
}

namespace detail {

void thread_spawn_failed(const std::string& os_message) {
  orlix::invariant_failure("failed to spawn thread: " + os_message);
}

}  // namespace detail

}  // namespace sorbane
