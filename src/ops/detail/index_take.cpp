#include "ops/detail/index_take.hpp"

namespace orlix_ops::detail {
namespace {

std::uint64_t take_baseline(double* out, const double* src, const double* idx, std::uint64_t n, double limit) {
  return index_take_scalar(out, src, idx, 0, n, limit);
}

}  // namespace

const IndexTakeKernels kIndexTakeBaseline = {&take_baseline};

}  // namespace orlix_ops::detail
