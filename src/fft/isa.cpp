#include "fft/isa.hpp"

#include "simd/slice.hpp"

namespace ostrel {

FftIsa fft_isa() noexcept {
  switch (tavrel::slice_path()) {
    case tavrel::SlicePath::Avx512:
      return FftIsa::Avx512;
    case tavrel::SlicePath::Avx2:
      return FftIsa::Avx2;
    default:
      return FftIsa::Scalar;
  }
}

const FftIsaKernels& fft_kernels(FftIsa isa) noexcept {
  switch (isa) {
    case FftIsa::Avx512:
      return kFftKernelsAvx512;
    case FftIsa::Avx2:
      return kFftKernelsAvx2;
    default:
      return kFftKernelsScalar;
  }
}

}  // namespace ostrel
