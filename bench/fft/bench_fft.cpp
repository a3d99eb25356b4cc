// Complex double transforms, forward, in place: ostrel's plan kernel (the road of fft_1d without the tensor copies)
// against FFTW's in-place plan made with FFTW_MEASURE. Prints "<n> <ostrel seconds> <fftw seconds>" per length,
// each the best of several runs after a warm-up; FFTW's column is "nan" without FFTW.
//
//   bench_fft              the powers of two 2^6 .. 2^20
//   bench_fft LO HI        the powers of two 2^LO .. 2^HI
//   bench_fft -n N ...     the given lengths
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/timing.hpp"
#include "fft/plan.hpp"

#if ORLIX_BENCH_WITH_FFTW
#include <fftw3.h>
#endif

int main(int argc, char** argv) {
  std::vector<std::size_t> lengths;
  if (argc > 1 && std::string(argv[1]) == "-n") {
    for (int i = 2; i < argc; ++i) lengths.push_back(static_cast<std::size_t>(std::atoll(argv[i])));
  } else {
    const int lo = argc > 1 ? std::atoi(argv[1]) : 6;
    const int hi = argc > 2 ? std::atoi(argv[2]) : 20;
    for (int k = lo; k <= hi; ++k) lengths.push_back(std::size_t{1} << k);
  }
  for (const std::size_t n : lengths) {
    const int k = static_cast<int>(std::log2(static_cast<double>(n)));
    const int reps = k <= 12 ? 2000 : k <= 16 ? 100 : 10;
    std::vector<ostrel::Complex64> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = {std::sin(0.1 * static_cast<double>(i)), std::cos(0.3 * static_cast<double>(i))};
    const ostrel::FftPlanRef plan = ostrel::FftPlanCache::get_or_create(n);
    std::vector<ostrel::Complex64> a = x;
    // Each run transforms the previous output again (no copy inside the timed region); values stay bounded.
    const int inner = k <= 10 ? 64 : 1;
    const double ours = bench::best_of(reps, [&] {
                          for (int r = 0; r < inner; ++r) plan->forward(*plan, a.data(), n);
                        }) / inner;
    double theirs = std::nan("");
#if ORLIX_BENCH_WITH_FFTW
    fftw_complex* buf = fftw_alloc_complex(n);
    fftw_plan p = fftw_plan_dft_1d(static_cast<int>(n), buf, buf, FFTW_FORWARD, FFTW_MEASURE);
    std::memcpy(buf, x.data(), n * sizeof(ostrel::Complex64));
    theirs = bench::best_of(reps, [&] {
               for (int r = 0; r < inner; ++r) fftw_execute(p);
             }) / inner;
    fftw_destroy_plan(p);
    fftw_free(buf);
#endif
    std::printf("%zu %.9g %.9g\n", n, ours, theirs);
    std::fflush(stdout);
  }
  return 0;
}
