// The baseline row of the FFT kernels (x86-64 SSE2).
#define OSTREL_ISA_NS isa_scalar
#include "fft/detail/direct_dft_impl.hpp"
#include "fft/detail/lanes_scalar.hpp"
#include "fft/detail/stockham_impl.hpp"
#include "fft/detail/transpose_impl.hpp"
#include "fft/kernels.hpp"
#include "fft/detail/codelet_kernels.hpp"

namespace ostrel {

codelet::LeafPow2Fn codelet::leaf_pow2_kernel() noexcept { return kFftKernels.current().leaf_pow2; }

const FftIsaKernels kFftKernelsBaseline = {
    &isa_scalar::ScalarBackend::pass,
    &isa_scalar::scale_by_real,
    &isa_scalar::transpose_tiles,
    nullptr,
    nullptr,
    nullptr,
    &isa_scalar::direct_dft,
};

}  // namespace ostrel
