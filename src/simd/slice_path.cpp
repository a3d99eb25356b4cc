#include "platform/cpu.hpp"
#include "simd/slice.hpp"

namespace tavrel {

// The 512-bit members are compiled with AVX-512F and DQ enabled, so they need both (the platform's
// `has_avx512`); AVX2 without FMA takes the baseline.
SlicePath slice_path() noexcept {
  if (orlix::platform::has_avx512()) return SlicePath::Avx512;
  if (orlix::platform::has_avx2_fma()) return SlicePath::Avx2;
  return SlicePath::Sse2;
}

}  // namespace tavrel
