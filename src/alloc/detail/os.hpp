// Everything dwellmire asks of the operating system, in one place. The calls themselves are made by the
// platform layer; this contract adds what the allocator needs around them: test hooks that make the system
// refuse or report another NUMA node, and the allocator's fail-fast exit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dwellmire::os {

// Fresh zero-filled read-write memory of `bytes`, page aligned; null when the system refuses.
void* map(std::size_t bytes) noexcept;

// Asks the system to back a fresh mapping of a large block with huge pages where it can: first touches of a
// large tensor then cost one fault per 2 MiB instead of one per 4 KiB. A hint; nothing depends on it.
void prefer_huge_pages(void* base, std::size_t bytes) noexcept;

// Unmaps a whole mapping made by `map`. False when the system refused, or while a test makes it refuse.
bool unmap(void* base, std::size_t bytes) noexcept;

// Gives back the memory of a page-aligned range that stays reserved. Failures are of no consequence.
void decommit(void* addr, std::size_t bytes) noexcept;

// Operating-system id of the calling thread; never 0.
std::uint64_t thread_id() noexcept;

// The calling thread's processor and NUMA node. Valid only when the node query succeeded, the processor index
// is below 32,768 and the node below 1,024.
struct CpuAndNode {
  bool valid;
  std::uint32_t cpu;
  std::uint32_t node;
};
CpuAndNode current_cpu_and_node() noexcept;

// Ends the process at once: no message, no unwinding, no handlers. Heap corruption and double frees end here,
// since nothing the process does afterwards can be trusted.
[[noreturn]] void fail_fast() noexcept;

// Offers the processor to another thread (the spin locks of the pools yield every 64 pauses).
void yield() noexcept;

// --- test hooks ----------------------------------------------------------------------------------------------

// Replaces the node query (null restores the system's). Tests use it to place threads on chosen nodes.
using NodeQuery = CpuAndNode (*)();
void set_node_query_for_testing(NodeQuery query) noexcept;

// While set, `unmap` refuses every request, as a system that cannot split a mapping would.
void set_unmap_refusal_for_testing(bool refuse) noexcept;

// Number of successful `map` and `unmap` calls since process start (for tests and benchmarks that check that
// a steady loop makes no system call).
std::uint64_t map_calls() noexcept;
std::uint64_t unmap_calls() noexcept;

}  // namespace dwellmire::os
