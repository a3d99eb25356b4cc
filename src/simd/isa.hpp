// The one choice of instruction set for every vector kernel of pyorlix, and the kernel tables it selects from.
//
// `isa()` is made from the processor features of src/platform: AVX-512 (F together with DQ, which the 512-bit
// files are compiled with), else AVX2 together with FMA, else the x86-64 baseline. AVX alone, or AVX2 without
// FMA, is the baseline. The detected choice is fixed once per process; while a test forces a narrower feature
// set (platform::ScopedCpuFeatures, or ScopedIsa below) every kernel family follows the forced set, and never
// goes past what the processor has.
//
// A kernel family keeps its members in a table: one struct of function pointers (and constants such as block
// sizes), one row of it per instruction set, each row defined by the file compiled for that set. Only files
// named *_avx2.cpp / *_avx512.cpp get vector flags (cmake/orlix.cmake), so a row's pointers can only reach code
// that the dispatch below lets run. Adding a family `foo`:
//
//   // foo.hpp
//   struct FooKernels { void (*run)(const double* in, double* out, std::uint64_t n); };
//   extern const FooKernels kFooBaseline;  // foo.cpp
//   extern const FooKernels kFooAvx2;      // foo_avx2.cpp
//   extern const FooKernels kFooAvx512;    // foo_avx512.cpp
//   inline constexpr tavrel::IsaTable<FooKernels> kFoo{kFooBaseline, kFooAvx2, kFooAvx512};
//
//   // foo_avx2.cpp (and likewise foo_avx512.cpp): the generic body, instantiated for this set
//   const FooKernels kFooAvx2 = {&run_impl<Avx2Traits>};
//
//   // callers
//   kFoo.current().run(in, out, n);
//
// A family without a member of its own for some set lists the next narrower row twice (for instance
// {kFooBaseline, kFooAvx2, kFooAvx2}), or leaves a pointer null where its callers run a plain loop instead.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/cpu.hpp"

namespace tavrel {

enum class Isa : std::uint8_t { Baseline = 0, Avx2 = 1, Avx512 = 2 };

inline constexpr unsigned kIsaCount = 3;

// The instruction set that a processor with features `f` runs.
constexpr Isa isa_of(const orlix::platform::CpuFeatures& f) noexcept {
  if (f.avx512f && f.avx512dq) return Isa::Avx512;
  if (f.avx2 && f.fma) return Isa::Avx2;
  return Isa::Baseline;
}

// The instruction set the kernels run now: the detected one, or the forced one under a test override.
Isa isa() noexcept;

// Doubles per vector register of each set: 2 (SSE2), 4 and 8. The lane count fixes the summation order of the
// slice reductions, so results of those may differ between sets exactly as their lane trees say.
constexpr unsigned isa_lanes(Isa i) noexcept { return 2u << static_cast<unsigned>(i); }

constexpr const char* isa_name(Isa i) noexcept {
  switch (i) {
    case Isa::Avx512: return "avx512";
    case Isa::Avx2: return "avx2";
    case Isa::Baseline: break;
  }
  return "baseline";
}

// The three rows of a kernel family, indexed by instruction set.
template <class Kernels>
class IsaTable {
 public:
  constexpr IsaTable(const Kernels& baseline, const Kernels& avx2, const Kernels& avx512) noexcept
      : rows_{&baseline, &avx2, &avx512} {}

  constexpr const Kernels& operator[](Isa i) const noexcept { return *rows_[static_cast<unsigned>(i)]; }
  // The row of the instruction set the process runs now.
  const Kernels& current() const noexcept { return (*this)[isa()]; }

 private:
  const Kernels* rows_[kIsaCount];
};

// The features that make `isa()` return `i` on a processor that has it.
constexpr orlix::platform::CpuFeatures features_of(Isa i) noexcept {
  switch (i) {
    case Isa::Avx512: return orlix::platform::CpuFeatures::avx512();
    case Isa::Avx2: return orlix::platform::CpuFeatures::avx2_fma();
    case Isa::Baseline: break;
  }
  return orlix::platform::CpuFeatures::baseline();
}

// Test-only: every instruction set this processor can run, narrowest first (the baseline always).
std::vector<Isa> runnable_isas();

// Test-only guard: forces `i` (through the platform's feature override) for its lifetime. On a processor
// without `i` the kernels get the widest set it has below `i`.
class ScopedIsa {
 public:
  explicit ScopedIsa(Isa i) noexcept : forced_(features_of(i)) {}

 private:
  orlix::platform::ScopedCpuFeatures forced_;
};

}  // namespace tavrel
