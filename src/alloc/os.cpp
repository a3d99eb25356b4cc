// dwellmire's operating-system contract over the platform layer.
#include <atomic>

#include "alloc/detail/os.hpp"
#include "platform/failfast.hpp"
#include "platform/thread.hpp"
#include "platform/topology.hpp"
#include "platform/vmem.hpp"

namespace dwellmire::os {

namespace {
std::atomic<NodeQuery> g_node_query{nullptr};
std::atomic<bool> g_refuse_unmap{false};
std::atomic<std::uint64_t> g_maps{0};
std::atomic<std::uint64_t> g_unmaps{0};
}  // namespace

void* map(std::size_t bytes) noexcept {
  void* p = orlix::platform::vmem_reserve(bytes);
  if (p != nullptr) g_maps.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void prefer_huge_pages(void* base, std::size_t bytes) noexcept { (void)orlix::platform::vmem_hugepage_hint(base, bytes); }

bool unmap(void* base, std::size_t bytes) noexcept {
  if (g_refuse_unmap.load(std::memory_order_relaxed)) return false;
  if (!orlix::platform::vmem_release(base, bytes)) return false;
  g_unmaps.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void decommit(void* addr, std::size_t bytes) noexcept { (void)orlix::platform::vmem_decommit(addr, bytes); }

std::uint64_t thread_id() noexcept { return orlix::platform::current_thread_id(); }

CpuAndNode current_cpu_and_node() noexcept {
  if (NodeQuery q = g_node_query.load(std::memory_order_acquire)) return q();
  const orlix::platform::CpuAndNode r = orlix::platform::current_cpu_and_node();
  return CpuAndNode{r.valid, r.cpu, r.node};
}

void fail_fast() noexcept { orlix::platform::fail_fast(); }

void yield() noexcept { orlix::platform::yield_now(); }

void set_node_query_for_testing(NodeQuery query) noexcept { g_node_query.store(query, std::memory_order_release); }

void set_unmap_refusal_for_testing(bool refuse) noexcept { g_refuse_unmap.store(refuse, std::memory_order_relaxed); }

std::uint64_t map_calls() noexcept { return g_maps.load(std::memory_order_relaxed); }
std::uint64_t unmap_calls() noexcept { return g_unmaps.load(std::memory_order_relaxed); }

}  // namespace dwellmire::os
