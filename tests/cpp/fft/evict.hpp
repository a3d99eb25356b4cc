// Emptying the FFT caches between the steps of a test.
#pragma once

#include "fft/table_budget.hpp"

namespace ostrel::test {

// Evicts everything that is not pinned: a new use period (nothing is the current working set) and no room.
inline void evict_all() {
  const std::size_t limit = TableBudget::limit();
  TableBudget::begin_use();
  TableBudget::set_limit(0);
  TableBudget::set_limit(limit);
}

}  // namespace ostrel::test
