#include "fft/table_budget.hpp"

#include <mutex>

namespace ostrel {
namespace {

struct BudgetState {
  std::mutex mutex;
  // Admission list: head is the most recently admitted (or passed-over) entry, the hand works from the tail.
  BudgetEntry* head = nullptr;
  BudgetEntry* tail = nullptr;
  std::size_t count = 0;
  std::atomic<std::size_t> charged{0};
  std::atomic<std::size_t> limit{TableBudget::kDefaultLimit};
  std::atomic<std::uint64_t> use{1};
  std::atomic<std::uint64_t> evictions{0};
};

BudgetState& state() {
  static BudgetState* s = new BudgetState();  // kept for the life of the process, like the caches it serves
  return *s;
}

}  // namespace

// Private list operations, under the budget's lock.
struct BudgetList {
  static void push_front(BudgetState& s, BudgetEntry* e) noexcept {
    e->prev_ = nullptr;
    e->next_ = s.head;
    if (s.head != nullptr) s.head->prev_ = e;
    s.head = e;
    if (s.tail == nullptr) s.tail = e;
  }
  static void unlink(BudgetState& s, BudgetEntry* e) noexcept {
    if (e->prev_ != nullptr) e->prev_->next_ = e->next_;
    else s.head = e->next_;
    if (e->next_ != nullptr) e->next_->prev_ = e->prev_;
    else s.tail = e->prev_;
    e->prev_ = e->next_ = nullptr;
  }
};

std::uint64_t TableBudget::current_use() noexcept { return state().use.load(std::memory_order_relaxed); }

void BudgetEntry::touch() noexcept {
  const std::uint64_t now = TableBudget::current_use();
  if (last_use_.load(std::memory_order_relaxed) != now) last_use_.store(now, std::memory_order_relaxed);
}

void TableBudget::admit(BudgetEntry& entry, std::size_t bytes) noexcept {
  BudgetState& s = state();
  entry.bytes_ = bytes;
  entry.touch();
  std::lock_guard lock(s.mutex);
  entry.seen_use_ = entry.last_use_.load(std::memory_order_relaxed);
  BudgetList::push_front(s, &entry);
  ++s.count;
  s.charged.fetch_add(bytes, std::memory_order_relaxed);
}

void TableBudget::trim() noexcept {
  BudgetState& s = state();
  for (;;) {
    if (s.charged.load(std::memory_order_relaxed) <= s.limit.load(std::memory_order_relaxed)) return;
    // Victims are chosen in batches under the lock and evicted after it is released.
    constexpr std::size_t kBatch = 32;
    BudgetEntry* victims[kBatch];
    std::size_t taken = 0;
    {
      std::lock_guard lock(s.mutex);
      const std::uint64_t now = s.use.load(std::memory_order_relaxed);
      const std::size_t limit = s.limit.load(std::memory_order_relaxed);
      // Each entry is passed over at most twice (once to clear its use, once more if it is in the current period).
      std::size_t steps = 2 * s.count + 1;
      while (taken < kBatch && steps-- > 0 && s.tail != nullptr &&
             s.charged.load(std::memory_order_relaxed) > limit) {
        BudgetEntry* e = s.tail;
        const std::uint64_t used = e->last_use_.load(std::memory_order_relaxed);
        if (used == now || used != e->seen_use_) {
          // Used since the hand last came by, or in the current period: a second chance at the front.
          e->seen_use_ = used;
          BudgetList::unlink(s, e);
          BudgetList::push_front(s, e);
          continue;
        }
        BudgetList::unlink(s, e);
        --s.count;
        s.charged.fetch_sub(e->bytes_, std::memory_order_relaxed);
        e->retain();
        victims[taken++] = e;
      }
    }
    for (std::size_t i = 0; i < taken; ++i) {
      victims[i]->evict();
      victims[i]->release();
    }
    s.evictions.fetch_add(taken, std::memory_order_release);
    if (taken < kBatch) return;  // the hand went round, or the total fits
  }
}

void TableBudget::begin_use() noexcept { state().use.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t TableBudget::evictions() noexcept { return state().evictions.load(std::memory_order_acquire); }
std::size_t TableBudget::charged() noexcept { return state().charged.load(std::memory_order_relaxed); }
std::size_t TableBudget::limit() noexcept { return state().limit.load(std::memory_order_relaxed); }

void TableBudget::set_limit(std::size_t bytes) noexcept {
  state().limit.store(bytes, std::memory_order_relaxed);
  trim();
}

std::size_t TableBudget::entries() noexcept {
  BudgetState& s = state();
  std::lock_guard lock(s.mutex);
  return s.count;
}

}  // namespace ostrel
