// Test support: doubles whose last element ends exactly where an inaccessible page begins, so that a kernel
// reading or writing one element past the end faults instead of touching a neighbour unnoticed.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "platform/vmem.hpp"

namespace orlix::test {

class GuardedDoubles {
 public:
  // `count` doubles (0 allowed: data() is then the guard itself), zero-filled.
  explicit GuardedDoubles(std::size_t count) : count_(count) {
    const std::size_t page = platform::page_size();
    body_ = (count * sizeof(double) + page - 1) / page * page;
    base_ = static_cast<unsigned char*>(platform::vmem_reserve(body_ + page));
    if (base_ == nullptr || !platform::vmem_guard(base_ + body_, page)) {
      std::fprintf(stderr, "GuardedDoubles: no guarded mapping of %zu doubles\n", count);
      std::abort();
    }
  }
  ~GuardedDoubles() { platform::vmem_release(base_, body_ + platform::page_size()); }
  GuardedDoubles(const GuardedDoubles&) = delete;
  GuardedDoubles& operator=(const GuardedDoubles&) = delete;

  double* data() noexcept { return reinterpret_cast<double*>(base_ + body_) - count_; }
  const double* data() const noexcept { return reinterpret_cast<const double*>(base_ + body_) - count_; }
  std::size_t size() const noexcept { return count_; }
  double& operator[](std::size_t i) noexcept { return data()[i]; }

 private:
  std::size_t count_;
  std::size_t body_;
  unsigned char* base_;
};

}  // namespace orlix::test
