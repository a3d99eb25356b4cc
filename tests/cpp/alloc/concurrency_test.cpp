// Blocks crossing threads: producers allocate and fill, consumers on other threads check and free, and the
// threads of both sides come and go in waves so that segments are abandoned with live blocks and adopted by
// later threads. Bounded by counts, not by time; the counts shrink under the sanitizers.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "alloc/dwellmire.hpp"
#include "test_support.hpp"

namespace dwellmire {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kScale = 1;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr int kScale = 1;
#else
constexpr int kScale = 4;
#endif
#else
constexpr int kScale = 4;
#endif

struct Item {
  unsigned char* p;
  std::size_t size;
  std::size_t align;
  unsigned char tag;
};

// A bounded hand-over queue.
class Channel {
 public:
  void push(Item it) {
    std::unique_lock<std::mutex> lock(m_);
    not_full_.wait(lock, [&] { return q_.size() < 4096; });
    q_.push_back(it);
    not_empty_.notify_one();
  }
  bool pop(Item* out) {
    std::unique_lock<std::mutex> lock(m_);
    not_empty_.wait(lock, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return false;
    *out = q_.front();
    q_.pop_front();
    not_full_.notify_one();
    return true;
  }
  void close() {
    std::lock_guard<std::mutex> lock(m_);
    closed_ = true;
    not_empty_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable not_empty_, not_full_;
  std::deque<Item> q_;
  bool closed_ = false;
};

std::size_t pick_size(std::uint64_t& rng) {
  rng ^= rng << 13;
  rng ^= rng >> 7;
  rng ^= rng << 17;
  switch (rng % 16) {
    case 0: return 8193 + rng % 200000;  // large
    case 1: case 2: return 2049 + rng % 6144;
    default: return 1 + rng % 1024;
  }
}

void check_and_free(const Item& it, std::atomic<int>& corrupt) {
  for (std::size_t i = 0; i < it.size; i += 61) {
    if (it.p[i] != it.tag) {
      corrupt.fetch_add(1);
      break;
    }
  }
  if (it.p[it.size - 1] != it.tag) corrupt.fetch_add(1);
  LocalAllocator::dealloc(it.p, it.size, it.align);
}

TEST(Concurrency, ProducersAndConsumersInWavesWithThreadExits) {
  std::atomic<int> corrupt{0};
  std::atomic<std::uint64_t> freed{0};
  const int waves = 3 * kScale;
  const int per_producer = 3000;
  for (int wave = 0; wave < waves; ++wave) {
    Channel ch;
    std::vector<std::thread> producers, consumers;
    for (int c = 0; c < 3; ++c) {
      consumers.emplace_back([&] {
        Item it;
        // Most blocks a consumer frees belong to a producer, often one that has exited already.
        while (ch.pop(&it)) {
          check_and_free(it, corrupt);
          freed.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    for (int pidx = 0; pidx < 3; ++pidx) {
      producers.emplace_back([&, pidx, wave] {
        std::uint64_t rng = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(wave * 8 + pidx + 1);
        std::vector<Item> own;
        for (int i = 0; i < per_producer; ++i) {
          const std::size_t size = pick_size(rng);
          const std::size_t align = (rng >> 20) % 4 == 0 ? 64 : 8;
          auto* p = static_cast<unsigned char*>(LocalAllocator::alloc(size, align));
          ASSERT_NE(p, nullptr);
          const auto tag = static_cast<unsigned char>(rng >> 33);
          std::memset(p, tag, size);
          Item it{p, size, align, tag};
          // Some blocks are freed by their own thread (local frees), most cross over.
          if (i % 5 == 0) own.push_back(it);
          else ch.push(it);
          if (own.size() > 64) {
            check_and_free(own.front(), corrupt);
            own.erase(own.begin());
            freed.fetch_add(1, std::memory_order_relaxed);
          }
        }
        // Half of what is left leaves with the thread (its segments are abandoned holding it), half is freed.
        for (std::size_t i = 0; i < own.size(); ++i) {
          if (i % 2 == 0) ch.push(own[i]);
          else {
            check_and_free(own[i], corrupt);
            freed.fetch_add(1, std::memory_order_relaxed);
          }
        }
      });
    }
    for (auto& t : producers) t.join();
    ch.close();
    for (auto& t : consumers) t.join();
  }
  EXPECT_EQ(corrupt.load(), 0);
  EXPECT_EQ(freed.load(), static_cast<std::uint64_t>(waves) * 3 * per_producer);
  // Every thread is gone and every block freed: a purge finds every abandoned segment drained.
  purge_segments();
  std::uint64_t abandoned = 0;
  for (std::size_t k = 0; k < kNodeLists; ++k) abandoned += abandoned_pool().count(k);
  EXPECT_EQ(abandoned, 0u);
}

TEST(Concurrency, ManyThreadsFreeIntoOnePage) {
  // Class 0 holds 4096 blocks per page: eight threads free disjoint slices of them at once while the owner
  // keeps allocating.
  std::vector<void*> blocks;
  for (int i = 0; i < 4096; ++i) blocks.push_back(LocalAllocator::alloc(16, 8));
  std::vector<std::thread> freers;
  for (int t = 0; t < 8; ++t) {
    freers.emplace_back([&, t] {
      for (std::size_t i = static_cast<std::size_t>(t); i < blocks.size(); i += 8) LocalAllocator::dealloc(blocks[i], 16, 8);
    });
  }
  std::vector<void*> mine;
  for (int i = 0; i < 2000 * kScale; ++i) mine.push_back(LocalAllocator::alloc(16, 8));
  for (auto& t : freers) t.join();
  for (void* p : mine) LocalAllocator::dealloc(p, 16, 8);
  // Everything is free again: fresh requests are served from the reclaimed blocks without trouble.
  std::vector<void*> again;
  for (int i = 0; i < 5000; ++i) again.push_back(LocalAllocator::alloc(16, 8));
  for (void* p : again) LocalAllocator::dealloc(p, 16, 8);
}

TEST(Concurrency, LargeBlocksAcrossThreadsAndNodes) {
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (int t = 0; t < 6; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 60 * kScale; ++i) {
        const std::size_t size = (std::size_t{1} << 20) * static_cast<std::size_t>(1 + (t + i) % 12);
        auto* p = static_cast<unsigned char*>(LocalAllocator::alloc(size, 64));
        if (p == nullptr) {
          bad.fetch_add(1);
          continue;
        }
        p[0] = static_cast<unsigned char>(t);
        p[size - 1] = static_cast<unsigned char>(t);
        if (i % 7 == 3) purge_segments();
        if (p[0] != t || p[size - 1] != t) bad.fetch_add(1);
        LocalAllocator::dealloc(p, size, 64);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
  purge_segments();
}

}  // namespace
}  // namespace dwellmire
