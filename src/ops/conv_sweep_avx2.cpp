// The AVX2 member of the convolution's multiply-add sweep. The build never contracts a multiply and an add
// (-ffp-contract=off), so the FMA flag of this file changes no rounding.
#include "ops/detail/conv_common.hpp"
#include "ops/detail/conv_sweep_impl.hpp"

namespace orlix_ops::nn_detail {

const SweepKernels kSweepAvx2 = {&sweep_member};

}  // namespace orlix_ops::nn_detail
