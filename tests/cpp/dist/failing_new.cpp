// The replaceable forms of operator new and delete for this test binary, over malloc and free. The aligned
// forms stay the library's own (they pair with each other).
#include "failing_new.hpp"

#include <cstdlib>
#include <new>

namespace dist_test {
namespace {

// Allocations of this thread before the one that fails (kNewNeverFails: none fails), and whether it failed.
thread_local std::uint64_t t_before_failure = kNewNeverFails;
thread_local bool t_failed = false;

void* allocate(std::size_t bytes) noexcept {
  if (t_before_failure != kNewNeverFails) {
    if (t_before_failure == 0) {
      t_before_failure = kNewNeverFails;
      t_failed = true;
      return nullptr;
    }
    --t_before_failure;
  }
  return std::malloc(bytes == 0 ? 1 : bytes);
}

void* allocate_or_throw(std::size_t bytes) {
  void* p = allocate(bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void fail_new_at(std::uint64_t k) noexcept {
  t_before_failure = k;
  t_failed = false;
}

bool failed_new() noexcept { return t_failed; }

}  // namespace dist_test

void* operator new(std::size_t bytes) { return dist_test::allocate_or_throw(bytes); }
void* operator new[](std::size_t bytes) { return dist_test::allocate_or_throw(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept { return dist_test::allocate(bytes); }
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept { return dist_test::allocate(bytes); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
