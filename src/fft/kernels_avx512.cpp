// The AVX-512 row of the FFT kernels: Stockham passes on four complex values per vector, two per vector
// for the shapes too narrow for four.
// GCC 12 reports the undefined source operand of its own 512-bit permute intrinsics as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#define OSTREL_ISA_NS isa_avx512
#include "fft/detail/lanes_avx2.hpp"
#include "fft/detail/lanes_avx512.hpp"
#include "fft/detail/direct_dft_impl.hpp"
#include "fft/detail/lanes_scalar.hpp"
#include "fft/detail/pow2_pairs.hpp"
#include "fft/detail/radix_stage_vec.hpp"
#include "fft/detail/stockham_impl.hpp"
#include "fft/detail/transpose_impl.hpp"
#include "fft/kernels.hpp"

namespace ostrel {
namespace isa_avx512 {
using Backend = VectorBackend<Avx512Lane, Avx2Lane, FusedLane>;
}  // namespace isa_avx512

const FftIsaKernels kFftKernelsAvx512 = {
    &isa_avx512::Backend::pass,
    &isa_avx512::scale_by_real,
    &isa_avx512::transpose_tiles,
    &isa_avx512::radix_whole_stage,
    &isa_avx512::split64,
    &isa_avx512::leaf_pow2,
    &isa_avx512::direct_dft,
};

}  // namespace ostrel
