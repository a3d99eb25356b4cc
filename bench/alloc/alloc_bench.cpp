// dwellmire beside the C library's malloc, in one run: small allocation/free pairs on one thread and across
// threads, and tensor-sized blocks of 1 to 16 MiB. Each workload runs twice, once per allocator; compare the
// items-per-second of the two rows. The large workload also reports how many mappings dwellmire made per
// iteration (a pool hit makes none).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "alloc/detail/os.hpp"
#include "alloc/detail/pool.hpp"
#include "alloc/dwellmire.hpp"

namespace {

struct Dwellmire {
  static void* alloc(std::size_t n) { return dwellmire::LocalAllocator::alloc(n, 8); }
  static void free(void* p, std::size_t n) { dwellmire::LocalAllocator::dealloc(p, n, 8); }
};
struct Libc {
  static void* alloc(std::size_t n) { return std::malloc(n); }
  static void free(void* p, std::size_t) { std::free(p); }
};

// Sizes from 16 B to 8 KiB, skewed towards the small end as shape vectors and records are.
std::vector<std::size_t> small_sizes() {
  std::vector<std::size_t> sizes;
  std::uint64_t s = 0x2545F4914F6CDD1Dull;
  for (int i = 0; i < 4096; ++i) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    const unsigned bucket = s % 8;
    const std::size_t top = bucket < 5 ? 256 : bucket < 7 ? 2048 : 8192;
    sizes.push_back(16 + (s >> 8) % (top - 15));
  }
  return sizes;
}

// One allocation immediately freed.
template <class A>
void BM_SmallPair(benchmark::State& state) {
  const auto sizes = small_sizes();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t n = sizes[i++ & 4095];
    void* p = A::alloc(n);
    benchmark::DoNotOptimize(p);
    A::free(p, n);
  }
  state.SetItemsProcessed(state.iterations());
}

// A working set of 512 live blocks, replaced one at a time in a scattered order.
template <class A>
void BM_SmallChurn(benchmark::State& state) {
  const auto sizes = small_sizes();
  std::vector<void*> live(512, nullptr);
  std::vector<std::size_t> live_size(512, 0);
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t slot = (i * 2654435761u) & 511;
    if (live[slot] != nullptr) A::free(live[slot], live_size[slot]);
    const std::size_t n = sizes[i++ & 4095];
    live[slot] = A::alloc(n);
    live_size[slot] = n;
    benchmark::DoNotOptimize(live[slot]);
  }
  for (std::size_t k = 0; k < live.size(); ++k) {
    if (live[k] != nullptr) A::free(live[k], live_size[k]);
  }
  state.SetItemsProcessed(state.iterations());
}

// Blocks allocated on one thread and freed on another, through a single-producer single-consumer ring.
template <class A>
void BM_SmallCrossThread(benchmark::State& state) {
  const auto sizes = small_sizes();
  constexpr std::size_t kRing = 1024;
  struct Slot {
    std::atomic<void*> p{nullptr};
    std::size_t n = 0;
  };
  const std::int64_t per_iteration = 100000;
  for (auto _ : state) {
    std::vector<Slot> ring(kRing);
    std::thread consumer([&] {
      for (std::int64_t k = 0; k < per_iteration; ++k) {
        Slot& s = ring[static_cast<std::size_t>(k) % kRing];
        void* p;
        while ((p = s.p.load(std::memory_order_acquire)) == nullptr) std::this_thread::yield();
        const std::size_t n = s.n;
        s.p.store(nullptr, std::memory_order_release);
        A::free(p, n);
      }
    });
    for (std::int64_t k = 0; k < per_iteration; ++k) {
      Slot& s = ring[static_cast<std::size_t>(k) % kRing];
      while (s.p.load(std::memory_order_acquire) != nullptr) std::this_thread::yield();
      const std::size_t n = sizes[static_cast<std::size_t>(k) & 4095];
      void* p = A::alloc(n);
      s.n = n;
      s.p.store(p, std::memory_order_release);
    }
    consumer.join();
  }
  state.SetItemsProcessed(state.iterations() * per_iteration);
}

// Independent threads, each with its own pairs (scaling of the per-thread path).
template <class A>
void BM_SmallPairThreads(benchmark::State& state) { BM_SmallPair<A>(state); }

template <class A>
void run_tensor_loop(benchmark::State& state, const std::size_t* sizes, std::size_t count) {
  std::size_t i = 0;
  const std::uint64_t maps_before = dwellmire::os::map_calls();
  for (auto _ : state) {
    const std::size_t n = sizes[i++ % count];
    auto* p = static_cast<char*>(A::alloc(n));
    p[0] = 1;
    p[n - 1] = 1;
    benchmark::DoNotOptimize(p);
    A::free(p, n);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["dwellmire_maps_per_iter"] = benchmark::Counter(
      static_cast<double>(dwellmire::os::map_calls() - maps_before) / static_cast<double>(state.iterations()));
}

// Tensor-sized buffers, written at both ends and freed again. Blocks up to 13 MiB have mappings of at most
// 16 MiB and are pooled; a 16 MiB block needs an 18 MiB mapping, which goes back to the system on every free.
template <class A>
void BM_TensorBlocks(benchmark::State& state) {
  const std::size_t sizes[] = {1u << 20, 3u << 20, 5u << 20, 8u << 20, 12u << 20, 13u << 20};
  run_tensor_loop<A>(state, sizes, 6);
}

template <class A>
void BM_Tensor16MiB(benchmark::State& state) {
  const std::size_t sizes[] = {16u << 20};
  run_tensor_loop<A>(state, sizes, 1);
}

BENCHMARK(BM_SmallPair<Dwellmire>);
BENCHMARK(BM_SmallPair<Libc>);
BENCHMARK(BM_SmallChurn<Dwellmire>);
BENCHMARK(BM_SmallChurn<Libc>);
BENCHMARK(BM_SmallPairThreads<Dwellmire>)->Threads(4);
BENCHMARK(BM_SmallPairThreads<Libc>)->Threads(4);
BENCHMARK(BM_SmallCrossThread<Dwellmire>)->UseRealTime();
BENCHMARK(BM_SmallCrossThread<Libc>)->UseRealTime();
BENCHMARK(BM_TensorBlocks<Dwellmire>);
BENCHMARK(BM_TensorBlocks<Libc>);
BENCHMARK(BM_Tensor16MiB<Dwellmire>);
BENCHMARK(BM_Tensor16MiB<Libc>);

}  // namespace

BENCHMARK_MAIN();
