#include "strided/kernels/elementwise/detail/isa_loops.hpp"

#include "platform/cpu.hpp"

namespace zuna::ew {

LoopIsa loop_isa() noexcept {
  if (orlix::platform::has_avx512()) return LoopIsa::avx512;
  if (orlix::platform::has_avx2_fma()) return LoopIsa::avx2;
  return LoopIsa::baseline;
}

}  // namespace zuna::ew
