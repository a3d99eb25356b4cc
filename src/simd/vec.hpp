// SimdVec: a 64-byte aligned buffer of 64-bit floats for packed matrix panels.
//
// The gemm tiles repack panels of B into one of these so that the micro-kernel streams aligned rows. The block
// comes from the process allocator; a capacity of 0 holds no block at all (the pointer is then a non-null
// placeholder that is never dereferenced), so releasing an empty vector never reaches the allocator.
#pragma once

#include <cstdint>

namespace tavrel {

struct SimdVec {
  double* data = nullptr;
  std::uint64_t len = 0;
  std::uint64_t capacity = 0;
  std::uint32_t align = 64;

  // Length 0, the given capacity, alignment 64. Capacity above 2^61 - 1 is the invariant failure
  // "Capacity overflow"; an allocator refusal fails the call with "memory allocation of <bytes> bytes failed"
  // (the capacity follows the caller's operands, so the process and the operands stay intact).
  static SimdVec with_capacity(std::uint64_t n);

  // Returns the block to the allocator and leaves the vector empty; does nothing for an empty vector.
  void release() noexcept;
};

// Releases on scope exit, also when the owning call unwinds.
class SimdVecGuard {
 public:
  explicit SimdVecGuard(SimdVec& v) noexcept : v_(v) {}
  ~SimdVecGuard() { v_.release(); }
  SimdVecGuard(const SimdVecGuard&) = delete;
  SimdVecGuard& operator=(const SimdVecGuard&) = delete;

 private:
  SimdVec& v_;
};

}  // namespace tavrel
