// Cache-line-aligned scratch of the matrix kernels (packed operands, running sums), from the allocator of the
// calling thread and released on scope exit. Internal linkage: the per-instruction-set translation units
// include it too, and the linker must never pick their copy for the baseline code.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "alloc/dwellmire.hpp"
#include "base/failure.hpp"

namespace zuna::detail {
namespace {

struct AlignedScratch {
  double* p = nullptr;
  std::size_t bytes = 0;
  explicit AlignedScratch(std::uint64_t doubles) : bytes(std::max<std::uint64_t>(doubles, 8) * sizeof(double)) {
    p = static_cast<double*>(dwellmire::LocalAllocator::alloc(bytes, 64));
    if (p == nullptr) orlix::allocation_failure_abort(bytes);
  }
  ~AlignedScratch() { dwellmire::LocalAllocator::dealloc(p, bytes, 64); }
  AlignedScratch(const AlignedScratch&) = delete;
  AlignedScratch& operator=(const AlignedScratch&) = delete;
};

}  // namespace
}  // namespace zuna::detail
