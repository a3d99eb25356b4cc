// The AVX2+FMA row of the FFT kernels: Stockham passes on two complex values per vector.
#define OSTREL_ISA_NS isa_avx2
#include "fft/detail/lanes_avx2.hpp"
#include "fft/detail/direct_dft_impl.hpp"
#include "fft/detail/lanes_scalar.hpp"
#include "fft/detail/pow2_pairs.hpp"
#include "fft/detail/radix_stage_vec.hpp"
#include "fft/detail/stockham_impl.hpp"
#include "fft/detail/transpose_impl.hpp"
#include "fft/kernels.hpp"

namespace ostrel {
namespace isa_avx2 {
using Backend = VectorBackend<Avx2Lane, Avx2Lane, FusedLane>;
}  // namespace isa_avx2

const FftIsaKernels kFftKernelsAvx2 = {
    &isa_avx2::Backend::pass,
    &isa_avx2::scale_by_real,
    &isa_avx2::transpose_tiles,
    &isa_avx2::radix_whole_stage,
    &isa_avx2::split64,
    &isa_avx2::leaf_pow2,
    &isa_avx2::direct_dft,
};

}  // namespace ostrel
