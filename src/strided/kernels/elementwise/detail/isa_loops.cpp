#include "strided/kernels/elementwise/detail/isa_loops.hpp"

namespace zuna::ew {

// The baseline has no members: every loop runs the caller's own element loop.
const EwLoopKernels kEwLoopsBaseline = {};

}  // namespace zuna::ew
