#include "strided/kernels/elementwise/detail/cache.hpp"

#include <atomic>

#include "runtime/cadrix/cache_sizes.hpp"

namespace zuna::ew {
namespace {
constexpr std::uint64_t kNoOverride = ~std::uint64_t{0};
std::atomic<std::uint64_t> g_override{kNoOverride};
}  // namespace

std::uint64_t l3_cache_bytes() {
  const std::uint64_t o = g_override.load(std::memory_order_relaxed);
  return o != kNoOverride ? o : cadrix::cache_sizes().l3;
}

void set_l3_override_for_testing(std::optional<std::uint64_t> bytes) noexcept {
  g_override.store(bytes ? *bytes : kNoOverride, std::memory_order_relaxed);
}

}  // namespace zuna::ew
