// The global operator new of this test binary fails on demand, as it does when memory runs short: a test makes
// one allocation of the calling thread fail (std::bad_alloc, or null from the nothrow forms), the `k`-th from now,
// and lets every other one through. Other threads allocate as usual.
#pragma once

#include <cstdint>

namespace dist_test {

inline constexpr std::uint64_t kNewNeverFails = ~std::uint64_t{0};

// The calling thread's allocation `k` from now (0: the next one) fails; kNewNeverFails: none.
void fail_new_at(std::uint64_t k) noexcept;
// Whether the allocation set to fail has come (and failed).
bool failed_new() noexcept;

// Fails the calling thread's allocation `k` from now while it lives.
class FailingNew {
 public:
  explicit FailingNew(std::uint64_t k) noexcept { fail_new_at(k); }
  FailingNew(const FailingNew&) = delete;
  FailingNew& operator=(const FailingNew&) = delete;
  ~FailingNew() { fail_new_at(kNewNeverFails); }
};

}  // namespace dist_test
